// Unloading the library while in use, and loading it again. The library is loaded by hand
// (LoadLibrary), as plug-in hosts do; each test runs in a process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>
#include <string>

#include "talvor.h"
#include "support/driver_seam.h"
#include "support/process_counts.h"
#include "support/rig_cues.h"
#include "support/sim_device.h"
#include "support/test_window.h"
#include "support/wait_until.h"

namespace {

typedef HWND(WINAPI* LoadSetDllFn)(HWND);
typedef int(WINAPI* PortFn)(int);
typedef int(WINAPI* GetMsgFn)(int, char*);
typedef int(WINAPI* SendMsgFn)(int, const void*, int);

const UINT HOST_ARRIVED = WM_USER + 101;
const UINT HOST_AUX = WM_USER + 102;

// The library under test: Talvor.dll beside this program, or the one given with --dll=PATH
// (relative to this program's folder).
std::string g_dll = "Talvor.dll";

// This program's folder, with a closing backslash.
std::string ProgramFolder()
{
    char path[MAX_PATH] = "";
    GetModuleFileNameA(NULL, path, sizeof path);
    std::string folder(path);
    return folder.substr(0, folder.find_last_of('\\') + 1);
}

// GetProcAddress gives a generic function pointer; each is cast to the export's own type.
template <class F>
F Export(HMODULE module, const char* name)
{
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

struct Library {
    HMODULE module;
    LoadSetDllFn loadSetDll;
    PortFn open, close, getPort;
    GetMsgFn getMsg;
    SendMsgFn sendMsg;

    bool Load(const std::string& path = g_dll)
    {
        module = LoadLibraryA(path.c_str());
        if (module == NULL)
            return false;
        loadSetDll = Export<LoadSetDllFn>(module, "LoadSetDll");
        open = Export<PortFn>(module, "TalvorOpen");
        close = Export<PortFn>(module, "TalvorClose");
        getPort = Export<PortFn>(module, "TalvorGetPort");
        getMsg = Export<GetMsgFn>(module, "TalvorGetMsg");
        sendMsg = Export<SendMsgFn>(module, "TalvorSendMsg");
        return loadSetDll && open && close && getPort && getMsg && sendMsg;
    }
};

// Access violations anywhere in the process, also in threads the test did not start.
volatile LONG g_faults = 0;

LONG CALLBACK CountFault(EXCEPTION_POINTERS* info)
{
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION) {
        InterlockedIncrement(&g_faults);
        // Said at once and without the C runtime: the fault may end the process.
        char line[96];
        int n = wsprintfA(line, "access violation at %p in thread %lu\n",
                          record->ExceptionAddress, GetCurrentThreadId());
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(n), &written, NULL);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// After an unload, every thread the library or the system started for its ports must end
// without touching the unmapped library.
void ExpectNothingRunsIntoTheUnloadedLibrary(int threadsBefore)
{
    ULONGLONG end = GetTickCount64() + 10000;
    while (ThreadCount() > threadsBefore && GetTickCount64() < end)
        Sleep(10);
    EXPECT_LE(ThreadCount(), threadsBefore) << "threads left running after the unload";
    EXPECT_EQ(g_faults, 0) << "a thread faulted after the unload";
}

// Whether the library's class is registered for the module at `instance` (which may have been
// unloaded since). NULL: for any module, as Wine looks it up.
bool ClassRegistered(HMODULE instance)
{
    WNDCLASSA wc;
    return GetClassInfoA(instance, "TalvorWClass", &wc) != 0;
}

// Wine 8's loader can hang for good when it maps a module with a TLS directory (every mingw
// DLL has one) after threads that served overlapped WaitCommEvent calls have ended: it walks
// a per-thread list those threads left damaged. It happens before the module's own code
// runs, and without this library too. The test process reports it as skipped, with this exit
// code, instead of hanging.
const int LOADER_HUNG = 77;

DWORD WINAPI LoadThread(LPVOID param)
{
    return static_cast<Library*>(param)->Load() ? 1 : 0;
}

// Loads the library again; a hang before its start-up code has run (the class it registers
// is not there) is the loader's, anything else is ours.
bool Reload(Library* lib)
{
    HANDLE thread = CreateThread(NULL, 0, LoadThread, lib, 0, NULL);
    if (thread == NULL)
        return false;
    DWORD r = WaitForSingleObject(thread, 30000);
    DWORD loaded = 0;
    GetExitCodeThread(thread, &loaded);
    CloseHandle(thread);
    if (r == WAIT_TIMEOUT && !ClassRegistered(NULL)) {
        // What was checked before the reload still counts.
        bool failed = ::testing::Test::HasFailure();
        std::printf("the system's loader hung before the library's start-up; %s\n",
                    failed ? "failed before it" : "skipped");
        std::fflush(stdout);
        // The loader lock stays held: only a hard end gets out.
        TerminateProcess(GetCurrentProcess(), failed ? 1 : LOADER_HUNG);
    }
    return r == WAIT_OBJECT_0 && loaded == 1;
}

// One frame from the device to the host window and fetched, one message back.
void RoundTrip(Library& lib, TestWindow& window, int port)
{
    SimDevice dev;
    ASSERT_TRUE(dev.Open(port + 10));
    ASSERT_EQ(lib.open(port), 1);
    ASSERT_TRUE(dev.Write("[ping]"));
    ASSERT_EQ(window.WaitFor(HOST_ARRIVED, 1, 5000), 1u);
    char buf[8192];
    ASSERT_EQ(lib.getMsg(port, buf), 6);
    EXPECT_STREQ(buf, "[ping]");
    ASSERT_EQ(lib.sendMsg(port, "[pong]", 6), 1);
    std::string line;
    EXPECT_TRUE(dev.ReadUntil(&line, "[pong]", 5000));
}

// Ports 2 and 7 open (their readers' first waits pending), unloaded, loaded again: the new
// copy starts clean and works. No traffic before the unload: under Wine every finished port
// wait leaves the loader a step closer to its hang (see Reload).
TEST(Unload, WithPortsOpenThenReload)
{
    PVOID handler = AddVectoredExceptionHandler(1, CountFault);
    int threadsBefore = ThreadCount();
    Library lib;
    ASSERT_TRUE(lib.Load());
    EXPECT_TRUE(ClassRegistered(lib.module));
    TestWindow window;
    HWND notify = lib.loadSetDll(window.Handle());
    ASSERT_NE(notify, (HWND)NULL);
    TestWindow otherHost;
    HWND second = lib.loadSetDll(otherHost.Handle());  // a second window, also to be removed
    ASSERT_NE(second, (HWND)NULL);
    ASSERT_EQ(lib.open(2), 1);
    ASSERT_EQ(lib.open(7), 1);

    ASSERT_TRUE(FreeLibrary(lib.module));
    EXPECT_FALSE(IsWindow(notify)) << "notification window left behind";
    EXPECT_FALSE(IsWindow(second)) << "earlier notification window left behind";
    EXPECT_FALSE(ClassRegistered(lib.module)) << "class still registered, its procedure unmapped";
    ExpectNothingRunsIntoTheUnloadedLibrary(threadsBefore);

    Library again;
    ASSERT_TRUE(Reload(&again));
    EXPECT_TRUE(ClassRegistered(again.module));
    window.Clear();
    ASSERT_NE(again.loadSetDll(window.Handle()), (HWND)NULL);
    EXPECT_EQ(again.getPort(2), 0) << "a reload starts with every port closed";
    EXPECT_EQ(again.getPort(7), 0) << "a reload starts with every port closed";
    RoundTrip(again, window, 2);
    EXPECT_TRUE(FreeLibrary(again.module));
    ExpectNothingRunsIntoTheUnloadedLibrary(threadsBefore);
    RemoveVectoredExceptionHandler(handler);
}

// Unloaded right after traffic, with a port opened just before: waits that start while the
// library unloads must not write into it afterwards.
TEST(Unload, RightAfterTraffic)
{
    PVOID handler = AddVectoredExceptionHandler(1, CountFault);
    int threadsBefore = ThreadCount();
    Library lib;
    ASSERT_TRUE(lib.Load());
    TestWindow window;
    ASSERT_NE(lib.loadSetDll(window.Handle()), (HWND)NULL);
    RoundTrip(lib, window, 2);
    ASSERT_EQ(lib.open(7), 1);
    ASSERT_TRUE(FreeLibrary(lib.module));
    EXPECT_FALSE(ClassRegistered(lib.module));
    ExpectNothingRunsIntoTheUnloadedLibrary(threadsBefore);
    RemoveVectoredExceptionHandler(handler);
}

// The host window and the library's window belong to another thread, which goes on running
// its message loop after the unload: the window must not call into unmapped code.
// A thread that owns a host window and a notification window. With `resume` set it answers
// no message until that event is set: an unload meanwhile has to leave its window behind.
struct Owner {
    Library* lib;
    HWND notify;
    HANDLE ready;
    HANDLE resume;  // NULL: it answers from the start
    HANDLE finish;
    size_t relays;
};

DWORD WINAPI OwnerThread(LPVOID param)
{
    Owner* o = static_cast<Owner*>(param);
    TestWindow window;
    o->notify = o->lib->loadSetDll(window.Handle());
    SetEvent(o->ready);
    if (o->resume != NULL)
        WaitForSingleObject(o->resume, INFINITE);
    for (;;) {
        DWORD r = MsgWaitForMultipleObjects(1, &o->finish, FALSE, INFINITE, QS_ALLINPUT);
        window.Pump();
        if (r == WAIT_OBJECT_0)
            break;
    }
    o->relays = window.Count(HOST_ARRIVED);
    return 0;
}

TEST(Unload, WindowOfAnotherThreadIsMadeHarmless)
{
    Library lib;
    ASSERT_TRUE(lib.Load());
    Owner o = {&lib, NULL, CreateEventA(NULL, TRUE, FALSE, NULL), NULL,
               CreateEventA(NULL, TRUE, FALSE, NULL), 0};
    HANDLE thread = CreateThread(NULL, 0, OwnerThread, &o, 0, NULL);
    ASSERT_EQ(WaitForSingleObject(o.ready, 10000), WAIT_OBJECT_0);
    ASSERT_NE(o.notify, (HWND)NULL);
    ASSERT_EQ(lib.open(3), 1);

    ASSERT_TRUE(FreeLibrary(lib.module));
    // Whether it was destroyed or reset to the default procedure, these must be harmless now.
    for (int i = 0; i < 5; ++i) {
        PostMessageA(o.notify, WM_USER + 1, 3, 0);
        PostMessageA(o.notify, WM_USER + 2, 3, 0);
        PostMessageA(o.notify, WM_PAINT, 0, 0);
    }
    SendMessageTimeoutA(o.notify, WM_NULL, 0, 0, SMTO_BLOCK, 5000, NULL);  // all handled
    SetEvent(o.finish);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(o.relays, 0u);
    CloseHandle(thread);
    CloseHandle(o.ready);
    CloseHandle(o.finish);
}

int ChildrenOfTheClass(HWND parent)
{
    return ChildrenOfClass(parent, "TalvorWClass");
}

// A host with many windows, each given to LoadSetDll (twice over, the calls interleaved):
// every notification window made must go at the unload, or a message to it, or the host
// window's end, runs unmapped code.
TEST(Unload, EveryNotificationWindowGoes)
{
    PVOID handler = AddVectoredExceptionHandler(1, CountFault);
    int threadsBefore = ThreadCount();
    Library lib;
    ASSERT_TRUE(lib.Load());
    const int HOSTS = 100;
    std::vector<TestWindow*> hosts;
    for (int i = 0; i < HOSTS; ++i)
        hosts.push_back(new TestWindow);
    std::vector<HWND> made;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < HOSTS; ++i) {
            HWND w = lib.loadSetDll(hosts[i]->Handle());
            ASSERT_NE(w, (HWND)NULL) << "host " << i;
            if (round == 0)
                made.push_back(w);
            else
                ASSERT_EQ(w, made[i]) << "host " << i << " got a second window";
        }
    }
    for (int i = 0; i < HOSTS; ++i)
        ASSERT_EQ(ChildrenOfTheClass(hosts[i]->Handle()), 1) << "host " << i;
    ASSERT_EQ(lib.open(4), 1);

