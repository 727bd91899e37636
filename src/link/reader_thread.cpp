#include "port_channel.h"

#include <cstring>

namespace {

const DWORD PURGE_ALL = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
// After a port-event wait that failed at once, look at the input queue this often until a
// wait can be started again; an idle, healthy port never takes this path.
const DWORD WAIT_RETRY_MS = 50;
// Bound on seeing the port-event wait end once the mask has been cleared, and again once it
// has been cancelled. Either ends it within a few milliseconds; a wait that outlasts this will
// not end while the library waits (under Wine, during an unload), and is left behind.
const DWORD END_WAIT_MS = 100;
// Bound on waiting for a new reader's set-up.
const ULONGLONG SETUP_WAIT_MS = 2000;

}  // namespace

int PortChannel::StartReader()
{
    lastError[0] = 0;
    DWORD id = 0;
    threadHandle = CreateThread(NULL, 0, ReaderThread, this, 0, &id);
    if (threadHandle == NULL) {
        SetError("Cannot create Input Thread");
        return 0;
    }
    // Return once the reader has purged the port: bytes a device sends after the host was
    // told the port is open must not fall to that purge.
    ULONGLONG end = GetTickCount64() + SETUP_WAIT_MS;
    while (readerRunning == 0 && GetTickCount64() < end &&
           WaitForSingleObject(threadHandle, 1) == WAIT_TIMEOUT) {
    }
    return 1;
}

// Starts a port-event wait. Returns 1 when it completed at once, 0 when it is pending (and
// sets *pending), -1 when it failed at once.
int PortChannel::StartPortWait(int* pending)
{
    portWait->events = 0;
    // The event may still be set from the last wake-up; left set, it would report this wait
    // as ended while it still runs.
    ResetEvent(portWait->overlapped.hEvent);
    if (WaitCommEvent(portHandle, &portWait->events, &portWait->overlapped))
        return 1;
    if (GetLastError() != ERROR_IO_PENDING)
        return -1;
    *pending = 1;
    return 0;
}

// A pending port-event wait still writes into its record when it ends. Clearing the mask
// completes it; cancelling is the fallback. Returns 0 when its end was not seen: the record
// must then outlive the channel.
int PortChannel::EndPortWait()
{
    HANDLE ended = portWait->overlapped.hEvent;
    SetCommMask(portHandle, 0);
    if (WaitForSingleObject(ended, END_WAIT_MS) != WAIT_OBJECT_0) {
        CancelIoEx(portHandle, &portWait->overlapped);
        if (WaitForSingleObject(ended, END_WAIT_MS) != WAIT_OBJECT_0)
            return 0;
    }
    DWORD ignored = 0;
    GetOverlappedResult(portHandle, &portWait->overlapped, &ignored, FALSE);
    return 1;
}

