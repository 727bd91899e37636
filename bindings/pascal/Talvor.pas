{ Talvor.pas - Talvor.dll for Delphi and Free Pascal ($MODE DELPHI): the declarations of
  talvor.h. A Win32 program needs the 32-bit Talvor.dll, a Win64 program the 64-bit one,
  beside the program. Add the unit to the uses clause; with Free Pascal, -Fu names its folder.

  Use: LoadSetDll(Handle) with a window whose thread runs a message loop, TalvorOpen(Port);
  on WM_HOST_MSG_ARRIVED (1125, WParam = port) call TalvorGetMsg (or TalvorFetchFrame) once:
  one notice stands for one stored frame. TalvorClose before the window is destroyed.

  All functions are stdcall (Delphi's default, register, would fail at the first call on
  Win32), imported by the DLL's plain names. The link-health functions came with Talvor.dll
  1.2.0, the waiting, port-name and list functions with 1.3.0; they are looked up at run time,
  so that a program also starts with an older DLL.

  Without a window: TalvorOpenName(1, 'COM17') (or TalvorOpen), then TalvorWaitMsg in a loop
  of any thread; a TalvorClose from another thread ends a wait at once. }
unit Talvor;

{$IFDEF FPC}
  {$MODE DELPHI}
  {$PACKRECORDS C}
{$ELSE}
  {$ALIGN 8}
{$ENDIF}

interface

uses
  Windows;

