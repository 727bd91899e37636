// A device as the reader uses it. Each kind of device (a COM port, a network connection) puts
// its calls behind this one interface, so that one reader loop serves them all. Each call has
// the shape and the results of the Win32 serial call it stands for.
#pragma once

#include <windows.h>

#include "link_health.h"

struct PortIo;
struct LineSettings;

class Device {
public:
    virtual ~Device() {}
    // Drops what waits in both directions: the start of a link.
    virtual void Purge() = 0;
    // Starts the wait for input on io->wait (WaitCommEvent): TRUE when it ended at once,
    // FALSE with GetLastError() ERROR_IO_PENDING while it is pending, or with the failure.
    virtual BOOL StartWait(PortIo* io) = 0;
    // What a wait that has ended saw: EV_RXCHAR for input; 0 for nothing (a device gone).
    virtual DWORD WaitEvents(PortIo* io) = 0;
    // Makes a pending wait end soon; its record is still written when it does.
    virtual void EndWait() = 0;
    // Bytes waiting to be read, and the line errors (CE_*) since the last call
    // (ClearCommError).
    virtual BOOL Status(DWORD* errors, DWORD* waiting) = 0;
    // Starts a read of `want` bytes into io->readBytes on io->read (ReadFile).
    virtual BOOL StartRead(PortIo* io, DWORD want) = 0;
    // Starts a write of the first `length` bytes of io->writeBytes on io->write (WriteFile).
    virtual BOOL StartWrite(PortIo* io, DWORD length) = 0;
    // An ended operation's result and bytes (GetOverlappedResult, not waiting); `record` is
    // one of io's.
    virtual BOOL Result(PortIo* io, OVERLAPPED* record, DWORD* bytes) = 0;
    // Cancels the operation on `record` (CancelIoEx).
    virtual void Cancel(OVERLAPPED* record) = 0;
    // Called from another thread than the reader's: ends whatever I/O the reader is in.
    virtual void Abort() = 0;
};

// Opens the device `name` and sets it up as `line` says. Returns the first step that failed
// (NO_FAILURE if none) with its Win32 code in *code. *device holds the device whenever it
// opened, also when a later step failed; a failure of the line settings themselves
// (OpenFailed says which failures are fatal) leaves a working device.
FailureStep OpenDevice(const char* name, const LineSettings& line, Device** device, DWORD* code);
inline bool OpenFailed(FailureStep step)
{
    return step == FAIL_OPEN_DEVICE || step == FAIL_SET_TIMEOUTS || step == FAIL_SET_EVENTS;
}
