#include "port_channel.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

const DWORD STOP_WAIT_MS = 200;
const int STOP_TRIES = 3;
// How long ClosePort gives a reader whose I/O it has aborted before it gives up on it.
const DWORD ABORT_WAIT_MS = 1000;

void MakeEvent(HANDLE* field, BOOL manualReset)
{
    if (*field != NULL)
        ResetEvent(*field);
    else
        *field = CreateEventA(NULL, manualReset, FALSE, NULL);
}

void CloseField(HANDLE* field)
{
    if (*field != NULL) {
        CloseHandle(*field);
        *field = NULL;
    }
}

}  // namespace

PortChannel::PortChannel()
    : notifyWindow(NULL),
      device(NULL),
      open(0),
      threadHandle(NULL),
      sendEvent(NULL),
      stopEvent(NULL),
      stoppedEvent(NULL),
      readerRunning(0),
      io(NULL),
      inFrame(0),
      frameLength(0),
      readLength(0),
      portNumber(0),
      reconnectMs(0),
      answersOwed(0),
      writeKind(WROTE_MESSAGE),
      writeLength(0),
      waitPhase(WAIT_TO_START),
      pause(0),
      emptyWaits(0)
{
    InitializeCriticalSection(&deviceLock);
    std::memset(deviceName, 0, sizeof deviceName);
    std::memset(&line, 0, sizeof line);
    std::memset(lastError, 0, sizeof lastError);
    std::memset(frameBuffer, 0, sizeof frameBuffer);
    std::memset(readBuffer, 0, sizeof readBuffer);
}

PortChannel::~PortChannel()
{
    PortChannel::ClosePort();  // a derived class is gone by now: this class's own
    ReleaseEvents();
    DeleteCriticalSection(&deviceLock);
}

std::atomic<UINT> PortChannel::statusMessage(0);

void PortChannel::SetError(FailureStep step, DWORD code)
{
    std::strncpy(lastError, FailureText(step), ERROR_TEXT_SIZE - 1);
    lastError[ERROR_TEXT_SIZE - 1] = 0;
    NoteFailure(step, code);
}

void PortChannel::RecordFailure(FailureStep step, DWORD code)
{
    if (health.state.load(std::memory_order_relaxed) != LINK_GONE)
        NoteFailure(step, code);
}

void PortChannel::NoteFailure(FailureStep step, DWORD code, FailureStep cause)
{
    health.RecordFailure(step, code, cause);
    if (trace.On()) {
        const char* text = FailureText(step);
        trace.Note(TRACE_FAILURE, text, static_cast<DWORD>(std::strlen(text)),
                   static_cast<uint32_t>(step), code);
    }
}

void PortChannel::EnterState(LinkState state)
{
    if (health.state.exchange(state, std::memory_order_relaxed) == state)
        return;
    if (state == LINK_GONE)
        Add(health.deviceGone);
    trace.Note(TRACE_STATE, NULL, 0, static_cast<uint32_t>(state));
    // The number travels with the notice: the one in force now, whatever the host sets before
    // the notice is relayed.
    UINT message = statusMessage.load(std::memory_order_relaxed);
    if (message != 0 && notifyWindow != NULL)
        PostMessageA(notifyWindow, WM_STATE_CHANGED, static_cast<WPARAM>(portNumber),
                     static_cast<LPARAM>(message << 16 | static_cast<UINT>(state)));
}

int PortChannel::OpenPort(HWND window, int port, int baud, char parity, int dataBits, int stopBits,
                          DWORD eventMask, const char* name)
{
    lastError[0] = 0;
    // The old reader ends first: until then it pushes frames and records failures, and it may
    // be waiting on the events that are reset below; reset under its wait, it would never see
    // that wait end.
    int stopped = StopReader();
    ClearSends();
    receiveQueue.Clear();
    if (!stopped) {
        SetError(FAIL_STOP_READER, WAIT_TIMEOUT);
        return 0;
    }
    // The old session's last failure goes only once its reader has ended.
    health.ClearFailure();
    notifyWindow = window;
    // A null event would make every later wait on it fail at once; refuse before the device.
    if (!PrepareEvents()) {
        SetError(FAIL_CREATE_EVENTS, GetLastError());
        return 0;
    }

    if (device != NULL) {
        LetGoOfDevice();
        Sleep(100);
    }

    if (name != NULL)
        std::snprintf(deviceName, sizeof deviceName, "%s", name);
    else if (port <= 9)
        std::snprintf(deviceName, sizeof deviceName, "COM%d", port);
    else
        std::snprintf(deviceName, sizeof deviceName, "\\\\.\\COM%d", port);
    LineSettings settings = {baud, parity, dataBits, stopBits, eventMask};
    line = settings;
    portNumber = port;
    Device* opened = NULL;
    DWORD code = 0;
    FailureStep failed = OpenDevice(deviceName, line, &opened, &code);
    if (failed != NO_FAILURE)
        SetError(failed, code);
    if (opened == NULL) {
        open = 0;
        // A port that was open or gone is closed now, and its notice says which port it is.
        EnterState(LINK_CLOSED);
        portNumber = 0;
        return 0;
    }
    device = opened;
    open = 1;
    // The counters start again when the new reader does (StartReader): a failed opening
    // keeps the last session's.
    return OpenFailed(failed) ? 0 : 1;
}

