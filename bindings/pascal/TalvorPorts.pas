{ TalvorPorts.pas - Talvor.dll for Delphi, Lazarus and Free Pascal as a class: TTalvorPort
  opens a port and calls OnFrame for every frame, from a message-only window of this unit.
  Talvor.dll is loaded at run time (TalvorLoad, or the first Open), so a program starts
  without it and says why it cannot go on; frames are bytes (TBytes), messages TBytes or
  RawByteString. Units in either dialect use it ($MODE DELPHI or $MODE OBJFPC: there an event
  is assigned with @, Port.OnFrame := @Form.PortFrame).

    Port := TTalvorPort.Create(4);     // COM4
    Port.OnFrame := PortFrame;         // procedure(Sender: TObject; const Frame: TBytes) of object
    Port.Open;                         // ETalvorError when Talvor.dll or the device fails
    Port.Send('[HELLO]');
    ...
    Port.Free;                         // closes the port

  The thread that makes the first Open must run a message loop (a Delphi or Lazarus
  program's main thread does): the events come through it. One such thread per process: the
  library has one host window. Do not mix with the unit Talvor's LoadSetDll in one program. }
unit TalvorPorts;

{$IFDEF FPC}
  {$MODE DELPHI}
{$ENDIF}

interface

uses
  Windows, Messages, SysUtils;

type
  { Talvor.dll is missing, lacks a function, or refused to open a port. }
  ETalvorError = class(Exception)
  private
    FPort: Integer;
  public
    constructor CreatePort(APort: Integer; const Msg: string);
    { The port concerned, 0 for none. }
    property Port: Integer read FPort;
  end;

  { Frame: the frame's bytes, '[' and ']' included (it may hold #0). }
  TTalvorFrameEvent = procedure(Sender: TObject; const Frame: TBytes) of object;
  { E: what an OnFrame handler raised; the port goes on. }
  TTalvorErrorEvent = procedure(Sender: TObject; E: Exception) of object;

  TTalvorPort = class
  private
    FPort: Integer;
    FName: AnsiString;
    FOpen: Boolean;
    FOnFrame: TTalvorFrameEvent;
    FOnError: TTalvorErrorEvent;
    procedure FrameArrived;
  public
    { A closed port for COMAPort (1..9); ETalvorError for another number. }
    constructor Create(APort: Integer);
    { A closed port for a serial device by name, 'COM17' or '\\.\NAME' (Talvor.dll 1.3.0):
      Open puts it on the lowest free slot (Port). }
    constructor CreateNamed(const AName: AnsiString);
    { Closes the port. }
    destructor Destroy; override;
    { Opens COMn at 4800 8N1; ETalvorError with the reason when it cannot (the first Open
      loads Talvor.dll: see TalvorLoad). }
    procedure Open;
    { Stops the reader and closes the port; frames not yet handed out are dropped. }
    procedure Close;
    { Queues 1..63 bytes, written as given (frame them yourself); False when the port is
      closed or the length is outside 1..63, which the library would drop. }
    function Send(const Msg: TBytes): Boolean; overload;
    function Send(const Msg: RawByteString): Boolean; overload;
    { The library's slot, 1..9; for a port by name 0 until it is first opened. }
    property Port: Integer read FPort;
    { 'COM4', or the name given. }
    function Name: AnsiString;
    property IsOpen: Boolean read FOpen;
    property OnFrame: TTalvorFrameEvent read FOnFrame write FOnFrame;
    { An exception of OnFrame; without a handler it is shown (SysUtils.ShowException). }
    property OnError: TTalvorErrorEvent read FOnError write FOnError;
  end;

{ Loads Talvor.dll (FileName: the default finds it beside the program, then on the path)
  unless loaded; ETalvorError saying which file and why ('cannot load Talvor.dll: error 126,
  ...'), or which function it lacks. }
procedure TalvorLoad(const FileName: string = 'Talvor.dll');
{ Whether TalvorLoad has succeeded. }
function TalvorLoaded: Boolean;

implementation

const
  MAX_PORTS = 9;
  MAX_MESSAGE_LENGTH = 63;
  RECEIVE_BUFFER_SIZE = 8192;
  WM_HOST_MSG_ARRIVED = WM_USER + 101;
  CLASS_NAME = 'TalvorPortsWindow';
  { The parent of a message-only window (not in every Windows unit). }
  HWND_MESSAGE = HWND(-3);

type
  TLoadSetDll = function(HostWindow: HWND): HWND; stdcall;
  TPortFunction = function(Port: Integer): Integer; stdcall;
  TSendMsg = function(Port: Integer; Msg: Pointer; Len: Integer): Integer; stdcall;
  TGetMsg = function(Port: Integer; Buffer: Pointer): Integer; stdcall;
  TOpenName = function(Port: Integer; Device: PAnsiChar): Integer; stdcall;

var
  Module: HMODULE = 0;
  LoadSetDll: TLoadSetDll = nil;
  TalvorOpen: TPortFunction = nil;
  TalvorClose: TPortFunction = nil;
  TalvorSendMsg: TSendMsg = nil;
  TalvorGetMsg: TGetMsg = nil;
  { 1.3.0; nil with an older DLL }
  TalvorOpenName: TOpenName = nil;
  Window: HWND = 0;
  Ports: array[1..MAX_PORTS] of TTalvorPort;
  Received: array[0..RECEIVE_BUFFER_SIZE - 1] of Byte;

constructor ETalvorError.CreatePort(APort: Integer; const Msg: string);
begin
  inherited Create(Msg);
  FPort := APort;
end;

function SystemText(Code: DWORD): string;
begin
  Result := Format('error %d', [Code]);
  if SysErrorMessage(Code) <> '' then
    Result := Result + ', ' + Trim(SysErrorMessage(Code));
end;

procedure TalvorLoad(const FileName: string);
var
  Loaded: HMODULE;

  function Find(const Name: AnsiString): Pointer;
  begin
    Result := GetProcAddress(Loaded, PAnsiChar(Name));
    if Result = nil then
    begin
      FreeLibrary(Loaded);
      raise ETalvorError.CreatePort(0, Format('%s has no function %s (not Talvor.dll?)',
        [FileName, string(Name)]));
    end;
  end;

begin
  if Module <> 0 then
    Exit;
  Loaded := LoadLibrary(PChar(FileName));
  if Loaded = 0 then
    raise ETalvorError.CreatePort(0, Format('cannot load %s: %s', [FileName, SystemText(GetLastError)]));
  @LoadSetDll := Find('LoadSetDll');
  @TalvorOpen := Find('TalvorOpen');
  @TalvorClose := Find('TalvorClose');
  @TalvorSendMsg := Find('TalvorSendMsg');
  @TalvorGetMsg := Find('TalvorGetMsg');
  @TalvorOpenName := GetProcAddress(Loaded, 'TalvorOpenName');
  Module := Loaded;
end;

function TalvorLoaded: Boolean;
begin
  Result := Module <> 0;
end;

{ One notice stands for one stored frame. An exception must not leave through the system's
  call of this procedure. }
function WindowProc(Wnd: HWND; Msg: UINT; WParam: WPARAM; LParam: LPARAM): LRESULT; stdcall;
begin
  if (Msg = WM_HOST_MSG_ARRIVED) and (WParam >= 1) and (WParam <= MAX_PORTS) then
  begin
    if Ports[WParam] <> nil then
      Ports[WParam].FrameArrived;
    Result := 0;
  end
  else
    Result := DefWindowProc(Wnd, Msg, WParam, LParam);
end;

procedure MakeWindow;
var
  Wc: TWndClass;
begin
  if Window <> 0 then
    Exit;
  FillChar(Wc, SizeOf(Wc), 0);
  Wc.lpfnWndProc := @WindowProc;
  Wc.hInstance := HInstance;
  Wc.lpszClassName := CLASS_NAME;
  if (Windows.RegisterClass(Wc) = 0) and (GetLastError <> ERROR_CLASS_ALREADY_EXISTS) then
    raise ETalvorError.CreatePort(0, 'cannot register the window class: ' + SystemText(GetLastError));
  Window := CreateWindowEx(0, CLASS_NAME, 'Talvor', 0, 0, 0, 0, 0, HWND_MESSAGE, 0, HInstance, nil);
  if Window = 0 then
    raise ETalvorError.CreatePort(0, 'cannot create the window: ' + SystemText(GetLastError));
  if LoadSetDll(Window) = 0 then
  begin
    DestroyWindow(Window);
    Window := 0;
    raise ETalvorError.CreatePort(0, 'LoadSetDll could not create the notification window');
  end;
end;

constructor TTalvorPort.Create(APort: Integer);
begin
  inherited Create;
  if (APort < 1) or (APort > MAX_PORTS) then
    raise ETalvorError.CreatePort(APort, Format('Talvor ports are 1 to %d, not %d', [MAX_PORTS, APort]));
  FPort := APort;
end;

constructor TTalvorPort.CreateNamed(const AName: AnsiString);
begin
  inherited Create;
  if (Length(AName) < 1) or (Length(AName) > 63) then
    raise ETalvorError.CreatePort(0, 'a device name has 1 to 63 characters');
  FName := AName;
end;

function TTalvorPort.Name: AnsiString;
begin
  if FName <> '' then
    Result := FName
  else
    Result := AnsiString(Format('COM%d', [FPort]));
end;

{ The lowest slot no TTalvorPort and nothing else in the process has open; 0 when none. }
function FreeSlot: Integer;
var
  Slot: Integer;
  TalvorGetPort: TPortFunction;
begin
  Result := 0;
  @TalvorGetPort := GetProcAddress(Module, 'TalvorGetPort');
  for Slot := 1 to MAX_PORTS do
    if (Ports[Slot] = nil) and (TalvorGetPort(Slot) = 0) then
    begin
      Result := Slot;
      Exit;
    end;
end;

destructor TTalvorPort.Destroy;
begin
  Close;
  inherited Destroy;
end;

procedure TTalvorPort.Open;
var
  Opened: Boolean;
begin
  if FOpen then
    Exit;
  TalvorLoad;
  if FName <> '' then
  begin
    if not Assigned(TalvorOpenName) then
      raise ETalvorError.CreatePort(0, 'this Talvor.dll opens no port by name (1.3.0 does)');
    FPort := FreeSlot;
    if FPort = 0 then
      raise ETalvorError.CreatePort(0, Format('all %d slots are open', [MAX_PORTS]));
  end;
  if Ports[FPort] <> nil then
    raise ETalvorError.CreatePort(FPort, Format('%s is open in another TTalvorPort', [string(Name)]));
  MakeWindow;
  { Listed first: a frame may be announced before TalvorOpen returns. }
  Ports[FPort] := Self;
  if FName <> '' then
    Opened := TalvorOpenName(FPort, PAnsiChar(FName)) = 1
  else
    Opened := TalvorOpen(FPort) = 1;
  if not Opened then
  begin
    Ports[FPort] := nil;
    raise ETalvorError.CreatePort(FPort, Format('%s could not be opened', [string(Name)]));
  end;
  FOpen := True;
end;

procedure TTalvorPort.Close;
begin
  if not FOpen then
    Exit;
  TalvorClose(FPort);
  Ports[FPort] := nil;
  FOpen := False;
end;

function TTalvorPort.Send(const Msg: TBytes): Boolean;
begin
  Result := FOpen and (Length(Msg) >= 1) and (Length(Msg) <= MAX_MESSAGE_LENGTH) and
    (TalvorSendMsg(FPort, @Msg[0], Length(Msg)) = 1);
end;

function TTalvorPort.Send(const Msg: RawByteString): Boolean;
begin
  Result := FOpen and (Length(Msg) >= 1) and (Length(Msg) <= MAX_MESSAGE_LENGTH) and
    (TalvorSendMsg(FPort, PAnsiChar(Msg), Length(Msg)) = 1);
end;

procedure TTalvorPort.FrameArrived;
var
  N: Integer;
  Frame: TBytes;
begin
  N := TalvorGetMsg(FPort, @Received[0]);
  if (N <= 0) or not Assigned(FOnFrame) then
    Exit;
  SetLength(Frame, N);
  Move(Received[0], Frame[0], N);
  try
    FOnFrame(Self, Frame);
  except
    on E: Exception do
      if Assigned(FOnError) then
        FOnError(Self, E)
      else
        ShowException(E, ExceptAddr);
  end;
end;

end.
