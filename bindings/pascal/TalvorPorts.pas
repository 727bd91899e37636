{ TalvorPorts.pas - Talvor.dll for Delphi, Lazarus and Free Pascal as a class: TTalvorPort
  opens a port and calls OnFrame for every frame, from a message-only window of this unit.
  Talvor.dll is loaded at run time (TalvorLoad, or the first Open), so a program starts
  without it and says why it cannot go on; frames are bytes (TBytes), messages TBytes or
  RawByteString. Units in either dialect use it ($MODE DELPHI or $MODE OBJFPC: there an event
  is assigned with @, Port.OnFrame := @Form.PortFrame).

    Port := TTalvorPort.Create(4);     // COM4
    Port.OnFrame := PortFrame;         // procedure(Sender: TObject; const Frame: TBytes) of object
    Port.OnStateChange := PortState;   // TALVOR_STATE_GONE, TALVOR_STATE_OPEN (Talvor.dll 1.2.0)
    Port.ReconnectInterval := 1000;    // reopen a gone device every second (Talvor.dll 1.3.0)
    Port.Open;                         // ETalvorError with the library's reason when it fails
    Port.Send('[HELLO]');
    Writeln(Port.Status.FramesStored); // TTalvorStatus of the unit Talvor (Talvor.dll 1.2.0)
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

{ Talvor gives the record TTalvorStatus and the TALVOR_* constants; only what a program calls
  is imported, so nothing of Talvor.dll is imported through it here. }
uses
  Windows, Messages, SysUtils, Talvor;

type
  { Talvor.dll is missing, lacks a function, or refused to open a port. }
  ETalvorError = class(Exception)
  private
    FPort: Integer;
    FErrorCode: Cardinal;
  public
    constructor CreatePort(APort: Integer; const Msg: string; AErrorCode: Cardinal = 0);
    { The port concerned, 0 for none. }
    property Port: Integer read FPort;
    { For a refused Open, the Win32 code of the library's failure (2 no such port, 5 access
      denied ...; Talvor.dll 1.2.0); 0 when none. }
    property ErrorCode: Cardinal read FErrorCode;
  end;

  { Frame: the frame's bytes, '[' and ']' included (it may hold #0). }
  TTalvorFrameEvent = procedure(Sender: TObject; const Frame: TBytes) of object;
  { E: what an OnFrame handler raised; the port goes on. }
  TTalvorErrorEvent = procedure(Sender: TObject; E: Exception) of object;
  { State: TALVOR_STATE_OPEN or TALVOR_STATE_GONE (the device went away). }
  TTalvorStateEvent = procedure(Sender: TObject; State: Integer) of object;

  TTalvorPort = class
  private
    FPort: Integer;
    FName: AnsiString;
    FOpen: Boolean;
    FOnFrame: TTalvorFrameEvent;
    FOnError: TTalvorErrorEvent;
    FOnStateChange: TTalvorStateEvent;
    FReconnectInterval: Cardinal;
    procedure FrameArrived;
    procedure StateArrived(State: Integer);
    procedure SetReconnectInterval(Value: Cardinal);
    function OpenFailure: ETalvorError;
  public
    { A closed port for COMAPort (1..9); ETalvorError for another number. }
    constructor Create(APort: Integer);
    { A closed port for a serial device by name, 'COM17' or '\\.\NAME' (Talvor.dll 1.3.0):
      Open puts it on the lowest free slot (Port). }
    constructor CreateNamed(const AName: AnsiString);
    { Closes the port. }
    destructor Destroy; override;
    { Opens COMn at 4800 8N1; ETalvorError with the library's reason and ErrorCode when it
      cannot (the first Open loads Talvor.dll: see TalvorLoad). An open port stays as it is. }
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
    { An exception of OnFrame or OnStateChange; without a handler it is shown
      (SysUtils.ShowException). }
    property OnError: TTalvorErrorEvent read FOnError write FOnError;
    { The link's state changed while the port is open: TALVOR_STATE_GONE when the device went
      away, TALVOR_STATE_OPEN after Open and when it is back (Talvor.dll 1.2.0; never with an
      older one). Its own Close calls none. }
    property OnStateChange: TTalvorStateEvent read FOnStateChange write FOnStateChange;
    { While the device is gone, the library reopens it every so many ms until it is back
      (OnStateChange: GONE, then OPEN); 0, the default, is off: a gone port then waits for
      Close and Open. 100..60000 (Talvor.dll 1.3.0); set before or after Open. ETalvorError for
      another value, or a non-zero one with an older DLL. }
    property ReconnectInterval: Cardinal read FReconnectInterval write SetReconnectInterval;
    { The port's link health: state, times, queues, counters (also of a closed port: its last
      session's). Loads Talvor.dll if need be; ETalvorError when it has no TalvorGetStatus
      (before 1.2.0), or for a port by name before its first Open. }
    function Status: TTalvorStatus;
    { The library's text of the port's last failure, '' when none or before 1.2.0. }
    function LastError: string;
  end;

{ Loads Talvor.dll (FileName: the default finds it beside the program, then on the path)
  unless loaded; ETalvorError saying which file and why ('cannot load Talvor.dll: error 126,
  ...'; error 193: a DLL of the other bitness), or which function it lacks. }
procedure TalvorLoad(const FileName: string = 'Talvor.dll');
{ Whether TalvorLoad has succeeded. }
function TalvorLoaded: Boolean;

implementation

const
  MAX_PORTS = TALVOR_MAX_PORTS;
  MAX_MESSAGE_LENGTH = 63;
  RECEIVE_BUFFER_SIZE = TALVOR_RECEIVE_BUFFER_SIZE;
  { Ours to choose, for TalvorSetStatusMessage: WParam = port, LParam = state. }
  WM_STATE_CHANGED = WM_APP + 1;
  CLASS_NAME = 'TalvorPortsWindow';
  { The parent of a message-only window (not in every Windows unit). }
  HWND_MESSAGE = HWND(-3);

type
  TLoadSetDll = function(HostWindow: HWND): HWND; stdcall;
  TPortFunction = function(Port: Integer): Integer; stdcall;
  TSendMsg = function(Port: Integer; Msg: Pointer; Len: Integer): Integer; stdcall;
  TGetMsg = function(Port: Integer; Buffer: Pointer): Integer; stdcall;
  TOpenName = function(Port: Integer; Device: PAnsiChar): Integer; stdcall;
  TGetStatus = function(Port: Integer; Status: PTalvorStatus): Integer; stdcall;
  TGetLastError = function(Port: Integer; Text: PAnsiChar; Capacity: Integer): Integer; stdcall;
  TSetStatusMessage = function(Msg: UINT): Integer; stdcall;
  TSetReconnect = function(Port: Integer; IntervalMs: DWORD): Integer; stdcall;

var
  Module: HMODULE = 0;
  LoadSetDll: TLoadSetDll = nil;
  TalvorOpen: TPortFunction = nil;
  TalvorClose: TPortFunction = nil;
  TalvorSendMsg: TSendMsg = nil;
  TalvorGetMsg: TGetMsg = nil;
  { 1.2.0 and 1.3.0; nil with an older DLL }
  GetStatusProc: TGetStatus = nil;
  GetLastErrorProc: TGetLastError = nil;
  SetStatusMessageProc: TSetStatusMessage = nil;
  TalvorOpenName: TOpenName = nil;
  SetReconnectProc: TSetReconnect = nil;
  Window: HWND = 0;
  Ports: array[1..MAX_PORTS] of TTalvorPort;
  Received: array[0..RECEIVE_BUFFER_SIZE - 1] of Byte;

constructor ETalvorError.CreatePort(APort: Integer; const Msg: string; AErrorCode: Cardinal);
begin
  inherited Create(Msg);
  FPort := APort;
  FErrorCode := AErrorCode;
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
  Code: DWORD;
  Why: string;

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
  begin
    Code := GetLastError;
    Why := SystemText(Code);
    { ERROR_BAD_EXE_FORMAT, whose system text may be missing. }
    if Code = 193 then
      Why := Why + {$IFDEF WIN64}' (this is the 32-bit DLL, or no DLL: a Win64 program needs the 64-bit Talvor.dll)'
        {$ELSE}' (this is the 64-bit DLL, or no DLL: a Win32 program needs the 32-bit Talvor.dll)'{$ENDIF};
    raise ETalvorError.CreatePort(0, Format('cannot load %s: %s', [FileName, Why]));
  end;
  @LoadSetDll := Find('LoadSetDll');
  @TalvorOpen := Find('TalvorOpen');
  @TalvorClose := Find('TalvorClose');
  @TalvorSendMsg := Find('TalvorSendMsg');
  @TalvorGetMsg := Find('TalvorGetMsg');
  @GetStatusProc := GetProcAddress(Loaded, 'TalvorGetStatus');
  @GetLastErrorProc := GetProcAddress(Loaded, 'TalvorGetLastError');
  @SetStatusMessageProc := GetProcAddress(Loaded, 'TalvorSetStatusMessage');
  @TalvorOpenName := GetProcAddress(Loaded, 'TalvorOpenName');
  @SetReconnectProc := GetProcAddress(Loaded, 'TalvorSetReconnect');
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
  Result := 0;
  if ((Msg = WM_HOST_MSG_ARRIVED) or (Msg = WM_STATE_CHANGED)) and (WParam >= 1) and
    (WParam <= MAX_PORTS) then
  begin
    if Ports[WParam] = nil then
      Exit;
    if Msg = WM_HOST_MSG_ARRIVED then
      Ports[WParam].FrameArrived
    { A closing notice is a Close's, maybe of an earlier session of the slot. }
    else if LParam <> TALVOR_STATE_CLOSED then
      Ports[WParam].StateArrived(LParam);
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
  if Assigned(SetStatusMessageProc) then
    SetStatusMessageProc(WM_STATE_CHANGED);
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
  { The library keeps a slot's interval across closes: every opening sets its own. }
  if Assigned(SetReconnectProc) then
    SetReconnectProc(FPort, FReconnectInterval);
  { Listed first: a frame may be announced before TalvorOpen returns. }
  Ports[FPort] := Self;
  if FName <> '' then
    Opened := TalvorOpenName(FPort, PAnsiChar(FName)) = 1
  else
    Opened := TalvorOpen(FPort) = 1;
  if not Opened then
  begin
    Ports[FPort] := nil;
    raise OpenFailure;
  end;
  FOpen := True;
end;

{ The library's reason; every failed CreateFile is "Port is not found" there, which only
  errors 2 and 3 mean. }
function TTalvorPort.OpenFailure: ETalvorError;
const
  NOT_FOUND = 'Port is not found (CreateFile)';
var
  Code: Cardinal;
  S: TTalvorStatus;
  Why: string;
begin
  Code := 0;
  FillChar(S, SizeOf(S), 0);
  S.Size := SizeOf(S);
  if Assigned(GetStatusProc) and (GetStatusProc(FPort, @S) = 1) then
    Code := S.LastErrorCode;
  Why := LastError;
  if (Copy(Why, 1, Length(NOT_FOUND)) = NOT_FOUND) and (Code <> ERROR_FILE_NOT_FOUND) and
    (Code <> ERROR_PATH_NOT_FOUND) then
    Why := 'CreateFile failed' + Copy(Why, Length(NOT_FOUND) + 1, MaxInt);
  if (Code = ERROR_ACCESS_DENIED) or (Code = ERROR_SHARING_VIOLATION) then
    Why := 'access is denied (another program may have it open): ' + Why
  else if Why = '' then
    Why := 'no such device, or it takes no line settings';
  Result := ETalvorError.CreatePort(FPort, Format('%s could not be opened: %s', [string(Name), Why]), Code);
end;

function TTalvorPort.LastError: string;
var
  Text: array[0..TALVOR_ERROR_TEXT_SIZE - 1] of AnsiChar;
  N: Integer;
begin
  Result := '';
  TalvorLoad;
  if not Assigned(GetLastErrorProc) then
    Exit;
  N := GetLastErrorProc(FPort, @Text[0], SizeOf(Text));
  if N > 0 then
    Result := string(Copy(AnsiString(PAnsiChar(@Text[0])), 1, N));
end;

function TTalvorPort.Status: TTalvorStatus;
begin
  TalvorLoad;
  if not Assigned(GetStatusProc) then
    raise ETalvorError.CreatePort(FPort, 'this Talvor.dll has no TalvorGetStatus (1.2.0 has)');
  FillChar(Result, SizeOf(Result), 0);
  Result.Size := SizeOf(Result);
  if GetStatusProc(FPort, @Result) <> 1 then
    raise ETalvorError.CreatePort(FPort, Format('no status of %s: it was never opened', [string(Name)]));
end;

procedure TTalvorPort.SetReconnectInterval(Value: Cardinal);
begin
  if (Value <> 0) and ((Value < TALVOR_RECONNECT_MIN_MS) or (Value > TALVOR_RECONNECT_MAX_MS)) then
    raise ETalvorError.CreatePort(FPort, Format('ReconnectInterval is 0 or %d to %d ms, not %d',
      [TALVOR_RECONNECT_MIN_MS, TALVOR_RECONNECT_MAX_MS, Value]));
  if Value <> 0 then
  begin
    TalvorLoad;
    if not Assigned(SetReconnectProc) then
      raise ETalvorError.CreatePort(FPort, 'this Talvor.dll does not reconnect (1.3.0 does)');
  end;
  FReconnectInterval := Value;
  if FOpen and Assigned(SetReconnectProc) then
    SetReconnectProc(FPort, Value);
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

procedure TTalvorPort.StateArrived(State: Integer);
begin
  if not Assigned(FOnStateChange) then
    Exit;
  try
    FOnStateChange(Self, State);
  except
    on E: Exception do
      if Assigned(FOnError) then
        FOnError(Self, E)
      else
        ShowException(E, ExceptAddr);
  end;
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