void PortChannel::ClosePort()
{
    if (!LeaveReconnect() && !StopReader() && !AbortReader()) {
        // The reader still runs and may use the device and the events: keep them, so that
        // nothing is closed under it. The channel stays open and a later close tries again.
        SetError(FAIL_STOP_READER, WAIT_TIMEOUT);
        ClearSends();
        receiveQueue.Clear();
        return;
    }
    // The events stay until the channel goes: a send racing this close may still set
    // sendEvent, and a closed handle's value can by then name another port's event.
    // OpenPort resets them.
    LetGoOfDevice();
    open = 0;
    EnterState(LINK_CLOSED);
    notifyWindow = NULL;
    portNumber = 0;
    ClearSends();
    receiveQueue.Clear();
}

// A reader that is reconnecting holds no device and none of the channel's I/O; only a driver's
// open or close of the device can keep it, for as long as the driver likes. The close does not
// wait for that: it takes the session from the reader, which then closes whatever its open
// returns and ends. Returns 0 when the reader is not reconnecting (or there is none).
int PortChannel::LeaveReconnect()
{
    EnterCriticalSection(&deviceLock);
    int reconnecting = threadHandle != NULL && device == NULL && open;
    if (reconnecting)
        open = 0;
    LeaveCriticalSection(&deviceLock);
    if (!reconnecting)
        return 0;
    // Between its attempts it waits on the stop request, and ends at once.
    SetEvent(stopEvent);
    AwaitStop(GetTickCount64() + STOP_WAIT_MS);
    lastError[0] = 0;
    return 1;
}

// What the send queue still held is counted, so that every message accepted stays in one
// counter.
void PortChannel::ClearSends()
{
    Add(health.messagesCleared, static_cast<unsigned long long>(sendQueue.Clear()));
}

// The device goes: out of the channel under the lock, then closed outside it, however long
// the driver takes.
void PortChannel::LetGoOfDevice()
{
    EnterCriticalSection(&deviceLock);
    Device* dead = device;
    device = NULL;
    LeaveCriticalSection(&deviceLock);
    delete dead;
}

// The reader's new device goes into the channel only if the host still has the session.
bool PortChannel::TakeDevice(Device* opened)
{
    EnterCriticalSection(&deviceLock);
    bool taken = open != 0;
    if (taken)
        device = opened;
    LeaveCriticalSection(&deviceLock);
    return taken;
}

// A reader that cannot go on ends and leaves its channel closed, never open with nobody reading.
// A session the host closed meanwhile is the host's to close.
void PortChannel::EndByItself()
{
    readerRunning = 0;
    EndDeviceIo();  // before the device goes; records whose I/O did not end are left behind
    EnterCriticalSection(&deviceLock);
    bool ours = open != 0;
    open = 0;
    LeaveCriticalSection(&deviceLock);
    if (!ours)
        return;
    LetGoOfDevice();
    EnterState(LINK_CLOSED);
}

// A reader that missed its stop is blocked in a read or write: abort that I/O so it gets
// back to its wait, where the stop request is still pending, and give it one more bound.
int PortChannel::AbortReader()
{
    AbortIo();
    if (!AwaitStop(GetTickCount64() + ABORT_WAIT_MS))
        return 0;
    lastError[0] = 0;
    return 1;
}

void PortChannel::AbortIo()
{
    EnterCriticalSection(&deviceLock);  // a reconnecting reader may be changing the device
    if (device != NULL)
        device->Abort();
    LeaveCriticalSection(&deviceLock);
    SetEvent(stopEvent);
}

