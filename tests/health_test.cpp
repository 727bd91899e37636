// A link's health as a host sees it: TalvorGetStatus, TalvorGetLastError and the state
// notice, driven by a simulated device on the rig's null-modem pairs. The tests that end a
// pair run under `tests/rig/rig.sh cues`, which does that on request.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "talvor.h"
#include "support/process_counts.h"
#include "support/rig_cues.h"
#include "support/sim_device.h"
#include "support/test_window.h"
#include "support/wait_until.h"

namespace {

const UINT STATE_NOTICE = WM_APP + 7;
const DWORD GONE_WITHIN_MS = 2000;

TalvorStatus StatusOf(int port)
{
    TalvorStatus s;
    std::memset(&s, 0xCD, sizeof s);
    s.size = sizeof s;
    EXPECT_EQ(TalvorGetStatus(port, &s), 1);
    return s;
}

std::string LastError(int port)
{
    char text[TALVOR_ERROR_TEXT_SIZE];
    std::memset(text, 'x', sizeof text);
    int n = TalvorGetLastError(port, text, sizeof text);
    EXPECT_GE(n, 0);
    EXPECT_LT(n, static_cast<int>(sizeof text));
    EXPECT_EQ(text[n], 0);
    return std::string(text, static_cast<size_t>(n));
}

bool StartsWith(const std::string& s, const char* prefix)
{
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The status's counters by name, for the table below and for monotonicity checks.
typedef UINT64 TalvorStatus::*Field;
struct NamedField {
    const char* name;
    Field field;
};
const NamedField COUNTERS[] = {
    {"bytesReceived", &TalvorStatus::bytesReceived},
    {"framesStored", &TalvorStatus::framesStored},
    {"framesReplaced", &TalvorStatus::framesReplaced},
    {"framesTooLong", &TalvorStatus::framesTooLong},
    {"bytesOutsideFrames", &TalvorStatus::bytesOutsideFrames},
    {"keepAlivesAnswered", &TalvorStatus::keepAlivesAnswered},
    {"messagesWritten", &TalvorStatus::messagesWritten},
    {"messagesDropped", &TalvorStatus::messagesDropped},
    {"messagesReplaced", &TalvorStatus::messagesReplaced},
    {"writesFailed", &TalvorStatus::writesFailed},
    {"framingErrors", &TalvorStatus::framingErrors},
    {"parityErrors", &TalvorStatus::parityErrors},
    {"overrunErrors", &TalvorStatus::overrunErrors},
    {"breaks", &TalvorStatus::breaks},
    {"deviceGone", &TalvorStatus::deviceGone},
    {"messagesCleared", &TalvorStatus::messagesCleared},
    {"reconnects", &TalvorStatus::reconnects},
};

// Every message the host had accepted is in exactly one counter.
UINT64 Accounted(const TalvorStatus& s)
{
    return s.messagesWritten + s.writesFailed + s.messagesDropped + s.messagesReplaced +
           s.messagesWaiting + s.messagesCleared;
}

// One host window for the program and LoadSetDll once, as a real host has.
class Health : public ::testing::Test {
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
        TalvorSetStatusMessage(0);
        window->Pump();
    }

    void Open(int port, SimDevice* dev)
    {
        ASSERT_TRUE(dev->Open(port + 10));
        ASSERT_EQ(TalvorOpen(port), 1);
    }

    // The state notices received so far, as (port, state) pairs.
    static std::vector<std::pair<int, int>> Notices()
    {
        std::vector<std::pair<int, int>> out;
        for (const PostedMessage& m : window->Of(STATE_NOTICE))
            out.push_back(std::make_pair(static_cast<int>(m.wParam), static_cast<int>(m.lParam)));
        return out;
    }

    static TestWindow* window;
    static HWND notifyWindow;
};
TestWindow* Health::window = NULL;
HWND Health::notifyWindow = NULL;

// ---- one counter at a time ---------------------------------------------------------------

struct Expect {
    Field field;
    UINT64 value;
};

struct CounterCase {
    const char* name;
    // What the device (or the host) does on port 1, whose device end is `dev`.
    void (*drive)(SimDevice* dev);
    // Counters that must reach these values; every other one must stay 0.
    std::vector<Expect> expect;
    UINT32 framesWaiting;
    // What the device must have received by then.
    const char* deviceGets;
};

void WaitForCounter(Field field, UINT64 value)
{
    EXPECT_TRUE(WaitUntil([&] { return StatusOf(1).*field >= value; }, 10000));
}

std::string Frames(int count)
{
    std::string s;
    for (int i = 0; i < count; ++i)
        s += "[f" + std::string(1, static_cast<char>('A' + i % 26)) + std::to_string(i % 10) + "]";
    return s;
}

const CounterCase COUNTER_CASES[] = {
    {"frames stored", [](SimDevice* d) { ASSERT_TRUE(d->Write("[a][bc][]")); },
     {{&TalvorStatus::framesStored, 3}, {&TalvorStatus::bytesReceived, 9}}, 3, ""},
    {"40 frames unfetched: 8 replaced", [](SimDevice* d) { ASSERT_TRUE(d->Write(Frames(40))); },
     {{&TalvorStatus::framesStored, 40},
      {&TalvorStatus::framesReplaced, 8},
      {&TalvorStatus::bytesReceived, 200}},
     32, ""},
    // 8190 bytes are gathered; the next one, not "]", drops the frame; the rest (10 x and the
    // "]") are outside any frame.
    {"a frame past 8191 bytes",
     [](SimDevice* d) { ASSERT_TRUE(d->Write("[" + std::string(8200, 'x') + "][ok]")); },
     {{&TalvorStatus::framesTooLong, 1},
      {&TalvorStatus::bytesOutsideFrames, 11},
      {&TalvorStatus::framesStored, 1},
      {&TalvorStatus::bytesReceived, 8206}},
     1, ""},
    {"noise between frames", [](SimDevice* d) { ASSERT_TRUE(d->Write("ab]c[XY]d")); },
     {{&TalvorStatus::bytesOutsideFrames, 5},
      {&TalvorStatus::framesStored, 1},
      {&TalvorStatus::bytesReceived, 9}},
     1, ""},
    {"keep-alive", [](SimDevice* d) { ASSERT_TRUE(d->Write("[1S]")); },
     {{&TalvorStatus::keepAlivesAnswered, 1}, {&TalvorStatus::bytesReceived, 4}}, 0, "[1A]"},
    // One at a time, so that each has a send request of its own.
    {"empty and 64-byte messages",
     [](SimDevice*) {
         ASSERT_EQ(TalvorSendMsg(1, "", 0), 1);
         WaitForCounter(&TalvorStatus::messagesDropped, 1);
         std::string big(64, 'b');
         ASSERT_EQ(TalvorSendMsg(1, big.data(), 64), 1);
         WaitForCounter(&TalvorStatus::messagesDropped, 2);
         ASSERT_EQ(TalvorSendMsg(1, "[ok]", 4), 1);
     },
     {{&TalvorStatus::messagesDropped, 2}, {&TalvorStatus::messagesWritten, 1}}, 0, "[ok]"},
};

TEST_F(Health, EachCounterMovesForItsOwnCause)
{
    for (const CounterCase& c : COUNTER_CASES) {
        SCOPED_TRACE(c.name);
        SimDevice dev;
        Open(1, &dev);
        TalvorStatus before = StatusOf(1);
        EXPECT_EQ(before.state, TALVOR_STATE_OPEN);
        EXPECT_EQ(before.msSinceLastByte, TALVOR_NEVER);
        EXPECT_EQ(before.msSinceKeepAlive, TALVOR_NEVER);
        for (const NamedField& f : COUNTERS)
            EXPECT_EQ(before.*f.field, 0u) << f.name << " counts from the opening";

        c.drive(&dev);
        std::string got;
        if (*c.deviceGets != 0) {
            EXPECT_TRUE(dev.ReadUntil(&got, c.deviceGets, 10000)) << "device read " << got;
        }
        EXPECT_TRUE(WaitUntil(
            [&] {
                TalvorStatus s = StatusOf(1);
                for (const Expect& e : c.expect) {
                    if (s.*e.field < e.value)
                        return false;
                }
                return true;
            },
            10000));

        TalvorStatus s = StatusOf(1);
        for (const NamedField& f : COUNTERS) {
            UINT64 want = 0;
            for (const Expect& e : c.expect) {
                if (e.field == f.field)
                    want = e.value;
            }
            EXPECT_EQ(s.*f.field, want) << f.name;
        }
        EXPECT_EQ(s.framesWaiting, c.framesWaiting);
        EXPECT_EQ(s.messagesWaiting, 0u);
        EXPECT_EQ(s.state, TALVOR_STATE_OPEN);
        EXPECT_EQ(s.lastErrorCode, 0u);
        EXPECT_EQ(LastError(1), "");
        EXPECT_EQ(s.reserved, 0u);
        bool received = s.bytesReceived != 0;
        EXPECT_EQ(s.msSinceLastByte != TALVOR_NEVER, received);
        if (received) {
            EXPECT_LT(s.msSinceLastByte, 30000u);
        }
        EXPECT_EQ(s.msSinceKeepAlive != TALVOR_NEVER, s.keepAlivesAnswered != 0);
        // Nothing else reached the line, and nothing dropped went before what did.
        EXPECT_EQ(got, c.deviceGets);
        TalvorClose(1);
    }
}

// A host looks after the fact: a closed port keeps its last session's counters, and the next
// opening starts them again from zero.
TEST_F(Health, CountersOutliveTheCloseUntilTheNextOpen)
{
    SimDevice dev;
    Open(2, &dev);
    ASSERT_TRUE(dev.Write("[one][two]x"));
    ASSERT_TRUE(WaitUntil([] { return StatusOf(2).bytesOutsideFrames == 1; }, 10000));
    EXPECT_EQ(TalvorClose(2), 1);

    TalvorStatus closed = StatusOf(2);
    EXPECT_EQ(closed.state, TALVOR_STATE_CLOSED);
    EXPECT_EQ(closed.framesStored, 2u);
    EXPECT_EQ(closed.bytesReceived, 11u);
    EXPECT_EQ(closed.framesWaiting, 0u) << "the queues go with the close";
    EXPECT_NE(closed.msSinceLastByte, TALVOR_NEVER);

    ASSERT_EQ(TalvorOpen(2), 1);
    TalvorStatus reopened = StatusOf(2);
    EXPECT_EQ(reopened.state, TALVOR_STATE_OPEN);
    for (const NamedField& f : COUNTERS)
        EXPECT_EQ(reopened.*f.field, 0u) << f.name;
    EXPECT_EQ(reopened.msSinceLastByte, TALVOR_NEVER);
}

// Quiet is not gone: after a frame, the port stays open through more silence than it takes
// to see a device go (the library's own clock says how long it has been).
TEST_F(Health, SilentDeviceStaysOpen)
{
    SimDevice dev;
    Open(8, &dev);
    ASSERT_TRUE(dev.Write("[hello]"));
    ASSERT_TRUE(WaitUntil([] { return StatusOf(8).framesStored == 1; }, 10000));
    EXPECT_TRUE(WaitUntil([] { return StatusOf(8).msSinceLastByte >= 2 * GONE_WITHIN_MS; },
                          4 * GONE_WITHIN_MS + 10000));
    TalvorStatus s = StatusOf(8);
    EXPECT_EQ(s.state, TALVOR_STATE_OPEN);
    EXPECT_EQ(s.deviceGone, 0u);
    EXPECT_EQ(s.lastErrorCode, 0u);
    EXPECT_EQ(LastError(8), "");
}

// Every message pushed is accounted for once: written, failed, dropped, replaced or waiting.
// The device stops reading, so the line fills up, the writes stall and the queue overflows.
TEST_F(Health, FullSendQueueReplacesAndEveryMessageIsAccountedFor)
{
    SimDevice dev;
    Open(3, &dev);
    const std::string m = "[" + std::string(61, 'm') + "]";
    UINT64 pushed = 0;
    ULONGLONG end = GetTickCount64() + 120000;
    while (StatusOf(3).messagesReplaced < 8 && GetTickCount64() < end) {
        ASSERT_EQ(TalvorSendMsg(3, m.data(), 63), 1);
        ++pushed;
    }
    TalvorStatus full = StatusOf(3);
    ASSERT_GE(full.messagesReplaced, 8u) << "the line never filled up; " << pushed << " sent";
    // At most one message is being written and so in neither count.
    UINT64 seen = full.messagesWritten + full.writesFailed + full.messagesDropped +
                  full.messagesReplaced + full.messagesWaiting;
    EXPECT_LE(seen, pushed);
    EXPECT_GE(seen + 1, pushed);
    EXPECT_GE(full.messagesWaiting, 31u);

    // The device reads again: what is left goes out, and the counts meet.
    std::string got;
    EXPECT_TRUE(WaitUntil(
        [&] {
            dev.ReadFor(&got, 1 << 20, 20);
            TalvorStatus s = StatusOf(3);
            return s.messagesWaiting == 0 &&
                   s.messagesWritten + s.writesFailed + s.messagesReplaced == pushed &&
                   got.size() >= s.messagesWritten * 63;
        },
        120000));
    TalvorStatus s = StatusOf(3);
    EXPECT_EQ(s.writesFailed, 0u);
    EXPECT_EQ(s.messagesDropped, 0u);
    EXPECT_EQ(s.messagesWritten + s.messagesReplaced, pushed);
    EXPECT_EQ(got.size(), s.messagesWritten * 63) << "whole messages only";
    EXPECT_EQ(got.find_first_not_of("[m]"), std::string::npos);
}

// A notice goes out under the number in force when the state changed: one posted before the
// host stops them still arrives, one posted before a change keeps its number. The notices are
// posted to the library's window on this thread and relayed only when it pumps.
TEST_F(Health, NoticesKeepTheNumberOfTheirChange)
{
    const UINT first = WM_APP + 21, second = WM_APP + 22;
    SimDevice dev;
    ASSERT_TRUE(dev.Open(12));
    ASSERT_EQ(TalvorSetStatusMessage(first), 1);
    ASSERT_EQ(TalvorOpen(2), 1);  // open, posted under `first`
    ASSERT_EQ(TalvorSetStatusMessage(0), 1);
    ASSERT_EQ(window->WaitFor(first, 1, 5000), 1u) << "posted before the stop, still relayed";

    ASSERT_EQ(TalvorSetStatusMessage(first), 1);
    EXPECT_EQ(TalvorClose(2), 1);  // closed, under `first`
    ASSERT_EQ(TalvorSetStatusMessage(second), 1);
    ASSERT_EQ(TalvorOpen(2), 1);  // open, under `second`
    EXPECT_EQ(TalvorSetStatusMessage(0x10000), 0) << "not a message number";
    EXPECT_EQ(TalvorClose(2), 1);  // closed, still under `second`
    window->WaitFor(second, 2, 5000);
    window->Pump();
    std::vector<PostedMessage> a = window->Of(first), b = window->Of(second);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].wParam, 2u);
    EXPECT_EQ(a[0].lParam, TALVOR_STATE_OPEN);
    EXPECT_EQ(a[1].wParam, 2u);
    EXPECT_EQ(a[1].lParam, TALVOR_STATE_CLOSED);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].lParam, TALVOR_STATE_OPEN);
    EXPECT_EQ(b[1].lParam, TALVOR_STATE_CLOSED);
    EXPECT_EQ(b[1].wParam, 2u);
}

