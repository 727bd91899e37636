{ Prints TTalvorStatus's size, then "name offset value" for each field, as the unit lays it
  out: the value is what the field reads from the bytes given in hex as the argument (a
  TalvorStatus made by the C compiler). bindings/node/tests/status_layout_test.cpp compares the
  lines with talvor.h's. }
program status_layout;

{$IFDEF FPC}
  {$MODE DELPHI}
{$ENDIF}
{$APPTYPE CONSOLE}

uses
  Talvor;

var
  S: TTalvorStatus;

function Offset(var F): Integer;
begin
  Result := PAnsiChar(@F) - PAnsiChar(@S);
end;

procedure Field(const Name: string; var F: Cardinal); overload;
begin
  Writeln(Name, ' ', Offset(F), ' ', F);
end;

procedure Field(const Name: string; var F: Integer); overload;
begin
  Writeln(Name, ' ', Offset(F), ' ', F);
end;

procedure Field(const Name: string; var F: UInt64); overload;
begin
  Writeln(Name, ' ', Offset(F), ' ', F);
end;

procedure Load(const Hex: string);
const
  Digits = '0123456789abcdef';
var
  Bytes: array[0..SizeOf(TTalvorStatus) - 1] of Byte;
  I: Integer;
begin
  FillChar(Bytes, SizeOf(Bytes), 0);
  for I := 0 to SizeOf(Bytes) - 1 do
    if 2 * I + 2 <= Length(Hex) then
      Bytes[I] := (Pos(Hex[2 * I + 1], Digits) - 1) * 16 + Pos(Hex[2 * I + 2], Digits) - 1;
  Move(Bytes, S, SizeOf(S));
end;

begin
  Load(ParamStr(1));
  Writeln('sizeof ', SizeOf(TTalvorStatus));
  Field('size', S.Size);
  Field('state', S.State);
  Field('lastErrorCode', S.LastErrorCode);
  Field('msSinceLastByte', S.MsSinceLastByte);
  Field('msSinceKeepAlive', S.MsSinceKeepAlive);
  Field('framesWaiting', S.FramesWaiting);
  Field('messagesWaiting', S.MessagesWaiting);
  Field('reserved', S.Reserved);
  Field('bytesReceived', S.BytesReceived);
  Field('framesStored', S.FramesStored);
  Field('framesReplaced', S.FramesReplaced);
  Field('framesTooLong', S.FramesTooLong);
  Field('bytesOutsideFrames', S.BytesOutsideFrames);
  Field('keepAlivesAnswered', S.KeepAlivesAnswered);
  Field('messagesWritten', S.MessagesWritten);
  Field('messagesDropped', S.MessagesDropped);
  Field('messagesReplaced', S.MessagesReplaced);
  Field('writesFailed', S.WritesFailed);
  Field('framingErrors', S.FramingErrors);
  Field('parityErrors', S.ParityErrors);
  Field('overrunErrors', S.OverrunErrors);
  Field('breaks', S.Breaks);
  Field('deviceGone', S.DeviceGone);
  Field('messagesCleared', S.MessagesCleared);
  Field('reconnects', S.Reconnects);
  Field('msSinceReconnect', S.MsSinceReconnect);
  Field('reserved2', S.Reserved2);
end.
