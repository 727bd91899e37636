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
// Not a global class: another copy of the library in the same process (two plug-ins that
// each bring one) registers a class of the same name for its own instance, with its own
// procedure, and each copy's windows are made of its own.
const UINT CLASS_STYLE = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS | CS_OWNDC | CS_PARENTDC;
// How long an unload waits, in all, for other threads to destroy their windows.
const DWORD OWNERS_WAIT_MS = 1000;

// Which class LoadSetDll makes its windows of. An earlier copy of the library loaded at the
// same address may have had to leave the class behind, with the default procedure, for a
// window it could not destroy; its windows then get our procedure once made.
enum ClassState { CLASS_NONE, CLASS_OWN, CLASS_LEFT_BEHIND };
ClassState g_class = CLASS_NONE;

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

// This thread's window under hostWindow, made by an earlier call and still alive; else NULL.
HWND ExistingWindowFor(HWND hostWindow)
{
    if (hostWindow == NULL)
        return NULL;
    DWORD self = GetCurrentThreadId();
    HWND found = NULL;
    AcquireSRWLockShared(&g_windowsLock);
    for (int i = 0; i < g_windowCount && found == NULL; ++i) {
        HWND window = g_windows[i];
        if (GetWindowThreadProcessId(window, NULL) == self &&
            GetAncestor(window, GA_PARENT) == hostWindow)
            found = window;
    }
    ReleaseSRWLockShared(&g_windowsLock);
    return found;
}

HWND NewWindowFor(HWND hostWindow)
{
    // Without a class of our own the name could find another module's class and procedure.
    if (g_class == CLASS_NONE)
        return NULL;
    HWND window = CreateWindowExA(0, CLASS_NAME, WINDOW_TITLE, WS_CHILD, 0, 0, 100, 40, hostWindow,
                                  NULL, g_instance, NULL);
    if (window == NULL)
        return NULL;
    if (g_class == CLASS_LEFT_BEHIND)
        SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(NotifyWindowProc));
    // A window the unload could not reach would call into unmapped code afterwards.
    if (!Remember(window)) {
        DestroyWindow(window);
        return NULL;
    }
    return window;
}

// Only the library posts 1..9; anything else came from outside and names no channel.
bool IsPort(WPARAM port)
{
    return port >= 1 && port <= static_cast<WPARAM>(MAX_PORTS);
}

void Relay(WPARAM port, UINT hostMessage)
{
    if (IsPort(port) && g_channels[port - 1].IsOpen())
        PostMessageA(g_hostWindow, hostMessage, port, 0);
}

// A state notice goes out whatever the state (a closed port's notice says so), under the
// message number that was in force when the state changed, which it carries.
void RelayState(WPARAM port, LPARAM notice)
{
    UINT message = static_cast<UINT>(notice) >> 16;
    LPARAM state = static_cast<LPARAM>(notice & 0xFFFF);
    if (message != 0 && IsPort(port))
        PostMessageA(g_hostWindow, message, port, state);
}

}  // namespace

bool RegisterNotifyClass(HINSTANCE instance)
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
    if (RegisterClassA(&wc) != 0) {
        g_class = CLASS_OWN;
    } else if (GetLastError() == ERROR_CLASS_ALREADY_EXISTS) {
        // Ours only if it is what an earlier copy leaves: our style, the default procedure.
        WNDCLASSA kept;
        if (GetClassInfoA(instance, CLASS_NAME, &kept) && kept.style == CLASS_STYLE &&
            kept.lpfnWndProc == DefWindowProcA)
            g_class = CLASS_LEFT_BEHIND;
    }
    return g_class != CLASS_NONE;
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
    case WM_STATE_CHANGED:
        RelayState(wParam, lParam);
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
    // A host that calls again for the same window (on every reconnect, say) keeps one window.
    HWND window = ExistingWindowFor(hostWindow);
    if (window == NULL)
        window = NewWindowFor(hostWindow);
    g_dllWindow = window;
    g_hostWindow = hostWindow;
    return window;
}

void ReleaseNotifyWindows()
{
    const LONG_PTR systemDefault = reinterpret_cast<LONG_PTR>(DefWindowProcA);
    ULONGLONG end = GetTickCount64() + OWNERS_WAIT_MS;
    while (HWND window = TakeNewest()) {
        // The class first: should a window of it outlive us, the class stays, and a window
        // made of it later must get the default procedure.
        SetClassLongPtrA(window, GCLP_WNDPROC, systemDefault);
        if (GetWindowThreadProcessId(window, NULL) == GetCurrentThreadId()) {
            DestroyWindow(window);
        } else {
            // Only its own thread can destroy a window; its message loop does so on WM_CLOSE.
            // With the default procedure in place first, that close runs in the system alone:
            // the host may take longer over its part (WM_PARENTNOTIFY) than we wait, and its
            // thread still never returns into our code.
            SetWindowLongPtrA(window, GWLP_WNDPROC, systemDefault);
            ULONGLONG now = GetTickCount64();
            DWORD_PTR ignored = 0;
            if (now < end)
                SendMessageTimeoutA(window, WM_CLOSE, 0, 0, SMTO_BLOCK | SMTO_ABORTIFHUNG,
                                    static_cast<UINT>(end - now), &ignored);
        }
        // Its thread did not answer in time: the window stays, and must not call into our code.
        if (IsWindow(window))
            SetWindowLongPtrA(window, GWLP_WNDPROC, systemDefault);
    }
    g_dllWindow = NULL;
    // Refused while a window of the class is left; the class then keeps the default procedure.
    // A class of our name that is not ours (CLASS_NONE) is left alone.
    if (g_class != CLASS_NONE)
        UnregisterClassA(CLASS_NAME, g_instance);
    g_class = CLASS_NONE;
}