// Every accepted message is in one counter also after a close and a reopen: what they empty
// out of the send queue is counted in messagesCleared, in the session it belonged to.
TEST_F(Health, EveryMessageIsCountedThroughCloseAndReopen)
{
    const int port = 9;
    SimDevice dev;
    Open(port, &dev);
    // The device does not read: the line fills, the writes stall and the queue stays full.
    const std::string m = "[" + std::string(61, 'c') + "]";
    auto fill = [&](UINT64* pushed) {
        ULONGLONG end = GetTickCount64() + 120000;
        while (StatusOf(port).messagesReplaced < 1 && GetTickCount64() < end) {
            ASSERT_EQ(TalvorSendMsg(port, m.data(), 63), 1);
            ++*pushed;
        }
        ASSERT_GE(StatusOf(port).messagesWaiting, 31u) << *pushed << " sent";
    };
    UINT64 pushed = 0;
    fill(&pushed);
    EXPECT_EQ(TalvorClose(port), 1);
    TalvorStatus closed = StatusOf(port);
    EXPECT_EQ(closed.messagesWaiting, 0u);
    EXPECT_GE(closed.messagesCleared, 30u);
    EXPECT_EQ(Accounted(closed), pushed);

    // A reopen of an open port with a full queue: the new session starts from zero.
    dev.Drain(50);
    ASSERT_EQ(TalvorOpen(port), 1);
    pushed = 0;
    fill(&pushed);
    ASSERT_EQ(TalvorOpen(port), 1);
    TalvorStatus reopened = StatusOf(port);
    EXPECT_EQ(reopened.messagesCleared, 0u) << "counted in the session it emptied";
    EXPECT_EQ(Accounted(reopened), 0u);
    ASSERT_EQ(TalvorSendMsg(port, "[new]", 5), 1);
    std::string got;
    EXPECT_TRUE(WaitUntil(
        [&] {
            dev.ReadFor(&got, 1 << 20, 20);
            return got.find("[new]") != std::string::npos;
        },
        60000));
    EXPECT_TRUE(WaitUntil([&] { return Accounted(StatusOf(port)) == 1; }, 10000))
        << "the message written is counted once its write has completed";
}

