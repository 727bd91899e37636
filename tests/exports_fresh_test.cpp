// Exports whose outcome depends on what the process did before: each test runs in a process
// of its own (see the filters in CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "talvor.h"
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
