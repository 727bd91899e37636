// Exports whose outcome depends on what the process did before: each test runs in a process
// of its own (see the filters in CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "talvor.h"
#include "support/process_counts.h"
#include "support/sim_device.h"
#include "support/test_window.h"

namespace {

std::string FetchWithin(int port, DWORD ms)
{
    static char buf[TALVOR_RECEIVE_BUFFER_SIZE];
    ULONGLONG end = GetTickCount64() + ms;
    for (;;) {
        int n = TalvorGetMsg(port, buf);
        if (n > 0 || GetTickCount64() >= end)
            return std::string(buf, static_cast<size_t>(n));
        Sleep(1);
    }
}

// Frames are stored without a notification window; a later LoadSetDll reaches only ports
// opened after it.
TEST(Fresh, OpenBeforeLoadSetDll)
{
    SimDevice dev;
    ASSERT_TRUE(dev.Open(14));
    ASSERT_EQ(TalvorOpen(4), 1);
    ASSERT_TRUE(dev.Write("[before]"));
    EXPECT_EQ(FetchWithin(4, 5000), "[before]");

    TestWindow window;
    ASSERT_NE(LoadSetDll(window.Handle()), (HWND)NULL);
    ASSERT_TRUE(dev.Write("[still unannounced]"));
    EXPECT_EQ(FetchWithin(4, 5000), "[still unannounced]");
    window.Pump();
    EXPECT_EQ(window.Count(WM_HOST_MSG_ARRIVED), 0u);

    ASSERT_EQ(TalvorOpen(4), 1);
    ASSERT_TRUE(dev.Write("[announced]"));
    ASSERT_EQ(window.WaitFor(WM_HOST_MSG_ARRIVED, 1, 5000), 1u);
    EXPECT_EQ(FetchWithin(4, 0), "[announced]");
    TalvorClose(4);
}

TEST(Fresh, LoadSetDllWithoutHostWindow)
{
    EXPECT_EQ(LoadSetDll(NULL), (HWND)NULL);
    SimDevice dev;
    ASSERT_TRUE(dev.Open(15));
    ASSERT_EQ(TalvorOpen(5), 1);
    ASSERT_TRUE(dev.Write("[quiet]"));
    EXPECT_EQ(FetchWithin(5, 5000), "[quiet]");
    TalvorClose(5);
}

// A second LoadSetDll makes another window; relays go to the newest host window, also for
// ports opened before it.
TEST(Fresh, SecondLoadSetDllMovesRelaysToTheNewHost)
{
    TestWindow first, second;
    HWND w1 = LoadSetDll(first.Handle());
    ASSERT_NE(w1, (HWND)NULL);
    SimDevice dev;
    ASSERT_TRUE(dev.Open(16));
    ASSERT_EQ(TalvorOpen(6), 1);
    HWND w2 = LoadSetDll(second.Handle());
    ASSERT_NE(w2, (HWND)NULL);
    EXPECT_NE(w1, w2);
    EXPECT_TRUE(IsWindow(w1));

    ASSERT_TRUE(dev.Write("[x]"));
    ASSERT_EQ(second.WaitFor(WM_HOST_MSG_ARRIVED, 1, 5000), 1u);
    first.Pump();
    EXPECT_EQ(first.Count(WM_HOST_MSG_ARRIVED), 0u);
    TalvorClose(6);
}

int NotificationWindowsOf(HWND host)
{
    return ChildrenOfClass(host, "TalvorWClass");
}

// A host that calls LoadSetDll on every reconnect keeps one notification window: the first
// handle every time, nothing piling up, and the notices still relayed.
TEST(Fresh, LoadSetDllAgainKeepsItsWindow)
{
    TestWindow host;
    SimDevice dev4, dev5;
    ASSERT_TRUE(dev4.Open(14));
    ASSERT_TRUE(dev5.Open(15));
    HWND first = LoadSetDll(host.Handle());
    ASSERT_NE(first, (HWND)NULL);
    ASSERT_EQ(TalvorOpen(4), 1);  // notifies the first window
    host.Pump();
    DWORD handles0 = HandleCount(), user0 = UserObjectCount(), gdi0 = GdiObjectCount();

    const int CALLS = 10000;
    int same = 0;
    for (int i = 0; i < CALLS; ++i) {
        HWND again = LoadSetDll(host.Handle());
        if (again != first) {
            ADD_FAILURE() << "call " << i << " gave " << again << ", not " << first;
            break;
        }
        ++same;
    }
    EXPECT_EQ(same, CALLS);
    EXPECT_EQ(NotificationWindowsOf(host.Handle()), 1);
    DWORD handles1 = HandleCount(), user1 = UserObjectCount(), gdi1 = GdiObjectCount();
    std::printf("after %d calls: handles %lu -> %lu, USER objects %lu -> %lu, GDI objects "
                "%lu -> %lu (0: not counted here)\n", CALLS, (unsigned long)handles0,
                (unsigned long)handles1, (unsigned long)user0, (unsigned long)user1,
                (unsigned long)gdi0, (unsigned long)gdi1);
    // The port's reader and the system's port-wait helpers may hold a handle or two more at
    // any moment; a window per call would show as thousands of USER and GDI objects.
    EXPECT_LE(handles1, handles0 + 4);
    EXPECT_LE(user1, user0);
    EXPECT_LE(gdi1, gdi0);

    ASSERT_EQ(TalvorOpen(5), 1);  // opened after the calls
    ASSERT_TRUE(dev4.Write("[four]"));
    ASSERT_TRUE(dev5.Write("[five]"));
    ASSERT_EQ(host.WaitFor(WM_HOST_MSG_ARRIVED, 2, 5000), 2u);
    std::vector<PostedMessage> notices = host.Of(WM_HOST_MSG_ARRIVED);
    EXPECT_EQ(notices[0].wParam + notices[1].wParam, (WPARAM)9) << "one notice each for 4 and 5";
    EXPECT_EQ(FetchWithin(4, 0), "[four]");
    EXPECT_EQ(FetchWithin(5, 0), "[five]");
    TalvorClose(4);
    TalvorClose(5);
}

struct OtherThreadCall {
    HWND host;
    HWND made;
    HWND parent;
};

// Calls LoadSetDll from a thread of its own, then destroys what it made before it ends.
DWORD WINAPI LoadSetDllOnOtherThread(LPVOID param)
{
    OtherThreadCall* c = static_cast<OtherThreadCall*>(param);
    c->made = LoadSetDll(c->host);
    c->parent = GetParent(c->made);
    DestroyWindow(c->made);
    return 0;
}

// Only the same host window, on the thread that owns the window made for it, while that
// window lives, gets the earlier window back; relays go to the host of the latest call.
TEST(Fresh, LoadSetDllMakesANewWindowOnlyWhenItMust)
{
    TestWindow a, b;
    HWND forA = LoadSetDll(a.Handle());
    ASSERT_NE(forA, (HWND)NULL);

    OtherThreadCall call = {a.Handle(), NULL, NULL};
    HANDLE thread = CreateThread(NULL, 0, LoadSetDllOnOtherThread, &call, 0, NULL);
    ASSERT_NE(thread, (HANDLE)NULL);
    // The child's creation and end notify its parent (WM_PARENTNOTIFY): keep this thread's
    // messages moving meanwhile.
    ULONGLONG end = GetTickCount64() + 10000;
    while (MsgWaitForMultipleObjects(1, &thread, FALSE, 100, QS_ALLINPUT) != WAIT_OBJECT_0 &&
           GetTickCount64() < end)
        a.Pump();
    ASSERT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_NE(call.made, (HWND)NULL);
    EXPECT_NE(call.made, forA) << "a window of another thread was handed out";
    EXPECT_EQ(call.parent, a.Handle());

    HWND forB = LoadSetDll(b.Handle());
    ASSERT_NE(forB, (HWND)NULL);
    EXPECT_NE(forB, forA) << "a new host window needs a window of its own";
    EXPECT_EQ(LoadSetDll(a.Handle()), forA) << "the window of host a is still there";

    // Host a is the receiver again, also for the port opened with b's window.
    SimDevice dev6, dev7;
    ASSERT_TRUE(dev6.Open(16));
    ASSERT_TRUE(dev7.Open(17));
    ASSERT_EQ(TalvorOpen(6), 1);  // notifies a's window
    ASSERT_EQ(LoadSetDll(b.Handle()), forB);
    ASSERT_EQ(TalvorOpen(7), 1);  // notifies b's window
    ASSERT_EQ(LoadSetDll(a.Handle()), forA);
    ASSERT_TRUE(dev6.Write("[6]"));
    ASSERT_TRUE(dev7.Write("[7]"));
    EXPECT_EQ(a.WaitFor(WM_HOST_MSG_ARRIVED, 2, 5000), 2u);
    b.Pump();
    EXPECT_EQ(b.Count(WM_HOST_MSG_ARRIVED), 0u);

    // A destroyed window is replaced, and the new one relays.
    ASSERT_TRUE(DestroyWindow(forA));
    HWND renewed = LoadSetDll(a.Handle());
    ASSERT_NE(renewed, (HWND)NULL);
    EXPECT_TRUE(IsWindow(renewed));
    EXPECT_EQ(GetParent(renewed), a.Handle());
    EXPECT_EQ(NotificationWindowsOf(a.Handle()), 1);
    ASSERT_EQ(TalvorOpen(6), 1);
    a.Clear();
    ASSERT_TRUE(dev6.Write("[6 again]"));
    ASSERT_EQ(a.WaitFor(WM_HOST_MSG_ARRIVED, 1, 5000), 1u);
    EXPECT_EQ(a.Of(WM_HOST_MSG_ARRIVED)[0].wParam, (WPARAM)6);
    EXPECT_EQ(FetchWithin(6, 0), "[6 again]");
    EXPECT_EQ(LoadSetDll(NULL), (HWND)NULL);
    TalvorClose(6);
    TalvorClose(7);
}

// Run with COM9 on a plain file (tests/rig/port_on_file.sh): the device opens, but takes no
// line settings. The failed open must leave the port closed and the device free, not held
// with nothing reading it.
TEST(Fresh, FailedOpenLeavesThePortClosedAndTheDeviceFree)
{
    const char* file = std::getenv("TALVOR_PLAIN_FILE");
    if (file == NULL)
        GTEST_SKIP() << "needs COM9 on a plain file (tests/rig/port_on_file.sh)";
    EXPECT_EQ(TalvorOpen(9), 0);
    EXPECT_EQ(TalvorGetPort(9), 0);
    EXPECT_EQ(TalvorSendMsg(9, "[x]", 3), 0);
    // Held, the device would refuse a second unshared open.
    HANDLE f = CreateFileA((std::string("Z:") + file).c_str(), GENERIC_READ, 0, NULL,
                           OPEN_EXISTING, 0, NULL);
    EXPECT_NE(f, INVALID_HANDLE_VALUE)
        << "the device is still held (error " << GetLastError() << ")";
    if (f != INVALID_HANDLE_VALUE)
        CloseHandle(f);
    EXPECT_EQ(TalvorClose(9), 1);
    EXPECT_EQ(TalvorGetPort(9), 0);
}

}  // namespace