// ---- arguments ---------------------------------------------------------------------------

TEST(HealthArguments, SizeNullAndInvalidPorts)
{
    EXPECT_EQ(sizeof(TalvorStatus), static_cast<size_t>(TALVOR_STATUS_SIZE));
    EXPECT_EQ(TalvorGetStatus(1, NULL), 0);

    // Too small (zero, or one byte short of 1.2.0's) or a bad port: nothing is written.
    struct {
        int port;
        UINT32 size;
    } refused[] = {{1, 0},         {1, TALVOR_STATUS_SIZE_1_2 - 1}, {1, 4},
                   {0, 152},       {-1, 152},                   {10, 152},
                   {INT_MIN, 152}, {INT_MAX, 152}};
    for (const auto& r : refused) {
        SCOPED_TRACE(std::to_string(r.port) + " size " + std::to_string(r.size));
        unsigned char raw[sizeof(TalvorStatus)];
        std::memset(raw, 0xCD, sizeof raw);
        std::memcpy(raw, &r.size, sizeof r.size);
        unsigned char copy[sizeof raw];
        std::memcpy(copy, raw, sizeof raw);
        EXPECT_EQ(TalvorGetStatus(r.port, reinterpret_cast<TalvorStatus*>(raw)), 0);
        EXPECT_EQ(std::memcmp(raw, copy, sizeof raw), 0);
    }

    // Larger, as from a newer caller: this version's bytes filled, the rest and size left.
    unsigned char big[TALVOR_STATUS_SIZE + 48];
    std::memset(big, 0xCD, sizeof big);
    UINT32 size = sizeof big;
    std::memcpy(big, &size, sizeof size);
    ASSERT_EQ(TalvorGetStatus(6, reinterpret_cast<TalvorStatus*>(big)), 1);
    TalvorStatus s;
    std::memcpy(&s, big, sizeof s);
    EXPECT_EQ(s.size, static_cast<UINT32>(sizeof big));
    for (size_t i = TALVOR_STATUS_SIZE; i < sizeof big; ++i)
        EXPECT_EQ(big[i], 0xCD) << "byte " << i;
    // Port 6 is never opened by this program: closed, nothing counted, nothing ever.
    EXPECT_EQ(s.state, TALVOR_STATE_CLOSED);
    EXPECT_EQ(s.lastErrorCode, 0u);
    EXPECT_EQ(s.msSinceLastByte, TALVOR_NEVER);
    EXPECT_EQ(s.msSinceKeepAlive, TALVOR_NEVER);
    EXPECT_EQ(s.framesWaiting, 0u);
    EXPECT_EQ(s.messagesWaiting, 0u);
    EXPECT_EQ(s.reserved, 0u);
    for (const NamedField& f : COUNTERS)
        EXPECT_EQ(s.*f.field, 0u) << f.name;

    // A caller built for 1.2.0 gets its 152 bytes and not one more.
    unsigned char old[sizeof(TalvorStatus)];
    std::memset(old, 0xCD, sizeof old);
    UINT32 oldSize = TALVOR_STATUS_SIZE_1_2;
    std::memcpy(old, &oldSize, sizeof oldSize);
    ASSERT_EQ(TalvorGetStatus(6, reinterpret_cast<TalvorStatus*>(old)), 1);
    TalvorStatus oldView;
    std::memcpy(&oldView, old, sizeof oldView);
    EXPECT_EQ(oldView.state, TALVOR_STATE_CLOSED);
    EXPECT_EQ(oldView.deviceGone, 0u) << "its last field";
    for (size_t i = TALVOR_STATUS_SIZE_1_2; i < sizeof old; ++i)
        EXPECT_EQ(old[i], 0xCD) << "byte " << i;

    // Exactly this version's size works too.
    TalvorStatus exact;
    std::memset(&exact, 0xCD, sizeof exact);
    exact.size = TALVOR_STATUS_SIZE;
    EXPECT_EQ(TalvorGetStatus(6, &exact), 1);
    EXPECT_EQ(exact.size, static_cast<UINT32>(TALVOR_STATUS_SIZE));
    EXPECT_EQ(exact.state, TALVOR_STATE_CLOSED);
    EXPECT_EQ(exact.msSinceKeepAlive, TALVOR_NEVER);
    EXPECT_EQ(exact.deviceGone, 0u);
    EXPECT_EQ(exact.msSinceReconnect, TALVOR_NEVER);
    EXPECT_EQ(exact.reserved2, 0u);

    char text[16];
    const int ports[] = {0, -1, 10, INT_MIN, INT_MAX};
    for (int p : ports) {
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(TalvorGetLastError(p, text, sizeof text), 0) << p;
        EXPECT_EQ(text[0], 0) << p;
        EXPECT_EQ(text[1], 'x') << p;
    }
    EXPECT_EQ(TalvorGetLastError(6, NULL, 16), 0);
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(TalvorGetLastError(6, text, 0), 0);
    EXPECT_EQ(TalvorGetLastError(6, text, -5), 0);
    EXPECT_EQ(text[0], 'x') << "a capacity below 1 gets nothing written";
    EXPECT_EQ(TalvorGetLastError(6, text, sizeof text), 0) << "never failed";
    EXPECT_EQ(text[0], 0);

    EXPECT_EQ(TalvorSetStatusMessage(WM_APP + 1), 1);
    EXPECT_EQ(TalvorSetStatusMessage(0), 1);
}

