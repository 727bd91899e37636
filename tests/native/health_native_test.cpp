// Link health natively, for the sanitizers: the reader runs on a fake device while other
// threads read its counters; line errors, the device going and coming back, the failure
// texts and the queue's counts. Every wait has a deadline; no test sleeps for a fixed time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_win32.h"
#include "link/port_channel.h"

namespace {

const auto DEADLINE = std::chrono::seconds(120);
const UINT NOTICE = 0x8007;  // the host's message number for state notices

bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds within = std::chrono::milliseconds(60000))
{
    auto end = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return condition();
        std::this_thread::yield();
    }
    return true;
}

unsigned long long Get(const Counter& c)
{
    return c.load(std::memory_order_relaxed);
}

std::string Describe(unsigned long long failure)
{
    char text[256];
    int n = DescribeFailure(failure, text, sizeof text);
    EXPECT_EQ(n, static_cast<int>(std::strlen(text)));
    return text;
}

// A channel on the fake device, its reader started; closed and detached at the end.
class OnFakeDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakeDeviceAttach();
        FakeTakePosted();
        ASSERT_EQ(ch.OpenPort(window, 3, 4800, 'n', 8, 1, EV_RXCHAR | EV_TXEMPTY), 1)
            << ch.lastError;
        ASSERT_EQ(ch.StartReader(), 1);
        ASSERT_TRUE(WaitUntil([&] { return ch.readerRunning.load() != 0; }));
    }
    void TearDown() override
    {
        ch.ClosePort();
        PortChannel::statusMessage = 0;
        FakeDeviceDetach();
        FakeTakePosted();
    }

    // The state notices posted so far (and every other posted message dropped).
    std::vector<LPARAM> Notices()
    {
        std::vector<LPARAM> out;
        for (const PostedMessage& m : FakeTakePosted()) {
            if (m.message == WM_STATE_CHANGED) {
                EXPECT_EQ(m.window, window);
                EXPECT_EQ(m.wParam, static_cast<WPARAM>(3));
                EXPECT_EQ(static_cast<UINT>(m.lParam) >> 16, NOTICE) << "the number it goes out as";
                out.push_back(m.lParam & 0xFFFF);
            }
        }
        return out;
    }

    HWND window = FakeWindow(7);
    PortChannel ch;
};

// What the boundary reads, the way it reads it: every field on its own, without a lock.
struct Snapshot {
    unsigned long long values[17];
};

Snapshot Take(const PortChannel& ch)
{
    const LinkHealth& h = ch.health;
    Snapshot s = {{Get(h.bytesReceived), Get(h.framesStored), ch.receiveQueue.Replaced(),
                   Get(h.framesTooLong), Get(h.bytesOutsideFrames), Get(h.keepAlivesAnswered),
                   Get(h.messagesWritten), ch.sendQueue.Dropped(), ch.sendQueue.Replaced(),
                   Get(h.writesFailed), Get(h.framingErrors), Get(h.parityErrors),
                   Get(h.overrunErrors), Get(h.breaks), Get(h.deviceGone), Get(h.lastByteAt),
                   Get(h.lastKeepAliveAt)}};
    return s;
}

