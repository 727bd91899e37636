// The library as a host sees it: the six exports, a real host window and message loop, and
// frames from a simulated device on a null-modem pair.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "talvor.h"
#include "support/sim_device.h"
#include "support/test_window.h"

namespace {

const UINT NOTIFY_ARRIVED = WM_USER + 1;  // what the reader posts to the notification window
const UINT NOTIFY_AUX = WM_USER + 2;      // what outside programs may post to it

std::string Fetch(int port)
{
    static char buf[TALVOR_RECEIVE_BUFFER_SIZE];
    std::memset(buf, 'x', sizeof buf);
    int n = TalvorGetMsg(port, buf);
    EXPECT_GE(n, 0);
    EXPECT_LT(n, TALVOR_RECEIVE_BUFFER_SIZE);
    EXPECT_EQ(buf[n], 0) << "terminator right behind the frame";
    return std::string(buf, static_cast<size_t>(n));
}

// Waits until the port holds a frame (without a window) and fetches it.
std::string FetchWithin(int port, DWORD ms)
{
    ULONGLONG end = GetTickCount64() + ms;
    for (;;) {
        std::string f = Fetch(port);
        if (!f.empty() || GetTickCount64() >= end)
            return f;
        Sleep(1);
    }
}

// One host window for the whole program, as a real host has; LoadSetDll once.
class Host : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        window = new TestWindow;
        notifyWindow = LoadSetDll(window->Handle());
    }
    static void TearDownTestSuite()
    {
        for (int p = 1; p <= TALVOR_MAX_PORTS; ++p)
            TalvorClose(p);
        delete window;
        window = NULL;
    }
    void SetUp() override
    {
        ASSERT_NE(notifyWindow, (HWND)NULL);
        window->Pump();
        window->Clear();
    }
    void TearDown() override
    {
        for (int p = 1; p <= TALVOR_MAX_PORTS; ++p)
            TalvorClose(p);
    }

    // Opens port n and its device end.
    void Open(int port, SimDevice* dev)
    {
        ASSERT_TRUE(dev->Open(port + 10));
        ASSERT_EQ(TalvorOpen(port), 1);
        ASSERT_EQ(TalvorGetPort(port), 1);
    }

    static TestWindow* window;
    static HWND notifyWindow;
};
TestWindow* Host::window = NULL;
HWND Host::notifyWindow = NULL;

TEST(Exports, InvalidPortsTouchNothing)
{
    const int ports[] = {0, -1, 10, 11, INT_MIN, INT_MAX, INT_MIN + 1};
    for (int p : ports) {
        SCOPED_TRACE(p);
        EXPECT_EQ(TalvorOpen(p), 0);
        EXPECT_EQ(TalvorSendMsg(p, "[x]", 3), 0);
        EXPECT_EQ(TalvorGetPort(p), 0);
        EXPECT_EQ(TalvorClose(p), 1);
        char buf[TALVOR_RECEIVE_BUFFER_SIZE];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(TalvorGetMsg(p, buf), 0);
        EXPECT_EQ(buf[0], 0);
        EXPECT_EQ(buf[1], 'x');
    }
    for (int p = 1; p <= TALVOR_MAX_PORTS; ++p)
        EXPECT_EQ(TalvorGetPort(p), 0) << "no channel changed";
}

TEST(Exports, ClosedPortRefusesAndCloseIsHarmless)
{
    EXPECT_EQ(TalvorClose(5), 1);
    EXPECT_EQ(TalvorGetPort(5), 0);
    EXPECT_EQ(TalvorSendMsg(5, "[x]", 3), 0);
    EXPECT_EQ(Fetch(5), "");
}

TEST_F(Host, PortNineIsEntryEight)
{
    SimDevice dev;
    Open(9, &dev);
    EXPECT_EQ(TalvorGetPort(9), 1);
    EXPECT_EQ(TalvorGetPort(8), 0);
    EXPECT_EQ(TalvorGetPort(10), 0);
    ASSERT_TRUE(dev.Write("[nine]"));
    ASSERT_EQ(window->WaitFor(WM_HOST_MSG_ARRIVED, 1, 5000), 1u);
    EXPECT_EQ(window->Of(WM_HOST_MSG_ARRIVED)[0].wParam, (WPARAM)9);
    EXPECT_EQ(Fetch(9), "[nine]");
    EXPECT_EQ(Fetch(8), "");
}