    ASSERT_TRUE(FreeLibrary(lib.module));
    for (int i = 0; i < HOSTS; ++i)
        EXPECT_EQ(ChildrenOfTheClass(hosts[i]->Handle()), 0) << "left behind under host " << i;
    EXPECT_FALSE(ClassRegistered(lib.module));
    for (HWND w : made) {
        PostMessageA(w, WM_USER + 1, 4, 0);
        SendMessageTimeoutA(w, WM_PAINT, 0, 0, SMTO_BLOCK, 1000, NULL);
    }
    for (TestWindow* host : hosts) {
        host->Pump();
        delete host;  // destroys its children, were any left
    }
    ExpectNothingRunsIntoTheUnloadedLibrary(threadsBefore);

    Library again;
    ASSERT_TRUE(Reload(&again));
    TestWindow host;
    EXPECT_NE(again.loadSetDll(host.Handle()), (HWND)NULL);
    EXPECT_TRUE(FreeLibrary(again.module));
    RemoveVectoredExceptionHandler(handler);
}

// A device that sends without pause: the unload must still end its reader promptly, and
// nothing may run in the unloaded code afterwards while the process goes on.
TEST(Unload, WhileADeviceFloods)
{
    PVOID handler = AddVectoredExceptionHandler(1, CountFault);
    int threadsBefore = ThreadCount();
    Library lib;
    ASSERT_TRUE(lib.Load());
    TestWindow window;
    ASSERT_NE(lib.loadSetDll(window.Handle()), (HWND)NULL);
    SimDevice dev;
    ASSERT_TRUE(dev.Open(15));
    ASSERT_EQ(lib.open(5), 1);
    {
        Flooder flood(&dev);
        ASSERT_GE(window.WaitFor(HOST_ARRIVED, 100, 10000), 100u) << "no flood arrived";
        ULONGLONG t0 = GetTickCount64();
        ASSERT_TRUE(FreeLibrary(lib.module));
        std::printf("unloaded in %llu ms with the device flooding\n",
                    static_cast<unsigned long long>(GetTickCount64() - t0));
        // The process goes on for a while, the flood too, the notices already posted are
        // handled: a reader left in the library would fault now.
        ULONGLONG end = GetTickCount64() + 1500;
        while (GetTickCount64() < end)
            window.WaitFor(WM_NULL, 1, 50);
    }
    ExpectNothingRunsIntoTheUnloadedLibrary(threadsBefore);
    RemoveVectoredExceptionHandler(handler);
    DrainLibraryEnd(5);
}

