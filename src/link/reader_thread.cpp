#include "port_channel.h"

#include <cstring>

namespace {

const DWORD PURGE_ALL = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
// The reader's frames are small and its buffers live in the channel: it needs little stack.
const SIZE_T READER_STACK = 0x10000;  // 64 KB
// A device that has gone away ends every port-event wait at once with no event. The next
// wait is then put off, 50 ms after the first such wait and twice as long after each
// further one, up to 1 s; a real event ends the back-off. A healthy idle port never backs off.
const DWORD FIRST_PAUSE_MS = 50;
const DWORD LONGEST_PAUSE_MS = 1000;
// Waits in a row that end with nothing before the device counts as gone: the third comes
// about 150 ms after the first. A healthy port, quiet or not, has none.
const int GONE_AFTER = 3;
// Bound on seeing the port-event wait end once the mask has been cleared, and again once it
// has been cancelled. Either ends it within a few milliseconds; a wait that outlasts this will
// not end while the library waits (under Wine, during an unload), and is left behind.
const DWORD END_WAIT_MS = 100;
// Bound on waiting for a new reader's set-up.
const ULONGLONG SETUP_WAIT_MS = 2000;

DWORD LongerPause(DWORD pause)
{
    if (pause == 0)
        return FIRST_PAUSE_MS;
    return pause >= LONGEST_PAUSE_MS / 2 ? LONGEST_PAUSE_MS : pause * 2;
}

bool WaitEnded(OVERLAPPED* overlapped)
{
    return WaitForSingleObject(overlapped->hEvent, END_WAIT_MS) == WAIT_OBJECT_0;
}

// The device opened and set up for the reader, or null; one that opens but cannot be set up
// (under Wine, a port whose pty has gone opens a stub) is closed again.
HANDLE OpenWorking(const char* name, const LineSettings& line)
{
    HANDLE device = NULL;
    DWORD code = 0;
    if (OpenFailed(OpenDevice(name, line, &device, &code)) && device != NULL) {
        CloseHandle(device);
        device = NULL;
    }
    return device;
}

}  // namespace

// The start routine's body (reader_start.cpp); returns the event that it signals last.
extern "C" {
// clang-format would break the line after HANDLE, taking the attribute for a type.
// clang-format off
#if (defined(__GNUC__) || defined(__clang__)) && defined(__i386__)
// The system guarantees a thread's start routine only 4-byte stack alignment.
__attribute__((force_align_arg_pointer))
#endif
HANDLE TalvorRunReader(void* channel)
// clang-format on
{
    PortChannel* ch = static_cast<PortChannel*>(channel);
    ch->RunReader();
    return ch->stoppedEvent;
}
}