TEST_F(Host, OneNoticePerFrameAndEachFetchedOnce)
{
    SimDevice dev;
    Open(3, &dev);
    const std::string big = "[" + std::string(8189, 'b') + "]";
    ASSERT_TRUE(dev.Write("[a]noise[1S][bc]"));
    ASSERT_TRUE(dev.Write(big));
    ASSERT_EQ(window->WaitFor(WM_HOST_MSG_ARRIVED, 3, 10000), 3u);
    for (const PostedMessage& m : window->Of(WM_HOST_MSG_ARRIVED)) {
        EXPECT_EQ(m.wParam, (WPARAM)3);
        EXPECT_EQ(m.lParam, 0);
    }
    EXPECT_EQ(Fetch(3), "[a]");
    EXPECT_EQ(Fetch(3), "[bc]");
    std::string got = Fetch(3);
    EXPECT_EQ(got.size(), 8191u);
    EXPECT_TRUE(got == big);
    EXPECT_EQ(Fetch(3), "");
    std::string line;
    EXPECT_TRUE(dev.ReadUntil(&line, "[1A]", 5000));
    EXPECT_EQ(line, "[1A]");
}

TEST_F(Host, ThirtyThreeUnfetchedFramesKeepTheNewestThirtyTwo)
{
    SimDevice dev;
    Open(4, &dev);
    std::string burst;
    for (int i = 1; i <= 33; ++i)
        burst += "[f" + std::to_string(i) + "]";
    ASSERT_TRUE(dev.Write(burst));
    EXPECT_EQ(window->WaitFor(WM_HOST_MSG_ARRIVED, 33, 10000), 33u);
    for (int i = 2; i <= 33; ++i)
        EXPECT_EQ(Fetch(4), "[f" + std::to_string(i) + "]");
    EXPECT_EQ(Fetch(4), "");
}

TEST_F(Host, SentMessagesReachTheLineAsGiven)
{
    SimDevice dev;
    Open(5, &dev);
    EXPECT_EQ(TalvorSendMsg(5, "[hello]", 7), 1);
    std::string line;
    EXPECT_TRUE(dev.ReadUntil(&line, "[hello]", 5000));
    EXPECT_EQ(line, "[hello]");
    EXPECT_EQ(TalvorSendMsg(5, "[x]", -1), 0) << "a negative length is refused";
}

TEST_F(Host, ReopenDropsWaitingFrames)
{
    SimDevice dev;
    Open(6, &dev);
    ASSERT_TRUE(dev.Write("[old1][old2]"));
    ASSERT_EQ(window->WaitFor(WM_HOST_MSG_ARRIVED, 2, 5000), 2u);
    ASSERT_EQ(TalvorOpen(6), 1);
    EXPECT_EQ(Fetch(6), "");
    ASSERT_TRUE(dev.Write("[new]"));
    EXPECT_EQ(FetchWithin(6, 5000), "[new]");
}

TEST_F(Host, NoNoticeForAPortClosedBeforeTheRelay)
{
    SimDevice dev;
    Open(7, &dev);
    ASSERT_TRUE(dev.Write("[late]"));
    // Wait until the reader's notice sits in this thread's queue, unhandled.
    ULONGLONG end = GetTickCount64() + 5000;
    while (!(HIWORD(GetQueueStatus(QS_POSTMESSAGE)) & QS_POSTMESSAGE) && GetTickCount64() < end)
        Sleep(1);
    ASSERT_TRUE(HIWORD(GetQueueStatus(QS_POSTMESSAGE)) & QS_POSTMESSAGE);
    TalvorClose(7);
    window->Pump();
    EXPECT_EQ(window->Count(WM_HOST_MSG_ARRIVED), 0u);
}

