// The trace as a host sees it: TalvorSetTrace and TalvorGetTrace on the rig's null-modem pairs,
// the device end driven from the test. The gone-and-back case ends a pair and runs under
// `tests/rig/rig.sh cues`.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "talvor.h"
#include "support/rig_cues.h"
#include "support/sim_device.h"
#include "support/wait_until.h"

namespace {

const DWORD RING = 1 << 20;

struct Rec {
    UINT16 kind;
    UINT64 timeUs;
    UINT32 value;
    UINT32 code;
    std::string data;
};

// The records of a copy; one that does not hold together fails the test.
std::vector<Rec> Parse(const std::vector<char>& bytes, int n)
{
    std::vector<Rec> out;
    int at = 0;
    while (at < n) {
        TalvorTraceRecord h;
        if (n - at < TALVOR_TRACE_HEADER_SIZE) {
            ADD_FAILURE() << "a cut header at " << at << " of " << n;
            break;
        }
        std::memcpy(&h, bytes.data() + at, sizeof h);
        const int size = static_cast<int>((TALVOR_TRACE_HEADER_SIZE + h.length + 7u) / 8u * 8u);
        if (static_cast<int>(h.size) != size || size > n - at || h.kind < TALVOR_TRACE_READ ||
            h.kind > TALVOR_TRACE_FAILURE) {
            ADD_FAILURE() << "no record at " << at << ": size " << h.size << ", kind " << h.kind;
            break;
        }
        Rec r = {h.kind, h.timeUs, h.value, h.code,
                 std::string(bytes.data() + at + TALVOR_TRACE_HEADER_SIZE, h.length)};
        if (!out.empty()) {
            EXPECT_GE(r.timeUs, out.back().timeUs) << "times go back at " << at;
        }
        out.push_back(r);
        at += size;
    }
    return out;
}

std::vector<Rec> TraceOf(int port)
{
    int needed = TalvorGetTrace(port, NULL, 0);
    EXPECT_GE(needed, 0);
    std::vector<char> bytes(static_cast<size_t>(needed) + 65536);
    int n = TalvorGetTrace(port, bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_GE(n, 0);
    return Parse(bytes, n);
}

// The records after the first `from`, reads apart: under Wine a device's bytes may come in
// any number of reads, so those are joined into `read`, and so are runs of bytes outside
// frames that only reads separate.
struct Seen {
    std::string read;
    std::vector<Rec> events;
};

Seen From(const std::vector<Rec>& all, size_t from)
{
    Seen s;
    bool outsideRun = false;
    for (size_t k = from; k < all.size(); ++k) {
        const Rec& r = all[k];
        if (r.kind == TALVOR_TRACE_READ) {
            s.read += r.data;
            continue;
        }
        if (r.kind == TALVOR_TRACE_OUTSIDE_FRAMES && outsideRun) {
            s.events.back().data += r.data;
            continue;
        }
        outsideRun = r.kind == TALVOR_TRACE_OUTSIDE_FRAMES;
        s.events.push_back(r);
    }
    return s;
}

void Fetch(int port)
{
    static char buffer[TALVOR_RECEIVE_BUFFER_SIZE];
    while (TalvorGetMsg(port, buffer) > 0) {
    }
}

class Trace : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (int p = 1; p <= TALVOR_MAX_PORTS; ++p) {
            TalvorClose(p);
            TalvorSetTrace(p, 0);
        }
    }
    void Open(int port, SimDevice* dev, DWORD ring = RING)
    {
        ASSERT_EQ(TalvorSetTrace(port, ring), 1);
        ASSERT_TRUE(dev->Open(port + 10));
        ASSERT_EQ(TalvorOpen(port), 1);
    }
};

