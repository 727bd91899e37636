// How many posted notices a second this Wine delivers from a worker thread to a window
// thread, with one hop (worker -> host window) and with two (worker -> relay window -> host
// window, the library's path), at most 32 in flight as with a port's ring. No serial port.
//   bench_post_ceiling.exe SECONDS
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

const UINT WM_NOTE = WM_USER + 1;
const LONG IN_FLIGHT = 32;
HWND g_relay, g_host;
volatile LONG g_posted, g_handled, g_stop;
bool g_twoHops;

LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NOTE) {
        if (hwnd == g_relay)
            PostMessageA(g_host, WM_NOTE, wParam, 0);
        else
            InterlockedIncrement(&g_handled);
        return 0;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

DWORD WINAPI Poster(LPVOID)
{
    while (!g_stop) {
        if (g_posted - g_handled >= IN_FLIGHT) {
            Sleep(0);
            continue;
        }
        PostMessageA(g_twoHops ? g_relay : g_host, WM_NOTE, 1, 0);
        InterlockedIncrement(&g_posted);
    }
    return 0;
}

double Run(bool twoHops, double seconds)
{
    g_twoHops = twoHops;
    g_posted = g_handled = g_stop = 0;
    LARGE_INTEGER f, t0, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t0);
    HANDLE th = CreateThread(NULL, 0, Poster, NULL, 0, NULL);
    LONG handledAtEnd = 0;
    for (;;) {
        MSG msg;
        while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE))
            DispatchMessageA(&msg);
        QueryPerformanceCounter(&t);
        double elapsed = (double)(t.QuadPart - t0.QuadPart) / (double)f.QuadPart;
        if (elapsed >= seconds) {
            handledAtEnd = g_handled;
            g_stop = 1;
            break;
        }
        MsgWaitForMultipleObjects(0, NULL, FALSE, 10, QS_ALLINPUT);
    }
    WaitForSingleObject(th, INFINITE);
    CloseHandle(th);
    // Let what is still in flight drain before the next run.
    ULONGLONG end = GetTickCount64() + 2000;
    while (g_handled < g_posted && GetTickCount64() < end) {
        MSG msg;
        while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE))
            DispatchMessageA(&msg);
        MsgWaitForMultipleObjects(0, NULL, FALSE, 10, QS_ALLINPUT);
    }
    return handledAtEnd / seconds;
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 2;
    WNDCLASSA wc;
    ZeroMemory(&wc, sizeof wc);
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "BenchPostCeiling";
    RegisterClassA(&wc);
    g_host = CreateWindowExA(0, wc.lpszClassName, "host", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                             NULL, NULL, wc.hInstance, NULL);
    g_relay = CreateWindowExA(0, wc.lpszClassName, "relay", WS_CHILD, 0, 0, 10, 10, g_host, NULL,
                              wc.hInstance, NULL);
    double one = Run(false, seconds);
    double two = Run(true, seconds);
    std::printf("%.0f %.0f\n", one, two);
    return 0;
}
