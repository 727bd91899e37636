{ A user's program of the unit TalvorPorts, compiled once in each dialect (-Mdelphi and
  -Mobjfpc); pascal_port_test.cpp runs it.

    port_consumer run PORT MESSAGE STOP   open, print each frame, send MESSAGE after the
                                          first; close once the file STOP exists
    port_consumer load               TalvorLoad where there is no Talvor.dll
    port_consumer named NAME         a port by name, with slot 1 taken
    port_consumer fails NAME...      the ETalvorError of Open for each port by name
    port_consumer lazy PORT          Talvor's and TTalvorPort's functions before any Open
    port_consumer reconnect PORT     ReconnectInterval 200: each OnStateChange, and the
                                     status once the device is back }
program port_consumer;

{$APPTYPE CONSOLE}

uses
  Windows, Messages, SysUtils, Talvor, TalvorPorts;

type
  THost = class
    Frames: Integer;
    Message: RawByteString;
    Gone, Back: Boolean;
    procedure PortFrame(Sender: TObject; const Frame: TBytes);
    procedure PortState(Sender: TObject; State: Integer);
  end;

procedure THost.PortState(Sender: TObject; State: Integer);
begin
  Writeln(Format('%s state %d', [string((Sender as TTalvorPort).Name), State]));
  if State = TALVOR_STATE_GONE then
    Gone := True
  else if Gone and (State = TALVOR_STATE_OPEN) then
    Back := True;
end;

{ Frames are bytes: the unprintable ones as \xNN. }
function Printable(const Bytes: TBytes): string;
var
  I: Integer;
