// Trace dumps read back: records split, cut or foreign dumps refused, each kind described as
// the monitor prints it, and the device's side turned into talvor-sim steps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "talvor.h"
#include "text.h"
#include "trace_file.h"

namespace {

// One record as the library lays it out.
std::string RecordBytes(unsigned kind, unsigned long long timeUs, const std::string& data,
                        unsigned value = 0, unsigned code = 0)
{
    TalvorTraceRecord r;
    // Rounds header plus data up to a multiple of 8: with a 24-byte header, 4 data bytes give (24
    // + 4 + 7) / 8 * 8 = 32. The length field keeps the unpadded count and is 16 bits wide, so
    // data must stay under 65536 bytes or length wraps while size does not.
    r.size = (TALVOR_TRACE_HEADER_SIZE + (UINT32)data.size() + 7) / 8 * 8;
    r.kind = (UINT16)kind;
    r.length = (UINT16)data.size();
    r.timeUs = timeUs;
    r.value = value;
    r.code = code;
    // The struct's memory is the dump format, so sizeof r has to equal TALVOR_TRACE_HEADER_SIZE
    // for the data to start where size counts it from.
    std::string out(reinterpret_cast<const char*>(&r), sizeof r);
    out += data;
    // Zero padding up to size, so that records can be joined with + and the next one starts where
    // the parser looks for it.
    out.resize(r.size, '\0');
    return out;
}

TEST(TraceFile, RecordsComeBackInOrderWithTheirFields)
{
    // The explicit length 5 keeps the zero byte; built from the bare literal, the string would end
    // at "[a".
    std::string dump = RecordBytes(TALVOR_TRACE_STATE, 1000, "", TALVOR_STATE_OPEN) +
                       RecordBytes(TALVOR_TRACE_READ, 2000, std::string("[a\0b]", 5)) +
                       RecordBytes(TALVOR_TRACE_FRAME_STORED, 2001, std::string("[a\0b]", 5), 1) +
                       RecordBytes(TALVOR_TRACE_WRITE_MESSAGE, 3000, "[12345678]", 10, 0);
    std::vector<TraceEntry> got;
    std::string error;
    ASSERT_TRUE(ParseTrace(dump, &got, &error)) << error;
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].kind, (unsigned)TALVOR_TRACE_STATE);
    EXPECT_EQ(got[0].value, (unsigned)TALVOR_STATE_OPEN);
    EXPECT_EQ(got[1].data, std::string("[a\0b]", 5));
    EXPECT_EQ(got[2].timeUs, 2001u);
    EXPECT_EQ(got[3].data, "[12345678]");
    EXPECT_EQ(got[3].value, 10u);
    // got still holds the four entries from above, so this also shows that ParseTrace empties its
    // output first.
    EXPECT_TRUE(ParseTrace("", &got, &error)) << "an empty dump: no records";
    EXPECT_TRUE(got.empty());
}

TEST(TraceFile, DumpsThatDoNotHoldTogetherAreRefused)
{
    const std::string good = RecordBytes(TALVOR_TRACE_READ, 5, "[ok]");
    std::string badSize = good;
    // Overwrites the low byte of size: 40 is still a multiple of 8, but 4 data bytes call for 32.
    // It also reaches past the end of the dump, yet the expected message is the mismatch, not a
    // cut record.
    badSize[0] = 40;
    std::string badKind = good;
    // Byte 4 is the low byte of kind, right after the 4-byte size. Size and length still agree, so
    // only the kind can be refused.
    badKind[4] = 99;
    struct Case {
        const char* name;
        std::string dump;
        size_t before;  // records read before the fault
        const char* mention;
    };
    // The good record takes 32 bytes, so the fault in a second one is reported at byte 32.
    const Case cases[] = {
        {"cut header", good + good.substr(0, 10), 1, "cut short at byte 32"},
        {"cut data", good + good.substr(0, 28), 1, "a record of 32 bytes"},
        {"size that does not match the length", good + badSize, 1, "not a trace record"},
        {"unknown kind", badKind, 0, "kind 99"},
        {"text, not a trace", "00:00:01.000  read  [ab]  (4 bytes)\n", 0, "not a trace record"},
    };
    for (const Case& c : cases) {
        std::vector<TraceEntry> got;
        std::string error;
        EXPECT_FALSE(ParseTrace(c.dump, &got, &error)) << c.name;
        // A refused dump still hands back the records that precede the fault.
        EXPECT_EQ(got.size(), c.before) << c.name;
        EXPECT_NE(error.find(c.mention), std::string::npos) << c.name << ": " << error;
    }
}