TEST_F(Host, AuxNoticeIsRelayedForOpenPortsOnly)
{
    SimDevice dev;
    Open(5, &dev);
    PostMessageA(notifyWindow, NOTIFY_AUX, 5, 12345);
    ASSERT_EQ(window->WaitFor(WM_HOST_AUX_NOTIFY, 1, 5000), 1u);
    PostedMessage m = window->Of(WM_HOST_AUX_NOTIFY)[0];
    EXPECT_EQ(m.wParam, (WPARAM)5);
    EXPECT_EQ(m.lParam, 0) << "the incoming lParam is not passed on";

    // Closed ports, and numbers no channel has (only an outside sender posts those).
    const WPARAM others[] = {4, 0, 10, 1000, (WPARAM)-1};
    for (WPARAM w : others) {
        PostMessageA(notifyWindow, NOTIFY_AUX, w, 0);
        PostMessageA(notifyWindow, NOTIFY_ARRIVED, w, 0);
    }
    PostMessageA(notifyWindow, NOTIFY_AUX, 5, 0);  // a marker: all above are handled first
    ASSERT_EQ(window->WaitFor(WM_HOST_AUX_NOTIFY, 2, 5000), 2u);
    EXPECT_EQ(window->Count(WM_HOST_MSG_ARRIVED), 0u);
    EXPECT_EQ(window->Of(WM_HOST_AUX_NOTIFY)[1].wParam, (WPARAM)5);
}

TEST_F(Host, WindowProcedureAnswersAsAWindowShould)
{
    EXPECT_EQ(SendMessageA(notifyWindow, WM_TIMER, 1, 0), 0);
    char title[32] = {0};
    GetWindowTextA(notifyWindow, title, sizeof title);
    EXPECT_STREQ(title, "TalvorDLLWIN");
    char cls[32] = {0};
    GetClassNameA(notifyWindow, cls, sizeof cls);
    EXPECT_STREQ(cls, "TalvorWClass");
    EXPECT_EQ(GetParent(notifyWindow), window->Handle());
    EXPECT_FALSE(IsWindowVisible(notifyWindow));
}

TEST_F(Host, NinePortsAtOnceKeepTheirFramesApart)
{
    SimDevice devs[TALVOR_MAX_PORTS];
    for (int p = 1; p <= TALVOR_MAX_PORTS; ++p)
        Open(p, &devs[p - 1]);
    const int rounds = 10;
    for (int r = 0; r < rounds; ++r) {
        for (int p = 1; p <= TALVOR_MAX_PORTS; ++p)
            ASSERT_TRUE(devs[p - 1].Write("[p" + std::to_string(p) + "#" + std::to_string(r) + "]"));
    }
    std::vector<int> next(TALVOR_MAX_PORTS + 1, 0);
    ULONGLONG end = GetTickCount64() + 20000;
    size_t handled = 0;
    while (handled < (size_t)(rounds * TALVOR_MAX_PORTS) && GetTickCount64() < end) {
        window->WaitFor(WM_HOST_MSG_ARRIVED, handled + 1, 1000);
        std::vector<PostedMessage> notes = window->Of(WM_HOST_MSG_ARRIVED);
        for (; handled < notes.size(); ++handled) {
            int p = static_cast<int>(notes[handled].wParam);
            ASSERT_GE(p, 1);
            ASSERT_LE(p, TALVOR_MAX_PORTS);
            EXPECT_EQ(Fetch(p), "[p" + std::to_string(p) + "#" + std::to_string(next[p]) + "]");
            ++next[p];
        }
    }
    for (int p = 1; p <= TALVOR_MAX_PORTS; ++p)
        EXPECT_EQ(next[p], rounds) << "port " << p;
}