// The reader reads a device that never pauses while two threads read its counters and a
// third fetches frames; none of them sees a count go down, and when the flood ends every
// count is exactly what the stream held.
TEST_F(OnFakeDevice, CountersReadByOtherThreadsDuringAFlood)
{
    const std::string pattern = "[1S][abc]xy";  // a keep-alive, a frame, two stray bytes
    std::atomic<bool> stop(false);
    std::vector<std::string> faults(2);
    std::vector<std::thread> watchers;
    std::atomic<long> looks(0);
    for (int w = 0; w < 2; ++w) {
        watchers.emplace_back([&, w] {
            Snapshot last = Take(ch);
            while (!stop) {
                Snapshot now = Take(ch);
                for (int i = 0; i < 17; ++i) {
                    if (now.values[i] < last.values[i])
                        faults[w] = "value " + std::to_string(i) + " went down";
                }
                last = now;
                ++looks;
            }
        });
    }
    std::thread host([&] {
        char buf[FRAME_BUFFER_SIZE];
        while (!stop)
            ch.TakeReceived(buf, sizeof buf);
    });

    FakeDeviceFlood(pattern, 4096);
    EXPECT_TRUE(WaitUntil([&] { return FakeDeviceDelivered() >= (4u << 20) && looks >= 10000; }));
    FakeDeviceFlood("", 0);
    // The reader has taken everything once its count meets the device's and it waits again.
    EXPECT_TRUE(WaitUntil([&] {
        return FakeDeviceWaitPending() && Get(ch.health.bytesReceived) == FakeDeviceDelivered();
    }));
    stop = true;
    for (std::thread& t : watchers)
        t.join();
    host.join();
    EXPECT_EQ(faults[0], "");
    EXPECT_EQ(faults[1], "");

    // The same stream, counted here.
    unsigned long long delivered = FakeDeviceDelivered(), frames = 0, keepAlives = 0, outside = 0;
    for (unsigned long long at = 0; at < delivered; ++at) {
        size_t i = at % pattern.size();
        if (i == 3)
            ++keepAlives;
        else if (i == 8)
            ++frames;
        else if (i >= 9)
            ++outside;
    }
    const LinkHealth& h = ch.health;
    EXPECT_EQ(Get(h.bytesReceived), delivered);
    EXPECT_EQ(Get(h.framesStored), frames);
    EXPECT_EQ(Get(h.bytesOutsideFrames), outside);
    EXPECT_EQ(Get(h.framesTooLong), 0u);
    // Answers owed are bounded: a device that floods beyond the line rate loses some.
    EXPECT_LE(Get(h.keepAlivesAnswered), keepAlives);
    EXPECT_GT(Get(h.keepAlivesAnswered), 0u);
    std::string written = FakeDeviceWritten();
    EXPECT_EQ(written.size(), 4 * Get(h.keepAlivesAnswered)) << "each answer counted once";
    EXPECT_EQ(Get(h.messagesWritten), 0u);
    EXPECT_GT(ch.receiveQueue.Replaced(), 0u) << "the host fetched slower than the flood";
    EXPECT_EQ(ch.health.state.load(), LINK_OPEN);
}

struct LineErrorCase {
    DWORD errors;
    unsigned long long framing, parity, overrun, breaks;
};

TEST_F(OnFakeDevice, LineErrorsAreCountedByKind)
{
    const LineErrorCase cases[] = {
        {CE_FRAME, 1, 0, 0, 0},
        {CE_RXPARITY, 0, 1, 0, 0},
        {CE_OVERRUN, 0, 0, 1, 0},
        {CE_RXOVER, 0, 0, 1, 0},
        {CE_OVERRUN | CE_RXOVER, 0, 0, 1, 0},  // one report, one overrun
        {CE_BREAK, 0, 0, 0, 1},
        {CE_FRAME | CE_BREAK, 1, 0, 0, 1},
    };
    for (const LineErrorCase& c : cases) {
        SCOPED_TRACE(c.errors);
        Snapshot before = Take(ch);
        unsigned long long stored = Get(ch.health.framesStored);
        FakeDeviceLineErrors(c.errors);
        FakeDeviceFeed("[x]");
        ASSERT_TRUE(WaitUntil([&] { return Get(ch.health.framesStored) == stored + 1; }));
        EXPECT_EQ(Get(ch.health.framingErrors) - before.values[10], c.framing);
        EXPECT_EQ(Get(ch.health.parityErrors) - before.values[11], c.parity);
        EXPECT_EQ(Get(ch.health.overrunErrors) - before.values[12], c.overrun);
        EXPECT_EQ(Get(ch.health.breaks) - before.values[13], c.breaks);
    }
    EXPECT_EQ(ch.health.state.load(), LINK_OPEN) << "line errors are not a gone device";
}