// ---- readers in other threads ------------------------------------------------------------

struct Watch {
    int port;
    volatile LONG stop;
    volatile LONG snapshots;
    std::string fault;
};

DWORD WINAPI WatchStatus(LPVOID param)
{
    Watch* w = static_cast<Watch*>(param);
    TalvorStatus last;
    std::memset(&last, 0, sizeof last);
    while (w->stop == 0 && w->fault.empty()) {
        TalvorStatus s;
        s.size = sizeof s;
        if (TalvorGetStatus(w->port, &s) != 1) {
            w->fault = "TalvorGetStatus failed";
            break;
        }
        for (const NamedField& f : COUNTERS) {
            if (s.*f.field < last.*f.field)
                w->fault = std::string(f.name) + " went down";
        }
        // Frames are at least 2 bytes and at most 32 wait: a torn count breaks one of these.
        if (s.framesStored * 2 > s.bytesReceived)
            w->fault = "more frames than bytes";
        if (s.framesWaiting > 32 || s.framesStored < s.framesReplaced)
            w->fault = "queue counts out of bounds";
        last = s;
        InterlockedIncrement(&w->snapshots);
    }
    return 0;
}

TEST_F(Health, StatusReadFromOtherThreadsWhileTheDeviceFloods)
{
    SimDevice dev;
    Open(4, &dev);
    Flooder flood(&dev);
    Watch watches[2] = {{4, 0, 0, ""}, {4, 0, 0, ""}};
    HANDLE threads[2];
    for (int i = 0; i < 2; ++i)
        threads[i] = CreateThread(NULL, 0, WatchStatus, &watches[i], 0, NULL);
    char buf[TALVOR_RECEIVE_BUFFER_SIZE];
    // Until a good deal has come in and both watchers have looked many times.
    EXPECT_TRUE(WaitUntil(
        [&] {
            while (TalvorGetMsg(4, buf) != 0) {
            }
            return StatusOf(4).bytesReceived >= 200000 && watches[0].snapshots >= 5000 &&
                   watches[1].snapshots >= 5000;
        },
        120000));
    ASSERT_TRUE(flood.Stop()) << "the flooder did not stop";
    for (int i = 0; i < 2; ++i) {
        watches[i].stop = 1;
        WaitForSingleObject(threads[i], INFINITE);
        CloseHandle(threads[i]);
        EXPECT_EQ(watches[i].fault, "") << "watcher " << i;
    }
    TalvorStatus s = StatusOf(4);
    EXPECT_LE(s.bytesReceived, static_cast<UINT64>(flood.Written()));
    EXPECT_EQ(s.state, TALVOR_STATE_OPEN);
    EXPECT_EQ(TalvorClose(4), 1);
    DrainLibraryEnd(4);
}

