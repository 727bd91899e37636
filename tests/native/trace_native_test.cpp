// The trace natively, for the sanitizers: the ring's records and what it drops, copies taken
// by other threads while a writer floods it (ThreadSanitizer), and each kind of record where
// its event happens on the fake device. Every wait has a deadline; no test sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_win32.h"
#include "link/port_channel.h"

namespace {

// Polls the condition and yields in between. At the deadline it asks once more, so a thread that
// was kept from running for long does not fail over something that has happened meanwhile. The
// condition can run many times and must stand being repeated.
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

// One record taken out of a copy: the fields of its 24-byte header in their order there, then the
// data without the padding.
struct Record {
    uint32_t size;
    uint16_t kind;
    uint16_t length;
    uint64_t timeUs;
    uint32_t value;
    uint32_t code;
    std::string data;
};

// Splits a copy into records; a record that does not hold together fails the test.
std::vector<Record> Parse(const unsigned char* bytes, int n)
{
    // Uses EXPECT and break because an ASSERT cannot leave a function that returns a value. After
    // a bad size the walk has to stop, since the next record's offset would come from it.
    std::vector<Record> out;
    int at = 0;
    while (at < n) {
        Record r;
        EXPECT_GE(n - at, static_cast<int>(TRACE_HEADER_BYTES)) << "a cut header at " << at;
        if (n - at < static_cast<int>(TRACE_HEADER_BYTES))
            break;
        // memcpy reads each field at its fixed offset without asking the buffer to be aligned for
        // it.
        std::memcpy(&r.size, bytes + at, 4);
        std::memcpy(&r.kind, bytes + at + 4, 2);
        std::memcpy(&r.length, bytes + at + 6, 2);
        std::memcpy(&r.timeUs, bytes + at + 8, 8);
        std::memcpy(&r.value, bytes + at + 16, 4);
        std::memcpy(&r.code, bytes + at + 20, 4);
        // Sizes are rounded up to whole 8-byte words: 24 + 2 bytes of data make 32 with six bytes
        // of padding, 24 + 8 make 32 with none. The padding must be zero, so nothing left from an
        // older record shows through.
        const uint32_t want = (TRACE_HEADER_BYTES + r.length + 7) / 8 * 8;
        EXPECT_EQ(r.size, want) << "record at " << at;
        if (r.size != want || static_cast<int>(r.size) > n - at)
            break;
        r.data.assign(reinterpret_cast<const char*>(bytes + at + TRACE_HEADER_BYTES), r.length);
        for (uint32_t pad = TRACE_HEADER_BYTES + r.length; pad < r.size; ++pad)
            EXPECT_EQ(bytes[at + pad], 0) << "padding of the record at " << at;
        out.push_back(r);
        at += static_cast<int>(r.size);
    }
    return out;
}

std::vector<Record> Records(PortTrace& trace)
{
    // The call without a buffer only tells the size needed. A writer may add records before the
    // second call, so the buffer gets some room to spare.
    int needed = trace.Get(NULL, 0);
    std::vector<unsigned char> bytes(static_cast<size_t>(needed) + TRACE_MAX_BYTES / 64);
    int n = trace.Get(bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_GE(n, 0);
    return Parse(bytes.data(), n);
}

// Record i of a writer: its number in value, a length and a filling that depend on it, so
// that a torn or mixed copy shows.
std::string DataOf(uint32_t i)
{
    // Lengths run from 0 to 299: record 0 is empty, record 1 has 7919 % 300 = 119 letters B. For
    // large numbers the product wraps, which is well defined for unsigned values, so writer and
    // checker still agree.
    return std::string(i * 7919 % 300, static_cast<char>('A' + i % 26));
}

// The number stands in value and inverted in code, and length and letter follow from it, so a mix
// of two records fails at least one check. A caller that cannot know the number passes the
// record's own value and tests whether the record agrees with itself.
void ExpectWritten(const Record& r, uint32_t i)
{
    EXPECT_EQ(r.kind, TRACE_READ);
    EXPECT_EQ(r.value, i);
    EXPECT_EQ(r.code, ~i);
    EXPECT_EQ(r.data, DataOf(i)) << "record " << i;
}

TEST(TraceNative, OffByDefaultAndSizesOutOfBoundsChangeNothing)
{
    PortTrace trace;
    EXPECT_FALSE(trace.On());
    EXPECT_EQ(trace.Bytes(), 0u);
    trace.Note(TRACE_READ, "ab", 2);
    EXPECT_EQ(trace.Get(NULL, 0), 0);

    // One value just outside each bound, and the extremes. 0 is not among them because it is a
    // valid request that turns the trace off.
    const DWORD refused[] = {1, TRACE_MIN_BYTES - 1, TRACE_MAX_BYTES + 1, 0xFFFFFFFFu};
    for (DWORD bytes : refused) {
        EXPECT_EQ(trace.Set(bytes), 0) << bytes;
        EXPECT_EQ(trace.Bytes(), 0u) << bytes;
    }
    // The size is rounded down to whole words, so the ring gets exactly TRACE_MIN_BYTES. That
    // makes the later request for TRACE_MIN_BYTES the size already in force, which must not empty
    // the ring.
    ASSERT_EQ(trace.Set(TRACE_MIN_BYTES + 7), 1);
    EXPECT_EQ(trace.Bytes(), TRACE_MIN_BYTES) << "whole words";
    trace.Note(TRACE_READ, "ab", 2);
    EXPECT_EQ(trace.Set(TRACE_MAX_BYTES + 1), 0);
    EXPECT_EQ(Records(trace).size(), 1u) << "a refused size leaves the ring";
    EXPECT_EQ(trace.Set(TRACE_MIN_BYTES), 1);
    EXPECT_EQ(Records(trace).size(), 1u) << "the size in force keeps it";
    EXPECT_EQ(trace.Set(TRACE_MIN_BYTES * 2), 1);
    EXPECT_EQ(Records(trace).size(), 0u) << "a new size starts empty";
    EXPECT_EQ(trace.Set(TRACE_MAX_BYTES), 1);
    EXPECT_EQ(trace.Set(0), 1);
    EXPECT_FALSE(trace.On());
    EXPECT_EQ(trace.Bytes(), 0u) << "off frees the ring";
    trace.Note(TRACE_READ, "ab", 2);
    EXPECT_EQ(trace.Get(NULL, 0), 0);
}

// Records of every length wrap the ring many times: what is left is always the newest,
// whole, in order, and as much of them as fits.
TEST(TraceNative, RingKeepsTheNewestAndDropsTheOldestWhole)
{
    PortTrace trace;
    ASSERT_EQ(trace.Set(TRACE_MIN_BYTES), 1);
    uint64_t lastTime = 0;
    for (uint32_t i = 0; i < 3000; ++i) {
        std::string data = DataOf(i);
        trace.Note(TRACE_READ, data.data(), static_cast<DWORD>(data.size()), i, ~i);
        // Every write is made but only each 97th is followed by a check, 31 in all, as each check
        // copies and parses the whole ring.
        if (i % 97 != 0)
            continue;
        std::vector<Record> got = Records(trace);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().value, i) << "the newest is there";
        DWORD held = 0;
        for (size_t k = 0; k < got.size(); ++k) {
            // Counts back from the newest: with record 97 last and ten kept, the first must be 88.
            // One missing or repeated record shifts the numbers and fails.
            ExpectWritten(got[k], got.back().value - static_cast<uint32_t>(got.size() - 1 - k));
            held += got[k].size;
        }
        EXPECT_LE(held, TRACE_MIN_BYTES);
        // The record before the oldest kept would not have fitted beside the others.
        uint32_t before = got.front().value;
        // If the oldest kept is record 0, nothing has been dropped yet and there is no record
        // before it to measure.
        if (before > 0) {
            EXPECT_GT(held + (TRACE_HEADER_BYTES + DataOf(before - 1).size() + 7) / 8 * 8,
                      TRACE_MIN_BYTES);
        }
        // Compares the oldest record with the newest of the previous check, 97 writes earlier.
        // This counts on the ring turning over completely in that time; with a much larger minimum
        // size, older records could still be at the front.
        EXPECT_GE(got.front().timeUs, lastTime);
        for (size_t k = 1; k < got.size(); ++k)
            EXPECT_GE(got[k].timeUs, got[k - 1].timeUs);
        lastTime = got.back().timeUs;
    }
}

// A buffer too small for everything gets the newest records that fit, oldest first.
TEST(TraceNative, SmallBufferGetsTheNewestWholeRecords)
{
    PortTrace trace;
    ASSERT_EQ(trace.Set(TRACE_MIN_BYTES), 1);
    for (uint32_t i = 0; i < 10; ++i)
        trace.Note(TRACE_READ, "12345678", 8, i);
    // Each record takes 32 bytes.
    const int needed = trace.Get(NULL, 0);
    // A header of 24 bytes and 8 of data need no padding, so ten records make 320.
    EXPECT_EQ(needed, 320);
    struct Case {
        int capacity;
        size_t records;
    };
    // At 319 bytes nine records fit and 31 bytes stay unused, since a record is never cut. With
    // room for two, records 8 and 9 come out, the older first.
    const Case cases[] = {{320, 10}, {1000, 10}, {319, 9}, {64, 2},
                          {63, 1},   {32, 1},    {31, 0},  {1, 0}};
    for (const Case& c : cases) {
        // The buffer is longer than the capacity told to Get and filled with 0xEE, so a write
        // beyond the capacity shows in the first byte after it.
        std::vector<unsigned char> buffer(static_cast<size_t>(c.capacity) + 8, 0xEE);
        int n = trace.Get(buffer.data(), c.capacity);
        EXPECT_EQ(n, static_cast<int>(c.records) * 32) << c.capacity;
        EXPECT_EQ(buffer[static_cast<size_t>(c.capacity)], 0xEE) << "nothing past the capacity";
        std::vector<Record> got = Parse(buffer.data(), n);
        ASSERT_EQ(got.size(), c.records) << c.capacity;
        for (size_t k = 0; k < got.size(); ++k)
            EXPECT_EQ(got[k].value, 10 - c.records + k) << c.capacity;
    }
}

// A writer floods a small ring while other threads take copies and switch sizes: no copy
// ever holds a torn record, a record of another size, or a gap.
TEST(TraceNative, CopiesDuringAFloodAreNeverTorn)
{
    PortTrace trace;
    ASSERT_EQ(trace.Set(TRACE_MIN_BYTES), 1);
    std::atomic<bool> stop(false);
    std::atomic<uint32_t> written(0);
    std::thread writer([&] {
        for (uint32_t i = 0; !stop; ++i) {
            std::string data = DataOf(i);
            trace.Note(TRACE_READ, data.data(), static_cast<DWORD>(data.size()), i, ~i);
            // Holds the number of the last record written, not a count.
            written = i;
        }
    });
    std::atomic<int> copies(0), records(0);
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            // As large as the ring, so a copy never has to leave out records for want of room.
            std::vector<unsigned char> buffer(TRACE_MIN_BYTES);
            while (!stop) {
                int n = trace.Get(buffer.data(), static_cast<int>(buffer.size()));
                std::vector<Record> got = Parse(buffer.data(), n);
                for (size_t k = 0; k < got.size(); ++k) {
                    // A reader cannot know which records it will meet, so each is checked against
                    // its own number. The comparison with its neighbour then shows whether any is
                    // missing between them.
                    ExpectWritten(got[k], got[k].value);
                    if (k > 0) {
                        EXPECT_EQ(got[k].value, got[k - 1].value + 1) << "a gap in one copy";
                        EXPECT_GE(got[k].timeUs, got[k - 1].timeUs);
                    }
                }
                // The first failure stops all threads; otherwise one fault would be reported again
                // for each copy that follows.
                if (::testing::Test::HasFailure())
                    stop = true;
                records += static_cast<int>(got.size());
                ++copies;
            }
        });
    }
    // Asks for enough copies and enough writes, so that neither side can finish while the other
    // has hardly run. It must be an EXPECT: leaving the test here with threads not joined would
    // end the whole program.
    EXPECT_TRUE(WaitUntil([&] { return copies >= 3000 && written >= 100000; }));
    stop = true;
    writer.join();
    for (std::thread& r : readers)
        r.join();
    std::printf("%d copies, %d records checked, %u written\n", copies.load(), records.load(),
                written.load());
    EXPECT_GT(records.load(), 0);
}

