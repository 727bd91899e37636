#define TALVOR_API
#include "../../include/talvor.h"

#include "boundary.h"

#include <cstdlib>

HINSTANCE g_instance = NULL;
HWND g_dllWindow = NULL;
HWND g_hostWindow = NULL;

namespace {

const char CLASS_NAME[] = "TalvorWClass";
const char WINDOW_TITLE[] = "TalvorDLLWIN";
const UINT CLASS_STYLE =
    CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS | CS_OWNDC | CS_PARENTDC | CS_GLOBALCLASS;
// How long an unload waits, in all, for other threads to destroy their windows.
const DWORD OWNERS_WAIT_MS = 1000;

// Every notification window alive, so that unloading can reach each one; a window leaves the
// list when it is destroyed, also together with its parent and on another thread.
SRWLOCK g_windowsLock = SRWLOCK_INIT;
HWND* g_windows = NULL;
int g_windowCount = 0;
int g_windowCapacity = 0;

bool Remember(HWND window)
{
    AcquireSRWLockExclusive(&g_windowsLock);
    if (g_windowCount == g_windowCapacity) {
        int capacity = g_windowCapacity == 0 ? 8 : g_windowCapacity * 2;
        void* grown = std::realloc(g_windows, sizeof(HWND) * static_cast<size_t>(capacity));
        if (grown != NULL) {
            g_windows = static_cast<HWND*>(grown);
            g_windowCapacity = capacity;
        }
    }
    bool kept = g_windowCount < g_windowCapacity;
    if (kept)
        g_windows[g_windowCount++] = window;
    ReleaseSRWLockExclusive(&g_windowsLock);
    return kept;
}

void Forget(HWND window)
{
    AcquireSRWLockExclusive(&g_windowsLock);
    for (int i = 0; i < g_windowCount; ++i) {
        if (g_windows[i] == window) {
            g_windows[i] = g_windows[--g_windowCount];
            break;
        }
    }
    ReleaseSRWLockExclusive(&g_windowsLock);
    InterlockedCompareExchangePointer(reinterpret_cast<PVOID*>(&g_dllWindow), NULL, window);
}

// Takes the newest window off the list; NULL when none is left.
HWND TakeNewest()
{
    AcquireSRWLockExclusive(&g_windowsLock);
    HWND window = g_windowCount > 0 ? g_windows[--g_windowCount] : NULL;
    if (window == NULL) {
        std::free(g_windows);
        g_windows = NULL;
        g_windowCapacity = 0;
    }
    ReleaseSRWLockExclusive(&g_windowsLock);
    return window;
}

void Relay(WPARAM port, UINT hostMessage)
{
    // Only the library posts 1..9; anything else came from outside and names no channel.
    if (port < 1 || port > static_cast<WPARAM>(MAX_PORTS))
        return;
    if (g_channels[port - 1].IsOpen())
        PostMessageA(g_hostWindow, hostMessage, port, 0);
}

}  // namespace

ATOM RegisterNotifyClass(HINSTANCE instance)
{
    WNDCLASSA wc;
    wc.style = CLASS_STYLE;
    wc.lpfnWndProc = NotifyWindowProc;
    wc.cbClsExtra = 0;
    wc.cbWndExtra = 0;
    wc.hInstance = instance;
    wc.hIcon = NULL;
    wc.hCursor = LoadCursorA(NULL, reinterpret_cast<LPCSTR>(IDC_ARROW));
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH));
    wc.lpszMenuName = NULL;
    wc.lpszClassName = CLASS_NAME;
    return RegisterClassA(&wc);
}

LRESULT CALLBACK NotifyWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_MSG_ARRIVED:
        Relay(wParam, WM_HOST_MSG_ARRIVED);
        return 0;
    case WM_AUX_NOTIFY:
        Relay(wParam, WM_HOST_AUX_NOTIFY);
        return 0;
    case WM_CREATE:
    case WM_TIMER:
        return 0;
    case WM_NCDESTROY:
        Forget(window);
        break;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

extern "C" HWND WINAPI LoadSetDll(HWND hostWindow)
{
    HWND window = CreateWindowExA(0, CLASS_NAME, WINDOW_TITLE, WS_CHILD, 0, 0, 100, 40, hostWindow,
                                  NULL, g_instance, NULL);
    // A window the unload could not reach would call into unmapped code afterwards.
    if (window != NULL && !Remember(window)) {
        DestroyWindow(window);
        window = NULL;
    }
    g_dllWindow = window;
    g_hostWindow = hostWindow;
    return window;
}

void ReleaseNotifyWindows()
{
    ULONGLONG end = GetTickCount64() + OWNERS_WAIT_MS;
    HWND left = NULL;
    while (HWND window = TakeNewest()) {
        if (GetWindowThreadProcessId(window, NULL) == GetCurrentThreadId()) {
            DestroyWindow(window);
        } else {
            // Only its own thread can destroy a window; its message loop does so on WM_CLOSE.
            // With the default procedure in place first, that close runs in the system alone:
            // the host may take longer over its part (WM_PARENTNOTIFY) than we wait, and its
            // thread still never returns into our code.
            SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DefWindowProcA));
            ULONGLONG now = GetTickCount64();
            DWORD_PTR ignored = 0;
            if (now < end)
                SendMessageTimeoutA(window, WM_CLOSE, 0, 0, SMTO_BLOCK | SMTO_ABORTIFHUNG,
                                    static_cast<UINT>(end - now), &ignored);
        }
        if (IsWindow(window)) {
            // Its thread did not answer in time: the window must not call into our code.
            SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DefWindowProcA));
            left = window;
        }
    }
    g_dllWindow = NULL;
    // With a window of the class left, the class stays; new windows of it get the default.
    if (!UnregisterClassA(CLASS_NAME, g_instance) && left != NULL)
        SetClassLongPtrA(left, GCLP_WNDPROC, reinterpret_cast<LONG_PTR>(DefWindowProcA));
}
