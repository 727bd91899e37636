// Stand-in Win32 for native builds: critical sections, events, threads and waits on pthreads;
// PostMessageA recorded; serial devices absent (every CreateFileA finds no port) unless a
// test attaches the one fake device (fake_win32.h).
#include "fake_win32.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cerrno>
#include <mutex>
#include <condition_variable>
#include <chrono>
#include <algorithm>
#include <string>

namespace {

struct Object {
    bool isThread;
    bool manualReset;
    bool signalled;
    int refs;  // the handle, plus the running thread for thread objects
    LPTHREAD_START_ROUTINE start;
    LPVOID param;
};

// One lock and one condition for every waitable object keeps multi-object waits simple.
// Never destroyed: a thread that a test did not wait for (a reader is waited for by its
// stopped event, set before its thread ends) may still signal its own end while the process
// exits.
std::mutex& g_lock = *new std::mutex;
std::condition_variable& g_changed = *new std::condition_variable;
int g_live = 0;
int g_eventsBeforeFailure = -1;
int g_openAttempts = 0;
bool g_threadsFail = false;
std::vector<PostedMessage> g_posted;
thread_local DWORD t_lastError = 0;

// The fake serial device, under g_lock.
const ULONG_PTR STATUS_OK = 0;
const ULONG_PTR STATUS_FAILED = 0xC0000001u;
struct Device {
    bool attached = false;
    bool gone = false;
    std::string input;
    std::string floodPattern;
    size_t floodChunk = 0;  // > 0: this many bytes always waiting
    size_t floodAt = 0;
    unsigned long long delivered = 0;
    DWORD lineErrors = 0;
    LPOVERLAPPED wait = NULL;  // the pending port-event wait
    LPDWORD waitMask = NULL;
    DWORD waitError = 0;  // what GetOverlappedResult reports for a failed wait
    std::string written;
} g_device;
HANDLE const DEVICE = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0xDE71CE0));

Object* Obj(HANDLE h) { return static_cast<Object*>(h); }

void Release(Object* o)
{
    if (--o->refs == 0) {
        delete o;
        --g_live;
    }
}

void* ThreadMain(void* arg)
{
    Object* o = static_cast<Object*>(arg);
    o->start(o->param);
    std::lock_guard<std::mutex> hold(g_lock);
    o->signalled = true;
    g_changed.notify_all();
    Release(o);
    return NULL;
}

// Index of the first signalled handle, consuming an auto-reset event; -1 when none.
int TakeSignalled(DWORD count, const HANDLE* handles)
{
    for (DWORD i = 0; i < count; ++i) {
        Object* o = Obj(handles[i]);
        if (o != NULL && o->signalled) {
            if (!o->isThread && !o->manualReset)
                o->signalled = false;
            return static_cast<int>(i);
        }
    }
    return -1;
}

// A read or write that is done at once, as the driver ends it: status, count, then the event
// (set for an overlapped operation also when the call itself reports success).
void Completed(LPOVERLAPPED overlapped, DWORD count)
{
    if (overlapped == NULL)
        return;
    overlapped->Internal = STATUS_OK;
    overlapped->InternalHigh = count;
    Object* event = Obj(overlapped->hEvent);
    if (event != NULL)
        event->signalled = true;
    g_changed.notify_all();
}

// Ends the pending port-event wait, as the driver does: mask, status, then the event.
void EndWait(DWORD events, DWORD error)
{
    Device& d = g_device;
    if (d.wait == NULL)
        return;
    *d.waitMask = events;
    d.waitError = error;
    d.wait->Internal = error == 0 ? STATUS_OK : STATUS_FAILED;
    Object* event = Obj(d.wait->hEvent);
    if (event != NULL)
        event->signalled = true;
    d.wait = NULL;
    d.waitMask = NULL;
    g_changed.notify_all();
}

}  // namespace

void InitializeCriticalSection(CRITICAL_SECTION* cs)
{
    cs->impl = new std::mutex;
}