// A silent device stays open; one that goes away is gone within 2 s with one notice when
// asked for, and none when not; bytes from it again bring it back.
TEST_F(OnFakeDevice, GoneAndBackWithAndWithoutNotices)
{
    for (int asked = 1; asked >= 0; --asked) {
        SCOPED_TRACE(asked ? "notices asked for" : "no notices");
        PortChannel::statusMessage = asked ? NOTICE : 0;
        ch.ClosePort();
        FakeDeviceAttach();
        FakeTakePosted();
        ASSERT_EQ(ch.OpenPort(window, 3, 4800, 'n', 8, 1, EV_RXCHAR | EV_TXEMPTY), 1);
        ASSERT_EQ(ch.StartReader(), 1);
        ASSERT_TRUE(WaitUntil([&] { return ch.readerRunning.load() != 0; }));

        // Silent: the reader sits in its wait and nothing can change until the device acts.
        ASSERT_TRUE(WaitUntil([] { return FakeDeviceWaitPending(); }));
        EXPECT_EQ(ch.health.state.load(), LINK_OPEN);
        EXPECT_EQ(Get(ch.health.lastFailure), 0u);
        EXPECT_EQ(Notices(), asked ? std::vector<LPARAM>{LINK_OPEN} : std::vector<LPARAM>());

        auto gone = std::chrono::steady_clock::now();
        FakeDeviceGone(true);
        ASSERT_TRUE(WaitUntil([&] { return ch.health.state.load() == LINK_GONE; }));
        EXPECT_LE(std::chrono::steady_clock::now() - gone, std::chrono::milliseconds(2000));
        EXPECT_EQ(Get(ch.health.deviceGone), 1u);
        EXPECT_EQ(Describe(Get(ch.health.lastFailure)),
                  "Device gone: Device status request failed (ClearCommError): error 22");
        EXPECT_EQ(static_cast<DWORD>(Get(ch.health.lastFailure)), ERROR_BAD_COMMAND);
        EXPECT_EQ(Notices(), asked ? std::vector<LPARAM>{LINK_GONE} : std::vector<LPARAM>());

        FakeDeviceGone(false);
        FakeDeviceFeed("[back]");
        ASSERT_TRUE(WaitUntil([&] { return ch.health.state.load() == LINK_OPEN; }));
        EXPECT_TRUE(WaitUntil([&] { return Get(ch.health.framesStored) == 1; }));
        EXPECT_EQ(Get(ch.health.deviceGone), 1u);
        EXPECT_EQ(ch.IsOpen(), 1);
        ch.ClosePort();
        EXPECT_EQ(ch.health.state.load(), LINK_CLOSED);
        EXPECT_EQ(Get(ch.health.deviceGone), 1u) << "kept after the close";
        std::vector<LPARAM> backAndClosed = {LINK_OPEN, LINK_CLOSED};
        EXPECT_EQ(Notices(), asked ? backAndClosed : std::vector<LPARAM>());
    }
}

