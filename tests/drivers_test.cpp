// Slow and stuck drivers: a driver's open or close of the device that takes seconds or never
// returns, and a write that it neither completes nor cancels. The library's imports of those
// calls are pointed at the test's wrappers (support/driver_seam.h); everything else is the rig's
// null-modem pairs, ended and restored through `tests/rig/rig.sh cues`.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "talvor.h"
#include "support/driver_seam.h"
#include "support/rig_cues.h"
#include "support/sim_device.h"
#include "support/test_window.h"
#include "support/wait_until.h"

namespace {

const UINT STATE_NOTICE = WM_APP + 9;
const DWORD RECONNECT_MS = TALVOR_RECONNECT_MIN_MS;
// TalvorClose of a port whose reader is in a driver's open or close of the device: one wait of
// 200 ms at most (docs/api.md), with room for a loaded machine. 1.3.0 took 1.6 s and more.
const ULONGLONG CLOSE_BOUND_MS = 1000;

TalvorStatus StatusOf(int port)
{
    TalvorStatus s;
    std::memset(&s, 0, sizeof s);
    s.size = sizeof s;
    EXPECT_EQ(TalvorGetStatus(port, &s), 1);
    return s;
}

std::string LastError(int port)
{
    char text[TALVOR_ERROR_TEXT_SIZE];
    int n = TalvorGetLastError(port, text, sizeof text);
    return std::string(text, static_cast<size_t>(n > 0 ? n : 0));
}

bool StartsWith(const std::string& s, const char* prefix)
{
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

UINT64 Accounted(const TalvorStatus& s)
{
    return s.messagesWritten + s.writesFailed + s.messagesDropped + s.messagesReplaced +
           s.messagesWaiting + s.messagesCleared;
}

std::string WaitFrame(int port, DWORD ms)
{
    char buffer[TALVOR_RECEIVE_BUFFER_SIZE];
    int n = TalvorWaitMsg(port, buffer, ms);
    return std::string(buffer, static_cast<size_t>(n));
}

// A frame each way on `port`, whose device end is `dev`.
void BothWays(int port, SimDevice* dev, const std::string& tag)
{
    std::string in = "[in-" + tag + "]", out = "[out-" + tag + "]";
    ASSERT_TRUE(dev->Write(in));
    EXPECT_EQ(WaitFrame(port, 10000), in) << tag;
    ASSERT_EQ(TalvorSendMsg(port, out.data(), static_cast<int>(out.size())), 1) << tag;
    std::string got;
    EXPECT_TRUE(dev->ReadUntil(&got, out, 10000)) << tag << ": " << got;
}

class SlowDriver : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        window = new TestWindow;
        notifyWindow = LoadSetDll(window->Handle());
        installed = seam::Install(GetModuleHandleA("Talvor.dll"));
    }
    static void TearDownTestSuite()
    {
        seam::Release();
        for (int p = 1; p <= TALVOR_MAX_PORTS; ++p)
            TalvorClose(p);
        delete window;
        window = NULL;
    }
    void SetUp() override
    {
        if (!RigCuesAvailable())
            GTEST_SKIP() << "needs the rig to end a pair (tests/rig/rig.sh cues)";
        ASSERT_TRUE(installed) << "the library's imports could not be pointed at the seam";
        ASSERT_NE(notifyWindow, (HWND)NULL);
        seam::Reset();
        ASSERT_EQ(TalvorSetStatusMessage(STATE_NOTICE), 1);
        window->Pump();
        window->Clear();
    }
    void TearDown() override
    {
        seam::Release();
        for (int p = 1; p <= TALVOR_MAX_PORTS; ++p) {
            TalvorClose(p);
            TalvorSetReconnect(p, 0);
        }
        TalvorSetStatusMessage(0);
        window->Pump();
    }

    // Opens `port` with reconnect on, sets the driver's delays with `slow`, then ends the pair:
    // the device is gone and the reader retries. `dev` is closed.
    void OpenThenLoseTheDevice(int port, SimDevice* dev, void (*slow)())
    {
        ASSERT_EQ(TalvorSetReconnect(port, RECONNECT_MS), 1);
        ASSERT_TRUE(dev->Open(port + 10));
        ASSERT_EQ(TalvorOpen(port), 1);
        BothWays(port, dev, "first");
        window->Pump();
        window->Clear();
        slow();
        ASSERT_NE(EndPair(port, dev), 0u);
        ASSERT_TRUE(WaitUntil([&] { return StatusOf(port).state == TALVOR_STATE_GONE; }, 10000));
        ASSERT_TRUE(RigDone("stop", port));
    }