// A full ring of the greatest size is copied whole; how long a copy takes is printed.
TEST(TraceNative, FullLargestRingIsCopiedWhole)
{
    PortTrace trace;
    ASSERT_EQ(trace.Set(TRACE_MAX_BYTES), 1);
    uint32_t i = 0;
    // Fills the ring without letting it drop anything. The largest record has 24 + 299 bytes,
    // rounded up to 328, and the loop adds one only while more than 8216 bytes are free. So i
    // records are written and all i must come back.
    while (trace.Get(NULL, 0) < static_cast<int>(TRACE_MAX_BYTES) - 8216) {
        std::string data = DataOf(i);
        trace.Note(TRACE_READ, data.data(), static_cast<DWORD>(data.size()), i, ~i);
        ++i;
    }
    std::vector<unsigned char> buffer(TRACE_MAX_BYTES);
    auto start = std::chrono::steady_clock::now();
    int n = trace.Get(buffer.data(), static_cast<int>(buffer.size()));
    // Only the copy is timed; parsing comes after the clock has been read.
    auto took = std::chrono::steady_clock::now() - start;
    std::vector<Record> got = Parse(buffer.data(), n);
    ASSERT_EQ(got.size(), static_cast<size_t>(i));
    EXPECT_EQ(got.back().value, i - 1);
    std::printf("a copy of %d bytes (%zu records) took %lld us\n", n, got.size(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
}

// The ring may be switched off and on while the writer writes into it.
TEST(TraceNative, SizeChangesDuringAFloodAreSafe)
{
    PortTrace trace;
    std::atomic<bool> stop(false);
    std::thread writer([&] {
        for (uint32_t i = 0; !stop; ++i) {
            std::string data = DataOf(i);
            trace.Note(TRACE_READ, data.data(), static_cast<DWORD>(data.size()), i, ~i);
        }
    });
    std::vector<unsigned char> buffer(TRACE_MIN_BYTES * 2);
    for (int round = 0; round < 300; ++round) {
        // Six rounds make one cycle: one minimum size, two, off, two, one, off. The ring is thus
        // resized directly as well as freed and made anew, all while the writer goes on.
        ASSERT_EQ(trace.Set(round % 3 == 2 ? 0 : TRACE_MIN_BYTES * (1 + round % 2)), 1);
        int n = trace.Get(buffer.data(), static_cast<int>(buffer.size()));
        // How many records a round finds depends on timing, and none is a fair result. Only those
        // found are checked.
        for (const Record& r : Parse(buffer.data(), n))
            ExpectWritten(r, r.value);
    }
    stop = true;
    writer.join();
}

// ---- each kind where its event happens, on the fake device -------------------------------

class TracedChannel : public ::testing::Test {
protected:
    // The trace is switched on before the port opens, so the opening's own state record is the
    // first in the ring; tests that start at index 1 count on that. Waiting for the reader to be
    // pending on the device lets a test's first bytes find it ready.
    void SetUp() override
    {
        FakeDeviceAttach();
        ASSERT_EQ(ch.trace.Set(1 << 20), 1);
        ASSERT_EQ(ch.OpenPort(FakeWindow(5), 2, 4800, 'n', 8, 1, EV_RXCHAR), 1) << ch.lastError;
        ASSERT_EQ(ch.StartReader(), 1);
        ASSERT_TRUE(WaitUntil([&] { return ch.readerRunning.load() != 0; }));
        ASSERT_TRUE(WaitUntil([] { return FakeDeviceWaitPending(); }));
    }
    void TearDown() override
    {
        // The port is closed while the fake device is still attached. The posted messages are
        // taken at the end so that none are left for a later test.
        ch.ClosePort();
        FakeDeviceDetach();
        FakeTakePosted();
    }
    // Records from `from` on, once `last` of them is there.
    std::vector<Record> RecordsUntil(size_t from, uint16_t last)
    {
        // Takes a new copy at each poll. The index from stays valid only as long as the ring drops
        // nothing, which its 1 << 20 bytes allow for these short tests. Records behind the awaited
        // one are returned too if they are already there, so a caller's count shows any extras.
        std::vector<Record> got;
        EXPECT_TRUE(WaitUntil([&] {
            got = Records(ch.trace);
            for (size_t k = from; k < got.size(); ++k) {
                if (got[k].kind == last)
                    return true;
            }
            return false;
        })) << "no record of kind "
            << last;
        // After a timeout the copy can be shorter than from; the limit keeps the erase inside the
        // vector.
        got.erase(got.begin(),
                  got.begin() + static_cast<std::ptrdiff_t>(std::min(from, got.size())));
        return got;
    }

    PortChannel ch;
};

// What one record must hold. With anyValue set, value is not compared; code is expected to be 0 in
// all the cases.
struct Expected {
    uint16_t kind;
    std::string data;
    uint32_t value;
    bool anyValue;
};

// The drive function is a plain pointer, so its lambdas cannot capture and get the channel as
// their argument. The kind of the last record listed is what the test waits for.
struct KindCase {
    const char* name;
    void (*drive)(PortChannel& ch);
    std::vector<Expected> records;  // in this order, nothing between
};

// Must stand above KIND_CASES, which cuts pieces out of it while being built: objects in one
// source file are set up in the order they are defined.
const std::string LONG_FRAME = "[" + std::string(8200, 'x') + "][ok]";

// For a write, value is the number of bytes written; for a stored frame it is the number of frames
// then in the queue. In the too-long case the first read ends after 8192 bytes: 8191 are given up
// as the frame and the one x left over is noise. The second read brings the other nine x and the
// bracket, a noise record of its own because a run ends with its read.
const KindCase KIND_CASES[] = {
    {"a frame",
     [](PortChannel&) { FakeDeviceFeed("[ab]"); },
     {{TRACE_READ, "[ab]", 0, false}, {TRACE_FRAME_STORED, "[ab]", 1, false}}},
    {"a keep-alive and its answer",
     [](PortChannel&) { FakeDeviceFeed("[1S]"); },
     {{TRACE_READ, "[1S]", 0, false},
      {TRACE_KEEP_ALIVE, "[1S]", 0, false},
      {TRACE_WRITE_ANSWER, "[1A]", 4, false}}},
    {"a host message",
     [](PortChannel& ch) { ch.QueueSend("[hello]", 7); },
     {{TRACE_WRITE_MESSAGE, "[hello]", 7, false}}},
    {"noise around a frame",
     [](PortChannel&) { FakeDeviceFeed("ab]c[XY]d"); },
     {{TRACE_READ, "ab]c[XY]d", 0, false},
      {TRACE_OUTSIDE_FRAMES, "ab]c", 0, false},
      {TRACE_FRAME_STORED, "[XY]", 0, true},
      {TRACE_OUTSIDE_FRAMES, "d", 0, false}}},
    {"a too-long frame",
     [](PortChannel&) { FakeDeviceFeed(LONG_FRAME); },
     // Read as much as the read buffer holds, then the rest.
     {{TRACE_READ, LONG_FRAME.substr(0, FRAME_BUFFER_SIZE), 0, false},
      {TRACE_FRAME_TOO_LONG, LONG_FRAME.substr(0, TRACE_TOO_LONG_DATA), 8191, false},
      {TRACE_OUTSIDE_FRAMES, "x", 0, false},
      {TRACE_READ, LONG_FRAME.substr(FRAME_BUFFER_SIZE), 0, false},
      {TRACE_OUTSIDE_FRAMES, std::string(9, 'x') + "]", 0, false},
      {TRACE_FRAME_STORED, "[ok]", 0, true}}},
};

TEST_F(TracedChannel, EachKindWhereItsEventHappens)
{
    // The opening's own record comes first.
    std::vector<Record> opened = RecordsUntil(0, TRACE_STATE);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].value, static_cast<uint32_t>(LINK_OPEN));
    for (const KindCase& c : KIND_CASES) {
        SCOPED_TRACE(c.name);
        // The ring is not emptied between cases; the number of records so far marks where this
        // case's own begin.
        size_t from = Records(ch.trace).size();
        c.drive(ch);
        std::vector<Record> got = RecordsUntil(from, c.records.back().kind);
        ASSERT_EQ(got.size(), c.records.size());
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].kind, c.records[k].kind) << k;
            EXPECT_EQ(got[k].data, c.records[k].data) << k;
            if (!c.records[k].anyValue) {
                EXPECT_EQ(got[k].value, c.records[k].value) << k;
            }
            EXPECT_EQ(got[k].code, 0u) << k;
        }
        // Takes out what the case stored, so that frames do not pile up from one case to the next.
        while (ch.receiveQueue.Count() > 0) {
            char out[FRAME_BUFFER_SIZE];
            ch.TakeReceived(out, sizeof out);
        }
    }
}