// With reconnect on, a device that goes is reopened by the reader until it is back: the
// state stays gone meanwhile (no closed between), what was queued for the old connection is
// dropped and counted, the counters go on, and bytes flow on the new connection.
TEST_F(OnFakeDevice, GoneDeviceIsReopenedByTheReader)
{
    PortChannel::statusMessage = NOTICE;
    ch.reconnectMs = RECONNECT_MIN_MS;
    FakeDeviceFeed("[before]");
    ASSERT_TRUE(WaitUntil([&] { return Get(ch.health.framesStored) == 1; }));
    ASSERT_TRUE(WaitUntil([] { return FakeDeviceWaitPending(); }));
    FakeTakePosted();

    FakeDeviceGone(true);
    ASSERT_TRUE(WaitUntil([&] { return ch.health.state.load() == LINK_GONE; }));
    // Queued behind the export's back (TalvorSendMsg refuses a gone port): the pass that saw
    // the device go may still try one (a failed write); then nothing is written while the
    // reader retries, and the reconnect drops the rest.
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(ch.QueueSend("[old]", 5), 0);
    int attempts = FakeOpenAttempts();
    ASSERT_TRUE(WaitUntil([&] { return FakeOpenAttempts() >= attempts + 3; }))
        << "the reader retries every interval";
    EXPECT_EQ(ch.health.state.load(), LINK_GONE);
    EXPECT_EQ(ch.IsOpen(), 1) << "the host's port stays open";
    unsigned long long failed = Get(ch.health.writesFailed);
    EXPECT_LE(failed, 1u);
    EXPECT_EQ(static_cast<unsigned long long>(ch.sendQueue.Count()) + failed, 3u);
    EXPECT_EQ(Get(ch.health.reconnects), 0u);

    FakeDeviceGone(false);
    ASSERT_TRUE(WaitUntil([&] { return ch.health.state.load() == LINK_OPEN; }));
    EXPECT_EQ(Get(ch.health.reconnects), 1u);
    EXPECT_NE(Get(ch.health.lastReconnectAt), 0u);
    EXPECT_EQ(Get(ch.health.messagesCleared) + failed, 3u);
    EXPECT_EQ(ch.sendQueue.Count(), 0);
    EXPECT_EQ(Get(ch.health.deviceGone), 1u);
    EXPECT_EQ(Get(ch.health.framesStored), 1u) << "a reconnect does not restart the counters";
    FakeDeviceFeed("[after]");
    ASSERT_TRUE(WaitUntil([&] { return Get(ch.health.framesStored) == 2; }));
    ASSERT_EQ(ch.QueueSend("[new]", 5), 1);
    ASSERT_TRUE(WaitUntil([&] { return Get(ch.health.messagesWritten) == 1; }));
    EXPECT_EQ(FakeDeviceWritten(), "[new]") << "the old connection's messages never went out";
    EXPECT_EQ(Notices(), (std::vector<LPARAM>{LINK_GONE, LINK_OPEN}));
}

// A close while the reader retries ends the retries at once; with reconnect off a gone
// device is left as it is (the host reopens it), as before.
TEST_F(OnFakeDevice, CloseEndsTheRetriesAndOffRetriesNothing)
{
    ch.reconnectMs = RECONNECT_MAX_MS;  // the first retry would be a minute away
    ASSERT_TRUE(WaitUntil([] { return FakeDeviceWaitPending(); }));
    FakeDeviceGone(true);
    ASSERT_TRUE(WaitUntil([&] { return ch.health.state.load() == LINK_GONE; }));
    auto before = std::chrono::steady_clock::now();
    ch.ClosePort();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(600))
        << "one stop request, no abort";
    EXPECT_EQ(ch.threadHandle, (HANDLE)NULL);
    EXPECT_EQ(ch.health.state.load(), LINK_CLOSED);
    EXPECT_EQ(ch.reconnectMs.load(), RECONNECT_MAX_MS) << "kept across the close";

    ch.reconnectMs = 0;
    FakeDeviceGone(false);
    ASSERT_EQ(ch.OpenPort(window, 3, 4800, 'n', 8, 1, EV_RXCHAR | EV_TXEMPTY), 1);
    ASSERT_EQ(ch.StartReader(), 1);
    ASSERT_TRUE(WaitUntil([] { return FakeDeviceWaitPending(); }));
    FakeDeviceGone(true);
    ASSERT_TRUE(WaitUntil([&] { return ch.health.state.load() == LINK_GONE; }));
    int attempts = FakeOpenAttempts();
    // Bytes while gone and still held: the same handle brings it back, as before.
    FakeDeviceGone(false);
    FakeDeviceFeed("[same handle]");
    ASSERT_TRUE(WaitUntil([&] { return ch.health.state.load() == LINK_OPEN; }));
    EXPECT_EQ(FakeOpenAttempts(), attempts) << "nothing reopened";
    EXPECT_EQ(Get(ch.health.reconnects), 0u);
}