// Devices that stop reading leave every reader blocked in a write, where it cannot see a stop
// request. The unload stops all nine together under one bound (600 ms, then their writes are
// aborted and they get 1 s more), where one port after another would take seconds under the
// loader lock.
TEST(Unload, WhileWritesStallOnEveryPort)
{
    PVOID handler = AddVectoredExceptionHandler(1, CountFault);
    int threadsBefore = ThreadCount();
    Library lib;
    ASSERT_TRUE(lib.Load());
    TestWindow window;
    ASSERT_NE(lib.loadSetDll(window.Handle()), (HWND)NULL);
    SimDevice devs[9];
    for (int p = 1; p <= 9; ++p) {
        ASSERT_TRUE(devs[p - 1].Open(p + 10));
        ASSERT_EQ(lib.open(p), 1) << p;
    }
    // Far more than the pair's buffers hold: the queues stay full and the writes stall.
    const std::string m = "[" + std::string(61, 'w') + "]";
    ULONGLONG fillUntil = GetTickCount64() + 2000;
    while (GetTickCount64() < fillUntil) {
        for (int p = 1; p <= 9; ++p)
            lib.sendMsg(p, m.data(), 63);
        Sleep(1);
    }
    ULONGLONG t0 = GetTickCount64();
    ASSERT_TRUE(FreeLibrary(lib.module));
    ULONGLONG took = GetTickCount64() - t0;
    std::printf("unloaded in %llu ms with the writes of nine ports stalled\n",
                static_cast<unsigned long long>(took));
    EXPECT_LT(took, 4000u) << "the readers were not stopped together";
    for (SimDevice& d : devs)
        d.Drain(100);  // the aborted writes' waits and the pairs' buffers come free
    ExpectNothingRunsIntoTheUnloadedLibrary(threadsBefore);
    RemoveVectoredExceptionHandler(handler);
}

