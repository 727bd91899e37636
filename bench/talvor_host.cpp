// The host side of the benchmark for Talvor.dll: a window with a message loop, nine ports
// open, one TalvorGetMsg per arrival notice. Started by bench_device.exe.
//   bench_talvor_host.exe [track] [poll | wait]
//   track: keep the numbered frames' bitmaps (throughput run)
//   poll:  no notification window; fetch from every port each millisecond instead (a variant
//          that shows what the notices cost)
//   wait:  no notification window; a thread per port fetches with TalvorWaitMsg (the path of a
//          host without a window; the window stays, for the bench's commands only)
//   trace: every port traced (TalvorSetTrace, bench::TRACE_BYTES) from before its opening
#include <windows.h>

#include <cstring>

#include "../src/link/port_channel.h"  // for the size of the channel table only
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

void CountCall(bench::ReaderCall call)
{
    if (GetCurrentThreadId() != g_hostThread)
        InterlockedIncrement(&g_recorder.shm()->readerCalls[call]);
}

typedef BOOL(WINAPI* WaitCommEventFn)(HANDLE, LPDWORD, LPOVERLAPPED);
WaitCommEventFn g_waitCommEvent;
BOOL WINAPI CountingWaitCommEvent(HANDLE h, LPDWORD mask, LPOVERLAPPED ov)
{
    CountCall(bench::CALL_WAIT_COMM_EVENT);
    return bench::CountedWaitCommEvent(g_recorder.shm(), h, mask, ov, g_waitCommEvent);
}

// One counting stand-in for each other system call a reader makes: same signature, counted,
// then the original (GetLastError's value passes through untouched).
#define COUNTED(call, ret, name, params, args)                                                     \
    ret(WINAPI* g_##name) params;                                                                  \
    ret WINAPI Counting##name params                                                               \
    {                                                                                              \
        CountCall(bench::call);                                                                    \
        return g_##name args;                                                                      \
    }
COUNTED(CALL_WAIT_MULTIPLE, DWORD, WaitForMultipleObjects,
        (DWORD n, const HANDLE* h, BOOL all, DWORD ms), (n, h, all, ms))
COUNTED(CALL_WAIT_SINGLE, DWORD, WaitForSingleObject, (HANDLE h, DWORD ms), (h, ms))
COUNTED(CALL_CLEAR_COMM_ERROR, BOOL, ClearCommError, (HANDLE h, LPDWORD e, LPCOMSTAT s), (h, e, s))
COUNTED(CALL_READ, BOOL, ReadFile, (HANDLE h, LPVOID b, DWORD n, LPDWORD got, LPOVERLAPPED o),
        (h, b, n, got, o))
COUNTED(CALL_WRITE, BOOL, WriteFile,
        (HANDLE h, LPCVOID b, DWORD n, LPDWORD put, LPOVERLAPPED o), (h, b, n, put, o))
COUNTED(CALL_OVERLAPPED_RESULT, BOOL, GetOverlappedResult,
        (HANDLE h, LPOVERLAPPED o, LPDWORD n, BOOL wait), (h, o, n, wait))
COUNTED(CALL_SET_EVENT, BOOL, SetEvent, (HANDLE h), (h))
COUNTED(CALL_RESET_EVENT, BOOL, ResetEvent, (HANDLE h), (h))
COUNTED(CALL_POST_MESSAGE, BOOL, PostMessageA, (HWND w, UINT m, WPARAM wp, LPARAM lp),
        (w, m, wp, lp))
COUNTED(CALL_CANCEL_IO, BOOL, CancelIoEx, (HANDLE h, LPOVERLAPPED o), (h, o))
COUNTED(CALL_PURGE, BOOL, PurgeComm, (HANDLE h, DWORD f), (h, f))
#undef COUNTED

int PatchImport(HMODULE module, const char* name, void* replacement, void** original);

int HookReaderCalls(HMODULE lib)
{
#define HOOK(name) \
    PatchImport(lib, #name, reinterpret_cast<void*>(Counting##name), reinterpret_cast<void**>(&g_##name))
    return HOOK(WaitForMultipleObjects) + HOOK(WaitForSingleObject) + HOOK(ClearCommError) +
           HOOK(ReadFile) + HOOK(WriteFile) + HOOK(GetOverlappedResult) + HOOK(SetEvent) +
           HOOK(ResetEvent) + HOOK(PostMessageA) + HOOK(CancelIoEx) + HOOK(PurgeComm) +
           PatchImport(lib, "WaitCommEvent", reinterpret_cast<void*>(CountingWaitCommEvent),
                       reinterpret_cast<void**>(&g_waitCommEvent));
#undef HOOK
}

// Returns the number of import slots pointed at `replacement`.
int PatchImport(HMODULE module, const char* name, void* replacement, void** original)
{
    int patched = 0;
    BYTE* base = reinterpret_cast<BYTE*>(module);
    IMAGE_NT_HEADERS* nt =
        reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0)
        return 0;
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
            ++patched;
        }
    }
    return patched;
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
        ULONGLONG size = sec[i].Misc.VirtualSize;
        if (std::strcmp(name, ".text") == 0)
            s->libraryText = size;
        else if (std::strcmp(name, ".rdata") == 0)
            s->libraryRdata = size;
        else if (std::strcmp(name, ".data") == 0)
            s->libraryData = size;
        else if (std::strcmp(name, ".bss") == 0)
            s->libraryBss = size;
    }
    s->libraryImage = nt->OptionalHeader.SizeOfImage;
    s->channelTable = sizeof(PortChannel) * TALVOR_MAX_PORTS;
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

