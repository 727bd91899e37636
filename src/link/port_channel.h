// One serial port's channel: the device, the reader thread that alone does its I/O, the two
// message queues, and the frame assembler's state.
#pragma once

#include <windows.h>

#include <atomic>

#include "../queue/message_queue.h"
#include "device.h"
#include "link_health.h"
#include "trace_ring.h"

const int FRAME_BUFFER_SIZE = 8192;
const int SEND_CHUNK = 64;
const int ERROR_TEXT_SIZE = 100;
// A device name with its terminator: "COM17", "\\.\COM17", "\\.\CNCA0".
const int DEVICE_NAME_SIZE = 64;

// The path that opens the device named `name` ("COM1".."COM4096", "\\.\COM17", another
// "\\.\NAME") into `path`, in one spelling per device: "\\.\COM<n>" for every COM port
// however it was written, trailing dots dropped. Returns 0, or the Win32 code of the refusal
// (a file, a drive, a disk, a parallel port, a reserved DOS name, an empty or over-long name),
// with `path` then empty.
DWORD DevicePathOf(const char* name, char (&path)[DEVICE_NAME_SIZE]);
// The number of "COM<n>" or "\\.\COM<n>" as DevicePathOf writes it (1..4096); 0 for others.
int ComPortNumber(const char* name);

// The device's keep-alive and the library's answer to it.
const unsigned char KEEP_ALIVE[4] = {'[', '1', 'S', ']'};
const unsigned char KEEP_ALIVE_ANSWER[4] = {'[', '1', 'A', ']'};
// Answers owed are bounded like a queue: a device can send keep-alives faster than a slow
// line takes the answers only if it ignores the baud rate.
const int ANSWERS_OWED_MAX = QUEUE_CAPACITY;

// Posted to the notification window for every stored frame; wParam is the port number.
const UINT WM_MSG_ARRIVED = WM_USER + 1;
// Posted to the notification window on a change of the port's state, only when the host
// asked for state notices; wParam is the port number, lParam the new LinkState in its low
// word and, in its high word, the host's message number in force when the state changed.
const UINT WM_STATE_CHANGED = WM_USER + 3;

// The reconnect interval's bounds (0: no reconnecting).
const DWORD RECONNECT_MIN_MS = 100;
const DWORD RECONNECT_MAX_MS = 60000;

// How a device is set up when it is opened, and again at every reconnect.
struct LineSettings {
    int baud;
    char parity;
    int dataBits;
    int stopBits;
    DWORD eventMask;
};

// What the reader's unfinished I/O writes into when it ends: the port-event wait's record and
// mask, the write's record and bytes, the read's record and bytes. Not part of the channel,
// which lives in the library's image: an operation whose end cannot be seen (under Wine a
// wait's helper thread is held by the loader lock while the library unloads) still writes
// here afterwards, so such records are left behind, and outlive an unload.
struct PortIo {
    OVERLAPPED wait;  // auto-reset event: each end of a wait wakes the reader once
    DWORD events;
    OVERLAPPED write;  // auto-reset event, likewise; never waited for with GetOverlappedResult
    unsigned char writeBytes[SEND_CHUNK];
    OVERLAPPED read;  // manual-reset event
    unsigned char readBytes[FRAME_BUFFER_SIZE];
};

class PortChannel {
public:
    PortChannel();
    virtual ~PortChannel();
    virtual void ReservedHook1(int) {}
    virtual void ClosePort();
    virtual void ReservedHook3(int) {}
    virtual void OnWriteDone(int) {}

    // Opens `name`, a path as DevicePathOf makes it; NULL opens COM<port>.
    int OpenPort(HWND window, int port, int baud, char parity, int dataBits, int stopBits,
                 DWORD eventMask, const char* name = NULL);
    // A name DevicePathOf refused, for TalvorGetLastError; nothing else changes.
    void RefuseName(DWORD code) { SetError(FAIL_DEVICE_NAME, code); }
    // Open from an OpenPort that opened the device until ClosePort; also while the reader
    // reconnects a device that has gone, when the channel holds no device for a while.
    int IsOpen() const { return open.load(std::memory_order_relaxed); }
    int PrepareEvents();
    void ReleaseEvents();
    int StopReader();
    // Asks the reader to stop without waiting for it, so that several readers end together.
    void RequestStop();
    // Stops the readers of `count` channels together under one bound: 600 ms, then their I/O
    // is aborted and they get 1 s more. Returns 0 when a reader survived; its channel keeps
    // its thread handle and must then be left alone.
    static int StopAll(PortChannel* channels, int count);
    // At unload, for a reader that outlived StopAll: ends its thread where it waits and leaves
    // what its unfinished I/O may still write behind; the channel can then be closed.
    void EndSurvivor();
    int QueueSend(const void* data, int length);
    int TakeReceived(void* out, int capacity);