// FreeLibrary while the readers of gone devices retry their reconnects: within the unload's
// bound, and nothing runs on afterwards. Under the rig's cues, which end the pairs.
TEST(Unload, WhileReconnectsAreRetried)
{
    if (!RigCuesAvailable())
        GTEST_SKIP() << "needs the rig to end a pair (tests/rig/rig.sh cues)";
    typedef int(WINAPI * SetReconnectFn)(int, DWORD);
    typedef int(WINAPI * GetStatusFn)(int, TalvorStatus*);
    PVOID handler = AddVectoredExceptionHandler(1, CountFault);
    int threadsBefore = ThreadCount();
    Library lib;
    ASSERT_TRUE(lib.Load());
    SetReconnectFn setReconnect = Export<SetReconnectFn>(lib.module, "TalvorSetReconnect");
    GetStatusFn getStatus = Export<GetStatusFn>(lib.module, "TalvorGetStatus");
    ASSERT_TRUE(setReconnect != NULL && getStatus != NULL);
    TestWindow window;
    ASSERT_NE(lib.loadSetDll(window.Handle()), (HWND)NULL);
    const int ports[] = {2, 5};
    SimDevice devs[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(setReconnect(ports[i], TALVOR_RECONNECT_MIN_MS), 1);
        ASSERT_TRUE(devs[i].Open(ports[i] + 10));
        ASSERT_EQ(lib.open(ports[i]), 1);
    }
    for (int i = 0; i < 2; ++i)
        ASSERT_NE(EndPair(ports[i], &devs[i]), 0u);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(RigDone("stop", ports[i]));
        TalvorStatus s;
        s.size = sizeof s;
        EXPECT_TRUE(WaitUntil(
            [&] { return getStatus(ports[i], &s) == 1 && s.state == TALVOR_STATE_GONE; }, 10000));
    }
    ULONGLONG t0 = GetTickCount64();
    ASSERT_TRUE(FreeLibrary(lib.module));
    ULONGLONG took = GetTickCount64() - t0;
    std::printf("unloaded in %llu ms while two ports retried their reconnects\n",
                static_cast<unsigned long long>(took));
    EXPECT_LT(took, 1600u) << "the unload's bound";
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(Rig("start", ports[i]));
    ExpectNothingRunsIntoTheUnloadedLibrary(threadsBefore);
    RemoveVectoredExceptionHandler(handler);
}

