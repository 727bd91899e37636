// The COM port's calls: its opening and set-up, and the overlapped serial I/O the reader does.
#include "com_device.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "port_channel.h"

namespace {

const DWORD PURGE_ALL = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
// A write may take 2.08 ms a byte at 4800 baud (ten bits each); it is given half as long again
// and a second more before the driver cuts it short: 1.2 s for a 63-byte message. Reading goes
// on meanwhile, so the bound only decides when a line that takes nothing counts as failed.
const DWORD WRITE_MS_PER_BYTE = 3;
const DWORD WRITE_MARGIN_MS = 1000;

// BuildCommDCB sets only what its text names; whatever an earlier program of the port left in
// the other fields stays. Every field that changes the bytes or holds them back is set here:
// binary, no zero-byte stripping, no error replacement, no abort after a line error, no flow
// control of any kind; RTS and DTR raised while the port is open.
void SetDataFields(DCB* dcb)
{
    dcb->fBinary = TRUE;
    dcb->fParity = dcb->Parity != NOPARITY;
    dcb->fOutxCtsFlow = FALSE;
    dcb->fOutxDsrFlow = FALSE;
    dcb->fDsrSensitivity = FALSE;
    dcb->fTXContinueOnXoff = TRUE;
    dcb->fOutX = FALSE;
    dcb->fInX = FALSE;
    dcb->fErrorChar = FALSE;
    dcb->fNull = FALSE;
    dcb->fAbortOnError = FALSE;
    dcb->fRtsControl = RTS_CONTROL_ENABLE;
    dcb->fDtrControl = DTR_CONTROL_ENABLE;
}

}  // namespace

FailureStep OpenComDevice(const char* name, const LineSettings& line, Device** device, DWORD* code)
{
    *device = NULL;
    *code = 0;
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        *code = GetLastError();
        return FAIL_OPEN_DEVICE;
    }
    ComDevice* port = new (std::nothrow) ComDevice(h);
    if (port == NULL) {
        CloseHandle(h);
        *code = ERROR_NOT_ENOUGH_MEMORY;
        return FAIL_OPEN_DEVICE;
    }
    *device = port;

    COMMTIMEOUTS timeouts;
    timeouts.ReadIntervalTimeout = 1000;
    timeouts.ReadTotalTimeoutMultiplier = 1000;
    timeouts.ReadTotalTimeoutConstant = 1000;
    timeouts.WriteTotalTimeoutMultiplier = WRITE_MS_PER_BYTE;
    timeouts.WriteTotalTimeoutConstant = WRITE_MARGIN_MS;
    if (!SetCommTimeouts(h, &timeouts)) {
        *code = GetLastError();
        return FAIL_SET_TIMEOUTS;
    }
    if (!SetCommMask(h, line.eventMask)) {
        *code = GetLastError();
        return FAIL_SET_EVENTS;
    }

    // Line settings that cannot be applied are reported but leave a working device.
    FailureStep failed = NO_FAILURE;
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    char settings[80];
    std::snprintf(settings, sizeof settings, "baud=%d parity=%c data=%d stop=%d", line.baud,
                  line.parity, line.dataBits, line.stopBits);
    if (!GetCommState(h, &dcb)) {
        failed = FAIL_GET_STATE;
    } else if (!BuildCommDCBA(settings, &dcb)) {
        failed = FAIL_BUILD_DCB;
    } else {
        SetDataFields(&dcb);
        if (!SetCommState(h, &dcb))
            failed = FAIL_SET_STATE;
    }
    if (failed != NO_FAILURE)
        *code = GetLastError();
    PurgeComm(h, PURGE_ALL);
    return failed;
}

ComDevice::~ComDevice()
{
    CloseHandle(handle);
    handle = NULL;
}

void ComDevice::Purge()
{
    PurgeComm(handle, PURGE_ALL);
}

BOOL ComDevice::StartWait(PortIo* io)
{
    io->events = 0;
    return WaitCommEvent(handle, &io->events, &io->wait);
}

// The driver wrote the mask when the wait ended.
DWORD ComDevice::WaitEvents(PortIo* io)
{
    return io->events;
}

// Clearing the mask completes a pending wait.
void ComDevice::EndWait()
{
    SetCommMask(handle, 0);
}

BOOL ComDevice::Status(DWORD* errors, DWORD* waiting)
{
    COMSTAT status;
    std::memset(&status, 0, sizeof status);
    BOOL ok = ClearCommError(handle, errors, &status);
    *waiting = status.cbInQue;
    return ok;
}

BOOL ComDevice::StartRead(PortIo* io, DWORD want)
{
    return ReadFile(handle, io->readBytes, want, NULL, &io->read);
}

BOOL ComDevice::StartWrite(PortIo* io, DWORD length)
{
    return WriteFile(handle, io->writeBytes, length, NULL, &io->write);
}

BOOL ComDevice::Result(PortIo*, OVERLAPPED* record, DWORD* bytes)
{
    return GetOverlappedResult(handle, record, bytes, FALSE);
}

void ComDevice::Cancel(OVERLAPPED* record)
{
    CancelIoEx(handle, record);
}

void ComDevice::Abort()
{
    PurgeComm(handle, PURGE_TXABORT | PURGE_RXABORT);
    CancelIoEx(handle, NULL);
}
