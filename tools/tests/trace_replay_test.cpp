// A field problem becomes a test: a host (this program) traces port 4 while talvor-sim plays a
// device on COM14, and writes the trace to a file as a host in the field would; talvor-monitor
// --trace-file shows the dump, and talvor-sim --replay-trace plays its device side to a second
// host, talvor-monitor on port 5 (COM15), which must get the same frames in the same order.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "child_process.h"
#include "talvor.h"
#include "text.h"

namespace {

const DWORD DEADLINE_MS = 60000;

// Frames with quiet between them, a keep-alive, noise outside frames and a zero byte.
const char SESSION[] = "200 1 [start]\n"
                       "50 1 noise]\n"
                       "0 1 [1S]\n"
                       "80 1 [zero\\x00byte]\n"
                       "120 1 [T 21.5][T 21.6]\n"
                       "300 1 [end]\n";
const char* const FRAMES[] = {"[start]", "[zero\\x00byte]", "[T 21.5]", "[T 21.6]", "[end]"};

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The frames a monitor printed for `port`, in order, as it escapes them.
std::vector<std::string> MonitorFrames(const std::string& output, const std::string& port)
{
    std::vector<std::string> frames;
    const std::string mark = port + "  frame  ";
    for (size_t at = output.find(mark); at != std::string::npos; at = output.find(mark, at + 1)) {
        size_t from = at + mark.size();
        frames.push_back(output.substr(from, output.find("  (", from) - from));
    }
    return frames;
}

TEST(TraceReplay, ADumpReplayedToASecondHostGivesTheSameFramesInOrder)
{
    const std::string scriptPath = WriteTempFile("talvor_trace_session.txt", SESSION);
    const std::string dumpPath = TempPath("talvor_trace_dump.bin");
    ASSERT_FALSE(scriptPath.empty());

    // The first host: traced, its frames fetched as they come.
    ASSERT_EQ(TalvorSetTrace(4, 1 << 20), 1);
    ASSERT_EQ(TalvorOpen(4), 1);
    ChildProcess device;
    ASSERT_TRUE(device.Start("talvor-sim.exe", {"-p", "14", "-s", scriptPath, "-l", "0"}));
    std::vector<std::string> first;
    char frame[TALVOR_RECEIVE_BUFFER_SIZE];
    ULONGLONG end = GetTickCount64() + DEADLINE_MS;
    while (first.size() < 5 && GetTickCount64() < end) {
        int n = TalvorWaitMsg(4, frame, 1000);
        if (n > 0)
            first.push_back(EscapeBytes(std::string(frame, (size_t)n)));
    }
    DWORD code = 99;
    ASSERT_TRUE(device.WaitForExit(DEADLINE_MS, &code)) << device.Output();
    EXPECT_EQ(code, 0u) << device.Output();
    EXPECT_EQ(first, std::vector<std::string>(FRAMES, FRAMES + 5));

    // The dump, as a host writes it; the trace outlives the close.
    TalvorClose(4);
    std::vector<char> dump((size_t)TalvorGetTrace(4, NULL, 0) + 4096);
    int bytes = TalvorGetTrace(4, dump.data(), (int)dump.size());
    TalvorSetTrace(4, 0);
    ASSERT_GT(bytes, 0);
    FILE* f = std::fopen(dumpPath.c_str(), "wb");
    ASSERT_NE(f, (FILE*)NULL);
    ASSERT_EQ(std::fwrite(dump.data(), 1, (size_t)bytes, f), (size_t)bytes);
    std::fclose(f);

    // What the monitor shows of it.
    ChildProcess show;
    ASSERT_TRUE(show.Start("talvor-monitor.exe", {"--trace-file", dumpPath}));
    ASSERT_TRUE(show.WaitForExit(DEADLINE_MS, &code)) << show.Output();
    EXPECT_EQ(code, 0u) << show.Output();
    const std::string shown = show.Output();
    std::printf("%s", shown.c_str());
    EXPECT_NE(shown.find("00:00:00.000  state     open"), std::string::npos) << shown;
    EXPECT_NE(shown.find("keep-alive [1S]"), std::string::npos) << shown;
    EXPECT_NE(shown.find("answered  [1A]  (4 bytes)"), std::string::npos) << shown;
    // Paced, the bytes come a few at a time: the noise is in one record or several.
    EXPECT_GE(Count(shown, "  outside   "), 1u) << shown;
    EXPECT_EQ(Count(shown, "  frame     "), 5u) << shown;
    EXPECT_NE(shown.find("frame     [zero\\x00byte]  (11 bytes; "), std::string::npos) << shown;
    EXPECT_NE(shown.find("state     closed"), std::string::npos) << shown;

    // The second host gets the device's side of the dump.
    ChildProcess host;
    ASSERT_TRUE(host.Start("talvor-monitor.exe", {"5"}));
    ASSERT_TRUE(host.WaitForOutput("COM5 open", DEADLINE_MS)) << host.Output();
    ChildProcess replay;
    ASSERT_TRUE(
        replay.Start("talvor-sim.exe", {"-p", "15", "--replay-trace", dumpPath, "-l", "0"}));
    ASSERT_TRUE(replay.WaitForExit(DEADLINE_MS, &code)) << replay.Output();
    EXPECT_EQ(code, 0u) << replay.Output();
    EXPECT_NE(replay.Output().find("rx  [1A]"), std::string::npos)
        << "the replayed keep-alive was answered: " << replay.Output();
    EXPECT_TRUE(PumpUntil([&] { return Count(host.Output(), "COM5  frame  ") >= 5; }, DEADLINE_MS))
        << host.Output();
    host.CloseInput();
    ASSERT_TRUE(host.WaitForExit(DEADLINE_MS, &code)) << host.Output();
    EXPECT_EQ(MonitorFrames(host.Output(), "COM5"), first) << host.Output();
}

TEST(TraceReplay, FilesThatAreNoTraceAreRefused)
{
    const std::string text =
        WriteTempFile("talvor_not_a_trace.txt", "300 1 [start]\n300 1 [again]\n");
    struct Case {
        const char* program;
        std::vector<std::string> args;
        const char* mention;
    };
    const Case cases[] = {
        {"talvor-monitor.exe", {"--trace-file", text}, "is not a trace dump"},
        {"talvor-monitor.exe", {"--trace-file", "C:\\no\\such\\dump.bin"}, "cannot read"},
        {"talvor-sim.exe", {"-p", "16", "--replay-trace", text}, "not a trace record"},
        {"talvor-sim.exe", {"-p", "16", "--replay-trace", "C:\\no\\such\\dump.bin"}, "cannot read"},
    };
    for (const Case& c : cases) {
        ChildProcess p;
        ASSERT_TRUE(p.Start(c.program, c.args));
        DWORD code = 99;
        ASSERT_TRUE(p.WaitForExit(DEADLINE_MS, &code)) << p.Output();
        EXPECT_EQ(code, 3u) << c.program << " " << c.args.back() << ": " << p.Output();
        EXPECT_NE(p.Output().find(c.mention), std::string::npos) << p.Output();
    }
}

}  // namespace