// FreeLibrary while a reader is held in the driver's close of its dead device (5 s, as a slow
// driver may take): within the unload's bound, and nothing runs on afterwards.
TEST(Unload, WhileTheDeadDeviceClosesSlowly)
{
    if (!RigCuesAvailable())
        GTEST_SKIP() << "needs the rig to end a pair (tests/rig/rig.sh cues)";
    typedef int(WINAPI * SetReconnectFn)(int, DWORD);
    PVOID handler = AddVectoredExceptionHandler(1, CountFault);
    int threadsBefore = ThreadCount();
    Library lib;
    ASSERT_TRUE(lib.Load());
    ASSERT_TRUE(seam::Install(lib.module));
    SetReconnectFn setReconnect = Export<SetReconnectFn>(lib.module, "TalvorSetReconnect");
    ASSERT_TRUE(setReconnect != NULL);
    TestWindow window;
    ASSERT_NE(lib.loadSetDll(window.Handle()), (HWND)NULL);
    const int port = 4;
    SimDevice dev;
    ASSERT_EQ(setReconnect(port, TALVOR_RECONNECT_MIN_MS), 1);
    ASSERT_TRUE(dev.Open(port + 10));
    ASSERT_EQ(lib.open(port), 1);
    seam::DelayCloses(5000);
    ASSERT_NE(EndPair(port, &dev), 0u);
    ASSERT_TRUE(WaitUntil([] { return seam::ClosesDelayed() >= 1; }, 10000))
        << "the reader never closed the dead device";
    ULONGLONG t0 = GetTickCount64();
    ASSERT_TRUE(FreeLibrary(lib.module));
    ULONGLONG took = GetTickCount64() - t0;
    std::printf("unloaded in %llu ms while the dead device's close took 5 s\n",
                static_cast<unsigned long long>(took));
    EXPECT_LT(took, 2600u) << "the unload's bound";
    seam::Release();
    EXPECT_TRUE(RigDone("stop", port));
    EXPECT_TRUE(Rig("start", port));
    ExpectNothingRunsIntoTheUnloadedLibrary(threadsBefore);
    RemoveVectoredExceptionHandler(handler);
}

// A copy of the library under another name in the temporary folder, as a second plug-in of
// the same host would bring its own; empty when it cannot be made.
std::string CopyOfTheLibrary()
{
    char temp[MAX_PATH] = "";
    GetTempPathA(sizeof temp, temp);
    char copy[MAX_PATH + 40];
    wsprintfA(copy, "%sTalvor-copy-%lu.dll", temp, GetCurrentProcessId());
    std::string source = g_dll.find('\\') == std::string::npos ? ProgramFolder() + g_dll : g_dll;
    return CopyFileA(source.c_str(), copy, FALSE) ? std::string(copy) : std::string();
}