TEST_F(Trace, BadArgumentsGiveZeroAndChangeNothing)
{
    const int ports[] = {0, -1, 10, INT_MIN, INT_MAX};
    char buffer[64];
    for (int port : ports) {
        EXPECT_EQ(TalvorSetTrace(port, RING), 0) << port;
        EXPECT_EQ(TalvorGetTrace(port, buffer, sizeof buffer), -1) << port;
        EXPECT_EQ(TalvorGetTrace(port, NULL, 0), -1) << port;
    }
    ASSERT_EQ(TalvorSetTrace(2, TALVOR_TRACE_MIN_BYTES), 1);
    ASSERT_EQ(TalvorOpen(2), 1);  // its opening is recorded
    ASSERT_TRUE(WaitUntil([] { return TalvorGetTrace(2, NULL, 0) > 0; }, 10000));
    const int held = TalvorGetTrace(2, NULL, 0);
    const DWORD sizes[] = {1, TALVOR_TRACE_MIN_BYTES - 1, TALVOR_TRACE_MAX_BYTES + 1, 0xFFFFFFFFu};
    for (DWORD bytes : sizes) {
        EXPECT_EQ(TalvorSetTrace(2, bytes), 0) << bytes;
        EXPECT_EQ(TalvorGetTrace(2, NULL, 0), held) << "the ring stays after " << bytes;
    }
    EXPECT_EQ(TalvorGetTrace(2, buffer, -1), -1);
    EXPECT_EQ(TalvorGetTrace(2, NULL, 8), -1);
    EXPECT_EQ(TalvorGetTrace(2, buffer, 8), 0) << "no record fits in 8 bytes";
    EXPECT_EQ(TalvorSetTrace(2, TALVOR_TRACE_MIN_BYTES), 1) << "the size in force";
    EXPECT_EQ(TalvorGetTrace(2, NULL, 0), held) << "keeps the ring";
    EXPECT_EQ(TalvorSetTrace(2, TALVOR_TRACE_MAX_BYTES), 1);
    EXPECT_EQ(TalvorSetTrace(9, 0), 1) << "off on a port that never traced";
}

// What each event puts into the trace: the device's bytes as reads, and in order the records
// of what became of them and of the host's side.
struct KindCase {
    const char* name;
    int port;
    std::string device;             // written by the device end
    const char* host;               // sent by the host, or NULL
    const char* deviceGets;         // what the device must receive
    std::vector<UINT16> kinds;      // the records other than reads, in order
    std::vector<std::string> data;  // and their bytes
};

std::string Numbered(int count)
{
    std::string s;
    for (int i = 0; i < count; ++i)
        s += "[" + std::to_string(100 + i) + "]";
    return s;
}

std::vector<UINT16> Replacing(int stored, int replaced)
{
    std::vector<UINT16> kinds(static_cast<size_t>(stored - replaced), TALVOR_TRACE_FRAME_STORED);
    for (int i = 0; i < replaced; ++i) {
        kinds.push_back(TALVOR_TRACE_FRAME_REPLACED);
        kinds.push_back(TALVOR_TRACE_FRAME_STORED);
    }
    return kinds;
}

std::vector<std::string> ReplacingData(int stored, int replaced)
{
    std::vector<std::string> data;
    for (int i = 0; i < stored; ++i) {
        if (i >= stored - replaced)
            data.push_back("");
        data.push_back("[" + std::to_string(100 + i) + "]");
    }
    return data;
}

const std::string LONG_FRAME = "[" + std::string(8200, 'x') + "][ok]";

const KindCase KIND_CASES[] = {
    {"a frame", 1, "[ab]", NULL, "", {TALVOR_TRACE_FRAME_STORED}, {"[ab]"}},
    {"a keep-alive and its answer",
     2,
     "[1S]",
     NULL,
     "[1A]",
     {TALVOR_TRACE_KEEP_ALIVE, TALVOR_TRACE_WRITE_ANSWER},
     {"[1S]", "[1A]"}},
    {"a host message", 3, "", "[hello]", "[hello]", {TALVOR_TRACE_WRITE_MESSAGE}, {"[hello]"}},
    {"34 frames unfetched: 2 replaced", 4, Numbered(34), NULL, "", Replacing(34, 2),
     ReplacingData(34, 2)},
    {"a frame past 8191 bytes",
     5,
     LONG_FRAME,
     NULL,
     "",
     {TALVOR_TRACE_FRAME_TOO_LONG, TALVOR_TRACE_OUTSIDE_FRAMES, TALVOR_TRACE_FRAME_STORED},
     {LONG_FRAME.substr(0, 32), std::string(10, 'x') + "]", "[ok]"}},
    {"bytes outside frames",
     6,
     "ab]c[XY]d",
     NULL,
     "",
     {TALVOR_TRACE_OUTSIDE_FRAMES, TALVOR_TRACE_FRAME_STORED, TALVOR_TRACE_OUTSIDE_FRAMES},
     {"ab]c", "[XY]", "d"}},
};