    // TalvorClose, timed.
    static ULONGLONG TimedClose(int port)
    {
        ULONGLONG t0 = GetTickCount64();
        EXPECT_EQ(TalvorClose(port), 1);
        return GetTickCount64() - t0;
    }

    // A later TalvorOpen of the slot works (once the old reader has ended, which a successful
    // open implies) and the state notices from the loss on were exactly `expected`.
    void ReopenWorks(int port, SimDevice* dev, const std::vector<int>& expected)
    {
        ASSERT_TRUE(dev->Open(port + 10));
        EXPECT_TRUE(WaitUntil([&] { return TalvorOpen(port) == 1; }, 10000)) << LastError(port);
        BothWays(port, dev, "later");
        window->Pump();
        std::vector<int> states;
        for (const PostedMessage& m : window->Of(STATE_NOTICE)) {
            EXPECT_EQ(static_cast<int>(m.wParam), port);
            states.push_back(static_cast<int>(m.lParam));
        }
        EXPECT_EQ(states, expected) << "0 closed, 1 open, 2 gone";
    }

    static TestWindow* window;
    static HWND notifyWindow;
    static bool installed;
};
TestWindow* SlowDriver::window = NULL;
HWND SlowDriver::notifyWindow = NULL;
bool SlowDriver::installed = false;

// The device comes back while the reader's reopen is held in the driver's open: TalvorClose
// still returns within its bound and leaves the port closed; when the open returns with the
// device, the reader closes it, posts nothing and ends; the slot then opens as ever.
TEST_F(SlowDriver, CloseDuringASlowReopenLeavesThePortClosed)
{
    const int port = 5;
    SimDevice dev;
    OpenThenLoseTheDevice(port, &dev, [] { seam::DelayOpens(seam::UNTIL_RELEASED); });
    ASSERT_TRUE(WaitUntil([] { return seam::OpensDelayed() >= 1; }, 10000))
        << "the reader never tried to reopen";
    ASSERT_TRUE(Rig("start", port));  // the open, once it goes on, finds the device

    ULONGLONG took = TimedClose(port);
    std::printf("TalvorClose during a reopen held in the driver: %llu ms\n", took);
    EXPECT_LE(took, CLOSE_BOUND_MS);
    EXPECT_EQ(TalvorGetPort(port), 0);
    EXPECT_EQ(StatusOf(port).state, TALVOR_STATE_CLOSED);
    EXPECT_EQ(TalvorSendMsg(port, "[x]", 3), 0);
    EXPECT_TRUE(StartsWith(LastError(port), "Device gone")) << LastError(port);

    seam::Release();
    ASSERT_TRUE(WaitUntil([] { return seam::OpensReturned() >= 1; }, 10000));
    EXPECT_EQ(StatusOf(port).reconnects, 0u) << "a device taken for a closed session";
    ReopenWorks(port, &dev, {TALVOR_STATE_GONE, TALVOR_STATE_CLOSED, TALVOR_STATE_OPEN});
}

// The reader lets go of the dead device while the driver takes its time over closing it: the
// close of the port does not wait for that, the last error still says why the device went,
// and the slot opens again once the driver is done.
TEST_F(SlowDriver, CloseWhileTheDeadDeviceClosesSlowly)
{
    const int port = 6;
    SimDevice dev;
    OpenThenLoseTheDevice(port, &dev, [] { seam::DelayCloses(seam::UNTIL_RELEASED); });
    ASSERT_TRUE(WaitUntil([] { return seam::ClosesDelayed() >= 1; }, 10000))
        << "the reader never closed the dead device";

    ULONGLONG took = TimedClose(port);
    std::printf("TalvorClose while the dead device's close is held in the driver: %llu ms\n", took);
    EXPECT_LE(took, CLOSE_BOUND_MS);
    EXPECT_EQ(TalvorGetPort(port), 0);
    EXPECT_EQ(StatusOf(port).state, TALVOR_STATE_CLOSED);
    EXPECT_TRUE(StartsWith(LastError(port), "Device gone")) << LastError(port);

    seam::Release();
    ASSERT_TRUE(WaitUntil([] { return seam::ClosesReturned() >= 1; }, 10000));
    ASSERT_TRUE(Rig("start", port));
    ReopenWorks(port, &dev, {TALVOR_STATE_GONE, TALVOR_STATE_CLOSED, TALVOR_STATE_OPEN});
}