// ---- the device goes away ----------------------------------------------------------------

// The pair's process ends, as an unplugged adapter ends a port: the state says gone within
// 2 s, the notice comes once, the old exports still say what they always said; after the close
// and with the pair back, a reopen works both ways.
TEST_F(Health, DeviceGoneIsSeenNoticedOnceAndAReopenWorks)
{
    if (!RigCuesAvailable())
        GTEST_SKIP() << "needs the rig to end a pair (tests/rig/rig.sh cues)";
    const int port = 5;
    ASSERT_EQ(TalvorSetStatusMessage(STATE_NOTICE), 1);
    SimDevice dev;
    Open(port, &dev);
    ASSERT_EQ(window->WaitFor(STATE_NOTICE, 1, 5000), 1u);
    EXPECT_EQ(Notices()[0], std::make_pair(port, TALVOR_STATE_OPEN));
    ASSERT_TRUE(dev.Write("[before]"));
    ASSERT_TRUE(WaitUntil([&] { return StatusOf(port).framesStored == 1; }, 10000));
    window->Clear();

    ULONGLONG away = EndPair(port, &dev);
    ASSERT_NE(away, 0u);
    EXPECT_TRUE(WaitUntil([&] { return StatusOf(port).state == TALVOR_STATE_GONE; }, 10000));
    ULONGLONG seen = GetTickCount64() - away;
    ASSERT_TRUE(RigDone("stop", port));
    EXPECT_LE(seen, GONE_WITHIN_MS) << "gone seen after " << seen << " ms";

    TalvorStatus gone = StatusOf(port);
    EXPECT_EQ(gone.deviceGone, 1u);
    EXPECT_EQ(gone.framesStored, 1u);
    EXPECT_NE(gone.lastErrorCode, 0u);
    std::string text = LastError(port);
    std::printf("gone seen at most %llu ms after the device end went: \"%s\"\n", seen, text.c_str());
    EXPECT_TRUE(StartsWith(text, "Device gone: ")) << text;
    EXPECT_NE(text.find("error " + std::to_string(gone.lastErrorCode)), std::string::npos)
        << text;
    EXPECT_EQ(TalvorGetPort(port), 1) << "the old exports say what they always said";
    EXPECT_EQ(TalvorSendMsg(port, "[x]", 3), 0) << "a send that could never be written";
    EXPECT_EQ(StatusOf(port).messagesWaiting, 0u);

    EXPECT_EQ(TalvorClose(port), 1);
    TalvorStatus closed = StatusOf(port);
    EXPECT_EQ(closed.state, TALVOR_STATE_CLOSED);
    EXPECT_EQ(closed.deviceGone, 1u);
    EXPECT_EQ(closed.lastErrorCode, gone.lastErrorCode);
    EXPECT_EQ(LastError(port), text) << "kept after the close";
    // The reader posts before it ends, so every notice is queued by now: gone once, then closed.
    window->WaitFor(STATE_NOTICE, 2, 5000);
    window->Pump();
    std::vector<std::pair<int, int>> expected = {std::make_pair(port, TALVOR_STATE_GONE),
                                                 std::make_pair(port, TALVOR_STATE_CLOSED)};
    EXPECT_EQ(Notices(), expected);

    // Reconnecting while the device is still away fails, says why, and keeps the counters.
    EXPECT_EQ(TalvorOpen(port), 0);
    TalvorStatus refused = StatusOf(port);
    EXPECT_EQ(refused.state, TALVOR_STATE_CLOSED);
    EXPECT_EQ(refused.deviceGone, 1u);
    EXPECT_EQ(refused.framesStored, 1u);
    EXPECT_NE(refused.lastErrorCode, 0u);
    std::string why = LastError(port);
    std::printf("reopen while gone: \"%s\"\n", why.c_str());
    EXPECT_FALSE(StartsWith(why, "Device gone")) << "the open's own failure: " << why;
    EXPECT_NE(why.find("error " + std::to_string(refused.lastErrorCode)), std::string::npos);

    window->Clear();
    ASSERT_TRUE(Rig("start", port));
    Open(port, &dev);
    TalvorStatus back = StatusOf(port);
    EXPECT_EQ(back.state, TALVOR_STATE_OPEN);
    EXPECT_EQ(back.deviceGone, 0u);
    EXPECT_EQ(back.framesStored, 0u);
    EXPECT_EQ(back.lastErrorCode, 0u);
    EXPECT_EQ(LastError(port), "");
    ASSERT_TRUE(dev.Write("[again]"));
    char buf[TALVOR_RECEIVE_BUFFER_SIZE];
    EXPECT_TRUE(WaitUntil([&] { return TalvorGetMsg(port, buf) == 7; }, 10000));
    EXPECT_STREQ(buf, "[again]");
    ASSERT_EQ(TalvorSendMsg(port, "[out]", 5), 1);
    std::string got;
    EXPECT_TRUE(dev.ReadUntil(&got, "[out]", 10000)) << got;
    // Counted once the write has completed, which can be a moment after the device has it.
    EXPECT_TRUE(WaitUntil([&] { return StatusOf(port).messagesWritten == 1; }, 10000));
    EXPECT_EQ(window->WaitFor(STATE_NOTICE, 1, 5000), 1u);
    EXPECT_EQ(Notices()[0], std::make_pair(port, TALVOR_STATE_OPEN));
}

