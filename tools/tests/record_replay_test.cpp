// A device session recorded by talvor-monitor --record from talvor-sim, replayed by
// talvor-sim -s and recorded again. Monitor on COM4 (and COM9), devices on COM14 (COM19).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "child_process.h"
#include "sim_options.h"
#include "text.h"

namespace {

const DWORD DEADLINE_MS = 60000;

// Gaps between frame arrivals agree when they differ by at most 75 ms or 20 %, whichever is
// more. Each comparison rests on four time stamps taken in the monitor's window procedure:
// under Wine a frame reaches it through the port-event helper that polls about every
// millisecond and two posted messages (p99 about 3 ms), the simulator wakes from 1 ms
// sleeps, and on a loaded two-core machine any of these threads can wait for the CPU; a
// frame sent or seen late also shortens the next gap, because the replay keeps its own
// timeline. Measured: within 5 ms on an idle machine, up to 56 ms with everything pinned to
// two cores beside two busy loops. The session's quiet times differ from no quiet at all by
// more than the tolerance, and its long frame takes 306 ms on the line, so a replay that
// ignores the delays, loses the pacing, or counts a frame's line time twice or not at all
// fails.
const double TOLERANCE_MS = 75;

bool GapsAgree(double expectedMs, double gotMs)
{
    return std::fabs(gotMs - expectedMs) <= std::max(TOLERANCE_MS, 0.2 * expectedMs);
}

// Quiet time before each frame, a zero byte, a backslash, a frame right behind the one
// before it, a long one, and bytes that a script line must escape.
std::string Session()
{
    return "# quiet ms, repeat, frame\n"
           "300 1 [start]\n"
           "0 1 [right behind]\n"
           "150 1 [zero\\x00byte]\n"
           "250 1 [back\\\\slash]\n"
           "100 1 [long " +
           std::string(140, 'x') +
           "]\n"
           "600 1 [\\t\\r\\n\\xFF[]\n"
           "120 1 [end]\n";
}

::testing::AssertionResult ReadScript(const std::string& path, std::vector<ScriptStep>* steps)
{
    std::string text, error;
    if (!ReadWholeFile(path, &text))
        return ::testing::AssertionFailure() << "no file " << path;
    if (!ParseScript(text, steps, &error))
        return ::testing::AssertionFailure() << path << ": " << error << "\n" << text;
    return ::testing::AssertionSuccess();
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// From one frame's arrival to the next: the quiet time before a frame plus its line time.
std::vector<double> ArrivalGaps(const std::vector<ScriptStep>& steps)
{
    std::vector<double> gaps;
    for (size_t i = 1; i < steps.size(); ++i)
        gaps.push_back(steps[i].delayMs + (double)steps[i].bytes.size() * LINE_BYTE_MS);
    return gaps;
}

// The monitor records COM4 to `recordPath` while the simulator plays `scriptPath` on COM14;
// both end, then the recording is read back.
::testing::AssertionResult RecordSession(const std::string& scriptPath,
                                         const std::string& recordPath, size_t frames,
                                         std::vector<ScriptStep>* recorded)
{
    ChildProcess monitor;
    if (!monitor.Start("talvor-monitor.exe", {"--record", recordPath, "4"}) ||
        !monitor.WaitForOutput("COM4  recording to " + recordPath, DEADLINE_MS))
        return ::testing::AssertionFailure() << "monitor not recording: " << monitor.Output();
    ChildProcess sim;
    DWORD code = 99;
    if (!sim.Start("talvor-sim.exe", {"-p", "14", "-s", scriptPath, "-l", "0"}) ||
        !sim.WaitForExit(DEADLINE_MS, &code) || code != 0)
        return ::testing::AssertionFailure() << "simulator: " << sim.Output();
    if (!PumpUntil([&] { return Count(monitor.Output(), "COM4  frame  ") >= frames; }, DEADLINE_MS))
        return ::testing::AssertionFailure() << "frames missing: " << monitor.Output();
    monitor.CloseInput();
    if (!monitor.WaitForExit(DEADLINE_MS, &code) || code != 0)
        return ::testing::AssertionFailure() << "monitor did not end well: " << monitor.Output();
    return ReadScript(recordPath, recorded);
}

void ExpectSameFramesAndGaps(const std::vector<ScriptStep>& expected,
                             const std::vector<ScriptStep>& got, const char* what)
{
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(EscapeBytes(got[i].bytes), EscapeBytes(expected[i].bytes)) << what << " " << i;
        EXPECT_EQ(got[i].repeat, 1u) << what << " " << i;
    }
    std::vector<double> want = ArrivalGaps(expected), have = ArrivalGaps(got);
    std::printf("%s, gaps in ms, expected/got:", what);
    for (size_t i = 0; i < want.size(); ++i)
        std::printf(" %.0f/%.0f", want[i], have[i]);
    std::printf("\n");
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_TRUE(GapsAgree(want[i], have[i]))
            << what << ": gap before frame " << i + 1 << " " << EscapeBytes(got[i + 1].bytes)
            << " is " << have[i] << " ms, expected " << want[i] << " ms";
}

TEST(RecordReplay, RoundTripKeepsFramesOrderAndGaps)
{
    std::vector<ScriptStep> session;
    std::string error;
    ASSERT_TRUE(ParseScript(Session(), &session, &error)) << error;
    const std::string sessionPath = WriteTempFile("talvor_session.txt", Session());
    const std::string firstPath = TempPath("talvor_recorded.txt");
    const std::string secondPath = TempPath("talvor_replayed.txt");
    ASSERT_FALSE(sessionPath.empty());

    std::vector<ScriptStep> first;
    ASSERT_TRUE(RecordSession(sessionPath, firstPath, session.size(), &first));
    ExpectSameFramesAndGaps(session, first, "recording");

    std::vector<ScriptStep> second;
    ASSERT_TRUE(RecordSession(firstPath, secondPath, first.size(), &second));
    ExpectSameFramesAndGaps(first, second, "replay");
    // The first delay counts from the monitor's start: the replay waited for it too.
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_GE(first[0].delayMs + TOLERANCE_MS, session[0].delayMs);
    EXPECT_GE(second[0].delayMs + TOLERANCE_MS, first[0].delayMs);
}

// Two ports, two files; the keep-alives that the library answered are in neither.
TEST(RecordReplay, OneFilePerPortWithoutKeepAlives)
{
    const std::string base = TempPath("talvor_ports.txt");
    const std::string four = TempPath("talvor_ports-COM4.txt");
    const std::string nine = TempPath("talvor_ports-COM9.txt");
    for (const std::string& path : {base, four, nine})
        std::remove(path.c_str());
    ChildProcess monitor;
    ASSERT_TRUE(monitor.Start("talvor-monitor.exe", {"-r", base, "4", "9"}));
    ASSERT_TRUE(monitor.WaitForOutput("COM9  recording to " + nine, DEADLINE_MS))
        << monitor.Output();
    ChildProcess simFour, simNine;
    // Keep-alives until the library has answered one, then the frame.
    ASSERT_TRUE(simFour.Start("talvor-sim.exe", {"-p", "14", "-k", "50", "-n", "1", "--wait-link",
                                                 "-f", "[on four]", "-g", "0", "-l", "0"}));
    ASSERT_TRUE(simNine.Start(
        "talvor-sim.exe", {"-p", "19", "-f", "[on nine]", "-f", "[again]", "-g", "20", "-l", "0"}));
    DWORD code = 99;
    ASSERT_TRUE(simFour.WaitForExit(DEADLINE_MS, &code)) << simFour.Output();
    EXPECT_NE(simFour.Output().find("link up: the host answered a probe"), std::string::npos)
        << simFour.Output();
    // Whether the counted keep-alive's answer came in time is the library's business
    // (sim_run_test): an answer queued just behind another write waits for the next send
    // request, and under load that one may not come before the simulator gives up.
    EXPECT_TRUE(code == 0 || code == 1) << simFour.Output();
    ASSERT_TRUE(simNine.WaitForExit(DEADLINE_MS, &code)) << simNine.Output();
    EXPECT_EQ(code, 0u) << simNine.Output();
    ASSERT_TRUE(PumpUntil([&] { return Count(monitor.Output(), "  frame  ") >= 3; }, DEADLINE_MS))
        << monitor.Output();
    monitor.CloseInput();
    ASSERT_TRUE(monitor.WaitForExit(DEADLINE_MS, &code)) << monitor.Output();
    EXPECT_EQ(code, 0u) << monitor.Output();

    struct Case {
        std::string path;
        std::vector<std::string> frames;
    };
    const Case cases[] = {
        {four, {"[on four]"}},
        {nine, {"[on nine]", "[again]"}},
    };
    for (const Case& c : cases) {
        std::vector<ScriptStep> steps;
        ASSERT_TRUE(ReadScript(c.path, &steps));
        ASSERT_EQ(steps.size(), c.frames.size()) << c.path;
        for (size_t i = 0; i < steps.size(); ++i)
            EXPECT_EQ(steps[i].bytes, c.frames[i]) << c.path;
    }
    std::string unused;
    EXPECT_FALSE(ReadWholeFile(base, &unused)) << "FILE itself is not written for two ports";
}

TEST(RecordReplay, RecordingThatCannotBeOpened)
{
    ChildProcess monitor;
    ASSERT_TRUE(monitor.Start("talvor-monitor.exe", {"--record", "C:\\no\\such\\rec.txt", "4"}));
    monitor.CloseInput();
    DWORD code = 99;
    ASSERT_TRUE(monitor.WaitForExit(DEADLINE_MS, &code)) << monitor.Output();
    EXPECT_EQ(code, 3u) << monitor.Output();
    EXPECT_NE(monitor.Output().find("cannot write C:\\no\\such\\rec.txt"), std::string::npos)
        << monitor.Output();
    EXPECT_EQ(monitor.Output().find("COM4 open"), std::string::npos) << monitor.Output();
}

}  // namespace