DWORD WINAPI PortChannel::ReaderThread(LPVOID param)
{
    PortChannel* ch = static_cast<PortChannel*>(param);
    HANDLE waitList[3] = {ch->stopEvent, ch->portWait->overlapped.hEvent, ch->sendEvent};

    std::memset(ch->readBuffer, 0, sizeof ch->readBuffer);
    std::memset(ch->frameBuffer, 0, sizeof ch->frameBuffer);
    ch->frameLength = 0;
    ch->readLength = 0;
    ch->inFrame = 0;
    if (ch->portHandle != NULL)
        PurgeComm(ch->portHandle, PURGE_ALL);
    ch->readerRunning = 1;

    // Only one port-event wait may be outstanding: a new one starts only after the last ended.
    int pending = 0;
    // A wait that ended with no event at all is not followed by a new one at once: a device
    // that has gone away ends every wait so within a millisecond or two, and the thread would
    // spin. The input queue is looked at after WAIT_RETRY_MS instead.
    int backOff = 0;
    while (ch->readerRunning) {
        DWORD timeout = INFINITE;
        if (backOff) {
            // No wait is pending; the last one's end must not cut the pause short.
            backOff = 0;
            ResetEvent(ch->portWait->overlapped.hEvent);
            timeout = WAIT_RETRY_MS;
        } else if (!pending) {
            int started = ch->StartPortWait(&pending);
            if (started == 1) {
                COMSTAT status;
                DWORD errors = 0;
                std::memset(&status, 0, sizeof status);
                ClearCommError(ch->portHandle, &errors, &status);
                if (status.cbInQue == 0) {
                    // An empty mask at once would come back at once, forever.
                    backOff = ch->portWait->events == 0;
                    continue;
                }
                // Make sure the wait list reports it, below a stop request.
                SetEvent(ch->portWait->overlapped.hEvent);
            } else if (started < 0) {
                timeout = WAIT_RETRY_MS;
            }
        }

        DWORD r = WaitForMultipleObjects(3, waitList, FALSE, timeout);
        if (r == WAIT_OBJECT_0) {
            ch->readerRunning = 0;
        } else if (r == WAIT_OBJECT_0 + 1) {
            pending = 0;
            if (ch->portWait->events & EV_RXCHAR)
                ch->ReadUntilEmpty();
            else if (ch->portWait->events == 0)
                backOff = 1;
            // A reply queued while reading goes out before the next port-event wait starts:
            // under Wine starting one costs a helper thread, and a wait that is pending
            // during the write ends once more on EV_TXEMPTY.
            if (ch->sendQueue.Count() != 0) {
                HANDLE early[2] = {ch->stopEvent, ch->sendEvent};
                DWORD e = WaitForMultipleObjects(2, early, FALSE, 0);
                if (e == WAIT_OBJECT_0)
                    ch->readerRunning = 0;
                else if (e == WAIT_OBJECT_0 + 1 && ch->sendQueue.Count() != 0)
                    ch->WriteNext();
            }
        } else if (r == WAIT_OBJECT_0 + 2) {
            if (ch->sendQueue.Count() != 0)
                ch->WriteNext();
        } else if (r == WAIT_TIMEOUT && timeout != INFINITE) {
            ch->ReadUntilEmpty();
        } else {
            // A wait that fails would fail again at once: end instead of spinning.
            ch->readerRunning = 0;
        }
    }

    // A wait that did not end keeps its record and event: it may still write and signal them.
    if (pending && !ch->EndPortWait())
        ch->portWait = NULL;
    ch->readerRunning = 0;
    // Nothing after this but the return: the library may be unmapped once it is seen.
    SetEvent(ch->stoppedEvent);
    return 0;
}

void PortChannel::ReadUntilEmpty()
{
    for (;;) {
        readLength = ReadAvailable(readBuffer, FRAME_BUFFER_SIZE);
        if (readLength == 0)
            break;
        readBuffer[readLength] = 0;
        AssembleFrames();
        std::memset(readBuffer, 0, readLength);
    }
}

DWORD PortChannel::ReadAvailable(unsigned char* buffer, int capacity)
{
    COMSTAT status;
    DWORD errors = 0;
    std::memset(&status, 0, sizeof status);
    if (!ClearCommError(portHandle, &errors, &status))
        return 0;
    DWORD want = status.cbInQue;
    if (want == 0 || capacity <= 0)
        return 0;
    if (want > static_cast<DWORD>(capacity))
        want = static_cast<DWORD>(capacity);

    DWORD got = 0;
    if (ReadFile(portHandle, buffer, want, &got, &ioOverlapped))
        return got;
    if (GetLastError() != ERROR_IO_PENDING) {
        ClearCommError(portHandle, &errors, &status);
        return 0;
    }
    if (!GetOverlappedResult(portHandle, &ioOverlapped, &got, TRUE)) {
        if (GetLastError() != ERROR_IO_INCOMPLETE)
            ClearCommError(portHandle, &errors, &status);
    }
    return got > want ? want : got;
}

void PortChannel::WriteNext()
{
    unsigned char chunk[SEND_CHUNK];
    int length = sendQueue.Pop(chunk, SEND_CHUNK);
    // An empty or oversized message was dropped by Pop: nothing goes to the line.
    if (length > 0) {
        DWORD written = 0;
        if (!WriteFile(portHandle, chunk, static_cast<DWORD>(length), &written, &ioOverlapped) &&
            GetLastError() == ERROR_IO_PENDING)
            GetOverlappedResult(portHandle, &ioOverlapped, &written, TRUE);
    }
    OnWriteDone(0);
}