void DeleteCriticalSection(CRITICAL_SECTION* cs)
{
    delete static_cast<std::mutex*>(cs->impl);
    cs->impl = NULL;
}

void EnterCriticalSection(CRITICAL_SECTION* cs) { static_cast<std::mutex*>(cs->impl)->lock(); }
void LeaveCriticalSection(CRITICAL_SECTION* cs) { static_cast<std::mutex*>(cs->impl)->unlock(); }

void InitializeConditionVariable(CONDITION_VARIABLE* cv)
{
    std::lock_guard<std::mutex> hold(g_lock);
    cv->wakes = 0;
}

// g_lock is taken before the caller's lock is left, so that no wake-up falls in between.
BOOL SleepConditionVariableCS(CONDITION_VARIABLE* cv, CRITICAL_SECTION* cs, DWORD milliseconds)
{
    bool woken = true;
    {
        std::unique_lock<std::mutex> hold(g_lock);
        unsigned long long seen = cv->wakes;
        LeaveCriticalSection(cs);
        auto moved = [&] { return cv->wakes != seen; };
        if (milliseconds == INFINITE)
            g_changed.wait(hold, moved);
        else
            woken = g_changed.wait_for(hold, std::chrono::milliseconds(milliseconds), moved);
    }
    EnterCriticalSection(cs);
    if (!woken)
        t_lastError = ERROR_TIMEOUT;
    return woken ? TRUE : FALSE;
}

void WakeAllConditionVariable(CONDITION_VARIABLE* cv)
{
    std::lock_guard<std::mutex> hold(g_lock);
    ++cv->wakes;
    g_changed.notify_all();
}

HANDLE CreateEventA(void*, BOOL manualReset, BOOL initialState, LPCSTR)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_eventsBeforeFailure == 0) {
        g_eventsBeforeFailure = -1;
        return NULL;
    }
    if (g_eventsBeforeFailure > 0)
        --g_eventsBeforeFailure;
    ++g_live;
    return new Object{false, manualReset != 0, initialState != 0, 1, NULL, NULL};
}

BOOL SetEvent(HANDLE event)
{
    if (event == NULL)
        return FALSE;
    std::lock_guard<std::mutex> hold(g_lock);
    Obj(event)->signalled = true;
    g_changed.notify_all();
    return TRUE;
}

BOOL ResetEvent(HANDLE event)
{
    if (event == NULL)
        return FALSE;
    std::lock_guard<std::mutex> hold(g_lock);
    Obj(event)->signalled = false;
    return TRUE;
}

BOOL CloseHandle(HANDLE handle)
{
    if (handle == NULL || handle == INVALID_HANDLE_VALUE)
        return FALSE;
    std::lock_guard<std::mutex> hold(g_lock);
    if (handle == DEVICE)
        return TRUE;
    Release(Obj(handle));
    return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL, DWORD milliseconds)
{
    for (DWORD i = 0; i < count; ++i) {
        if (handles[i] == NULL) {
            t_lastError = ERROR_INVALID_HANDLE;
            return WAIT_FAILED;
        }
    }
    std::unique_lock<std::mutex> hold(g_lock);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        int i = TakeSignalled(count, handles);
        if (i >= 0)
            return WAIT_OBJECT_0 + static_cast<DWORD>(i);
        if (milliseconds == INFINITE)
            g_changed.wait(hold);
        else if (g_changed.wait_until(hold, until) == std::cv_status::timeout &&
                 TakeSignalled(count, handles) < 0)
            return WAIT_TIMEOUT;
    }
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

BOOL TerminateThread(HANDLE, DWORD)
{
    t_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
}

HANDLE CreateThread(void*, size_t, LPTHREAD_START_ROUTINE start, LPVOID param, DWORD,
                    LPDWORD threadId)
{
    {
        std::lock_guard<std::mutex> hold(g_lock);
        if (g_threadsFail) {
            t_lastError = ERROR_NOT_ENOUGH_MEMORY;
            return NULL;
        }
    }
    Object* o = new Object{true, true, false, 2, start, param};
    {
        std::lock_guard<std::mutex> hold(g_lock);
        ++g_live;
    }
    pthread_t t;
    if (pthread_create(&t, NULL, ThreadMain, o) != 0) {
        std::lock_guard<std::mutex> hold(g_lock);
        o->refs = 1;
        Release(o);
        return NULL;
    }
    pthread_detach(t);
    if (threadId != NULL)
        *threadId = 1;
    return o;
}