// Two copies of the library in one process: each relays its own ports' notices to its own
// host, and either may unload first while the other goes on.
void TwoCopies(int unloadedFirst)
{
    PVOID handler = AddVectoredExceptionHandler(1, CountFault);
    int threadsBefore = ThreadCount();
    std::string copy = CopyOfTheLibrary();
    ASSERT_FALSE(copy.empty()) << "cannot copy the library (error " << GetLastError() << ")";
    Library libs[2];
    ASSERT_TRUE(libs[0].Load());
    ASSERT_TRUE(libs[1].Load(copy));
    ASSERT_NE(libs[0].module, libs[1].module);
    const int ports[2] = {2, 3};
    TestWindow hosts[2];
    HWND notify[2];
    SimDevice devs[2];
    for (int i = 0; i < 2; ++i) {
        notify[i] = libs[i].loadSetDll(hosts[i].Handle());
        ASSERT_NE(notify[i], (HWND)NULL) << "copy " << i;
        ASSERT_TRUE(devs[i].Open(ports[i] + 10));
        ASSERT_EQ(libs[i].open(ports[i]), 1) << "copy " << i;
    }
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(devs[i].Write("[hello]"));
    char buf[8192];
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(hosts[i].WaitFor(HOST_ARRIVED, 1, 5000), 1u) << "copy " << i << " relayed nothing";
        EXPECT_EQ(hosts[i].Of(HOST_ARRIVED)[0].wParam, (WPARAM)ports[i]) << "copy " << i;
        EXPECT_EQ(libs[i].getMsg(ports[i], buf), 7) << "copy " << i;
    }
    // Each window judges a notice by its own copy's ports: the other copy's port is closed here.
    for (int i = 0; i < 2; ++i) {
        PostMessageA(notify[i], WM_USER + 2, ports[1 - i], 0);
        PostMessageA(notify[i], WM_USER + 2, ports[i], 0);
    }
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(hosts[i].WaitFor(HOST_AUX, 1, 5000), 1u) << "copy " << i;
        hosts[i].Pump();
        ASSERT_EQ(hosts[i].Count(HOST_AUX), 1u) << "copy " << i << " relayed the other's port";
        EXPECT_EQ(hosts[i].Of(HOST_AUX)[0].wParam, (WPARAM)ports[i]) << "copy " << i;
    }

    int other = 1 - unloadedFirst;
    ASSERT_TRUE(FreeLibrary(libs[unloadedFirst].module));
    EXPECT_FALSE(IsWindow(notify[unloadedFirst]));
    EXPECT_FALSE(ClassRegistered(libs[unloadedFirst].module));
    EXPECT_TRUE(ClassRegistered(libs[other].module));
    // The other copy goes on: notices, frames, sends, and a window for a new host.
    hosts[other].Clear();
    ASSERT_TRUE(devs[other].Write("[still here]"));
    ASSERT_EQ(hosts[other].WaitFor(HOST_ARRIVED, 1, 5000), 1u);
    EXPECT_EQ(libs[other].getMsg(ports[other], buf), 12);
    EXPECT_STREQ(buf, "[still here]");
    ASSERT_EQ(libs[other].sendMsg(ports[other], "[pong]", 6), 1);
    std::string line;
    EXPECT_TRUE(devs[other].ReadUntil(&line, "[pong]", 5000));
    EXPECT_EQ(libs[other].loadSetDll(hosts[other].Handle()), notify[other]);
    TestWindow newHost;
    EXPECT_NE(libs[other].loadSetDll(newHost.Handle()), (HWND)NULL);
    hosts[unloadedFirst].Pump();

    ASSERT_TRUE(FreeLibrary(libs[other].module));
    EXPECT_FALSE(ClassRegistered(libs[other].module));
    hosts[other].Pump();
    newHost.Pump();
    ExpectNothingRunsIntoTheUnloadedLibrary(threadsBefore);
    DeleteFileA(copy.c_str());
    RemoveVectoredExceptionHandler(handler);
}

TEST(Unload, TwoCopiesTheFirstLoadedGoesFirst)
{
    TwoCopies(0);
}

TEST(Unload, TwoCopiesTheSecondLoadedGoesFirst)
{
    TwoCopies(1);
}