    // Moves the port to `state`; a change is announced when the host asked for it.
    void EnterState(LinkState state);
    // The host's message for state notices (TalvorSetStatusMessage, at most 0xFFFF); 0 for
    // none, the default.
    static std::atomic<UINT> statusMessage;

    // Reader thread and its I/O (reader_thread.cpp). ReaderThread is the thread's start
    // routine (reader_start.cpp): it runs RunReader, then signals stoppedEvent.
    int StartReader();
    static const LPTHREAD_START_ROUTINE ReaderThread;
    void RunReader();
    void RunLink();
    bool ReconnectDue() const;
    void Reconnect();
    DWORD ReadAvailable(unsigned char* buffer, int capacity);
    DWORD ReadUntilEmpty();
    bool WritesOwed() const;
    // Starts the next write: an answer owed or the oldest host message (see WriteNext).
    void WriteNext();
    // The write in flight has ended: it is counted, and the next may start.
    void WriteEnded();

    // Frame assembly (frame_assembler.cpp).
    void AssembleFrames();
    void HandleFrame(const unsigned char* frame, int length);

    HWND notifyWindow;
    MessageQueue sendQueue;
    MessageQueue receiveQueue;
    // The device. While a reader runs only it changes the device (at a reconnect, under
    // deviceLock, which AbortIo takes to use the device from another thread); no driver call
    // is made under that lock but AbortIo's own. A reader between a lost device and the next
    // holds none (device null).
    Device* device;
    CRITICAL_SECTION deviceLock;
    // The host's: set by OpenPort, cleared by the close (under deviceLock while a reader runs),
    // so that a reconnecting reader takes a device only for a session the host still has.
    std::atomic<int> open;
    HANDLE threadHandle;
    HANDLE sendEvent;
    HANDLE stopEvent;
    HANDLE stoppedEvent;
    std::atomic<int> readerRunning;
    PortIo* io;  // records of the reader's I/O; their events are entries of its wait list
    char lastError[ERROR_TEXT_SIZE];
    int inFrame;
    int frameLength;
    DWORD readLength;
    unsigned char frameBuffer[FRAME_BUFFER_SIZE];
    unsigned char readBuffer[FRAME_BUFFER_SIZE + 1];
    int portNumber;
    // What OpenPort opened, for the reconnect to open again.
    char deviceName[DEVICE_NAME_SIZE];
    LineSettings line;
    // Reopen a device that has gone every this many ms; 0: never. Any thread sets it.
    std::atomic<DWORD> reconnectMs;
    // Keep-alive answers not yet written. Kept apart from the host's messages, so that none
    // waits behind them or is pushed out by them; the reader alone uses it.
    int answersOwed;
    // The reader's writes: one at a time is in flight, `writeLength` bytes (0: none), and
    // `writeKind` says what the last one started was. Reader only.
    enum WriteKind { WROTE_ANSWER, WROTE_MESSAGE };
    WriteKind writeKind;
    DWORD writeLength;
    // The reader's port-event wait: at most one is outstanding, and a new one starts only
    // after the last has ended. After a wait that ended with nothing the next is put off for
    // `pause` ms (the back-off; 0 on a healthy line). Reader only, like emptyWaits, the waits
    // in a row that ended with nothing (see WaitEndedEmpty).
    enum WaitPhase { WAIT_TO_START, WAIT_PENDING, WAIT_PAUSED };
    WaitPhase waitPhase;
    DWORD pause;
    int emptyWaits;

    // Counters, state and last failure, for any thread to read (link_health.h).
    LinkHealth health;
    // What went over the line, when the host asked for it (trace_ring.h).
    PortTrace trace;

private:
    PortChannel(const PortChannel&);
    PortChannel& operator=(const PortChannel&);

    // A failure of the host's side: its text goes to lastError, and it is recorded.
    void SetError(FailureStep step, DWORD code);
    // A failure seen by the reader; while the device is gone its symptoms are not recorded.
    void RecordFailure(FailureStep step, DWORD code);
    // Records a failure in the health and the trace.
    void NoteFailure(FailureStep step, DWORD code, FailureStep cause = NO_FAILURE);
    void ReleaseThread();
    void ClearSends();
    int MakeIo();
    int LeaveReconnect();
    void LetGoOfDevice();
    bool TakeDevice(Device* opened);
    void EndByItself();
    void BeginLink();
    bool EndDeviceIo();
    int AbortReader();
    void AbortIo();
    int AwaitStop(ULONGLONG deadline);
    bool StartPortWait();
    void PortWaitEnded();
    void BackOff();
    void PauseEnded();
    int EndPortWait();
    DWORD BytesWaiting();
    int EndWrite();
    void LeaveIoBehind(int writeEnded, int readEnded, int waitEnded);
    void CountLostWrite();
    bool WriteDue() const;
    void CountWrite(DWORD error, DWORD written);
    void NoteEmptyWait();
    void DeviceGone();
    void WaitEndedEmpty();
    void PortAlive();
};