TEST_F(TracedChannel, FrameReplacedInAFullQueue)
{
    std::string frames;
    // Frames [0] to [32] are one more than the queue holds.
    for (int i = 0; i < 33; ++i)
        frames += "[" + std::to_string(i) + "]";
    FakeDeviceFeed(frames);
    std::vector<Record> got = RecordsUntil(1, TRACE_FRAME_REPLACED);
    // The replacement is recorded before the frame that caused it, so waiting for that kind alone
    // could return too early. This waits until [32] is recorded as stored.
    ASSERT_TRUE(WaitUntil([&] {
        got = Records(ch.trace);
        return !got.empty() && got.back().kind == TRACE_FRAME_STORED && got.back().data == "[32]";
    }));
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[got.size() - 2].kind, TRACE_FRAME_REPLACED);
    EXPECT_EQ(got[got.size() - 2].data, "");
    // The count is 32 for [31] and again for [32]: the last frame took the place of an old one
    // instead of adding to the queue.
    EXPECT_EQ(got.back().value, 32u);
    EXPECT_EQ(got[got.size() - 3].data, "[31]");
    EXPECT_EQ(got[got.size() - 3].value, 32u) << "full, nothing replaced yet";
}

// Gone, a failed write (the host's message reaches a device that has gone), back; then the
// close; the ring and its records outlive the close and the next opening.
TEST_F(TracedChannel, GoneFailedWriteBackAndClose)
{
    FakeDeviceGone(true);
    std::vector<Record> got = RecordsUntil(1, TRACE_STATE);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.back().value, static_cast<uint32_t>(LINK_GONE));
    // The failure comes right before the state change it leads to, so it is the last record but
    // one.
    const Record& failure = got[got.size() - 2];
    EXPECT_EQ(failure.kind, TRACE_FAILURE);
    EXPECT_EQ(failure.data, "Device gone");
    EXPECT_EQ(failure.value, static_cast<uint32_t>(FAIL_DEVICE_GONE));
    EXPECT_EQ(failure.code, static_cast<uint32_t>(ERROR_BAD_COMMAND));

    // Everything recorded from here on belongs to the write that fails and to the return of the
    // device.
    size_t from = Records(ch.trace).size();
    ch.QueueSend("[m]", 3);
    got = RecordsUntil(from, TRACE_WRITE_MESSAGE);
    ASSERT_EQ(got.size(), 1u) << "while gone the symptoms are not failures of their own";
    EXPECT_EQ(got[0].data, "[m]");
    // The record keeps the message's bytes although none went out; value and code tell that the
    // write failed.
    EXPECT_EQ(got[0].value, 0u) << "nothing written";
    EXPECT_NE(got[0].code, 0u);

    FakeDeviceGone(false);
    FakeDeviceFeed("[back]");
    // Back when bytes come: read before or after the port event that says so.
    ASSERT_TRUE(WaitUntil([&] { return Records(ch.trace).size() >= from + 4; }));
    // Index from is the failed write, so the three after it are the read, the stored frame and the
    // return to open. All four are known to be there, and their order is left open because the
    // state change can come before or after the read.
    got = RecordsUntil(from + 1, TRACE_FRAME_STORED);
    ASSERT_EQ(got.size(), 3u);
    int states = 0, stored = 0;
    for (const Record& r : got) {
        if (r.kind == TRACE_STATE) {
            ++states;
            EXPECT_EQ(r.value, static_cast<uint32_t>(LINK_OPEN));
        }
        stored += r.kind == TRACE_FRAME_STORED && r.data == "[back]";
    }
    EXPECT_EQ(states, 1);
    EXPECT_EQ(stored, 1);

    ch.ClosePort();
    // Kept for comparison with the ring after the port is opened again.
    std::vector<Record> all = Records(ch.trace);
    EXPECT_EQ(all.back().kind, TRACE_STATE);
    EXPECT_EQ(all.back().value, static_cast<uint32_t>(LINK_CLOSED));
    ASSERT_EQ(ch.OpenPort(FakeWindow(5), 2, 4800, 'n', 8, 1, EV_RXCHAR), 1);
    ASSERT_EQ(ch.StartReader(), 1);
    // The old records keep their places, so the first one after them must be the new opening's
    // state.
    got = RecordsUntil(all.size(), TRACE_STATE);
    EXPECT_EQ(got[0].value, static_cast<uint32_t>(LINK_OPEN));
    EXPECT_EQ(ch.trace.Bytes(), 1u << 20) << "kept across close and reopen";
    std::vector<Record> after = Records(ch.trace);
    ASSERT_GT(after.size(), all.size());
    // The same time on the first record shows that it is the old one and not a new record in its
    // place.
    EXPECT_EQ(after[0].timeUs, all[0].timeUs) << "the old records are still there";
}

// Off, the hooks only look: no ring, no record, nothing kept.
TEST(TraceNativeOff, AChannelWithoutTraceHasNoRing)
{
    // Does without the fixture, which would switch the trace on.
    FakeDeviceAttach();
    PortChannel ch;
    ASSERT_EQ(ch.OpenPort(FakeWindow(5), 2, 4800, 'n', 8, 1, EV_RXCHAR), 1);
    ASSERT_EQ(ch.StartReader(), 1);
    // Brings a frame, noise and a keep-alive in one go. The keep-alive comes last, so once it is
    // counted as answered the bytes before it have been handled too, and the trace is checked
    // after all three events.
    FakeDeviceFeed("[ab]x[1S]");
    EXPECT_TRUE(WaitUntil([&] { return ch.health.keepAlivesAnswered.load() == 1; }));
    EXPECT_FALSE(ch.trace.On());
    EXPECT_EQ(ch.trace.Bytes(), 0u);
    EXPECT_EQ(ch.trace.Get(NULL, 0), 0);
    ch.ClosePort();
    FakeDeviceDetach();
    FakeTakePosted();
}

}  // namespace
