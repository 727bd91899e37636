{ Prints TTalvorStatus's size and the offset of each field, "name offset" a line, as the
  unit lays it out; bindings/tests/status_layout_test.cpp compares them with talvor.h's. }
program status_layout;

{$IFDEF FPC}
  {$MODE DELPHI}
{$ENDIF}
{$APPTYPE CONSOLE}

uses
  Talvor;

var
  S: TTalvorStatus;

procedure Field(const Name: string; var F);
begin
  Writeln(Name, ' ', PAnsiChar(@F) - PAnsiChar(@S));
end;

begin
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
end.