// A host that never asked gets nothing new: no notice, and nothing posted to the library's
// own window either. Runs in a process of its own, where no one has asked.
TEST_F(Health, DeviceGoneWithoutNoticesPostsNothing)
{
    if (!RigCuesAvailable())
        GTEST_SKIP() << "needs the rig to end a pair (tests/rig/rig.sh cues)";
    const int port = 7;
    SimDevice dev;
    Open(port, &dev);
    ULONGLONG away = EndPair(port, &dev);
    ASSERT_NE(away, 0u);
    EXPECT_TRUE(WaitUntil([&] { return StatusOf(port).state == TALVOR_STATE_GONE; }, 10000));
    EXPECT_LE(GetTickCount64() - away, GONE_WITHIN_MS);
    ASSERT_TRUE(RigDone("stop", port));
    EXPECT_EQ(TalvorClose(port), 1);
    MSG m;
    EXPECT_FALSE(PeekMessageA(&m, notifyWindow, WM_USER, 0xFFFF, PM_NOREMOVE))
        << "message " << m.message << " to the notification window";
    window->Pump();
    EXPECT_EQ(window->Of(WM_HOST_MSG_ARRIVED).size() + window->Of(STATE_NOTICE).size(), 0u);
    ASSERT_TRUE(Rig("start", port));
}

// ---- reconnecting ------------------------------------------------------------------------

const DWORD RECONNECT_MS = 200;

// Frames and messages both ways on an open port; the device end is `dev`.
void TrafficFlows(int port, SimDevice* dev, const std::string& tag)
{
    std::string in = "[in " + tag + "]", out = "[out " + tag + "]";
    ASSERT_TRUE(dev->Write(in));
    char buf[TALVOR_RECEIVE_BUFFER_SIZE];
    EXPECT_TRUE(WaitUntil([&] { return TalvorGetMsg(port, buf) != 0; }, 10000)) << tag;
    EXPECT_EQ(std::string(buf), in);
    ASSERT_EQ(TalvorSendMsg(port, out.data(), static_cast<int>(out.size())), 1) << tag;
    std::string got;
    EXPECT_TRUE(dev->ReadUntil(&got, out, 10000)) << tag << ": " << got;
}

struct Absence {
    const char* name;
    // The rig's cue that takes the device away once its pair has ended: "away" also points
    // the port at a directory (CreateFile fails, as with an adapter pulled on Windows); with
    // none, under Wine the port opens a stub that refuses the set-up.
    const char* cue;
};
const Absence ABSENCES[] = {{"pair ended", NULL}, {"port on a directory", "away"}};