// Reconnect turned on while the device is already gone starts the retries; turned off while
// they run, it stops them, and the port stays gone.
TEST_F(OnFakeDevice, ReconnectSetWhileGone)
{
    ASSERT_TRUE(WaitUntil([] { return FakeDeviceWaitPending(); }));
    FakeDeviceGone(true);
    ASSERT_TRUE(WaitUntil([&] { return ch.health.state.load() == LINK_GONE; }));
    int attempts = FakeOpenAttempts();
    ch.reconnectMs = RECONNECT_MIN_MS;
    ASSERT_TRUE(WaitUntil([&] { return FakeOpenAttempts() >= attempts + 2; }));
    ch.reconnectMs = 0;
    // One attempt may already be under way; after it none follows.
    ASSERT_TRUE(WaitUntil([&] {
        int seen = FakeOpenAttempts();
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * RECONNECT_MIN_MS));
        return FakeOpenAttempts() == seen;
    }));
    FakeDeviceGone(false);
    int stopped = FakeOpenAttempts();
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * RECONNECT_MIN_MS));
    EXPECT_EQ(FakeOpenAttempts(), stopped) << "off: no more attempts";
    EXPECT_EQ(ch.health.state.load(), LINK_GONE);
    ch.reconnectMs = RECONNECT_MIN_MS;
    ASSERT_TRUE(WaitUntil([&] { return ch.health.state.load() == LINK_OPEN; }));
    EXPECT_EQ(Get(ch.health.reconnects), 1u);
}

// The counters and the last failure of a session are kept until the next one starts: a
// reopen whose reader cannot be started keeps them.
TEST_F(OnFakeDevice, FailedReaderStartKeepsTheCounters)
{
    FakeDeviceFeed("[a][b]");
    ASSERT_TRUE(WaitUntil([&] { return Get(ch.health.framesStored) == 2; }));
    ch.ClosePort();
    FakeFailThreads(true);
    ASSERT_EQ(ch.OpenPort(window, 3, 4800, 'n', 8, 1, EV_RXCHAR | EV_TXEMPTY), 1);
    EXPECT_EQ(ch.StartReader(), 0);
    FakeFailThreads(false);
    EXPECT_EQ(Get(ch.health.framesStored), 2u);
    EXPECT_EQ(Get(ch.health.bytesReceived), 6u);
    EXPECT_EQ(Describe(Get(ch.health.lastFailure)),
              "Cannot create Input Thread (CreateThread): error 8");

    ch.ClosePort();
    ASSERT_EQ(ch.OpenPort(window, 3, 4800, 'n', 8, 1, EV_RXCHAR | EV_TXEMPTY), 1);
    ASSERT_EQ(ch.StartReader(), 1);
    EXPECT_EQ(Get(ch.health.framesStored), 0u) << "a session that starts counts afresh";
    EXPECT_EQ(Get(ch.health.lastFailure), 0u);
}

// Writes that fail are counted and say why; the message is not written twice.
TEST_F(OnFakeDevice, FailedWriteIsCountedAndRecorded)
{
    ASSERT_TRUE(WaitUntil([] { return FakeDeviceWaitPending(); }));
    FakeDeviceGone(true);
    ASSERT_TRUE(WaitUntil([&] { return ch.health.state.load() == LINK_GONE; }));
    // While gone the symptoms are not recorded over the cause.
    unsigned long long goneRecord = Get(ch.health.lastFailure);
    ASSERT_EQ(ch.QueueSend("[m]", 3), 1);
    ASSERT_TRUE(WaitUntil([&] { return Get(ch.health.writesFailed) == 1; }));
    EXPECT_EQ(Get(ch.health.messagesWritten), 0u);
    EXPECT_EQ(Get(ch.health.lastFailure), goneRecord);
    EXPECT_EQ(FakeDeviceWritten(), "");
}

struct TextCase {
    FailureStep step;
    DWORD code;
    FailureStep cause;
    const char* text;
};