TEST(TraceFile, EachKindAsTheMonitorShowsIt)
{
    struct Case {
        TraceEntry entry;
        const char* text;
    };
    // Entries list kind, time, value, code and data. What value means depends on the kind: bytes
    // written, frames waiting or bytes dropped. A sent message shows it only when the write fell
    // short or failed, and a failure shows its code but not its value.
    const Case cases[] = {
        {{TALVOR_TRACE_READ, 0, 0, 0, "ab]c[XY]"}, "read      ab]c[XY]  (8 bytes)"},
        {{TALVOR_TRACE_WRITE_ANSWER, 0, 4, 0, "[1A]"}, "answered  [1A]  (4 bytes)"},
        {{TALVOR_TRACE_WRITE_MESSAGE, 0, 7, 0, "[hello]"}, "sent      [hello]  (7 bytes)"},
        {{TALVOR_TRACE_WRITE_MESSAGE, 0, 0, 31, "[hello]"},
         "sent      [hello]  (7 bytes; 0 written, error 31)"},
        {{TALVOR_TRACE_KEEP_ALIVE, 0, 0, 0, "[1S]"}, "keep-alive [1S]"},
        {{TALVOR_TRACE_FRAME_STORED, 0, 3, 0, std::string("[\0\n]", 4)},
         "frame     [\\x00\\n]  (4 bytes; 3 waiting)"},
        {{TALVOR_TRACE_FRAME_REPLACED, 0, 0, 0, ""},
         "replaced  the oldest unfetched frame, to make room"},
        {{TALVOR_TRACE_FRAME_TOO_LONG, 0, 8191, 0, "[xx"},
         "too long  [xx...  (8191 bytes dropped)"},
        {{TALVOR_TRACE_OUTSIDE_FRAMES, 0, 0, 0, "ab]c"},
         "outside   ab]c  (4 bytes outside frames, dropped)"},
        {{TALVOR_TRACE_STATE, 0, TALVOR_STATE_GONE, 0, ""}, "state     device gone"},
        {{TALVOR_TRACE_STATE, 0, TALVOR_STATE_CLOSED, 0, ""}, "state     closed"},
        {{TALVOR_TRACE_FAILURE, 0, 12, 995, "Read failed"}, "failure   Read failed: error 995"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DescribeTraceEntry(c.entry), c.text);
    EXPECT_EQ(ElapsedText(0), "00:00:00.000");
    // 3723 s is 1 h 2 min 3 s; the remaining 4999 us is cut to 4 ms, not rounded to 5.
    EXPECT_EQ(ElapsedText(3723004999ull), "01:02:03.004");
}

// The reads become steps whose quiet time is the gap between reads less the line time of the
// read's bytes at 4800 baud; the host's side and the library's own records are left out.
TEST(TraceFile, ReplayStepsAreTheDevicesReadsWithTheirQuietTimes)
{
    // At 10 bits a byte, 5 bytes take 10417 us: 1310417 - 1000000 - 10417 leaves 300 ms for
    // "[two]".
    std::vector<TraceEntry> entries = {
        {TALVOR_TRACE_STATE, 500000, TALVOR_STATE_OPEN, 0, ""},
        {TALVOR_TRACE_READ, 1000000, 0, 0, "[one]"},
        {TALVOR_TRACE_FRAME_STORED, 1000010, 1, 0, "[one]"},
        {TALVOR_TRACE_WRITE_MESSAGE, 1100000, 5, 0, "[out]"},
        {TALVOR_TRACE_READ, 1310417, 0, 0, "[two]"},  // 300 ms quiet + 10.4 ms line
        {TALVOR_TRACE_READ, 1316667, 0, 0, "[3]"},    // right behind it: 6.25 ms line
        {TALVOR_TRACE_READ, 1330000, 0, 0, ""},
        {TALVOR_TRACE_READ, 2325000, 0, 0, "[1S]"},  // 1 s quiet + 8.3 ms line
    };
    std::vector<ScriptStep> steps = ReplaySteps(entries);
    // Five of the entries are reads, but the empty one gives no step.
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0].bytes, "[one]");
    EXPECT_EQ(steps[0].delayMs, 0u) << "the first read starts the replay";
    EXPECT_EQ(steps[1].bytes, "[two]");
    EXPECT_EQ(steps[1].delayMs, 300u);
    EXPECT_EQ(steps[2].bytes, "[3]");
    EXPECT_EQ(steps[2].delayMs, 0u);
    EXPECT_EQ(steps[3].bytes, "[1S]");
    // The gap runs from "[3]", not from the empty read: 2325000 - 1316667 - 8333 = 1000000 us.
    // Counted from the empty read it would come to about 987 ms.
    EXPECT_EQ(steps[3].delayMs, 1000u);
    for (const ScriptStep& s : steps)
        EXPECT_EQ(s.repeat, 1u);
    // The first entry alone is a state change, and a trace without reads gives no steps.
    EXPECT_TRUE(ReplaySteps(std::vector<TraceEntry>(entries.begin(), entries.begin() + 1)).empty());
}

}  // namespace