// A device that sends without pause (USB and virtual ports ignore the baud rate) keeps the
// reader reading: it must still see the stop between reads, so that the close ends it.
TEST_F(Host, CloseEndsTheReaderOfAFloodingDevice)
{
    SimDevice dev;
    Open(3, &dev);
    {
        Flooder flood(&dev);
        ASSERT_NE(FetchWithin(3, 10000), "") << "no flood arrived";
        ULONGLONG deadline = GetTickCount64() + 30000;
        while (flood.Written() < 1000000 && GetTickCount64() < deadline)
            Sleep(10);
        ASSERT_GE(flood.Written(), 1000000) << "the flood stalled";
        EXPECT_EQ(TalvorClose(3), 1);
        EXPECT_EQ(TalvorGetPort(3), 0) << "the reader did not stop: the port stays open";
    }
    // The notices of the flood, relayed no more.
    ULONGLONG end = GetTickCount64() + 30000;
    while (GetQueueStatus(QS_ALLINPUT) != 0 && GetTickCount64() < end)
        window->Pump();
    window->Clear();
    ASSERT_EQ(TalvorOpen(3), 1);
    // The pair's buffers may still hold some of the flood, its last frame cut short: the
    // "]" ends that one, and the rest comes before.
    ASSERT_TRUE(dev.Write("][calm]"));
    std::string f;
    do
        f = FetchWithin(3, 5000);
    while (f != "" && f != "[calm]");
    EXPECT_EQ(f, "[calm]");
}

// Settings another program left on the port, which BuildCommDCB does not touch, must not
// change or hold back the data: zero bytes are payload, a line error must not stop the I/O,
// no byte is replaced, no flow control holds the line.
// A handle of our own on COM8 beside the library's: Wine does not enforce exclusive opens.
HANDLE AnotherHandleOnComEight()
{
    return CreateFileA("\\\\.\\COM8", GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0,
                       NULL);
}

DCB StateOf(HANDLE port)
{
    DCB dcb;
    ZeroMemory(&dcb, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    EXPECT_TRUE(GetCommState(port, &dcb));
    return dcb;
}

TEST_F(Host, OpeningSetsEveryFieldThatChangesTheData)
{
    HANDLE other = AnotherHandleOnComEight();
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    DCB dcb = StateOf(other);
    dcb.fNull = TRUE;
    dcb.fAbortOnError = TRUE;
    dcb.fErrorChar = TRUE;
    dcb.ErrorChar = '?';
    dcb.fOutxCtsFlow = TRUE;
    dcb.fOutxDsrFlow = TRUE;
    dcb.fDsrSensitivity = TRUE;
    dcb.fOutX = TRUE;
    dcb.fInX = TRUE;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    SetCommState(other, &dcb);
    DCB left = StateOf(other);
    CloseHandle(other);

    SimDevice dev;
    Open(8, &dev);
    HANDLE probe = AnotherHandleOnComEight();
    ASSERT_NE(probe, INVALID_HANDLE_VALUE);
    DCB now = StateOf(probe);
    CloseHandle(probe);

    // Each field with the value the other program gave it; where the platform did not keep
    // that value, there is nothing to show for the field.
    struct Field {
        const char* name;
        DWORD left, now, bad;
    } fields[] = {
        {"fNull", left.fNull, now.fNull, TRUE},
        {"fAbortOnError", left.fAbortOnError, now.fAbortOnError, TRUE},
        {"fErrorChar", left.fErrorChar, now.fErrorChar, TRUE},
        {"fOutxCtsFlow", left.fOutxCtsFlow, now.fOutxCtsFlow, TRUE},
        {"fOutxDsrFlow", left.fOutxDsrFlow, now.fOutxDsrFlow, TRUE},
        {"fDsrSensitivity", left.fDsrSensitivity, now.fDsrSensitivity, TRUE},
        {"fOutX", left.fOutX, now.fOutX, TRUE},
        {"fInX", left.fInX, now.fInX, TRUE},
        {"fRtsControl", left.fRtsControl, now.fRtsControl, RTS_CONTROL_HANDSHAKE},
        {"fDtrControl", left.fDtrControl, now.fDtrControl, DTR_CONTROL_HANDSHAKE},
    };
    std::string shown;
    for (const Field& f : fields) {
        if (f.left != f.bad)
            continue;
        shown += std::string(" ") + f.name;
        EXPECT_NE(f.now, f.bad) << f.name << " left as another program set it";
    }
    EXPECT_EQ(now.fBinary, (DWORD)TRUE);
    std::printf("fields kept by the platform and checked:%s\n", shown.c_str());
    EXPECT_FALSE(shown.empty()) << "the platform kept none of the fields: nothing was shown";
}

}  // namespace
