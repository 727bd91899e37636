// What a channel knows about its link: counters, the port's state and its last failure.
// The reader writes them without a lock and any host thread reads them at any time, so every
// field is an atomic of its own; relaxed order is enough, since no field guards another.
#pragma once

#include <windows.h>

#include <atomic>

typedef std::atomic<unsigned long long> Counter;

inline void Add(Counter& counter, unsigned long long n = 1)
{
    counter.fetch_add(n, std::memory_order_relaxed);
}

// The steps whose failure is recorded. The numbers only live inside the library.
enum FailureStep {
    NO_FAILURE = 0,
    FAIL_CREATE_EVENTS,
    FAIL_STOP_READER,
    FAIL_OPEN_DEVICE,
    FAIL_SET_TIMEOUTS,
    FAIL_SET_EVENTS,
    FAIL_GET_STATE,
    FAIL_BUILD_DCB,
    FAIL_SET_STATE,
    FAIL_CREATE_THREAD,
    FAIL_PORT_WAIT,
    FAIL_DEVICE_STATUS,
    FAIL_READ,
    FAIL_WRITE,
    FAIL_WRITE_SHORT,
    FAIL_DEVICE_GONE,  // its cause is the failure seen last before, if any
    FAIL_DEVICE_NAME,
    FAIL_WRITE_LOST,  // a write that the driver neither completed nor cancelled
    FAILURE_STEPS
};

// The fixed text of a step, as the channel's lastError has always held it.
const char* FailureText(FailureStep step);

// Port states; the same numbers as TALVOR_STATE_* of talvor.h.
enum LinkState { LINK_CLOSED = 0, LINK_OPEN = 1, LINK_GONE = 2 };

struct LinkHealth {
    LinkHealth() : state(0)
    {
        ResetCounters();
        ClearFailure();
    }

    Counter bytesReceived;
    Counter framesStored;
    Counter framesTooLong;
    Counter bytesOutsideFrames;
    Counter keepAlivesAnswered;
    Counter messagesWritten;
    Counter writesFailed;
    Counter framingErrors;
    Counter parityErrors;
    Counter overrunErrors;
    Counter breaks;
    Counter deviceGone;
    // Host messages emptied out of the send queue unwritten: by a close, a reopen or a
    // reconnect.
    Counter messagesCleared;
    Counter reconnects;
    // GetTickCount64() of the last byte read, of the last keep-alive answered and of the last
    // reconnect; 0: never.
    Counter lastByteAt;
    Counter lastKeepAliveAt;
    Counter lastReconnectAt;
    // The last failure: step << 48 | cause << 32 | Win32 code, in one word so that a reader
    // of it never sees one failure's step with another's code. 0: none.
    Counter lastFailure;
    std::atomic<int> state;

    // A new session: the counters and times back to zero. Only while no reader runs.
    void ResetCounters();

    void RecordFailure(FailureStep step, DWORD code, FailureStep cause = NO_FAILURE)
    {
        lastFailure.store(static_cast<unsigned long long>(step) << 48 |
                              static_cast<unsigned long long>(cause) << 32 | code,
                          std::memory_order_relaxed);
    }
    void ClearFailure() { lastFailure.store(0, std::memory_order_relaxed); }
    FailureStep LastStep() const
    {
        return static_cast<FailureStep>(lastFailure.load(std::memory_order_relaxed) >> 48);
    }
    // Counts the line errors of one ClearCommError answer.
    void CountLineErrors(DWORD errors);

private:
    LinkHealth(const LinkHealth&);
    LinkHealth& operator=(const LinkHealth&);
};

// Milliseconds since `at` (a GetTickCount64() value, 0 for never) as of `now`: 0xFFFFFFFF for
// never, at most 0xFFFFFFFE otherwise.
DWORD MsSince(unsigned long long at, unsigned long long now);

// Writes "<step>[: <cause>][: error N, <system text>]" for a recorded failure into `text`
// (capacity > 0), zero-terminated and cut to fit; returns its length, 0 for none.
int DescribeFailure(unsigned long long failure, char* text, int capacity);