const
  TalvorDll = 'Talvor.dll';

  { Ports are numbered 1..TALVOR_MAX_PORTS; port n is COMn. }
  TALVOR_MAX_PORTS = 9;
  { The buffer given to TalvorGetMsg must hold at least this many bytes. }
  TALVOR_RECEIVE_BUFFER_SIZE = 8192;

  { Posted to the window given to LoadSetDll; WParam = port number, LParam = 0. }
  WM_HOST_MSG_ARRIVED = WM_USER + 101; { 1125: one frame is waiting on the port }
  WM_HOST_AUX_NOTIFY = WM_USER + 102;  { 1126: relay of message 1026 from another program }

  { TTalvorStatus.State, and LParam of the message given to TalvorSetStatusMessage }
  TALVOR_STATE_CLOSED = 0; { never opened, or closed (the last session's counters kept) }
  TALVOR_STATE_OPEN = 1;
  TALVOR_STATE_GONE = 2;   { open, but the device has gone away }
  { MsSinceLastByte, MsSinceKeepAlive: not since the port was opened }
  TALVOR_NEVER = Cardinal($FFFFFFFF);
  { SizeOf(TTalvorStatus) in 1.3.0; 1.2.0's, the least size TalvorGetStatus accepts }
  TALVOR_STATUS_SIZE = 176;
  TALVOR_STATUS_SIZE_1_2 = 152;
  { TalvorSetReconnect's interval bounds (0: off) }
  TALVOR_RECONNECT_MIN_MS = 100;
  TALVOR_RECONNECT_MAX_MS = 60000;
  { A buffer of this many bytes holds any text of TalvorGetLastError. }
  TALVOR_ERROR_TEXT_SIZE = 256;
  { TalvorWaitMsg without a time-out }
  TALVOR_INFINITE = Cardinal($FFFFFFFF);
  { TalvorOpenName takes names shorter than this. }
  TALVOR_DEVICE_NAME_SIZE = 64;
  { SizeOf(TTalvorPortInfo): the least size TalvorListPorts accepts }
  TALVOR_PORT_INFO_SIZE = 592;
  { The trace (1.4.0): TalvorSetTrace's sizes besides 0, the record header's size and
    the record kinds (TTalvorTraceRecord.Kind), as in talvor.h }
  TALVOR_TRACE_MIN_BYTES = 16384;
  TALVOR_TRACE_MAX_BYTES = 16777216;
  TALVOR_TRACE_HEADER_SIZE = 24;
  TALVOR_TRACE_READ = 1;
  TALVOR_TRACE_WRITE_ANSWER = 2;
  TALVOR_TRACE_WRITE_MESSAGE = 3;
  TALVOR_TRACE_KEEP_ALIVE = 4;
  TALVOR_TRACE_FRAME_STORED = 5;
  TALVOR_TRACE_FRAME_REPLACED = 6;
  TALVOR_TRACE_FRAME_TOO_LONG = 7;
  TALVOR_TRACE_OUTSIDE_FRAMES = 8;
  TALVOR_TRACE_STATE = 9;
  TALVOR_TRACE_FAILURE = 10;

type
  TTalvorReceiveBuffer = array[0..TALVOR_RECEIVE_BUFFER_SIZE - 1] of AnsiChar;

  { talvor.h's TalvorStatus, field for field: 176 bytes on Win32 and Win64. }
  TTalvorStatus = record
    Size: Cardinal;               {   0  set by TalvorGetStatus below }
    State: Integer;               {   4  TALVOR_STATE_* }
    LastErrorCode: Cardinal;      {   8  Win32 code of the last failure, 0 when none }
    MsSinceLastByte: Cardinal;    {  12  TALVOR_NEVER when none }
    MsSinceKeepAlive: Cardinal;   {  16  since the last keep-alive answered }
    FramesWaiting: Cardinal;      {  20  in the receive queue }
    MessagesWaiting: Cardinal;    {  24  in the send queue }
    Reserved: Cardinal;           {  28 }
    BytesReceived: UInt64;        {  32 }
    FramesStored: UInt64;         {  40 }
    FramesReplaced: UInt64;       {  48  replaced in a full receive queue }
    FramesTooLong: UInt64;        {  56  dropped: longer than 8191 bytes }
    BytesOutsideFrames: UInt64;   {  64 }
    KeepAlivesAnswered: UInt64;   {  72 }
    MessagesWritten: UInt64;      {  80 }
    MessagesDropped: UInt64;      {  88  empty, or 64 bytes and longer }
    MessagesReplaced: UInt64;     {  96  replaced in a full send queue }
    WritesFailed: UInt64;         { 104 }
    FramingErrors: UInt64;        { 112 }
    ParityErrors: UInt64;         { 120 }
    OverrunErrors: UInt64;        { 128 }
    Breaks: UInt64;               { 136 }
    DeviceGone: UInt64;           { 144  times the device went away }
    { 1.3.0; a 1.2.0 DLL leaves them as they were }
    MessagesCleared: UInt64;      { 152  emptied out of the send queue by a close or reconnect }
    Reconnects: UInt64;           { 160  times TalvorSetReconnect opened the device again }
    MsSinceReconnect: Cardinal;   { 168  TALVOR_NEVER when none }
    Reserved2: Cardinal;          { 172 }
  end;
  PTalvorStatus = ^TTalvorStatus;

  { talvor.h's TalvorPortInfo: 592 bytes on Win32 and Win64; texts #0-terminated. }
  TTalvorPortInfo = record
    Size: Cardinal;                           {   0  set in the first record }
    Slot: Integer;                            {   4  the slot that has it open, 0 when none }
    VendorId: Cardinal;                       {   8  USB numbers, 0 when unknown }
    ProductId: Cardinal;                      {  12 }
    Name: array[0..63] of AnsiChar;           {  16  'COM17' }
    Description: array[0..255] of AnsiChar;   {  80  'USB Serial Port (COM17)' }
    HardwareId: array[0..255] of AnsiChar;    { 336 }
  end;
  PTalvorPortInfo = ^TTalvorPortInfo;

  { talvor.h's TalvorTraceRecord: 24 bytes on Win32 and Win64; Length bytes of data follow,
    then zero bytes up to Size, and the next record. }
  TTalvorTraceRecord = record
    Size: Cardinal;   {  0  the whole record: 24 + Length rounded up to a multiple of 8 }
    Kind: Word;       {  4  TALVOR_TRACE_* }
    Length: Word;     {  6  bytes of data }
    TimeUs: UInt64;   {  8  performance counter in microseconds }
    Value: Cardinal;  { 16  by kind (talvor.h) }
    Code: Cardinal;   { 20 }
  end;
  PTalvorTraceRecord = ^TTalvorTraceRecord;

{ Creates the library's hidden notification window as a child of HostWindow, which then gets
  the messages above. 0 when it cannot be created. }
function LoadSetDll(HostWindow: HWND): HWND; stdcall; external TalvorDll name 'LoadSetDll';
{ Opens COMPort at 4800 8N1 and starts its reader (reopens an open port). 1, or 0 for a bad
  number or a device that cannot be opened. }
function TalvorOpen(Port: Integer): Integer; stdcall; external TalvorDll name 'TalvorOpen';
{ Stops the reader and closes the port. Always 1. }
function TalvorClose(Port: Integer): Integer; stdcall; external TalvorDll name 'TalvorClose';
{ Queues Len bytes (copied), written as given; only 1..63 bytes reach the line. 1 when queued,
  0 for a bad or closed port. }
function TalvorSendMsg(Port: Integer; Msg: PAnsiChar; Len: Integer): Integer; stdcall;
  external TalvorDll name 'TalvorSendMsg';
{ Moves the oldest frame, brackets included, into Buffer (TALVOR_RECEIVE_BUFFER_SIZE bytes),
  adds #0 and returns its length; 0 when none. Frames may hold #0: use the result. }
function TalvorGetMsg(Port: Integer; Buffer: PAnsiChar): Integer; stdcall;
  external TalvorDll name 'TalvorGetMsg';
{ 1 when the port is open, else 0. }
function TalvorGetPort(Port: Integer): Integer; stdcall; external TalvorDll name 'TalvorGetPort';

{ The oldest frame as a string (which may hold #0); False when there is none. }
function TalvorFetchFrame(Port: Integer; out Frame: AnsiString): Boolean;
{ TalvorSendMsg of the string's bytes; True when queued. }
function TalvorSend(Port: Integer; const Msg: AnsiString): Boolean;

{ Link health, Talvor.dll 1.2.0 and later. TalvorHasLinkHealth says whether the loaded DLL
  has the three functions; without them each returns 0 and does nothing. }
function TalvorHasLinkHealth: Boolean;
{ Fills Status (its Size is set here) with the port's state and counters, also of a closed
  port (its last session's); 1, or 0 for a bad port. }
function TalvorGetStatus(Port: Integer; var Status: TTalvorStatus): Integer;
{ Copies the text of the port's last failure (which step, why, the Win32 code) into Text,
  #0-terminated and cut to Capacity - 1 bytes; returns its length, 0 when there is none. }
function TalvorGetLastError(Port: Integer; Text: PAnsiChar; Capacity: Integer): Integer;
{ The same as a string, '' when there is none. }
function TalvorLastErrorText(Port: Integer): AnsiString;
{ From then on Msg is posted to the window given to LoadSetDll when a port's state changes:
  WParam = port, LParam = the new TALVOR_STATE_*. }
function TalvorSetStatusMessage(Msg: UINT): Integer;

{ Talvor.dll 1.3.0 and later (0, doing nothing, before): while the port's device is gone,
  reopen it every IntervalMs (TALVOR_RECONNECT_MIN_MS..TALVOR_RECONNECT_MAX_MS; 0, the
  default: off). 1, or 0 for a bad port or interval. }
function TalvorSetReconnect(Port: Integer; IntervalMs: DWORD): Integer;
{ Talvor.dll 1.3.0 and later; TalvorHasPortNames says whether the loaded DLL has them. Without
  them TalvorOpenName and TalvorWaitMsg return 0, TalvorGetMsgEvent 0, TalvorListPorts -1. }
function TalvorHasPortNames: Boolean;
{ Opens slot Port on 'COM1'..'COM4096', '\\.\COM17' or another '\\.\NAME' device, as
  TalvorOpen does; 1, or 0 (TalvorLastErrorText says why; a refused name opens nothing). }
function TalvorOpenName(Port: Integer; Device: PAnsiChar): Integer;
{ Waits up to TimeoutMs (TALVOR_INFINITE: no limit) for a frame and moves it into Buffer as
  TalvorGetMsg does; its length, or 0 at the time-out, for a bad or closed port and at once
  when another thread closes or reopens the port. Needs no window. }
function TalvorWaitMsg(Port: Integer; Buffer: PAnsiChar; TimeoutMs: Cardinal): Integer;
{ The port's manual-reset event, signalled while a frame waits; the DLL's (never close it). }
function TalvorGetMsgEvent(Port: Integer): THandle;
{ Fills up to Capacity records (Ports^.Size set first; Ports may be nil for 0) and returns how
  many ports there are; -1 for bad arguments. }
function TalvorListPorts(Ports: PTalvorPortInfo; Capacity: Integer): Integer;

{ The trace, Talvor.dll 1.4.0 and later (without it TalvorSetTrace returns 0 and TalvorGetTrace
  -1). Keeps the port's last Bytes (TALVOR_TRACE_MIN_BYTES..TALVOR_TRACE_MAX_BYTES; 0: off,
  the default) of traffic and events in the DLL's memory, across close and reopen; 1, or 0
  for a bad port or size. }
function TalvorSetTrace(Port: Integer; Bytes: DWORD): Integer;
{ Copies the records, oldest first, into Buffer (Capacity bytes; nil with 0 gives the bytes
  needed): the bytes written, 0 while off, -1 for bad arguments. Write them to a file for
  talvor-monitor --trace-file and talvor-sim --replay-trace. }
function TalvorGetTrace(Port: Integer; Buffer: Pointer; Capacity: Integer): Integer;

implementation

type
  TTalvorGetStatusProc = function(Port: Integer; Status: PTalvorStatus): Integer; stdcall;
  TTalvorGetLastErrorProc = function(Port: Integer; Text: PAnsiChar; Capacity: Integer): Integer; stdcall;
  TTalvorSetStatusMessageProc = function(Msg: UINT): Integer; stdcall;
  TTalvorSetReconnectProc = function(Port: Integer; IntervalMs: DWORD): Integer; stdcall;
  TTalvorOpenNameProc = function(Port: Integer; Device: PAnsiChar): Integer; stdcall;
  TTalvorWaitMsgProc = function(Port: Integer; Buffer: PAnsiChar; TimeoutMs: Cardinal): Integer; stdcall;
  TTalvorGetMsgEventProc = function(Port: Integer): THandle; stdcall;
  TTalvorListPortsProc = function(Ports: PTalvorPortInfo; Capacity: Integer): Integer; stdcall;
  TTalvorSetTraceProc = function(Port: Integer; Bytes: DWORD): Integer; stdcall;
  TTalvorGetTraceProc = function(Port: Integer; Buffer: Pointer; Capacity: Integer): Integer; stdcall;

var
  { Looked up once Talvor.dll is there; two threads that race here find the same addresses. }
  Looked: Boolean = False;
  GetStatusProc: TTalvorGetStatusProc = nil;
  GetLastErrorProc: TTalvorGetLastErrorProc = nil;
  SetStatusMessageProc: TTalvorSetStatusMessageProc = nil;
  SetReconnectProc: TTalvorSetReconnectProc = nil;
  OpenNameProc: TTalvorOpenNameProc = nil;
  WaitMsgProc: TTalvorWaitMsgProc = nil;
  GetMsgEventProc: TTalvorGetMsgEventProc = nil;
  ListPortsProc: TTalvorListPortsProc = nil;
  SetTraceProc: TTalvorSetTraceProc = nil;
  GetTraceProc: TTalvorGetTraceProc = nil;

{ Loads Talvor.dll on the first call if need be: a program whose only calls are these has no
  import of it, and may load it later (TalvorPorts). Until it can be loaded, each call tries
  again. }
procedure LookUp;
var
  Module: HMODULE;
begin
  if Looked then
    Exit;
  Module := GetModuleHandle(TalvorDll);
  if Module = 0 then
    Module := LoadLibrary(TalvorDll);
  if Module <> 0 then
  begin
    @GetStatusProc := GetProcAddress(Module, 'TalvorGetStatus');
    @GetLastErrorProc := GetProcAddress(Module, 'TalvorGetLastError');
    @SetStatusMessageProc := GetProcAddress(Module, 'TalvorSetStatusMessage');
    @SetReconnectProc := GetProcAddress(Module, 'TalvorSetReconnect');
    @OpenNameProc := GetProcAddress(Module, 'TalvorOpenName');
    @WaitMsgProc := GetProcAddress(Module, 'TalvorWaitMsg');
    @GetMsgEventProc := GetProcAddress(Module, 'TalvorGetMsgEvent');
    @ListPortsProc := GetProcAddress(Module, 'TalvorListPorts');
    @SetTraceProc := GetProcAddress(Module, 'TalvorSetTrace');
    @GetTraceProc := GetProcAddress(Module, 'TalvorGetTrace');
    Looked := True;
  end;
end;

function TalvorFetchFrame(Port: Integer; out Frame: AnsiString): Boolean;
var
  Buffer: TTalvorReceiveBuffer;
  N: Integer;
begin
  N := TalvorGetMsg(Port, @Buffer[0]);
  if N > 0 then
    SetString(Frame, PAnsiChar(@Buffer[0]), N)
  else
    Frame := '';
  Result := N > 0;
end;

function TalvorSend(Port: Integer; const Msg: AnsiString): Boolean;
begin
  Result := TalvorSendMsg(Port, PAnsiChar(Msg), Length(Msg)) = 1;
end;

function TalvorHasLinkHealth: Boolean;
begin
  LookUp;
  Result := Assigned(GetStatusProc) and Assigned(GetLastErrorProc) and
    Assigned(SetStatusMessageProc);
end;

function TalvorGetStatus(Port: Integer; var Status: TTalvorStatus): Integer;
begin
  LookUp;
  Result := 0;
  if Assigned(GetStatusProc) then
  begin
    Status.Size := SizeOf(TTalvorStatus);
    Result := GetStatusProc(Port, @Status);
  end;
end;

function TalvorGetLastError(Port: Integer; Text: PAnsiChar; Capacity: Integer): Integer;
begin
  LookUp;
  Result := 0;
  if Assigned(GetLastErrorProc) then
    Result := GetLastErrorProc(Port, Text, Capacity);
end;

function TalvorLastErrorText(Port: Integer): AnsiString;
var
  Text: array[0..TALVOR_ERROR_TEXT_SIZE - 1] of AnsiChar;
  N: Integer;
begin
  N := TalvorGetLastError(Port, @Text[0], SizeOf(Text));
  if N > 0 then
    SetString(Result, PAnsiChar(@Text[0]), N)
  else
    Result := '';
end;

function TalvorSetStatusMessage(Msg: UINT): Integer;
begin
  LookUp;
  Result := 0;
  if Assigned(SetStatusMessageProc) then
    Result := SetStatusMessageProc(Msg);
end;

function TalvorSetReconnect(Port: Integer; IntervalMs: DWORD): Integer;
begin
  LookUp;
  Result := 0;
  if Assigned(SetReconnectProc) then
    Result := SetReconnectProc(Port, IntervalMs);
end;

function TalvorHasPortNames: Boolean;
begin
  LookUp;
  Result := Assigned(OpenNameProc) and Assigned(WaitMsgProc) and Assigned(GetMsgEventProc) and
    Assigned(ListPortsProc);
end;

function TalvorOpenName(Port: Integer; Device: PAnsiChar): Integer;
begin
  LookUp;
  Result := 0;
  if Assigned(OpenNameProc) then
    Result := OpenNameProc(Port, Device);
end;

function TalvorWaitMsg(Port: Integer; Buffer: PAnsiChar; TimeoutMs: Cardinal): Integer;
begin
  LookUp;
  Result := 0;
  if Assigned(WaitMsgProc) then
    Result := WaitMsgProc(Port, Buffer, TimeoutMs);
end;

function TalvorGetMsgEvent(Port: Integer): THandle;
begin
  LookUp;
  Result := 0;
  if Assigned(GetMsgEventProc) then
    Result := GetMsgEventProc(Port);
end;

function TalvorListPorts(Ports: PTalvorPortInfo; Capacity: Integer): Integer;
begin
  LookUp;
  Result := -1;
  if Assigned(ListPortsProc) then
    Result := ListPortsProc(Ports, Capacity);
end;

function TalvorSetTrace(Port: Integer; Bytes: DWORD): Integer;
begin
  LookUp;
  Result := 0;
  if Assigned(SetTraceProc) then
    Result := SetTraceProc(Port, Bytes);
end;

function TalvorGetTrace(Port: Integer; Buffer: Pointer; Capacity: Integer): Integer;
begin
  LookUp;
  Result := -1;
  if Assigned(GetTraceProc) then
    Result := GetTraceProc(Port, Buffer, Capacity);
end;

end.