// A port's thread in the wait variant; ends when the port closes. The bench sends one latency
// frame at a time, so the recorder is never used by two of these at once.
DWORD WINAPI WaitPort(LPVOID arg)
{
    int port = static_cast<int>(reinterpret_cast<INT_PTR>(arg));
    static char frames[bench::PORTS + 1][TALVOR_RECEIVE_BUFFER_SIZE];
    for (;;) {
        int n = TalvorWaitMsg(port, frames[port], INFINITE);
        if (n > 0)
            g_recorder.Frame(port, frames[port], n);
        else if (!TalvorGetPort(port))
            return 0;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    bool track = false, poll = false, wait = false, trace = false;
    for (int i = 1; i < argc; ++i) {
        track = track || std::strcmp(argv[i], "track") == 0;
        poll = poll || std::strcmp(argv[i], "poll") == 0;
        wait = wait || std::strcmp(argv[i], "wait") == 0;
        trace = trace || std::strcmp(argv[i], "trace") == 0;
    }
    if (!g_recorder.Attach(track))
        return 2;
    bench::Shared* s = g_recorder.shm();
    g_hostThread = GetCurrentThreadId();

    HMODULE lib = GetModuleHandleA("Talvor.dll");
    if (lib != NULL) {
        SectionSizes(lib, s);
        s->hookedImports =
            PatchImport(lib, "malloc", reinterpret_cast<void*>(CountingMalloc),
                        reinterpret_cast<void**>(&g_malloc)) +
            PatchImport(lib, "calloc", reinterpret_cast<void*>(CountingCalloc),
                        reinterpret_cast<void**>(&g_calloc)) +
            PatchImport(lib, "realloc", reinterpret_cast<void*>(CountingRealloc),
                        reinterpret_cast<void**>(&g_realloc));
        s->hookedCalls = HookReaderCalls(lib);
    }

    WNDCLASSA wc;
    std::memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = HostProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "TalvorBenchHost";
    RegisterClassA(&wc);
    HWND hwnd = CreateWindowExA(0, wc.lpszClassName, "bench host", WS_OVERLAPPEDWINDOW, 0, 0,
                                200, 100, NULL, NULL, wc.hInstance, NULL);
    if (hwnd == NULL || (!poll && !wait && LoadSetDll(hwnd) == NULL)) {
        s->hostReady = -1;
        g_recorder.Ack();
        return 3;
    }
    // Looked up, so that a library older than the trace (TALVOR_BENCH_DLL) runs the rest.
    typedef int(WINAPI * SetTraceFn)(int, DWORD);
    SetTraceFn setTrace = lib != NULL ? reinterpret_cast<SetTraceFn>(reinterpret_cast<void*>(
                                            GetProcAddress(lib, "TalvorSetTrace")))
                                      : NULL;
    g_recorder.MemoryBeforeOpen();
    for (int p = 1; p <= bench::PORTS; ++p) {
        if ((trace && (setTrace == NULL || !setTrace(p, bench::TRACE_BYTES))) || !TalvorOpen(p)) {
            s->hostFailedPort = p;
            s->hostReady = -1;
            g_recorder.Ack();
            return 4;
        }
    }
    for (int p = 1; wait && p <= bench::PORTS; ++p) {
        HANDLE t = CreateThread(NULL, 0, WaitPort, reinterpret_cast<LPVOID>((INT_PTR)p), 0, NULL);
        if (t != NULL)
            CloseHandle(t);
    }
    s->hostWindow = hwnd;
    s->hostReady = 1;
    g_recorder.Ack();

    MSG msg;
    if (!poll) {
        while (GetMessageA(&msg, NULL, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        return 0;
    }
    for (;;) {
        MsgWaitForMultipleObjects(0, NULL, FALSE, 1, QS_ALLINPUT);
        while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT)
                return 0;
            DispatchMessageA(&msg);
        }
        for (int p = 1; p <= bench::PORTS; ++p) {
            int n;
            while ((n = TalvorGetMsg(p, g_frame)) > 0)
                g_recorder.Frame(p, g_frame, n);
        }
    }
}