// The unload leaves the window with the default procedure and keeps the class; a reload
// (at the same address, as a rule) must still make windows that relay.
TEST(Unload, ReloadAfterAWindowWasLeftBehind)
{
    PVOID handler = AddVectoredExceptionHandler(1, CountFault);
    Library lib;
    ASSERT_TRUE(lib.Load());
    Owner o = {&lib, NULL, CreateEventA(NULL, TRUE, FALSE, NULL),
                      CreateEventA(NULL, TRUE, FALSE, NULL), CreateEventA(NULL, TRUE, FALSE, NULL), 0};
    HANDLE thread = CreateThread(NULL, 0, OwnerThread, &o, 0, NULL);
    ASSERT_EQ(WaitForSingleObject(o.ready, 10000), WAIT_OBJECT_0);
    ASSERT_NE(o.notify, (HWND)NULL);
    HMODULE before = lib.module;
    ASSERT_TRUE(FreeLibrary(lib.module));
    ASSERT_TRUE(IsWindow(o.notify)) << "no window was left behind: nothing to show";
    EXPECT_TRUE(ClassRegistered(before)) << "a class with a window of it left was unregistered";

    Library again;
    ASSERT_TRUE(Reload(&again));
    std::printf("reloaded at %s address\n", again.module == before ? "the same" : "another");
    TestWindow window;
    ASSERT_NE(again.loadSetDll(window.Handle()), (HWND)NULL);
    RoundTrip(again, window, 2);
    // The window left behind relays nothing, also for a port open in the new copy.
    PostMessageA(o.notify, WM_USER + 1, 2, 0);
    PostMessageA(o.notify, WM_USER + 2, 2, 0);
    SetEvent(o.resume);
    SendMessageTimeoutA(o.notify, WM_NULL, 0, 0, SMTO_BLOCK, 5000, NULL);  // all handled
    window.Pump();
    EXPECT_EQ(window.Count(HOST_ARRIVED), 1u) << "the window left behind relayed";
    EXPECT_EQ(window.Count(HOST_AUX), 0u) << "the window left behind relayed";
    SetEvent(o.finish);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(o.relays, 0u);
    EXPECT_TRUE(FreeLibrary(again.module));
    window.Pump();
    EXPECT_EQ(g_faults, 0);
    CloseHandle(thread);
    CloseHandle(o.ready);
    CloseHandle(o.resume);
    CloseHandle(o.finish);
    RemoveVectoredExceptionHandler(handler);
}

volatile LONG g_foreignMessages = 0;

LRESULT CALLBACK ForeignProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg >= WM_USER)
        InterlockedIncrement(&g_foreignMessages);
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// Someone else's class of the library's name, registered for the address the library loads
// at: the library must neither make its windows of it nor unregister it.
TEST(Unload, LoadSetDllRefusesAClassNotItsOwn)
{
    Library lib;
    ASSERT_TRUE(lib.Load());
    HMODULE at = lib.module;
    ASSERT_TRUE(FreeLibrary(lib.module));
    ASSERT_FALSE(ClassRegistered(at));
    WNDCLASSA wc;
    ZeroMemory(&wc, sizeof wc);
    wc.lpfnWndProc = ForeignProc;
    wc.hInstance = at;
    wc.lpszClassName = "TalvorWClass";
    ASSERT_NE(RegisterClassA(&wc), 0);

    Library again;
    ASSERT_TRUE(Reload(&again));
    if (again.module != at)
        GTEST_SKIP() << "reloaded at another address, where the class does not meet it";
    TestWindow window;
    EXPECT_EQ(again.loadSetDll(window.Handle()), (HWND)NULL);
    EXPECT_EQ(ChildrenOfTheClass(window.Handle()), 0);
    ASSERT_TRUE(FreeLibrary(again.module));
    WNDCLASSA still;
    EXPECT_TRUE(GetClassInfoA(at, "TalvorWClass", &still) && still.lpfnWndProc == ForeignProc)
        << "the library unregistered or changed a class not its own";
    EXPECT_EQ(g_foreignMessages, 0);
}

// A host whose part in its child's destruction (WM_PARENTNOTIFY) takes longer than the
// unload waits for another thread's windows.
volatile LONG g_slowHostInside = 0;
volatile LONG g_slowHostDone = 0;
ULONGLONG g_slowHostLeftAt = 0;
const UINT HOST_PING = WM_USER + 50;
volatile LONG g_pings = 0;

