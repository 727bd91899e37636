#include "port_channel.h"

#include <cstring>

namespace {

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
// A write in flight at a stop is given this long to end, more than a 63-byte message takes
// at 4800 baud (131 ms), before it is cancelled.
const DWORD WRITE_FINISH_MS = 200;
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
// (under Wine, a port whose pty has gone opens a stub) is closed again. A device whose line
// settings failed is taken, and *failed says which step failed with its code in *code.
Device* OpenWorking(const char* name, const LineSettings& line, FailureStep* failed, DWORD* code)
{
    Device* device = NULL;
    *failed = OpenDevice(name, line, &device, code);
    if (OpenFailed(*failed) && device != NULL) {
        delete device;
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
    OVERLAPPED* overlapped = &io->wait;
    device->EndWait();
    if (!WaitEnded(overlapped)) {
        device->Cancel(overlapped);
        if (!WaitEnded(overlapped))
            return 0;
    }
    DWORD ignored = 0;
    device->Result(io, overlapped, &ignored);
    return 1;
}

// The write in flight at a stop gets the time a message takes on the line, then is cancelled.
// Returns 0 when its end was not seen: its record and bytes must then outlive the channel.
int PortChannel::EndWrite()
{
    if (WaitForSingleObject(io->write.hEvent, WRITE_FINISH_MS) != WAIT_OBJECT_0) {
        device->Cancel(&io->write);
        if (!WaitEnded(&io->write))
            return 0;
    }
    WriteEnded();
    return 1;
}

// The wait list, lowest first wins: a stop request, then the end of a write (so that a device
// that keeps sending cannot hold the writes back), then port activity, then a send request.
enum Wake { WAKE_STOP = WAIT_OBJECT_0, WAKE_WRITE, WAKE_PORT, WAKE_SEND };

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
    writeKind = WROTE_MESSAGE;
    writeLength = 0;
    if (device != NULL)
        device->Purge();
    waitPhase = WAIT_TO_START;
    pause = 0;
    emptyWaits = 0;
}

// The device's I/O, a named step per wake-up, until a stop request or a device gone that is
// to be reconnected.
void PortChannel::RunLink()
{
    HANDLE waitList[4] = {stopEvent, io->write.hEvent, io->wait.hEvent, sendEvent};
    while (readerRunning && !ReconnectDue()) {
        if (waitPhase == WAIT_TO_START && !StartPortWait())
            continue;
        // An idle writer with writes owed (queued before the reader started, or left by a
        // write refused at once) takes a pass without blocking, still below a stop request.
        DWORD timeout = writeLength == 0 && WritesOwed() ? 0
                        : waitPhase == WAIT_PENDING      ? INFINITE
                                                         : pause;
        switch (WaitForMultipleObjects(4, waitList, FALSE, timeout)) {
        case WAKE_PORT:
            PortWaitEnded();
            break;
        case WAKE_WRITE:
            WriteEnded();
            PauseEnded();
            break;
        case WAKE_SEND:
        case WAIT_TIMEOUT:
            PauseEnded();
            break;
        case WAKE_STOP:
            readerRunning = 0;
            continue;
        default:  // a failed wait, which would fail again at once
            EndByItself();
            continue;
        }
        // One write in flight at a time; its end is one more thing the wait takes.
        if (writeLength == 0 && WritesOwed())
            WriteNext();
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
// is dropped, and counted, when the new one starts. The driver may take its time over the
// close and the opens: the host's close does not wait for them (LeaveReconnect), and a device
// opened for a session the host has closed is closed again.
void PortChannel::Reconnect()
{
    // I/O that did not end keeps its records; the link goes on with new ones.
    if (!EndDeviceIo() && !MakeIo()) {
        EndByItself();
        return;
    }
    LetGoOfDevice();
    Device* opened = NULL;
    FailureStep failed = NO_FAILURE;
    DWORD code = 0;
    while (opened == NULL) {
        // Turned off meanwhile: the port stays gone, and the setting is looked at now and then.
        DWORD interval = reconnectMs.load(std::memory_order_relaxed);
        if (WaitForSingleObject(stopEvent, interval != 0 ? interval : LONGEST_PAUSE_MS) !=
            WAIT_TIMEOUT) {
            readerRunning = 0;
            return;
        }
        if (interval != 0)
            opened = OpenWorking(deviceName, line, &failed, &code);
    }
    if (!TakeDevice(opened)) {
        delete opened;
        readerRunning = 0;
        return;
    }
    ClearSends();
    BeginLink();
    Add(health.reconnects);
    health.lastReconnectAt.store(GetTickCount64(), std::memory_order_relaxed);
    EnterState(LINK_OPEN);
    if (failed != NO_FAILURE)
        health.RecordFailure(failed, code);  // as TalvorOpen records it
}

// Ends the I/O under way before the device is let go: the write in flight gets its time on
// the line, the port-event wait is ended. An operation whose end was not seen keeps its
// record and event, which it may still write and signal: false, and the records are gone
// (io null). A write that did not end is a message lost, counted and recorded.
bool PortChannel::EndDeviceIo()
{
    if (io == NULL)
        return false;  // left behind already
    int writeEnded = writeLength == 0 || EndWrite();
    int readEnded = HasOverlappedIoCompleted(&io->read);
    int waitEnded = waitPhase != WAIT_PENDING || EndPortWait();
    waitPhase = WAIT_TO_START;
    if (!writeEnded)
        CountLostWrite();
    if (writeEnded && readEnded && waitEnded)
        return true;
    LeaveIoBehind(writeEnded, readEnded, waitEnded);
    return false;
}

// A write that the driver neither completed nor cancelled: a host message in it is a failed
// write; the failure is recorded also while the device is gone, since it is no symptom of that.
void PortChannel::CountLostWrite()
{
    if (writeKind == WROTE_MESSAGE)
        Add(health.writesFailed);
    writeLength = 0;
    health.RecordFailure(FAIL_WRITE_LOST, WAIT_TIMEOUT);
}

// The records go with the operation that has not ended (under Wine, as a rule, a port-event
// wait whose helper the unloading loader holds); the events of those that ended are closed.
void PortChannel::LeaveIoBehind(int writeEnded, int readEnded, int waitEnded)
{
    if (waitEnded) {
        CloseHandle(io->wait.hEvent);
        io->wait.hEvent = NULL;
    }
    if (writeEnded) {
        CloseHandle(io->write.hEvent);
        io->write.hEvent = NULL;
    }
    if (readEnded) {
        CloseHandle(io->read.hEvent);
        io->read.hEvent = NULL;
    }
    io = NULL;
}

// Starts a port-event wait. Returns false when it completed at once with nothing to read: the
// pass then begins again at once.
bool PortChannel::StartPortWait()
{
    if (!device->StartWait(io)) {
        DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            waitPhase = WAIT_PENDING;
        } else {
            RecordFailure(FAIL_PORT_WAIT, error);
            BackOff();
        }
    } else if (device->WaitEvents(io) == 0) {
        BackOff();  // an empty mask that would come back at once
    } else if (BytesWaiting() != 0) {
        waitPhase = WAIT_PENDING;  // ended at once: its event is set, and taken below a stop
    } else {
        return false;
    }
    return true;
}

// The port-event wait has ended: with an event, or with nothing (a device gone away).
void PortChannel::PortWaitEnded()
{
    DWORD events = device->WaitEvents(io);
    if (events == 0) {
        NoteEmptyWait();
        BackOff();
        return;
    }
    waitPhase = WAIT_TO_START;
    pause = 0;
    PortAlive();
    if (events & EV_RXCHAR)
        ReadUntilEmpty();
}

// A wait ended with nothing or failed: the next is put off (see FIRST_PAUSE_MS).
void PortChannel::BackOff()
{
    waitPhase = WAIT_PAUSED;
    pause = LongerPause(pause);
    WaitEndedEmpty();
}

// A pause ends at its time, or at any earlier wake-up but the port's: a wait whose time-out
// each wake-up starts again could be put off for good. What arrived meanwhile is read, and a
// port-event wait is tried again.
void PortChannel::PauseEnded()
{
    if (waitPhase != WAIT_PAUSED)
        return;
    waitPhase = WAIT_TO_START;
    if (ReadUntilEmpty() != 0) {
        pause = 0;
        PortAlive();
    }
}

// A port-event wait that ended with no event: whether it failed, and why.
void PortChannel::NoteEmptyWait()
{
    DWORD ignored = 0;
    if (!device->Result(io, &io->wait, &ignored))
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
        NoteFailure(FAIL_DEVICE_GONE, static_cast<DWORD>(last), cause);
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

// The writer has work: the write in flight has ended, or none is in flight and one is owed.
bool PortChannel::WriteDue() const
{
    return writeLength != 0 ? HasOverlappedIoCompleted(&io->write) : WritesOwed();
}

// Bytes waiting in the driver's input queue. Asking also clears a line error, after which
// reading can go on; 0 when the device does not answer.
DWORD PortChannel::BytesWaiting()
{
    DWORD errors = 0;
    DWORD waiting = 0;
    if (!device->Status(&errors, &waiting)) {
        RecordFailure(FAIL_DEVICE_STATUS, GetLastError());
        return 0;
    }
    if (errors != 0)
        health.CountLineErrors(errors);
    return waiting;
}

// Reads until a read brings nothing; returns the bytes read. A device that never pauses
// would keep the reader here for good, so once a wake-up takes more than one read, it stops
// when the writer has work or a stop is asked for, and reading goes on in the next pass
// without a port event (a pause of 0): Windows raises none for bytes already waiting.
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
        if (reads == 1)
            continue;
        if (WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0) {
            readerRunning = 0;
            break;
        }
        if (WriteDue()) {
            waitPhase = WAIT_PAUSED;
            pause = 0;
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

    // Into the read's own buffer, which outlives a read that never ends, then to the caller's.
    DWORD got = 0;
    if (!device->StartRead(io, want)) {
        DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            RecordFailure(FAIL_READ, error);
            BytesWaiting();  // clears the error state
            return 0;
        }
        // Sized by what is waiting, a read ends at once; should one pend, a stop still ends
        // the wait for it, and the read is cancelled.
        HANDLE ends[2] = {stopEvent, io->read.hEvent};
        if (WaitForMultipleObjects(2, ends, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
            readerRunning = 0;
            device->Cancel(&io->read);
            WaitEnded(&io->read);  // if it does not end, RunReader leaves its record behind
            return 0;
        }
    }
    if (!device->Result(io, &io->read, &got)) {
        RecordFailure(FAIL_READ, GetLastError());
        BytesWaiting();
    }
    if (got > want)
        got = want;
    std::memcpy(buffer, io->readBytes, got);
    return got;
}

// Starts one write. An answer owed goes before the host's messages, which would otherwise hold
// it back for as long as they take on the line; but never twice in a row while a message
// waits, so that a device sending keep-alives back to back cannot hold the host back: a
// waiting message goes out after at most one answer and the write in flight.
void PortChannel::WriteNext()
{
    DWORD length = 0;
    if (answersOwed > 0 && (writeKind != WROTE_ANSWER || sendQueue.Count() == 0)) {
        --answersOwed;
        writeKind = WROTE_ANSWER;
        std::memcpy(io->writeBytes, KEEP_ALIVE_ANSWER, sizeof KEEP_ALIVE_ANSWER);
        length = sizeof KEEP_ALIVE_ANSWER;
    } else {
        // An empty or oversized message is dropped by Pop: nothing goes to the line.
        int popped = sendQueue.Pop(io->writeBytes, SEND_CHUNK);
        if (popped <= 0) {
            OnWriteDone(0);
            return;
        }
        writeKind = WROTE_MESSAGE;
        length = static_cast<DWORD>(popped);
    }
    writeLength = length;
    // Done at once or pending, its end sets the record's event; only a refusal does not.
    if (!device->StartWrite(io, length) && GetLastError() != ERROR_IO_PENDING)
        CountWrite(GetLastError(), 0);
}

void PortChannel::WriteEnded()
{
    if (writeLength == 0)
        return;
    DWORD written = 0;
    DWORD error = ERROR_SUCCESS;
    if (!device->Result(io, &io->write, &written))
        error = GetLastError();
    CountWrite(error, written);
}

// A write's end: counted and, if it failed, recorded; a failure is not retried. writesFailed
// counts host messages only; a failed answer is recorded, and the device asks again.
void PortChannel::CountWrite(DWORD error, DWORD written)
{
    bool whole = error == ERROR_SUCCESS && written == writeLength;
    trace.Note(writeKind == WROTE_ANSWER ? TRACE_WRITE_ANSWER : TRACE_WRITE_MESSAGE, io->writeBytes,
               writeLength, written, error);
    writeLength = 0;
    if (whole && writeKind == WROTE_ANSWER) {
        Add(health.keepAlivesAnswered);
        health.lastKeepAliveAt.store(GetTickCount64(), std::memory_order_relaxed);
    } else if (whole) {
        Add(health.messagesWritten);
    } else {
        if (writeKind == WROTE_MESSAGE)
            Add(health.writesFailed);
        // The write time-out cuts a write short without an error (Windows) or with
        // ERROR_TIMEOUT (Wine); the library's own cancel at a stop is no failure of the line.
        if (error == ERROR_SUCCESS || error == ERROR_TIMEOUT)
            RecordFailure(FAIL_WRITE_SHORT, ERROR_TIMEOUT);
        else if (error != ERROR_OPERATION_ABORTED)
            RecordFailure(FAIL_WRITE, error);
    }
    OnWriteDone(0);
}