// With reconnect on, a device that goes and comes back is open again by itself: gone within
// 2 s, open again within the interval and a second of its return, with no call of the host's;
// nothing but gone and then open is noticed; sends while gone are refused; the counters go on.
TEST_F(Health, ReconnectBringsTheDeviceBackByItself)
{
    if (!RigCuesAvailable())
        GTEST_SKIP() << "needs the rig to end a pair (tests/rig/rig.sh cues)";
    const int port = 6;
    ASSERT_EQ(TalvorSetStatusMessage(STATE_NOTICE), 1);
    ASSERT_EQ(TalvorSetReconnect(port, RECONNECT_MS), 1);  // kept across the closes below
    for (const Absence& a : ABSENCES) {
        SCOPED_TRACE(a.name);
        SimDevice dev;
        Open(port, &dev);
        TrafficFlows(port, &dev, "before");
        window->Pump();
        window->Clear();

        ULONGLONG away = EndPair(port, &dev);
        ASSERT_NE(away, 0u);
        EXPECT_TRUE(WaitUntil([&] { return StatusOf(port).state == TALVOR_STATE_GONE; }, 10000));
        ULONGLONG seen = GetTickCount64() - away;
        EXPECT_LE(seen, GONE_WITHIN_MS) << "gone seen after " << seen << " ms";
        ASSERT_TRUE(RigDone("stop", port));
        if (a.cue != NULL) {
            ASSERT_TRUE(Rig(a.cue, port));
        }
        // The rig takes a second or more: several retries have failed by now.
        TalvorStatus gone = StatusOf(port);
        EXPECT_EQ(gone.state, TALVOR_STATE_GONE);
        EXPECT_EQ(gone.reconnects, 0u);
        EXPECT_EQ(TalvorGetPort(port), 1);
        EXPECT_EQ(TalvorSendMsg(port, "[lost]", 6), 0) << "refused while gone";
        EXPECT_EQ(StatusOf(port).messagesWaiting, 0u);

        ASSERT_TRUE(Rig("start", port));
        ULONGLONG back = GetTickCount64();
        EXPECT_TRUE(WaitUntil([&] { return StatusOf(port).state == TALVOR_STATE_OPEN; }, 20000));
        ULONGLONG reopened = GetTickCount64() - back;
        std::printf("%s: gone seen in %llu ms, open again %llu ms after the device's return\n",
                    a.name, seen, reopened);
        EXPECT_LE(reopened, RECONNECT_MS + 1000);

        ASSERT_TRUE(dev.Open(port + 10));
        TrafficFlows(port, &dev, "after");
        // The last write is counted once it has completed, a moment after the device has it.
        EXPECT_TRUE(WaitUntil([&] { return StatusOf(port).messagesWritten == 2; }, 10000));
        TalvorStatus s = StatusOf(port);
        EXPECT_EQ(s.reconnects, 1u);
        EXPECT_LT(s.msSinceReconnect, 30000u);
        EXPECT_EQ(s.deviceGone, 1u);
        EXPECT_EQ(s.framesStored, 2u) << "a reconnect does not restart the counters";
        EXPECT_EQ(Accounted(s), 2u) << "the refused send was never accepted";
        window->Pump();
        std::vector<std::pair<int, int>> expected = {std::make_pair(port, TALVOR_STATE_GONE),
                                                     std::make_pair(port, TALVOR_STATE_OPEN)};
        EXPECT_EQ(Notices(), expected);
        EXPECT_EQ(TalvorClose(port), 1);
    }
}

// Nine devices go at once and come back; every port is open again by itself and works.
TEST_F(Health, NinePortsReconnectTogether)
{
    if (!RigCuesAvailable())
        GTEST_SKIP() << "needs the rig to end a pair (tests/rig/rig.sh cues)";
    SimDevice devs[TALVOR_MAX_PORTS + 1];
    for (int p = 1; p <= TALVOR_MAX_PORTS; ++p) {
        ASSERT_EQ(TalvorSetReconnect(p, RECONNECT_MS), 1);
        Open(p, &devs[p]);
    }
    for (int p = 1; p <= TALVOR_MAX_PORTS; ++p) {
        ASSERT_TRUE(AskRig("stop", p));
        devs[p].Close();
    }
    for (int p = 1; p <= TALVOR_MAX_PORTS; ++p) {
        EXPECT_TRUE(WaitUntil([&] { return StatusOf(p).state == TALVOR_STATE_GONE; }, 10000))
            << "COM" << p;
    }
    // A figure, not a check: the CPU that the nine retrying readers cost (the whole process
    // less this thread, which polls the rig meanwhile) while the rig ends the pairs one by one.
    double cpu0 = CpuMs() - ThreadCpuMs();
    ULONGLONG t0 = GetTickCount64();
    for (int p = 1; p <= TALVOR_MAX_PORTS; ++p)
        ASSERT_TRUE(RigDone("stop", p));
    double cpu = CpuMs() - ThreadCpuMs() - cpu0;
    ULONGLONG window = GetTickCount64() - t0;
    std::printf("nine ports retrying every %lu ms: %.2f%% of a CPU in %llu ms (%.3f%% a port)\n",
                static_cast<unsigned long>(RECONNECT_MS), cpu * 100.0 / static_cast<double>(window),
                window, cpu * 100.0 / static_cast<double>(window) / TALVOR_MAX_PORTS);
    for (int p = 1; p <= TALVOR_MAX_PORTS; ++p)
        ASSERT_TRUE(AskRig("start", p));
    for (int p = 1; p <= TALVOR_MAX_PORTS; ++p) {
        ASSERT_TRUE(RigDone("start", p));
        ULONGLONG back = GetTickCount64();
        EXPECT_TRUE(WaitUntil([&] { return StatusOf(p).state == TALVOR_STATE_OPEN; }, 20000))
            << "COM" << p;
        EXPECT_LE(GetTickCount64() - back, RECONNECT_MS + 1000) << "COM" << p;
    }
    for (int p = 1; p <= TALVOR_MAX_PORTS; ++p) {
        ASSERT_TRUE(devs[p].Open(p + 10));
        TrafficFlows(p, &devs[p], "COM" + std::to_string(p));
        EXPECT_EQ(StatusOf(p).reconnects, 1u) << "COM" << p;
        EXPECT_EQ(TalvorSetReconnect(p, 0), 1);
    }
}

