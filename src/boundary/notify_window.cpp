#define TALVOR_API
#include "../../include/talvor.h"

#include "boundary.h"

HINSTANCE g_instance = NULL;
HWND g_dllWindow = NULL;
HWND g_hostWindow = NULL;

namespace {

const char CLASS_NAME[] = "TalvorWClass";
const char WINDOW_TITLE[] = "TalvorDLLWIN";
const UINT CLASS_STYLE = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS | CS_OWNDC | CS_PARENTDC |
                         CS_GLOBALCLASS;

// Every notification window alive, so that unloading can reach each one; a window leaves
// the list when it is destroyed, also together with its parent.
const int MAX_WINDOWS = 64;
HWND g_windows[MAX_WINDOWS];
int g_windowCount = 0;

void Remember(HWND window)
{
    if (g_windowCount < MAX_WINDOWS)
        g_windows[g_windowCount++] = window;
}

void Forget(HWND window)
{
    for (int i = 0; i < g_windowCount; ++i) {
        if (g_windows[i] == window) {
            g_windows[i] = g_windows[--g_windowCount];
            break;
        }
    }
    if (g_dllWindow == window)
        g_dllWindow = NULL;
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
    g_dllWindow = CreateWindowExA(0, CLASS_NAME, WINDOW_TITLE, WS_CHILD, 0, 0, 100, 40,
                                  hostWindow, NULL, g_instance, NULL);
    if (g_dllWindow != NULL)
        Remember(g_dllWindow);
    g_hostWindow = hostWindow;
    return g_dllWindow;
}

void ReleaseNotifyWindows()
{
    // Newest first: g_dllWindow is the last one made.
    while (g_windowCount > 0) {
        HWND window = g_windows[g_windowCount - 1];
        // Another thread's window cannot be destroyed from here; make it harmless.
        if (!DestroyWindow(window))
            SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DefWindowProcA));
        Forget(window);
    }
    g_dllWindow = NULL;
    UnregisterClassA(CLASS_NAME, g_instance);
}