void Sleep(DWORD milliseconds)
{
    struct timespec ts = {static_cast<time_t>(milliseconds / 1000),
                          static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

DWORD GetLastError() { return t_lastError; }

// No message tables natively: every code is unknown, as for a code the system has no text for.
DWORD FormatMessageA(DWORD, const void*, DWORD, DWORD, char*, DWORD, void*)
{
    return 0;
}

ULONGLONG GetTickCount64()
{
    return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count());
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count)
{
    count->QuadPart = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency)
{
    frequency->QuadPart = 1000000000LL;
    return TRUE;
}

BOOL SwitchToThread()
{
    sched_yield();
    return TRUE;
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_posted.push_back(PostedMessage{window, message, wParam, lParam});
    return TRUE;
}

std::vector<PostedMessage> FakeTakePosted()
{
    std::lock_guard<std::mutex> hold(g_lock);
    std::vector<PostedMessage> out;
    out.swap(g_posted);
    return out;
}

bool FakeEventIsSet(HANDLE event)
{
    std::lock_guard<std::mutex> hold(g_lock);
    return event != NULL && Obj(event)->signalled;
}

int FakeLiveHandles()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_live;
}

void FakeFailEventAfter(int events)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_eventsBeforeFailure = events;
}

void FakeFailThreads(bool fail)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_threadsFail = fail;
}

int FakeOpenAttempts()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_openAttempts;
}

HANDLE CreateFileA(LPCSTR, DWORD, DWORD, void*, DWORD, DWORD, HANDLE)
{
    std::lock_guard<std::mutex> hold(g_lock);
    ++g_openAttempts;
    if (g_device.attached && !g_device.gone)
        return DEVICE;
    t_lastError = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
}

namespace {

// The device's calls: true when `h` is the fake device (and it has not gone away).
bool IsDevice(HANDLE h)
{
    if (h != DEVICE)
        t_lastError = ERROR_INVALID_HANDLE;
    return h == DEVICE;
}

bool Present()
{
    if (g_device.gone)
        t_lastError = ERROR_ACCESS_DENIED;
    return !g_device.gone;
}

bool BytesThere()
{
    return !g_device.input.empty() || g_device.floodChunk != 0;
}

}  // namespace

BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS*)
{
    std::lock_guard<std::mutex> hold(g_lock);
    return IsDevice(h);
}
BOOL SetCommMask(HANDLE h, DWORD)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (!IsDevice(h))
        return FALSE;
    EndWait(0, 0);  // a new mask ends a pending wait with nothing
    return TRUE;
}
BOOL GetCommState(HANDLE h, DCB*)
{
    std::lock_guard<std::mutex> hold(g_lock);
    return IsDevice(h);
}
BOOL BuildCommDCBA(LPCSTR, DCB*) { return TRUE; }
BOOL SetCommState(HANDLE h, DCB*)
{
    std::lock_guard<std::mutex> hold(g_lock);
    return IsDevice(h);
}
BOOL PurgeComm(HANDLE h, DWORD)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (!IsDevice(h))
        return FALSE;
    g_device.input.clear();
    return TRUE;
}
BOOL ClearCommError(HANDLE h, LPDWORD errors, COMSTAT* status)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (!IsDevice(h))
        return FALSE;
    if (g_device.gone) {
        t_lastError = ERROR_BAD_COMMAND;
        return FALSE;
    }
    if (errors != NULL)
        *errors = g_device.lineErrors;
    g_device.lineErrors = 0;
    if (status != NULL)
        status->cbInQue = static_cast<DWORD>(g_device.floodChunk != 0 ? g_device.floodChunk
                                                                      : g_device.input.size());
    return TRUE;
}
BOOL WaitCommEvent(HANDLE h, LPDWORD mask, LPOVERLAPPED overlapped)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (!IsDevice(h) || !Present())
        return FALSE;
    if (BytesThere()) {
        *mask = EV_RXCHAR;
        Completed(overlapped, 0);  // done at once, yet its event is set like any other end
        return TRUE;
    }
    g_device.wait = overlapped;
    g_device.waitMask = mask;
    overlapped->Internal = STATUS_PENDING;
    t_lastError = ERROR_IO_PENDING;
    return FALSE;
}
BOOL ReadFile(HANDLE h, void* buffer, DWORD length, LPDWORD read, LPOVERLAPPED overlapped)
{
    if (read != NULL)
        *read = 0;
    std::lock_guard<std::mutex> hold(g_lock);
    if (!IsDevice(h) || !Present())
        return FALSE;
    Device& d = g_device;
    char* out = static_cast<char*>(buffer);
    DWORD n = 0;
    if (d.floodChunk != 0) {
        for (; n < length && n < d.floodChunk; ++n) {
            out[n] = d.floodPattern[d.floodAt];
            d.floodAt = (d.floodAt + 1) % d.floodPattern.size();
        }
    } else {
        n = static_cast<DWORD>(std::min<size_t>(length, d.input.size()));
        d.input.copy(out, n);
        d.input.erase(0, n);
    }
    d.delivered += n;
    if (read != NULL)
        *read = n;
    Completed(overlapped, n);
    return TRUE;
}
BOOL WriteFile(HANDLE h, const void* buffer, DWORD length, LPDWORD written, LPOVERLAPPED overlapped)
{
    if (written != NULL)
        *written = 0;
    std::lock_guard<std::mutex> hold(g_lock);
    if (!IsDevice(h) || !Present())
        return FALSE;
    g_device.written.append(static_cast<const char*>(buffer), length);
    if (written != NULL)
        *written = length;
    Completed(overlapped, length);
    return TRUE;
}
BOOL GetOverlappedResult(HANDLE h, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL)
{
    if (transferred != NULL)
        *transferred = 0;
    std::lock_guard<std::mutex> hold(g_lock);
    if (!IsDevice(h))
        return FALSE;
    // Reads and writes complete at once; only a port-event wait can still be pending.
    if (overlapped->Internal == STATUS_PENDING) {
        t_lastError = ERROR_IO_INCOMPLETE;
        return FALSE;
    }
    if (overlapped->Internal != STATUS_OK) {
        t_lastError = g_device.waitError;
        return FALSE;
    }
    if (transferred != NULL)
        *transferred = static_cast<DWORD>(overlapped->InternalHigh);
    return TRUE;
}
BOOL CancelIoEx(HANDLE h, LPOVERLAPPED)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (!IsDevice(h) || g_device.wait == NULL)
        return FALSE;
    EndWait(0, ERROR_OPERATION_ABORTED);
    return TRUE;
}

void FakeDeviceAttach()
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_device = Device();
    g_device.attached = true;
}

void FakeDeviceDetach()
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_device = Device();
}

void FakeDeviceFeed(const std::string& bytes)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_device.input += bytes;
    EndWait(EV_RXCHAR, 0);
}

void FakeDeviceFlood(const std::string& pattern, size_t chunk)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_device.floodPattern = pattern;
    g_device.floodChunk = pattern.empty() ? 0 : chunk;
    if (g_device.floodChunk != 0)
        EndWait(EV_RXCHAR, 0);
}

void FakeDeviceLineErrors(DWORD errors)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_device.lineErrors |= errors;
}

void FakeDeviceGone(bool gone)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_device.gone = gone;
    if (gone)
        EndWait(0, ERROR_ACCESS_DENIED);
}

bool FakeDeviceWaitPending()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_device.wait != NULL;
}

unsigned long long FakeDeviceDelivered()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_device.delivered;
}

std::string FakeDeviceWritten()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_device.written;
}
