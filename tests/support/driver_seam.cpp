#include "driver_seam.h"

#include <cstring>

namespace seam {
namespace {

typedef HANDLE(WINAPI* CreateFileAFn)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                      HANDLE);
typedef BOOL(WINAPI* CloseHandleFn)(HANDLE);
typedef BOOL(WINAPI* WriteFileFn)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
typedef BOOL(WINAPI* SetCommStateFn)(HANDLE, LPDCB);

CreateFileAFn g_createFile = CreateFileA;
CloseHandleFn g_closeHandle = CloseHandle;
WriteFileFn g_writeFile = WriteFile;
SetCommStateFn g_setCommState = SetCommState;

volatile LONG g_openDelay = 0;
volatile LONG g_closeDelay = 0;
volatile LONG g_stickWrites = 0;
volatile LONG g_refuseSettings = 0;
volatile LONG g_opensDelayed = 0, g_opensReturned = 0;
volatile LONG g_closesDelayed = 0, g_closesReturned = 0;
volatile LONG g_writesStuck = 0;
HANDLE g_release = CreateEventA(NULL, TRUE, FALSE, NULL);

// Handles the module's CreateFileA returned, so that only a device's close is delayed.
const int MAX_OPENED = 64;
HANDLE volatile g_opened[MAX_OPENED];

void Remember(HANDLE h)
{
    for (int i = 0; i < MAX_OPENED; ++i) {
        if (InterlockedCompareExchangePointer(const_cast<PVOID volatile*>(&g_opened[i]), h, NULL) ==
            NULL)
            return;
    }
}

bool Forget(HANDLE h)
{
    for (int i = 0; i < MAX_OPENED; ++i) {
        if (InterlockedCompareExchangePointer(const_cast<PVOID volatile*>(&g_opened[i]), NULL, h) ==
            h)
            return true;
    }
    return false;
}

// Waits the delay in force, unless Release ends it; true if there was one.
bool Delay(volatile LONG* delay, volatile LONG* delayed)
{
    DWORD ms = static_cast<DWORD>(*delay);
    if (ms == 0)
        return false;
    InterlockedIncrement(delayed);
    WaitForSingleObject(g_release, ms);
    return true;
}

HANDLE WINAPI SeamCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                              DWORD disposition, DWORD flags, HANDLE templ)
{
    bool delayed = Delay(&g_openDelay, &g_opensDelayed);
    HANDLE h = g_createFile(name, access, share, sa, disposition, flags, templ);
    if (h != INVALID_HANDLE_VALUE)
        Remember(h);
    if (delayed)
        InterlockedIncrement(&g_opensReturned);
    return h;
}

BOOL WINAPI SeamCloseHandle(HANDLE h)
{
    bool delayed = Forget(h) && Delay(&g_closeDelay, &g_closesDelayed);
    BOOL closed = g_closeHandle(h);
    if (delayed)
        InterlockedIncrement(&g_closesReturned);
    return closed;
}

BOOL WINAPI SeamWriteFile(HANDLE h, LPCVOID bytes, DWORD length, LPDWORD written,
                          LPOVERLAPPED overlapped)
{
    if (overlapped != NULL && InterlockedDecrement(&g_stickWrites) >= 0) {
        InterlockedIncrement(&g_writesStuck);
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    InterlockedExchange(&g_stickWrites, 0);
    return g_writeFile(h, bytes, length, written, overlapped);
}

BOOL WINAPI SeamSetCommState(HANDLE h, LPDCB dcb)
{
    if (InterlockedDecrement(&g_refuseSettings) >= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    InterlockedExchange(&g_refuseSettings, 0);
    return g_setCommState(h, dcb);
}

// The import address table entry of `function` in `module`'s imports from KERNEL32.
void** ImportEntry(HMODULE module, const char* function)
{
    BYTE* base = reinterpret_cast<BYTE*>(module);
    IMAGE_DOS_HEADER* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    IMAGE_NT_HEADERS* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0)
        return NULL;
    for (IMAGE_IMPORT_DESCRIPTOR* d =
             reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
         d->Name != 0; ++d) {
        if (lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), "KERNEL32.dll") != 0 ||
            d->OriginalFirstThunk == 0)
            continue;
        IMAGE_THUNK_DATA* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        IMAGE_THUNK_DATA* entries = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++entries) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            IMAGE_IMPORT_BY_NAME* byName =
                reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0)
                return reinterpret_cast<void**>(&entries->u1.Function);
        }
    }
    return NULL;
}

bool Point(HMODULE module, const char* function, void* wrapper)
{
    void** entry = ImportEntry(module, function);
    if (entry == NULL)
        return false;
    DWORD was = 0;
    if (!VirtualProtect(entry, sizeof *entry, PAGE_READWRITE, &was))
        return false;
    *entry = wrapper;
    VirtualProtect(entry, sizeof *entry, was, &was);
    return true;
}

}  // namespace

bool Install(HMODULE module)
{
    return module != NULL &&
           Point(module, "CreateFileA", reinterpret_cast<void*>(SeamCreateFileA)) &&
           Point(module, "CloseHandle", reinterpret_cast<void*>(SeamCloseHandle)) &&
           Point(module, "WriteFile", reinterpret_cast<void*>(SeamWriteFile)) &&
           Point(module, "SetCommState", reinterpret_cast<void*>(SeamSetCommState));
}

void RefuseLineSettings(LONG count)
{
    InterlockedExchange(&g_refuseSettings, count);
}

void DelayOpens(DWORD ms)
{
    InterlockedExchange(&g_openDelay, static_cast<LONG>(ms));
}

void DelayCloses(DWORD ms)
{
    InterlockedExchange(&g_closeDelay, static_cast<LONG>(ms));
}

void StickWrites(LONG count)
{
    InterlockedExchange(&g_stickWrites, count);
}

LONG OpensDelayed()
{
    return g_opensDelayed;
}
LONG OpensReturned()
{
    return g_opensReturned;
}
LONG ClosesDelayed()
{
    return g_closesDelayed;
}
LONG ClosesReturned()
{
    return g_closesReturned;
}
LONG WritesStuck()
{
    return g_writesStuck;
}

void Release()
{
    DelayOpens(0);
    DelayCloses(0);
    StickWrites(0);
    RefuseLineSettings(0);
    SetEvent(g_release);
}

void Reset()
{
    Release();
    ResetEvent(g_release);
    InterlockedExchange(&g_opensDelayed, 0);
    InterlockedExchange(&g_opensReturned, 0);
    InterlockedExchange(&g_closesDelayed, 0);
    InterlockedExchange(&g_closesReturned, 0);
    InterlockedExchange(&g_writesStuck, 0);
}

}  // namespace seam
