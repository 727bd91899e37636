// Unloading Talvor.dll with every port open and devices still sending: the library is loaded
// at run time (this program does not import it), used, and freed; then nothing of it may run.
//   unload [EXTRA_LOADSETDLL_CALLS]   (each with a host window of its own; at most 7)
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "check.h"
#include "support/process_counts.h"
#include "support/sim_device.h"

int g_failures = 0;

namespace {

const int PORTS = 9;

std::atomic<int> g_posted(0);

LRESULT CALLBACK HostProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_USER + 101) {
        ++g_posted;
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

void Pump(DWORD ms)
{
    ULONGLONG end = GetTickCount64() + ms;
    for (;;) {
        MSG m;
        while (PeekMessageA(&m, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
        ULONGLONG now = GetTickCount64();
        if (now >= end)
            return;
        MsgWaitForMultipleObjects(0, NULL, FALSE, 5, QS_ALLINPUT);
    }
}

struct Device {
    int com;
    SimDevice line;
    HANDLE thread;
    std::atomic<bool> stop;
};
Device g_devices[PORTS + 1];
// A frame every 2 ms is several times what a 4800-baud line carries. Without any pause, Wine
// starts a helper thread per port-event wait faster than they end, and the process runs out of
// threads and descriptors before the unload is reached.
const DWORD DEVICE_PACE_MS = 2;

// Sends frames and keep-alives, reads and drops whatever comes back.
DWORD WINAPI DeviceThread(LPVOID param)
{
    Device& d = *static_cast<Device*>(param);
    for (int i = 0; !d.stop; ++i) {
        d.line.Write(i % 3 == 0 ? std::string("[1S]") : "[u" + std::to_string(i) + "]");
        Sleep(DEVICE_PACE_MS);
        std::string sink;
        d.line.ReadFor(&sink, 4096, 2);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, NULL, _IONBF, 0);
    int extra = argc > 1 ? std::atoi(argv[1]) : 0;
    WNDCLASSA wc;
    ZeroMemory(&wc, sizeof wc);
    wc.lpfnWndProc = HostProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "TalvorUnloadHost";
    RegisterClassA(&wc);
    // One notification window per host window: each LoadSetDll call gets a host of its own.
    HWND hosts[8];
    const int HOSTS = static_cast<int>(sizeof hosts / sizeof hosts[0]);
    if (extra >= HOSTS)
        extra = HOSTS - 1;
    for (int i = 0; i <= extra; ++i)
        hosts[i] = CreateWindowExA(0, wc.lpszClassName, "unload", WS_OVERLAPPEDWINDOW, 0, 0, 100,
                                   100, NULL, NULL, wc.hInstance, NULL);

    for (int p = 1; p <= PORTS; ++p) {
        Device& d = g_devices[p];
        d.stop = false;
        EXPECT(d.line.Open(p + 10), "device COM%d", p + 10);
    }
    Pump(100);
    int threads0 = ThreadCount();
    DWORD handles0 = HandleCount();

    HMODULE lib = LoadLibraryA("Talvor.dll");
    EXPECT(lib != NULL, "LoadLibrary");
    if (lib == NULL)
        return 1;
    typedef HWND(WINAPI * LoadFn)(HWND);
    typedef int(WINAPI * PortFn)(int);
    typedef int(WINAPI * SendFn)(int, const void*, int);
    LoadFn load = reinterpret_cast<LoadFn>(reinterpret_cast<void*>(GetProcAddress(lib, "LoadSetDll")));
    PortFn open = reinterpret_cast<PortFn>(reinterpret_cast<void*>(GetProcAddress(lib, "TalvorOpen")));
    SendFn send = reinterpret_cast<SendFn>(reinterpret_cast<void*>(GetProcAddress(lib, "TalvorSendMsg")));
    EXPECT(load != NULL && open != NULL && send != NULL, "exports missing");
    if (load == NULL || open == NULL || send == NULL)
        return 1;
    for (int i = 0; i <= extra; ++i)
        EXPECT(load(hosts[i]) != NULL, "LoadSetDll call %d", i);
    for (int p = 1; p <= PORTS; ++p) {
        EXPECT(open(p) == 1, "open %d", p);
        send(p, "[bye]", 5);
    }
    for (int p = 1; p <= PORTS; ++p)
        g_devices[p].thread = CreateThread(NULL, 0, DeviceThread, &g_devices[p], 0, NULL);
    // Nobody fetches: the receive queues fill and overwrite, notices pile up.
    Pump(1000);
    int threadsOpen = ThreadCount();
    int noticesBefore = g_posted;

    ULONGLONG t0 = GetTickCount64();
    EXPECT(FreeLibrary(lib), "FreeLibrary");
    double unloadMs = static_cast<double>(GetTickCount64() - t0);
    // Notices already posted, stray windows and reader threads would all run unmapped code.
    Pump(1500);
    for (int p = 1; p <= PORTS; ++p) {
        g_devices[p].stop = true;
        WaitForSingleObject(g_devices[p].thread, 10000);
        CloseHandle(g_devices[p].thread);
    }
    Pump(200);
    int threads1 = ThreadCount();
    DWORD handles1 = HandleCount();
    EXPECT(noticesBefore > 0, "no frame was ever announced");
    EXPECT(threads1 <= threads0 + 1, "threads %d before, %d open, %d after unload", threads0,
           threadsOpen, threads1);
    // A port-event wait that cannot be ended while the loader lock is held keeps its record
    // and event (one per port), so that it never writes into freed memory.
    EXPECT(handles1 <= handles0 + 8 + PORTS, "handles %lu -> %lu", (unsigned long)handles0,
           (unsigned long)handles1);
    EXPECT(unloadMs < 9 * 1600.0, "unload took %.0f ms", unloadMs);
    std::printf("RESULT unload windows=%d threads=%d->%d->%d handles=%lu->%lu unload_ms=%.0f "
                "notices=%d failures=%d\n",
                extra + 1, threads0, threadsOpen, threads1, (unsigned long)handles0,
                (unsigned long)handles1, unloadMs, noticesBefore, g_failures);
    return g_failures == 0 ? 0 : 1;
}