TEST(HealthTextNative, EveryStepSaysWhatFailed)
{
    const TextCase cases[] = {
        {FAIL_OPEN_DEVICE, 2, NO_FAILURE, "Port is not found (CreateFile): error 2"},
        {FAIL_SET_TIMEOUTS, 50, NO_FAILURE, "Cannot set Timeouts (SetCommTimeouts): error 50"},
        {FAIL_SET_EVENTS, 87, NO_FAILURE, "Cannot set Comm events (SetCommMask): error 87"},
        {FAIL_GET_STATE, 1, NO_FAILURE, "GetCommState() fail (GetCommState): error 1"},
        {FAIL_STOP_READER, 258, NO_FAILURE,
         "Cannot kill Input Thread (the old reader did not stop): error 258"},
        {FAIL_READ, 995, NO_FAILURE, "Read failed (ReadFile): error 995"},
        {FAIL_WRITE_SHORT, ERROR_TIMEOUT, NO_FAILURE,
         "Write cut short by the write time-out (WriteFile): error 1460"},
        {FAIL_DEVICE_GONE, 0, NO_FAILURE,
         "Device gone: its port-event waits keep ending with no event"},
        {FAIL_DEVICE_GONE, 5, FAIL_PORT_WAIT,
         "Device gone: Port-event wait failed (WaitCommEvent): error 5"},
        {FAIL_CREATE_THREAD, 8, NO_FAILURE, "Cannot create Input Thread (CreateThread): error 8"},
        {FAIL_DEVICE_NAME, ERROR_INVALID_NAME, NO_FAILURE,
         "Not a serial device name (COM1..COM4096, \\\\.\\COMn or \\\\.\\NAME): error 123"},
        {FAIL_WRITE_LOST, WAIT_TIMEOUT, NO_FAILURE,
         "Write never ended, not even when cancelled (WriteFile): error 258"},
    };
    LinkHealth h;
    for (const TextCase& c : cases) {
        h.RecordFailure(c.step, c.code, c.cause);
        EXPECT_EQ(Describe(Get(h.lastFailure)), c.text);
        EXPECT_EQ(static_cast<DWORD>(Get(h.lastFailure)), c.code);
        EXPECT_EQ(h.LastStep(), c.step);
    }
    EXPECT_EQ(Describe(0), "") << "none";
    EXPECT_EQ(Describe(static_cast<unsigned long long>(FAILURE_STEPS) << 48), "");

    // Cut to the capacity, always terminated.
    h.RecordFailure(FAIL_OPEN_DEVICE, 2);
    char small[8];
    EXPECT_EQ(DescribeFailure(Get(h.lastFailure), small, sizeof small), 7);
    EXPECT_STREQ(small, "Port is");
    char one[1] = {'x'};
    EXPECT_EQ(DescribeFailure(Get(h.lastFailure), one, 1), 0);
    EXPECT_EQ(one[0], 0);
}

TEST(HealthTextNative, MillisecondsSince)
{
    EXPECT_EQ(MsSince(0, 5000), 0xFFFFFFFFu) << "never";
    EXPECT_EQ(MsSince(1000, 1250), 250u);
    EXPECT_EQ(MsSince(1000, 1000), 0u);
    EXPECT_EQ(MsSince(2000, 1000), 0u) << "a clock read before the mark";
    EXPECT_EQ(MsSince(1, 1 + 0x1FFFFFFFFull), 0xFFFFFFFEu) << "long ago is not never";
}

TEST(HealthQueueNative, ReplacedAndDroppedAreCounted)
{
    MessageQueue q;
    for (int i = 0; i < QUEUE_CAPACITY + 5; ++i)
        q.Push("[m]", 3);
    EXPECT_EQ(q.Replaced(), 5u);
    q.Push("", 0);  // replaces a sixth
    std::string big(64, 'b');
    q.Clear();
    EXPECT_EQ(q.Replaced(), 6u) << "Clear keeps the counts";
    q.Push("", 0);
    q.Push(big.data(), 64);
    q.Push("[ok]", 4);
    char chunk[SEND_CHUNK];
    EXPECT_EQ(q.Pop(chunk, SEND_CHUNK), 0);
    EXPECT_EQ(q.Pop(chunk, SEND_CHUNK), 0);
    EXPECT_EQ(q.Pop(chunk, SEND_CHUNK), 4);
    EXPECT_EQ(q.Pop(chunk, SEND_CHUNK), 0) << "empty";
    EXPECT_EQ(q.Dropped(), 2u) << "an empty queue drops nothing";
    q.ResetCounts();
    EXPECT_EQ(q.Replaced(), 0u);
    EXPECT_EQ(q.Dropped(), 0u);
}

}  // namespace
