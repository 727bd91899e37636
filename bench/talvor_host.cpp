// The host side of the benchmark for Talvor.dll: a window with a message loop, nine ports
// open, one TalvorGetMsg per arrival notice. Started by bench_device.exe.
//   bench_talvor_host.exe [track]   track: keep the numbered frames' bitmaps (throughput run)
#include <windows.h>

#include <cstring>

#include "bench_common.h"
#include "talvor.h"

namespace {

bench::Recorder g_recorder;
DWORD g_hostThread = 0;
char g_frame[TALVOR_RECEIVE_BUFFER_SIZE];

// Allocation counters: Talvor.dll's own imports of the C allocator are pointed at these, so
// that allocations on its reader threads can be told from those on the host's thread.
typedef void* (__cdecl* MallocFn)(size_t);
typedef void* (__cdecl* CallocFn)(size_t, size_t);
typedef void* (__cdecl* ReallocFn)(void*, size_t);
MallocFn g_malloc;
CallocFn g_calloc;
ReallocFn g_realloc;

void CountAllocation()
{
    bench::Shared* s = g_recorder.shm();
    if (GetCurrentThreadId() == g_hostThread)
        InterlockedIncrement(&s->hostAllocations);
    else
        InterlockedIncrement(&s->readerAllocations);
}
void* __cdecl CountingMalloc(size_t n) { CountAllocation(); return g_malloc(n); }
void* __cdecl CountingCalloc(size_t n, size_t m) { CountAllocation(); return g_calloc(n, m); }
void* __cdecl CountingRealloc(void* p, size_t n) { CountAllocation(); return g_realloc(p, n); }

void PatchImport(HMODULE module, const char* name, void* replacement, void** original)
{
    BYTE* base = reinterpret_cast<BYTE*>(module);
    IMAGE_NT_HEADERS* nt =
        reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0)
        return;
    for (IMAGE_IMPORT_DESCRIPTOR* d =
             reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
         d->Name != 0; ++d) {
        IMAGE_THUNK_DATA* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        IMAGE_THUNK_DATA* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            IMAGE_IMPORT_BY_NAME* by =
                reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<char*>(by->Name), name) != 0)
                continue;
            DWORD old;
            VirtualProtect(&slots->u1.Function, sizeof(void*), PAGE_READWRITE, &old);
            *original = reinterpret_cast<void*>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof(void*), old, &old);
        }
    }
}

void SectionSizes(HMODULE module, bench::Shared* s)
{
    BYTE* base = reinterpret_cast<BYTE*>(module);
    IMAGE_NT_HEADERS* nt =
        reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    IMAGE_SECTION_HEADER* sec = IMAGE_FIRST_SECTION(nt);
    for (int i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
        char name[9] = {0};
        std::memcpy(name, sec[i].Name, 8);
        if (std::strcmp(name, ".data") == 0)
            s->libraryData = sec[i].Misc.VirtualSize;
        else if (std::strcmp(name, ".bss") == 0)
            s->libraryBss = sec[i].Misc.VirtualSize;
    }
}

LRESULT CALLBACK HostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_HOST_MSG_ARRIVED) {
        int port = static_cast<int>(wParam);
        int n = TalvorGetMsg(port, g_frame);
        bench::Shared* s = g_recorder.shm();
        ++s->notices;
        if (n > 0)
            g_recorder.Frame(port, g_frame, n);
        else
            ++s->emptyFetches;
        return 0;
    }
    if (message == bench::WM_BENCH_COMMAND) {
        LONG cmd = static_cast<LONG>(wParam);
        if (cmd == bench::CMD_EXIT) {
            for (int p = 1; p <= bench::PORTS; ++p)
                TalvorClose(p);
            PostQuitMessage(0);
        } else {
            g_recorder.Command(cmd);
        }
        g_recorder.Ack();
        return 0;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

}  // namespace

int main(int argc, char** argv)
{
    bool track = argc > 1 && std::strcmp(argv[1], "track") == 0;
    if (!g_recorder.Attach(track))
        return 2;
    bench::Shared* s = g_recorder.shm();
    g_hostThread = GetCurrentThreadId();

    HMODULE lib = GetModuleHandleA("Talvor.dll");
    if (lib != NULL) {
        SectionSizes(lib, s);
        PatchImport(lib, "malloc", reinterpret_cast<void*>(CountingMalloc),
                    reinterpret_cast<void**>(&g_malloc));
        PatchImport(lib, "calloc", reinterpret_cast<void*>(CountingCalloc),
                    reinterpret_cast<void**>(&g_calloc));
        PatchImport(lib, "realloc", reinterpret_cast<void*>(CountingRealloc),
                    reinterpret_cast<void**>(&g_realloc));
    }

    WNDCLASSA wc;
    std::memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = HostProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "TalvorBenchHost";
    RegisterClassA(&wc);
    HWND hwnd = CreateWindowExA(0, wc.lpszClassName, "bench host", WS_OVERLAPPEDWINDOW, 0, 0,
                                200, 100, NULL, NULL, wc.hInstance, NULL);
    if (hwnd == NULL || LoadSetDll(hwnd) == NULL) {
        s->hostReady = -1;
        g_recorder.Ack();
        return 3;
    }
    for (int p = 1; p <= bench::PORTS; ++p) {
        if (!TalvorOpen(p)) {
            s->hostFailedPort = p;
            s->hostReady = -1;
            g_recorder.Ack();
            return 4;
        }
    }
    s->hostWindow = hwnd;
    s->hostReady = 1;
    g_recorder.Ack();

    MSG msg;
    while (GetMessageA(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return 0;
}