LRESULT CALLBACK SlowHostProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_PARENTNOTIFY && LOWORD(wParam) == WM_DESTROY) {
        InterlockedExchange(&g_slowHostInside, 1);
        Sleep(1500);  // the host's own slowness: the case under test, not a wait
        g_slowHostLeftAt = GetTickCount64();
        InterlockedExchange(&g_slowHostDone, 1);
        return 0;
    }
    if (msg == HOST_PING) {
        InterlockedIncrement(&g_pings);
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

struct Unloader {
    HMODULE module;
    BOOL freed;
    ULONGLONG returnedAt;
};

DWORD WINAPI UnloadOnThisThread(LPVOID param)
{
    Unloader* u = static_cast<Unloader*>(param);
    u->freed = FreeLibrary(u->module);
    u->returnedAt = GetTickCount64();
    return 0;
}

// Pumps this thread's messages until `done` says so or `ms` pass; returns done().
template <class Done>
bool PumpUntil(Done done, DWORD ms)
{
    ULONGLONG end = GetTickCount64() + ms;
    while (!done()) {
        MSG m;
        while (PeekMessageA(&m, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
        ULONGLONG now = GetTickCount64();
        if (done() || now >= end)
            break;
        MsgWaitForMultipleObjects(0, NULL, FALSE, 20, QS_ALLINPUT);
    }
    return done();
}

// A worker thread unloads while the UI thread runs its message loop: the UI thread closes the
// window on the unload's WM_CLOSE, and is still inside that close, in the host's slow
// WM_PARENTNOTIFY, when FreeLibrary returns. It must come back through the system only.
TEST(Unload, FromAWorkerWhileTheHostIsSlow)
{
    PVOID handler = AddVectoredExceptionHandler(1, CountFault);
    int threadsBefore = ThreadCount();
    Library lib;
    ASSERT_TRUE(lib.Load());
    WNDCLASSA wc;
    ZeroMemory(&wc, sizeof wc);
    wc.lpfnWndProc = SlowHostProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "TalvorSlowHost";
    ASSERT_NE(RegisterClassA(&wc), 0);
    HWND host = CreateWindowExA(0, wc.lpszClassName, "slow host", WS_OVERLAPPEDWINDOW, 0, 0, 200,
                                100, NULL, NULL, wc.hInstance, NULL);
    ASSERT_NE(host, (HWND)NULL);
    HWND notify = lib.loadSetDll(host);
    ASSERT_NE(notify, (HWND)NULL);

    Unloader u = {lib.module, FALSE, 0};
    ULONGLONG t0 = GetTickCount64();
    HANDLE worker = CreateThread(NULL, 0, UnloadOnThisThread, &u, 0, NULL);
    ASSERT_NE(worker, (HANDLE)NULL);
    bool finished = PumpUntil(
        [&] {
            return WaitForSingleObject(worker, 0) == WAIT_OBJECT_0 && g_slowHostDone &&
                   !IsWindow(notify);
        },
        20000);
    // Here the UI thread is back from the close.
    ASSERT_TRUE(finished) << "unload ended: " << (WaitForSingleObject(worker, 0) == WAIT_OBJECT_0)
                          << ", host's WM_PARENTNOTIFY entered: " << g_slowHostInside
                          << ", done: " << g_slowHostDone
                          << ", window gone: " << !IsWindow(notify);
    CloseHandle(worker);
    std::printf("FreeLibrary returned after %llu ms, the host's WM_PARENTNOTIFY ended after %llu ms\n",
                static_cast<unsigned long long>(u.returnedAt - t0),
                static_cast<unsigned long long>(g_slowHostLeftAt - t0));
    EXPECT_TRUE(u.freed);
    EXPECT_LT(u.returnedAt, g_slowHostLeftAt)
        << "the unload waited for the host: the UI thread was never in the close without it";
    PostMessageA(host, HOST_PING, 0, 0);
    EXPECT_TRUE(PumpUntil([] { return g_pings == 1; }, 5000)) << "the UI thread stopped";
    DestroyWindow(host);
    ExpectNothingRunsIntoTheUnloadedLibrary(threadsBefore);
    RemoveVectoredExceptionHandler(handler);
}

// The process ends with every port open and the library loaded: the unload at exit closes
// them. What this costs is printed for the record.
TEST(Unload, ProcessExitWithEveryPortOpen)
{
    Library lib;
    ASSERT_TRUE(lib.Load());
    TestWindow* window = new TestWindow;  // left to the exit, as a careless host would
    ASSERT_NE(lib.loadSetDll(window->Handle()), (HWND)NULL);
    for (int p = 1; p <= 9; ++p)
        ASSERT_EQ(lib.open(p), 1) << p;
    std::printf("exiting with nine ports open\n");
    std::fflush(stdout);
    ExitProcess(0);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.compare(0, 6, "--dll=") == 0) {
            g_dll = ProgramFolder() + arg.substr(6);
            for (size_t k = 0; k < g_dll.size(); ++k)
                if (g_dll[k] == '/')
                    g_dll[k] = '\\';
        }
    }
    int result = RUN_ALL_TESTS();
    std::fflush(stdout);
    std::fflush(stderr);
    // Not through ExitProcess: after threads that served port waits have ended, Wine 8's
    // loader can hang in the process's exit as it does in a reload (see Reload), here with
    // every check already made. The exit with the library loaded has a test of its own.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
    return result;
}