TEST_F(Trace, EachKindOfRecordWhereItsEventHappens)
{
    for (const KindCase& c : KIND_CASES) {
        SCOPED_TRACE(c.name);
        SimDevice dev;
        Open(c.port, &dev);
        std::vector<Rec> opened;
        ASSERT_TRUE(WaitUntil([&] { return !(opened = TraceOf(c.port)).empty(); }, 10000));
        ASSERT_EQ(opened.size(), 1u) << "only the opening so far";
        EXPECT_EQ(opened[0].kind, TALVOR_TRACE_STATE);
        EXPECT_EQ(opened[0].value, static_cast<UINT32>(TALVOR_STATE_OPEN));

        if (!c.device.empty()) {
            ASSERT_TRUE(dev.Write(c.device));
        }
        if (c.host != NULL) {
            ASSERT_EQ(TalvorSendMsg(c.port, c.host, static_cast<int>(std::strlen(c.host))), 1);
        }
        std::string got;
        if (*c.deviceGets != 0) {
            EXPECT_TRUE(dev.ReadUntil(&got, c.deviceGets, 10000)) << "device read " << got;
        }
        Seen seen;
        EXPECT_TRUE(WaitUntil(
            [&] {
                seen = From(TraceOf(c.port), 1);
                return seen.events.size() >= c.kinds.size() && seen.read.size() >= c.device.size();
            },
            10000));
        EXPECT_EQ(seen.read, c.device);
        ASSERT_EQ(seen.events.size(), c.kinds.size());
        for (size_t k = 0; k < c.kinds.size(); ++k) {
            EXPECT_EQ(seen.events[k].kind, c.kinds[k]) << k;
            EXPECT_EQ(seen.events[k].data, c.data[k]) << k;
            EXPECT_EQ(seen.events[k].code, 0u) << k;
        }
        const Rec& last = seen.events.back();
        if (last.kind == TALVOR_TRACE_WRITE_ANSWER || last.kind == TALVOR_TRACE_WRITE_MESSAGE) {
            EXPECT_EQ(last.value, last.data.size()) << "written whole";
        }
        if (last.kind == TALVOR_TRACE_FRAME_STORED) {
            TalvorStatus s;
            s.size = sizeof s;
            ASSERT_EQ(TalvorGetStatus(c.port, &s), 1);
            EXPECT_EQ(last.value, s.framesWaiting) << "frames waiting when it was stored";
        }
        Fetch(c.port);
        TalvorClose(c.port);
    }
}

// A small ring under many frames keeps the newest, as much as fits, whole.
TEST_F(Trace, SmallRingKeepsTheNewestAndDropsTheOldestWhole)
{
    SimDevice dev;
    Open(7, &dev, TALVOR_TRACE_MIN_BYTES);
    std::string frames;
    for (int i = 0; i < 2000; ++i)
        frames += "[" + std::to_string(10000 + i) + "]";
    ASSERT_TRUE(dev.Write(frames));
    std::vector<Rec> got;
    ASSERT_TRUE(WaitUntil(
        [&] {
            Fetch(7);
            got = TraceOf(7);
            return !got.empty() && got.back().kind == TALVOR_TRACE_FRAME_STORED &&
                   got.back().data == "[11999]";
        },
        20000));
    const int held = TalvorGetTrace(7, NULL, 0);
    EXPECT_LE(held, static_cast<int>(TALVOR_TRACE_MIN_BYTES));
    EXPECT_GT(held, static_cast<int>(TALVOR_TRACE_MIN_BYTES) - 8300) << "the ring is used";
    EXPECT_NE(got.front().kind, TALVOR_TRACE_STATE) << "the opening's record was pushed out";
    // The frames kept are the last ones, in order, without a gap.
    int expected = -1;
    for (const Rec& r : got) {
        if (r.kind != TALVOR_TRACE_FRAME_STORED)
            continue;
        int number = std::atoi(r.data.c_str() + 1);
        if (expected >= 0) {
            EXPECT_EQ(number, expected);
        }
        expected = number + 1;
    }
    EXPECT_EQ(expected, 12000);
}