// A reader has ended when it says so, or when its thread is gone (at process exit the
// system ends threads without letting them answer).
int PortChannel::AwaitStop(ULONGLONG deadline)
{
    if (threadHandle == NULL)
        return 1;
    ULONGLONG now = GetTickCount64();
    DWORD ms = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    HANDLE ends[2] = {stoppedEvent, threadHandle};
    if (WaitForMultipleObjects(2, ends, FALSE, ms) > WAIT_OBJECT_0 + 1)
        return 0;
    ReleaseThread();
    return 1;
}

int PortChannel::StopAll(PortChannel* channels, int count)
{
    // Asked together, the readers wind down side by side under one bound.
    for (int i = 0; i < count; ++i)
        channels[i].RequestStop();
    ULONGLONG stopBy = GetTickCount64() + static_cast<ULONGLONG>(STOP_TRIES) * STOP_WAIT_MS;
    int stopped = 1;
    for (int i = 0; i < count; ++i)
        stopped &= channels[i].AwaitStop(stopBy);
    if (stopped)
        return 1;
    for (int i = 0; i < count; ++i) {
        if (channels[i].threadHandle != NULL)
            channels[i].AbortIo();
    }
    stopped = 1;
    for (int i = 0; i < count; ++i)
        stopped &= channels[i].AwaitStop(stopBy + ABORT_WAIT_MS);
    return stopped;
}

// The reader waits only where a stop request ends the wait, so a survivor of StopAll's bound
// is a thread held elsewhere (under Wine, by the loader lock that the unload holds, in the
// system's set-up of a port-event wait); it holds no lock of the library. Its code is about to
// be unmapped: it is ended here rather than left to run into it, and the records and buffers
// its I/O may still complete into stay allocated, their events open.
void PortChannel::EndSurvivor()
{
    if (threadHandle == NULL)
        return;
    TerminateThread(threadHandle, 0);
    WaitForSingleObject(threadHandle, ABORT_WAIT_MS);
    ReleaseThread();
    io = NULL;
}

int PortChannel::PrepareEvents()
{
    int made = MakeIo();
    MakeEvent(&stoppedEvent, FALSE);
    MakeEvent(&stopEvent, FALSE);
    MakeEvent(&sendEvent, FALSE);
    return made && stoppedEvent != NULL && stopEvent != NULL && sendEvent != NULL;
}

// The records of the reader's I/O, made when there are none (the last ones may have been left
// behind to an operation that did not end), their events reset.
int PortChannel::MakeIo()
{
    if (io == NULL) {
        io = new (std::nothrow) PortIo;
        if (io == NULL)
            return 0;
        std::memset(io, 0, sizeof *io);
    }
    MakeEvent(&io->wait.hEvent, FALSE);
    MakeEvent(&io->write.hEvent, FALSE);
    MakeEvent(&io->read.hEvent, TRUE);
    return io->wait.hEvent != NULL && io->write.hEvent != NULL && io->read.hEvent != NULL;
}

void PortChannel::ReleaseEvents()
{
    if (io != NULL) {
        CloseField(&io->wait.hEvent);
        CloseField(&io->write.hEvent);
        CloseField(&io->read.hEvent);
        delete io;
        io = NULL;
    }
    CloseField(&stoppedEvent);
    CloseField(&stopEvent);
    CloseField(&sendEvent);
}

void PortChannel::ReleaseThread()
{
    readerRunning = 0;
    CloseField(&threadHandle);
}

int PortChannel::StopReader()
{
    lastError[0] = 0;
    // The thread handle, not readerRunning, says whether a reader exists: a thread that is
    // still setting up has not raised the flag yet, and must be stopped all the same. Its
    // stop request stays pending (auto-reset, unconsumed) until its first wait takes it.
    for (int tries = 0; tries < STOP_TRIES && threadHandle != NULL; ++tries) {
        SetEvent(stopEvent);
        AwaitStop(GetTickCount64() + STOP_WAIT_MS);
    }
    return threadHandle == NULL ? 1 : 0;
}

void PortChannel::RequestStop()
{
    if (threadHandle != NULL)
        SetEvent(stopEvent);
}

int PortChannel::QueueSend(const void* data, int length)
{
    int held = sendQueue.Push(data, length);
    SetEvent(sendEvent);
    return held;
}

int PortChannel::TakeReceived(void* out, int capacity)
{
    return receiveQueue.Pop(out, capacity);
}