// A close while the library retries ends the retries at once (within the close's bound) and
// the port stays closed when the device comes back; off, a gone port is never reopened.
TEST_F(Health, CloseWhileRetryingEndsTheRetries)
{
    if (!RigCuesAvailable())
        GTEST_SKIP() << "needs the rig to end a pair (tests/rig/rig.sh cues)";
    const int port = 7;
    ASSERT_EQ(TalvorSetStatusMessage(STATE_NOTICE), 1);
    ASSERT_EQ(TalvorSetReconnect(port, TALVOR_RECONNECT_MAX_MS), 1);
    SimDevice dev;
    Open(port, &dev);
    window->WaitFor(STATE_NOTICE, 1, 5000);
    window->Clear();
    ASSERT_NE(EndPair(port, &dev), 0u);
    EXPECT_TRUE(WaitUntil([&] { return StatusOf(port).state == TALVOR_STATE_GONE; }, 10000));
    ASSERT_TRUE(RigDone("stop", port));
    ULONGLONG before = GetTickCount64();
    EXPECT_EQ(TalvorClose(port), 1);
    ULONGLONG took = GetTickCount64() - before;
    std::printf("TalvorClose while retrying: %llu ms\n", took);
    EXPECT_LE(took, 1600u) << "the close's documented bound";
    EXPECT_EQ(TalvorGetPort(port), 0);
    EXPECT_EQ(StatusOf(port).state, TALVOR_STATE_CLOSED);

    ASSERT_EQ(TalvorSetReconnect(port, 0), 1);
    ASSERT_TRUE(Rig("start", port));
    EXPECT_EQ(StatusOf(port).state, TALVOR_STATE_CLOSED);
    EXPECT_EQ(StatusOf(port).reconnects, 0u);
    window->Pump();
    std::vector<std::pair<int, int>> expected = {std::make_pair(port, TALVOR_STATE_GONE),
                                                 std::make_pair(port, TALVOR_STATE_CLOSED)};
    EXPECT_EQ(Notices(), expected);
    // Reconnect off: a gone port stays gone (no retry brings it back) until the host acts.
    Open(port, &dev);
    ASSERT_NE(EndPair(port, &dev), 0u);
    EXPECT_TRUE(WaitUntil([&] { return StatusOf(port).state == TALVOR_STATE_GONE; }, 10000));
    ASSERT_TRUE(RigDone("stop", port));
    ASSERT_TRUE(Rig("start", port));
    EXPECT_EQ(StatusOf(port).state, TALVOR_STATE_GONE);
    EXPECT_EQ(StatusOf(port).reconnects, 0u);
}

// A host's own reopen of a gone port that fails closes the port, and every notice names the
// port: gone, then closed; the counters stay for the host to read.
TEST_F(Health, FailedReopenOfAGonePortIsNoticedWithItsPort)
{
    if (!RigCuesAvailable())
        GTEST_SKIP() << "needs the rig to end a pair (tests/rig/rig.sh cues)";
    const int port = 8;
    ASSERT_EQ(TalvorSetStatusMessage(STATE_NOTICE), 1);
    for (const Absence& a : ABSENCES) {
        SCOPED_TRACE(a.name);
        SimDevice dev;
        Open(port, &dev);
        ASSERT_TRUE(dev.Write("[kept]"));
        ASSERT_TRUE(WaitUntil([&] { return StatusOf(port).framesStored == 1; }, 10000));
        window->WaitFor(STATE_NOTICE, 1, 5000);
        window->Clear();
        ASSERT_NE(EndPair(port, &dev), 0u);
        EXPECT_TRUE(WaitUntil([&] { return StatusOf(port).state == TALVOR_STATE_GONE; }, 10000));
        ASSERT_TRUE(RigDone("stop", port));
        if (a.cue != NULL) {
            ASSERT_TRUE(Rig(a.cue, port));
        }

        EXPECT_EQ(TalvorOpen(port), 0);
        TalvorStatus s = StatusOf(port);
        EXPECT_EQ(s.state, TALVOR_STATE_CLOSED);
        EXPECT_EQ(s.framesStored, 1u);
        EXPECT_EQ(s.deviceGone, 1u);
        std::string why = LastError(port);
        std::printf("%s: reopen refused: \"%s\"\n", a.name, why.c_str());
        if (a.cue != NULL) {
            EXPECT_TRUE(StartsWith(why, "Port is not found (CreateFile): ")) << why;
        }
        window->WaitFor(STATE_NOTICE, 2, 5000);
        window->Pump();
        std::vector<std::pair<int, int>> expected = {std::make_pair(port, TALVOR_STATE_GONE),
                                                     std::make_pair(port, TALVOR_STATE_CLOSED)};
        EXPECT_EQ(Notices(), expected);
        ASSERT_TRUE(Rig("start", port));
    }
}

// ---- a failed open -----------------------------------------------------------------------

// COM9 on a plain file (tests/rig/port_on_file.sh): it opens, but refuses the serial set-up.
TEST(HealthFailedOpen, SaysWhichStepFailedAndWhy)
{
    if (std::getenv("TALVOR_PLAIN_FILE") == NULL)
        GTEST_SKIP() << "needs COM9 on a plain file (tests/rig/port_on_file.sh)";
    EXPECT_EQ(TalvorOpen(9), 0);
    TalvorStatus s = StatusOf(9);
    EXPECT_EQ(s.state, TALVOR_STATE_CLOSED);
    EXPECT_NE(s.lastErrorCode, 0u);
    std::string text = LastError(9);
    std::printf("failed open: \"%s\"\n", text.c_str());
    bool step = StartsWith(text, "Cannot set Timeouts (SetCommTimeouts): ") ||
                StartsWith(text, "Cannot set Comm events (SetCommMask): ");
    EXPECT_TRUE(step) << text;
    EXPECT_NE(text.find("): error " + std::to_string(s.lastErrorCode)), std::string::npos)
        << text;

    char small[10];
    EXPECT_EQ(TalvorGetLastError(9, small, sizeof small), 9);
    EXPECT_EQ(std::string(small), text.substr(0, 9));
    EXPECT_EQ(TalvorClose(9), 1);
    EXPECT_EQ(LastError(9), text) << "kept until the next opening";
}

}  // namespace