// Index of the first record at or after `from` of `kind` (with `data`, unless NULL); -1.
int Find(const std::vector<Rec>& all, size_t from, UINT16 kind, const char* data = NULL)
{
    for (size_t k = from; k < all.size(); ++k) {
        if (all[k].kind == kind && (data == NULL || all[k].data == data))
            return static_cast<int>(k);
    }
    return -1;
}

// The setting and the records outlive a close and the next opening; 0 frees the ring.
TEST_F(Trace, KeptAcrossCloseAndReopenUntilTurnedOff)
{
    SimDevice dev;
    Open(8, &dev);
    ASSERT_TRUE(dev.Write("[first]"));
    ASSERT_TRUE(WaitUntil(
        [] { return Find(TraceOf(8), 0, TALVOR_TRACE_FRAME_STORED, "[first]") >= 0; }, 10000));
    EXPECT_EQ(TalvorClose(8), 1);
    std::vector<Rec> closed = TraceOf(8);
    ASSERT_FALSE(closed.empty());
    EXPECT_EQ(closed.back().kind, TALVOR_TRACE_STATE);
    EXPECT_EQ(closed.back().value, static_cast<UINT32>(TALVOR_STATE_CLOSED));

    ASSERT_EQ(TalvorOpen(8), 1);
    ASSERT_TRUE(dev.Write("[second]"));
    std::vector<Rec> after;
    ASSERT_TRUE(WaitUntil(
        [&] {
            after = TraceOf(8);
            return Find(after, 0, TALVOR_TRACE_FRAME_STORED, "[second]") >= 0;
        },
        10000));
    ASSERT_GT(after.size(), closed.size());
    for (size_t k = 0; k < closed.size(); ++k)
        EXPECT_EQ(after[k].timeUs, closed[k].timeUs) << "the first session's records stay";
    EXPECT_EQ(after[closed.size()].kind, TALVOR_TRACE_STATE);
    EXPECT_EQ(after[closed.size()].value, static_cast<UINT32>(TALVOR_STATE_OPEN));

    EXPECT_EQ(TalvorSetTrace(8, 0), 1);
    EXPECT_EQ(TalvorGetTrace(8, NULL, 0), 0);
    ASSERT_TRUE(dev.Write("[third]"));
    char frame[TALVOR_RECEIVE_BUFFER_SIZE];
    ASSERT_TRUE(WaitUntil([&] { return TalvorGetMsg(8, frame) == 7; }, 10000));
    EXPECT_EQ(TalvorGetTrace(8, NULL, 0), 0) << "off records nothing";
    EXPECT_EQ(TalvorGetTrace(8, frame, sizeof frame), 0);
}

// A flood on one port while another thread copies the trace again and again: every copy
// holds whole records only, and the frames in it are the device's frames.
struct Copier {
    int port;
    volatile LONG stop;
    LONG copies;
    LONG frames;
    LONG bad;
};

DWORD WINAPI CopyTrace(LPVOID arg)
{
    Copier* c = static_cast<Copier*>(arg);
    std::vector<char> bytes(RING);
    const std::string unit = "[" + std::string(60, 'f') + "]";  // the Flooder's
    while (!c->stop) {
        int n = TalvorGetTrace(c->port, bytes.data(), static_cast<int>(bytes.size()));
        int at = 0;
        while (at < n) {
            TalvorTraceRecord h;
            std::memcpy(&h, bytes.data() + at, sizeof h);
            if (h.size != (TALVOR_TRACE_HEADER_SIZE + h.length + 7u) / 8u * 8u ||
                static_cast<int>(h.size) > n - at) {
                ++c->bad;
                break;
            }
            std::string data(bytes.data() + at + TALVOR_TRACE_HEADER_SIZE, h.length);
            if (h.kind == TALVOR_TRACE_FRAME_STORED) {
                ++c->frames;
                c->bad += data != unit;
            } else if (h.kind == TALVOR_TRACE_READ) {
                c->bad += data.find_first_not_of("[f]") != std::string::npos;
            }
            at += static_cast<int>(h.size);
        }
        ++c->copies;
    }
    return 0;
}

