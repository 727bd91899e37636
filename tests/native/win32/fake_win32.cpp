// Stand-in Win32 for native builds: critical sections, events, threads and waits on pthreads;
// PostMessageA recorded; serial devices absent (every CreateFileA finds no port).
#include "fake_win32.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cerrno>
#include <mutex>
#include <condition_variable>
#include <chrono>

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
std::mutex g_lock;
std::condition_variable g_changed;
int g_live = 0;
int g_eventsBeforeFailure = -1;
int g_openAttempts = 0;
std::vector<PostedMessage> g_posted;
thread_local DWORD t_lastError = 0;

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

HANDLE CreateThread(void*, size_t, LPTHREAD_START_ROUTINE start, LPVOID param, DWORD,
                    LPDWORD threadId)
{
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

// No serial device exists natively: opening finds no port, and nothing else is reached
// with a real device handle.
void FakeFailEventAfter(int events)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_eventsBeforeFailure = events;
}

int FakeOpenAttempts()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_openAttempts;
}

HANDLE CreateFileA(LPCSTR, DWORD, DWORD, void*, DWORD, DWORD, HANDLE)
{
    {
        std::lock_guard<std::mutex> hold(g_lock);
        ++g_openAttempts;
    }
    t_lastError = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
}

BOOL SetCommTimeouts(HANDLE, COMMTIMEOUTS*) { return FALSE; }
BOOL SetCommMask(HANDLE, DWORD) { return FALSE; }
BOOL GetCommState(HANDLE, DCB*) { return FALSE; }
BOOL BuildCommDCBA(LPCSTR, DCB*) { return FALSE; }
BOOL SetCommState(HANDLE, DCB*) { return FALSE; }
BOOL PurgeComm(HANDLE, DWORD) { return FALSE; }
BOOL ClearCommError(HANDLE, LPDWORD, COMSTAT*) { return FALSE; }
BOOL WaitCommEvent(HANDLE, LPDWORD, LPOVERLAPPED)
{
    t_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
}
BOOL ReadFile(HANDLE, void*, DWORD, LPDWORD read, LPOVERLAPPED)
{
    if (read != NULL)
        *read = 0;
    t_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
}
BOOL WriteFile(HANDLE, const void*, DWORD, LPDWORD written, LPOVERLAPPED)
{
    if (written != NULL)
        *written = 0;
    t_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
}
BOOL GetOverlappedResult(HANDLE, LPOVERLAPPED, LPDWORD transferred, BOOL)
{
    if (transferred != NULL)
        *transferred = 0;
    t_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
}
BOOL CancelIoEx(HANDLE, LPOVERLAPPED) { return FALSE; }