begin
  Result := '';
  for I := 0 to High(Bytes) do
    if (Bytes[I] >= $20) and (Bytes[I] < $7F) and (Bytes[I] <> Ord('\')) then
      Result := Result + Chr(Bytes[I])
    else
      Result := Result + '\x' + IntToHex(Bytes[I], 2);
end;

procedure THost.PortFrame(Sender: TObject; const Frame: TBytes);
var
  Port: TTalvorPort;
begin
  Port := Sender as TTalvorPort;
  Inc(Frames);
  Writeln(Format('COM%d frame %s (%d bytes)', [Port.Port, Printable(Frame), Length(Frame)]));
  if Frames = 1 then
    Writeln(Format('COM%d send %s: %s', [Port.Port, string(Message), BoolToStr(Port.Send(Message), True)]));
end;

function Run(Number: Integer; const Message: RawByteString; const Stop: string): Integer;
var
  Host: THost;
  Port: TTalvorPort;
  Msg: TMsg;
begin
  Host := THost.Create;
  Host.Message := Message;
  Port := TTalvorPort.Create(Number);
  try
    Port.OnFrame := {$IFDEF FPC}{$IFNDEF FPC_DELPHI}@{$ENDIF}{$ENDIF}Host.PortFrame;
    Port.Open;
    Writeln(Format('COM%d open', [Port.Port]));
    SetTimer(0, 0, 50, nil);
    while GetMessage(Msg, 0, 0, 0) do
    begin
      if (Msg.message = WM_TIMER) and FileExists(Stop) then
        Break;
      TranslateMessage(Msg);
      DispatchMessage(Msg);
    end;
    Port.Close;
    Writeln(Format('COM%d closed after %d frames, send after close: %s',
      [Port.Port, Host.Frames, BoolToStr(Port.Send(TBytes.Create(Ord('['), Ord(']'))), True)]));
  finally
    Port.Free;
    Host.Free;
  end;
  Result := 0;
end;

function Named(const Name: AnsiString): Integer;
var
  First, Port: TTalvorPort;
begin
  First := TTalvorPort.Create(1);
  Port := TTalvorPort.CreateNamed(Name);
  try
    First.Open;
    try
      Port.Open;
      Writeln(Format('%s open on slot %d', [string(Port.Name), Port.Port]));
    except
      on E: ETalvorError do
        Writeln('ETalvorError: ', E.Message);
    end;
  finally
    Port.Free;
    First.Free;
  end;
  Result := 0;
end;

function Fails: Integer;
var
  I: Integer;
  Port: TTalvorPort;
begin
  for I := 2 to ParamCount do
  begin
    Port := TTalvorPort.CreateNamed(AnsiString(ParamStr(I)));
    try
      try
        Port.Open;
        Writeln(ParamStr(I), ': opened');
      except
        on E: ETalvorError do
          Writeln(Format('%s: ETalvorError code %d: %s', [ParamStr(I), E.ErrorCode, E.Message]));
      end;
    finally
      Port.Free;
    end;
  end;
  Result := 0;
end;

{ Before anything loaded Talvor.dll: each function loads it. }
function Lazy(Number: Integer): Integer;
var
  Port: TTalvorPort;
begin
  Writeln('Talvor.TalvorHasLinkHealth before any Open: ', BoolToStr(TalvorHasLinkHealth, True));
  Port := TTalvorPort.Create(Number);
  try
    Writeln('Status before Open: state ', Port.Status.State);
    Port.Open;
    Writeln('TalvorHasLinkHealth after Open: ', BoolToStr(TalvorHasLinkHealth, True),
      ', status size ', Port.Status.Size);
    try
      Port.ReconnectInterval := 50;
    except
      on E: ETalvorError do
        Writeln('ReconnectInterval 50: ', E.Message);
    end;
  finally
    Port.Free;
  end;
  Result := 0;
end;

function Reconnect(Number: Integer): Integer;
var
  Host: THost;
  Port: TTalvorPort;
  Msg: TMsg;
begin
  Host := THost.Create;
  Port := TTalvorPort.Create(Number);
  try
    Port.OnStateChange := {$IFDEF FPC}{$IFNDEF FPC_DELPHI}@{$ENDIF}{$ENDIF}Host.PortState;
    Port.ReconnectInterval := 200;
    Port.Open;
    Writeln(Format('COM%d open, reconnecting every %d ms', [Port.Port, Port.ReconnectInterval]));
    SetTimer(0, 0, 50, nil);
    while not Host.Back and GetMessage(Msg, 0, 0, 0) do
    begin
      TranslateMessage(Msg);
      DispatchMessage(Msg);
    end;
    Writeln(Format('COM%d back: IsOpen %s, reconnects %d', [Port.Port, BoolToStr(Port.IsOpen, True),
      Port.Status.Reconnects]));
  finally
    Port.Free;
    Host.Free;
  end;
  Result := 0;
end;

function Load: Integer;
begin
  Result := 1;
  try
    TalvorLoad;
    Writeln('loaded');
  except
    on E: ETalvorError do
    begin
      Writeln('ETalvorError: ', E.Message, '; loaded ', BoolToStr(TalvorLoaded, True));
      Result := 0;
    end;
  end;
end;

begin
{$IF DEFINED(FPC) AND NOT DEFINED(FPC_DELPHI)}
  Writeln('dialect objfpc');
{$ELSE}
  Writeln('dialect delphi');
{$ENDIF}
  if (ParamCount = 4) and (ParamStr(1) = 'run') then
    ExitCode := Run(StrToInt(ParamStr(2)), RawByteString(ParamStr(3)), ParamStr(4))
  else if (ParamCount = 1) and (ParamStr(1) = 'load') then
    ExitCode := Load
  else if (ParamCount = 2) and (ParamStr(1) = 'named') then
    ExitCode := Named(AnsiString(ParamStr(2)))
  else if (ParamCount >= 2) and (ParamStr(1) = 'fails') then
    ExitCode := Fails
  else if (ParamCount = 2) and (ParamStr(1) = 'lazy') then
    ExitCode := Lazy(StrToInt(ParamStr(2)))
  else if (ParamCount = 2) and (ParamStr(1) = 'reconnect') then
    ExitCode := Reconnect(StrToInt(ParamStr(2)))
  else
  begin
    Writeln('usage: port_consumer run PORT MESSAGE STOP | load | named NAME | fails NAME... | lazy PORT | reconnect PORT');
    ExitCode := 2;
  end;
end.