TEST_F(Trace, CopiesFromAnotherThreadDuringAFloodAreNeverTorn)
{
    SimDevice dev;
    Open(9, &dev, 65536);
    Copier c = {9, 0, 0, 0, 0};
    HANDLE copier = CreateThread(NULL, 0, CopyTrace, &c, 0, NULL);
    ASSERT_NE(copier, (HANDLE)NULL);
    {
        Flooder flood(&dev);
        EXPECT_TRUE(WaitUntil(
            [&] {
                Fetch(9);
                return c.copies >= 200 && c.frames >= 20000;
            },
            60000));
    }
    c.stop = 1;
    EXPECT_EQ(WaitForSingleObject(copier, 10000), WAIT_OBJECT_0);
    CloseHandle(copier);
    std::printf("%ld copies, %ld frames in them\n", c.copies, c.frames);
    EXPECT_EQ(c.bad, 0);
    EXPECT_GT(c.frames, 0);
}

// Gone and back, with the reconnect on: the failure, then the states, in order.
TEST(TraceGone, GoneAndBackAreRecorded)
{
    if (!RigCuesAvailable())
        GTEST_SKIP() << "needs the rig to end a pair (tests/rig/rig.sh cues)";
    const int port = 5;
    ASSERT_EQ(TalvorSetTrace(port, RING), 1);
    ASSERT_EQ(TalvorSetReconnect(port, 200), 1);
    SimDevice dev;
    ASSERT_TRUE(dev.Open(port + 10));
    ASSERT_EQ(TalvorOpen(port), 1);
    ASSERT_TRUE(dev.Write("[before]"));
    ASSERT_TRUE(WaitUntil([] { return TraceOf(port).size() >= 3; }, 10000));

    ASSERT_NE(EndPair(port, &dev), 0u);
    TalvorStatus s;
    s.size = sizeof s;
    EXPECT_TRUE(WaitUntil(
        [&] { return TalvorGetStatus(port, &s) == 1 && s.state == TALVOR_STATE_GONE; }, 10000));
    ASSERT_TRUE(RigDone("stop", port));
    ASSERT_TRUE(Rig("start", port));
    EXPECT_TRUE(WaitUntil(
        [&] { return TalvorGetStatus(port, &s) == 1 && s.state == TALVOR_STATE_OPEN; }, 20000));
    ASSERT_TRUE(dev.Open(port + 10));
    ASSERT_TRUE(dev.Write("[after]"));
    std::vector<Rec> got;
    EXPECT_TRUE(WaitUntil(
        [&] {
            got = TraceOf(port);
            return !got.empty() && got.back().data == "[after]";
        },
        10000));
    TalvorClose(port);
    TalvorSetReconnect(port, 0);
    TalvorSetTrace(port, 0);

    // Open, the frame, then (failures seen first) gone with its cause, open again, the frame.
    std::vector<UINT32> states;
    bool goneFailure = false;
    for (const Rec& r : got) {
        if (r.kind == TALVOR_TRACE_STATE)
            states.push_back(r.value);
        if (r.kind == TALVOR_TRACE_FAILURE && r.data == "Device gone") {
            EXPECT_TRUE(states.size() == 1) << "recorded before the state changes";
            goneFailure = true;
        }
    }
    std::vector<UINT32> expected = {TALVOR_STATE_OPEN, TALVOR_STATE_GONE, TALVOR_STATE_OPEN};
    EXPECT_EQ(states, expected);
    EXPECT_TRUE(goneFailure);
    for (const Rec& r : got)
        std::printf("  kind %u value %u code %u %s\n", r.kind, r.value, r.code, r.data.c_str());
}

}  // namespace