int PortChannel::StartReader()
{
    lastError[0] = 0;
    DWORD id = 0;
    threadHandle = CreateThread(NULL, READER_STACK, ReaderThread, this,
                                STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
    if (threadHandle == NULL) {
        SetError(FAIL_CREATE_THREAD, GetLastError());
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

// A pending port-event wait still writes into its record when it ends. Clearing the mask
// completes it; cancelling is the fallback. Returns 0 when its end was not seen: the record
// must then outlive the channel.
int PortChannel::EndPortWait()
{
    OVERLAPPED* overlapped = &portWait->overlapped;
    SetCommMask(portHandle, 0);
    if (!WaitEnded(overlapped)) {
        CancelIoEx(portHandle, overlapped);
        if (!WaitEnded(overlapped))
            return 0;
    }
    DWORD ignored = 0;
    GetOverlappedResult(portHandle, overlapped, &ignored, FALSE);
    return 1;
}

void PortChannel::RunReader()
{
    // A session begins: its counters start from zero once its reader is there.
    health.ResetCounters();
    sendQueue.ResetCounts();
    receiveQueue.ResetCounts();
    BeginLink();
    EnterState(LINK_OPEN);
    readerRunning = 1;
    while (readerRunning) {
        RunLink();
        if (readerRunning)
            Reconnect();
    }
    EndDeviceIo();
    readerRunning = 0;
}

// A fresh start on the device: nothing half assembled, no answer owed, bytes that came before
// the reader was ready dropped, no port-event wait yet.
void PortChannel::BeginLink()
{
    std::memset(readBuffer, 0, sizeof readBuffer);
    std::memset(frameBuffer, 0, sizeof frameBuffer);
    frameLength = 0;
    readLength = 0;
    inFrame = 0;
    answersOwed = 0;
    if (portHandle != NULL)
        PurgeComm(portHandle, PURGE_ALL);
    waitPhase = WAIT_TO_START;
    pause = 0;
    emptyWaits = 0;
}

// The device's I/O, a named step per wake-up, until a stop request or a device gone that is
// to be reconnected.
void PortChannel::RunLink()
{
    HANDLE waitList[3] = {stopEvent, portWait->overlapped.hEvent, sendEvent};
    while (readerRunning && !ReconnectDue()) {
        // An answer owed goes out before the next port-event wait starts: under Wine starting
        // one costs a helper thread, and a wait pending during a write ends on EV_TXEMPTY.
        if (waitPhase == WAIT_TO_START && answersOwed == 0 && !StartPortWait())
            continue;
        // While writes are owed the pass does not block, but a stop request and port
        // activity, lower entries of the list, still come first.
        bool owed = WritesOwed();
        DWORD timeout = owed ? 0 : (waitPhase == WAIT_PENDING ? INFINITE : pause);
        DWORD r = WaitForMultipleObjects(3, waitList, FALSE, timeout);
        if (r == WAIT_OBJECT_0) {  // NOLINT(bugprone-branch-clone): ends like a failed wait
            readerRunning = 0;
        } else if (r == WAIT_OBJECT_0 + 1) {
            PortWaitEnded();
        } else if (r == WAIT_OBJECT_0 + 2 || (r == WAIT_TIMEOUT && owed)) {
            if (WritesOwed())
                WriteNext();
            if (waitPhase == WAIT_PAUSED)
                waitPhase = WAIT_TO_START;  // a pause must not outlast its length
        } else if (r == WAIT_TIMEOUT && waitPhase == WAIT_PAUSED) {
            PauseEnded();
        } else {
            // A wait that fails would fail again at once: end instead of spinning.
            readerRunning = 0;
        }
    }
}

bool PortChannel::ReconnectDue() const
{
    return reconnectMs.load(std::memory_order_relaxed) != 0 &&
           health.state.load(std::memory_order_relaxed) == LINK_GONE;
}

// The retry step. The device has gone and the host asked for reconnecting: its handle is dead
// (an unplugged adapter's stays dead even once it is back), so it is let go, and the device
// is opened anew every reconnectMs with the opening's settings until that works or a stop
// request comes. The port stays gone meanwhile. What the host queued for the old connection
// is dropped, and counted, when the new one starts.
void PortChannel::Reconnect()
{
    if (!EndDeviceIo()) {
        // The wait list's event went with the record: the reader can only wait for its end.
        WaitForSingleObject(stopEvent, INFINITE);
        readerRunning = 0;
        return;
    }
    SetDevice(NULL);
    HANDLE device = NULL;
    while (device == NULL) {
        // Turned off meanwhile: the port stays gone, and the setting is looked at now and then.
        DWORD interval = reconnectMs.load(std::memory_order_relaxed);
        if (WaitForSingleObject(stopEvent, interval != 0 ? interval : LONGEST_PAUSE_MS) !=
            WAIT_TIMEOUT) {
            readerRunning = 0;
            return;
        }
        if (interval != 0)
            device = OpenWorking(deviceName, line);
    }
    SetDevice(device);
    ClearSends();
    BeginLink();
    Add(health.reconnects);
    health.lastReconnectAt.store(GetTickCount64(), std::memory_order_relaxed);
    EnterState(LINK_OPEN);
}

// Ends the port-event wait, if one is outstanding, before the device is let go. A wait whose
// end was not seen keeps its record and event, which it may still write and signal: false.
bool PortChannel::EndDeviceIo()
{
    bool ended = waitPhase != WAIT_PENDING || EndPortWait();
    if (!ended)
        portWait = NULL;
    waitPhase = WAIT_TO_START;
    return ended;
}

// Starts a port-event wait. Returns false when it completed at once with nothing to read: the
// pass then begins again at once.
bool PortChannel::StartPortWait()
{
    portWait->events = 0;
    // The event may still be set from the last wake-up; left set, it would report this wait
    // as ended while it still runs.
    ResetEvent(portWait->overlapped.hEvent);
    if (!WaitCommEvent(portHandle, &portWait->events, &portWait->overlapped)) {
        DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            waitPhase = WAIT_PENDING;
        } else {
            RecordFailure(FAIL_PORT_WAIT, error);
            BackOff();
        }
    } else if (portWait->events == 0) {
        BackOff();  // an empty mask that would come back at once
    } else if (BytesWaiting() != 0) {
        waitPhase = WAIT_PENDING;
        SetEvent(portWait->overlapped.hEvent);  // reported by the wait, below a stop
    } else {
        return false;
    }
    return true;
}

// The port-event wait has ended: with an event, or with nothing (a device gone away).
void PortChannel::PortWaitEnded()
{
    // A pass that starts no new wait must not see this one end again.
    ResetEvent(portWait->overlapped.hEvent);
    if (portWait->events == 0) {
        NoteEmptyWait();
        BackOff();
        return;
    }
    waitPhase = WAIT_TO_START;
    pause = 0;
    PortAlive();
    if (portWait->events & EV_RXCHAR)
        ReadUntilEmpty();
}

// A wait ended with nothing or failed: the next is put off (see FIRST_PAUSE_MS).
void PortChannel::BackOff()
{
    waitPhase = WAIT_PAUSED;
    pause = LongerPause(pause);
    ResetEvent(portWait->overlapped.hEvent);  // no wait is outstanding to report
    WaitEndedEmpty();
}

// What arrived during the pause is read, and a wait is tried again.
void PortChannel::PauseEnded()
{
    if (ReadUntilEmpty() != 0) {
        pause = 0;
        PortAlive();
    }
    waitPhase = WAIT_TO_START;
}

// A port-event wait that ended with no event: whether it failed, and why.
void PortChannel::NoteEmptyWait()
{
    DWORD ignored = 0;
    if (!GetOverlappedResult(portHandle, &portWait->overlapped, &ignored, FALSE))
        RecordFailure(FAIL_PORT_WAIT, GetLastError());
}

// The waits keep ending with nothing. The device's status request, which fails for a device
// that has gone away, gives the cause its last word.
void PortChannel::DeviceGone()
{
    BytesWaiting();
    unsigned long long last = health.lastFailure.load(std::memory_order_relaxed);
    FailureStep cause = static_cast<FailureStep>(last >> 48);
    if (cause != FAIL_DEVICE_GONE)  // gone again with nothing new: the old record says it
        health.RecordFailure(FAIL_DEVICE_GONE, static_cast<DWORD>(last), cause);
    EnterState(LINK_GONE);
}

// Waits in a row that end with nothing; the third makes the device gone.
void PortChannel::WaitEndedEmpty()
{
    if (emptyWaits < GONE_AFTER && ++emptyWaits == GONE_AFTER)
        DeviceGone();
}

// A real event or bytes read: the device is there, and if it was gone it is back.
void PortChannel::PortAlive()
{
    if (emptyWaits == GONE_AFTER)
        EnterState(LINK_OPEN);
    emptyWaits = 0;
}

bool PortChannel::WritesOwed() const
{
    return answersOwed != 0 || sendQueue.Count() != 0;
}

// Bytes waiting in the driver's input queue. Asking also clears a line error, after which
// reading can go on; 0 when the device does not answer.
DWORD PortChannel::BytesWaiting()
{
    COMSTAT status;
    DWORD errors = 0;
    std::memset(&status, 0, sizeof status);
    if (!ClearCommError(portHandle, &errors, &status)) {
        RecordFailure(FAIL_DEVICE_STATUS, GetLastError());
        return 0;
    }
    if (errors != 0)
        health.CountLineErrors(errors);
    return status.cbInQue;
}

// Reads until a read brings nothing; returns the bytes read. A device that never pauses
// would keep the reader here for good, so once a wake-up takes more than one read, a stop
// request is looked at after each (a quiet wake-up pays nothing for it).
DWORD PortChannel::ReadUntilEmpty()
{
    DWORD total = 0;
    for (int reads = 1; (readLength = ReadAvailable(readBuffer, FRAME_BUFFER_SIZE)) != 0; ++reads) {
        total += readLength;
        Add(health.bytesReceived, readLength);
        health.lastByteAt.store(GetTickCount64(), std::memory_order_relaxed);
        readBuffer[readLength] = 0;
        AssembleFrames();
        std::memset(readBuffer, 0, readLength);
        readLength = 0;
        if (reads > 1 && WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0) {
            readerRunning = 0;
            break;
        }
    }
    return total;
}

DWORD PortChannel::ReadAvailable(unsigned char* buffer, int capacity)
{
    DWORD want = BytesWaiting();
    if (want == 0 || capacity <= 0)
        return 0;
    if (want > static_cast<DWORD>(capacity))
        want = static_cast<DWORD>(capacity);

    DWORD got = 0;
    if (ReadFile(portHandle, buffer, want, &got, &ioOverlapped))
        return got;
    DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) {
        RecordFailure(FAIL_READ, error);
        BytesWaiting();  // clears the error state
        return 0;
    }
    if (!GetOverlappedResult(portHandle, &ioOverlapped, &got, TRUE)) {
        error = GetLastError();
        RecordFailure(FAIL_READ, error);
        if (error != ERROR_IO_INCOMPLETE)
            BytesWaiting();
    }
    return got > want ? want : got;
}

// One write: an answer owed goes before the host's messages, which would otherwise hold it back
// for as long as they take on the line.
void PortChannel::WriteNext()
{
    unsigned char chunk[SEND_CHUNK];
    if (answersOwed > 0) {
        --answersOwed;
        if (WriteBytes(KEEP_ALIVE_ANSWER, sizeof KEEP_ALIVE_ANSWER)) {
            Add(health.keepAlivesAnswered);
            health.lastKeepAliveAt.store(GetTickCount64(), std::memory_order_relaxed);
        }
    } else {
        // An empty or oversized message is dropped by Pop: nothing goes to the line.
        int length = sendQueue.Pop(chunk, SEND_CHUNK);
        if (length > 0 && WriteBytes(chunk, static_cast<DWORD>(length)))
            Add(health.messagesWritten);
    }
    OnWriteDone(0);
}

// One write, waited for. Returns 1 when every byte went out; a failure is counted and
// recorded, and not retried.
int PortChannel::WriteBytes(const unsigned char* bytes, DWORD length)
{
    DWORD written = 0;
    DWORD error = ERROR_SUCCESS;
    if (!WriteFile(portHandle, bytes, length, &written, &ioOverlapped)) {
        error = GetLastError();
        if (error == ERROR_IO_PENDING)
            error = GetOverlappedResult(portHandle, &ioOverlapped, &written, TRUE) ? ERROR_SUCCESS
                                                                                   : GetLastError();
    }
    if (error == ERROR_SUCCESS && written == length)
        return 1;
    Add(health.writesFailed);
    // Only the write time-out cuts a write short without an error.
    if (error == ERROR_SUCCESS)
        RecordFailure(FAIL_WRITE_SHORT, ERROR_TIMEOUT);
    else
        RecordFailure(FAIL_WRITE, error);
    return 0;
}