// A write that the driver neither completes nor cancels, then the device goes and comes back:
// the reader leaves that write's record behind and reconnects with new ones; the message is
// counted as failed and the last error says what became of it.
TEST_F(SlowDriver, AWriteThatNeverEndsDoesNotStopReconnection)
{
    const int port = 7;
    SimDevice dev;
    ASSERT_EQ(TalvorSetReconnect(port, RECONNECT_MS), 1);
    ASSERT_TRUE(dev.Open(port + 10));
    ASSERT_EQ(TalvorOpen(port), 1);
    seam::StickWrites(1);
    ASSERT_EQ(TalvorSendMsg(port, "[stuck]", 7), 1);
    ASSERT_TRUE(WaitUntil([] { return seam::WritesStuck() == 1; }, 10000));
    window->Pump();
    window->Clear();

    ASSERT_NE(EndPair(port, &dev), 0u);
    ASSERT_TRUE(WaitUntil([&] { return StatusOf(port).state == TALVOR_STATE_GONE; }, 10000));
    ASSERT_TRUE(RigDone("stop", port));
    ASSERT_TRUE(Rig("start", port));
    EXPECT_TRUE(WaitUntil([&] { return StatusOf(port).state == TALVOR_STATE_OPEN; }, 10000))
        << "the reconnection stopped at the write";
    TalvorStatus s = StatusOf(port);
    EXPECT_EQ(s.reconnects, 1u);
    EXPECT_EQ(s.writesFailed, 1u) << "the message in the write that never ended";
    EXPECT_EQ(Accounted(s), 1u);
    std::printf("last error: %s\n", LastError(port).c_str());
    EXPECT_TRUE(StartsWith(LastError(port), "Write never ended")) << LastError(port);

    ASSERT_TRUE(dev.Open(port + 10));
    BothWays(port, &dev, "after");
    EXPECT_TRUE(WaitUntil([&] { return StatusOf(port).messagesWritten == 1; }, 10000));
    EXPECT_EQ(TalvorClose(port), 1);
    EXPECT_EQ(Accounted(StatusOf(port)), 2u);
    window->Pump();
    std::vector<int> states;
    for (const PostedMessage& m : window->Of(STATE_NOTICE))
        states.push_back(static_cast<int>(m.lParam));
    std::vector<int> expected = {TALVOR_STATE_GONE, TALVOR_STATE_OPEN, TALVOR_STATE_CLOSED};
    EXPECT_EQ(states, expected);
}

// The same write stuck at a close: the close is not held by it, and the message is counted.
TEST_F(SlowDriver, AWriteThatNeverEndsIsCountedAtTheClose)
{
    const int port = 8;
    SimDevice dev;
    ASSERT_TRUE(dev.Open(port + 10));
    ASSERT_EQ(TalvorOpen(port), 1);
    seam::StickWrites(1);
    ASSERT_EQ(TalvorSendMsg(port, "[stuck]", 7), 1);
    ASSERT_TRUE(WaitUntil([] { return seam::WritesStuck() == 1; }, 10000));
    ULONGLONG took = TimedClose(port);
    std::printf("TalvorClose with a write that never ends: %llu ms\n", took);
    EXPECT_LE(took, CLOSE_BOUND_MS);
    TalvorStatus s = StatusOf(port);
    EXPECT_EQ(s.state, TALVOR_STATE_CLOSED);
    EXPECT_EQ(s.writesFailed, 1u);
    EXPECT_EQ(Accounted(s), 1u);
    EXPECT_TRUE(StartsWith(LastError(port), "Write never ended")) << LastError(port);
    ReopenWorks(port, &dev, {TALVOR_STATE_OPEN, TALVOR_STATE_CLOSED, TALVOR_STATE_OPEN});
}

// A reconnect whose device opens but refuses the line settings takes the device, as TalvorOpen
// does, and records the step with its code.
TEST_F(SlowDriver, AReconnectWhoseLineSettingsFailSaysSo)
{
    const int port = 3;
    SimDevice dev;
    OpenThenLoseTheDevice(port, &dev, [] {});
    seam::RefuseLineSettings(1);
    ASSERT_TRUE(Rig("start", port));
    EXPECT_TRUE(WaitUntil([&] { return StatusOf(port).state == TALVOR_STATE_OPEN; }, 10000));
    EXPECT_EQ(StatusOf(port).reconnects, 1u);
    EXPECT_TRUE(StartsWith(LastError(port), "SetCommState fail (SetCommState): error 87"))
        << LastError(port);
}

}  // namespace
