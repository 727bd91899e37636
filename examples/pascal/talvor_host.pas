{ talvor_host.pas - a host of Talvor.dll in Pascal (Delphi, or Free Pascal in Delphi mode)
  with a window of its own, made through the Windows unit: no forms.

    talvor_host PORT [MESSAGE]

  Opens COM PORT (1..9), prints every frame the device sends and, once the first frame has
  come, sends MESSAGE once (default "[HELLO]"). Runs until its window is closed (WM_CLOSE),
  then prints "COMn closed" as its last line but one, and last the port's status (a closed
  port keeps its counters) where Talvor.dll has the link-health functions; with them it also
  prints the port's state notices.
  Free Pascal: fpc -Twin64 -Fu../../bindings/pascal talvor_host.pas (-Twin32 for 32-bit), with
  the Talvor.dll of that bitness beside the program. Delphi: add ..\..\bindings\pascal to the
  search path. }
program talvor_host;

{$IFDEF FPC}
  {$MODE DELPHI}
{$ENDIF}
{$APPTYPE CONSOLE}

uses
  Windows, Messages, SysUtils, Talvor;

const
  { Chosen for TalvorSetStatusMessage: WM_APP's range is the program's own. }
  WM_STATE_CHANGED = WM_APP + 1;

var
  Port: Integer;
  SendText: AnsiString = '[HELLO]';
  Sent: Boolean = False;

{ Pipes are not line-buffered: each line goes out at once. }
procedure Say(const Line: string);
begin
  Writeln(Line);
  Flush(Output);
end;

{ Frames are bytes, not text: the unprintable ones show as \xNN. }
function Printable(const Frame: AnsiString): string;
var
  I: Integer;
  C: AnsiChar;
begin
  Result := '';
  for I := 1 to Length(Frame) do
  begin
    C := Frame[I];
    if (C >= ' ') and (C < #127) and (C <> '\') then
      Result := Result + string(C)
    else
      Result := Result + '\x' + IntToHex(Ord(C), 2);
  end;
end;

{ Some of the port's counters and its last failure. }
procedure SayStatus;
const
  States: array[TALVOR_STATE_CLOSED..TALVOR_STATE_GONE] of string = ('closed', 'open', 'device gone');
var
  Status: TTalvorStatus;
  State, Error: string;
begin
  if TalvorGetStatus(Port, Status) <> 1 then
    Exit;
  State := '?';
  if (Status.State >= TALVOR_STATE_CLOSED) and (Status.State <= TALVOR_STATE_GONE) then
    State := States[Status.State];
  Error := string(TalvorLastErrorText(Port));
  if Error = '' then
    Error := 'none';
  Say(Format('COM%d status: %s; %d frames stored, %d messages written, %d keep-alives answered, ' +
    'gone %d times; last error: %s', [Port, State, Status.FramesStored, Status.MessagesWritten,
    Status.KeepAlivesAnswered, Status.DeviceGone, Error]));
end;

function WindowProc(Wnd: HWND; Msg: UINT; WP: WPARAM; LP: LPARAM): LRESULT; stdcall;
var
  Frame: AnsiString;
  From: Integer;
begin
  Result := 0;
  case Msg of
    WM_HOST_MSG_ARRIVED:
      begin
        From := Integer(WP);
        { One notice stands for one stored frame. }
        if TalvorFetchFrame(From, Frame) then
        begin
          Say(Format('COM%d frame %s (%d bytes)', [From, Printable(Frame), Length(Frame)]));
          if not Sent then
          begin
            { Queued here, written by the library's reader thread. }
            Sent := TalvorSend(From, SendText);
            if Sent then
              Say(Format('COM%d sent %s', [From, string(SendText)]))
            else
              Say(Format('COM%d could not send %s', [From, string(SendText)]));
          end;
        end;
      end;
    WM_STATE_CHANGED:
      Say(Format('COM%d state %d', [Integer(WP), Integer(LP)]));
    WM_CLOSE:
      DestroyWindow(Wnd);
    WM_DESTROY:
      begin
        { While the window exists: the library's notification window is its child. }
        TalvorClose(Port);
        PostQuitMessage(0);
      end;
  else
    Result := DefWindowProcA(Wnd, Msg, WP, LP);
  end;
end;

var
  WC: TWndClassA;
  Window: HWND;
  Msg: TMsg;
begin
  Port := StrToIntDef(ParamStr(1), 0);
  if (ParamCount < 1) or (ParamCount > 2) or (Port < 1) or (Port > TALVOR_MAX_PORTS) then
  begin
    Writeln(ErrOutput, 'usage: talvor_host PORT [MESSAGE]   (PORT 1..9, MESSAGE 1..63 bytes)');
    Halt(2);
  end;
  if ParamCount = 2 then
    SendText := AnsiString(ParamStr(2));

  FillChar(WC, SizeOf(WC), 0);
  WC.lpfnWndProc := @WindowProc;
  WC.hInstance := HInstance;
  WC.lpszClassName := 'TalvorExampleHost';
  { Never shown; the library only needs a window whose thread runs a message loop. }
  Window := 0;
  if RegisterClassA(WC) <> 0 then
    Window := CreateWindowExA(0, 'TalvorExampleHost', 'Talvor example host',
      WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, 0, 0, HInstance, nil);
  if Window = 0 then
  begin
    Writeln(ErrOutput, 'talvor_host: cannot create its window (error ', GetLastError, ')');
    Halt(1);
  end;
  if LoadSetDll(Window) = 0 then
  begin
    Writeln(ErrOutput, 'talvor_host: LoadSetDll failed');
    Halt(1);
  end;
  { Nothing happens with an older DLL. }
  TalvorSetStatusMessage(WM_STATE_CHANGED);
  if TalvorOpen(Port) <> 1 then
  begin
    Writeln(ErrOutput, 'talvor_host: cannot open COM', Port, ' ', TalvorLastErrorText(Port));
    DestroyWindow(Window);
    Halt(1);
  end;
  Say(Format('COM%d open', [Port]));

  while Integer(GetMessageA(Msg, 0, 0, 0)) > 0 do
  begin
    TranslateMessage(Msg);
    DispatchMessageA(Msg);
  end;
  { The last lines, after everything else: a run that faults on the way out lacks them. }
  Say(Format('COM%d closed', [Port]));
  if TalvorHasLinkHealth then
    SayStatus;
end.
