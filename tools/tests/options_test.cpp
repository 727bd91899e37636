// Option parsing, script parsing and the text escapes of talvor-sim and talvor-monitor.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "monitor_options.h"
#include "recorder.h"
#include "sim_options.h"
#include "status_text.h"
#include "text.h"

namespace {

std::vector<const char*> Argv(const std::vector<std::string>& args)
{
    static std::vector<std::string> keep;
    keep = args;
    keep.insert(keep.begin(), "prog");
    std::vector<const char*> out;
    for (size_t i = 0; i < keep.size(); ++i)
        out.push_back(keep[i].c_str());
    return out;
}

ParseResult Sim(const std::vector<std::string>& args, SimOptions* o, std::string* error)
{
    std::vector<const char*> argv = Argv(args);
    return ParseSimArgs((int)argv.size(), argv.data(), o, error);
}

ParseResult Monitor(const std::vector<std::string>& args, MonitorOptions* o, std::string* error)
{
    std::vector<const char*> argv = Argv(args);
    return ParseMonitorArgs((int)argv.size(), argv.data(), o, error);
}

TEST(Text, EscapeTable)
{
    struct Case {
        std::string bytes, text;
    };
    const Case cases[] = {
        {"[1A]", "[1A]"},
        {std::string("[a\0b]", 5), "[a\\x00b]"},
        {"\\", "\\\\"},
        {"\r\n\t", "\\r\\n\\t"},
        {"\x7F\x80\xFF", "\\x7F\\x80\\xFF"},
        {" ~", " ~"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EscapeBytes(c.bytes), c.text);
        std::string back, error;
        ASSERT_TRUE(UnescapeText(c.text, &back, &error)) << c.text << ": " << error;
        EXPECT_EQ(back, c.bytes) << c.text;
    }
}

TEST(Text, EveryByteSurvivesEscapeAndBack)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    std::string text = EscapeBytes(all), back, error;
    for (char c : text)
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << (int)c;
    ASSERT_TRUE(UnescapeText(text, &back, &error)) << error;
    EXPECT_EQ(back, all);
}

TEST(Text, UnescapeAcceptsInputForms)
{
    struct Case {
        std::string text, bytes;
    };
    const Case cases[] = {
        {"\\x5b\\x5D", "[]"},
        {"\\0", std::string("\0", 1)},
        {"a\\\\b", "a\\b"},
    };
    for (const Case& c : cases) {
        std::string out, error;
        ASSERT_TRUE(UnescapeText(c.text, &out, &error)) << c.text;
        EXPECT_EQ(out, c.bytes) << c.text;
    }
}

TEST(Text, UnescapeRejectsBadEscapes)
{
    const char* bad[] = {"abc\\", "\\q", "\\x", "\\x4", "\\xG0", "[\\x4]"};
    for (const char* text : bad) {
        std::string out = "unchanged", error;
        EXPECT_FALSE(UnescapeText(text, &out, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        EXPECT_EQ(out, "unchanged") << text;
    }
}

TEST(Text, ParseUnsignedTable)
{
    struct Case {
        const char* text;
        unsigned max;
        bool ok;
        unsigned value;
    };
    const Case cases[] = {
        {"0", 10, true, 0},
        {"10", 10, true, 10},
        {"11", 10, false, 0},
        {"", 10, false, 0},
        {"-1", 10, false, 0},
        {"1x", 10, false, 0},
        {" 1", 10, false, 0},
        {"4294967295", 4294967295u, true, 4294967295u},
        {"99999999999", 4294967295u, false, 0},
    };
    for (const Case& c : cases) {
        unsigned v = 12345;
        EXPECT_EQ(ParseUnsigned(c.text, c.max, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(SimArgs, Defaults)
{
    SimOptions o;
    std::string error;
    ASSERT_EQ(Sim({"--port", "11"}, &o, &error), PARSE_RUN) << error;
    EXPECT_EQ(o.port, 11);
    EXPECT_EQ(o.keepAliveMs, 0u);
    EXPECT_EQ(o.replyTimeoutMs, 1000u);
    EXPECT_EQ(o.count, 0u);
    EXPECT_EQ(o.durationMs, 0u);
    EXPECT_TRUE(o.paced);
    EXPECT_FALSE(o.waitLink);
    EXPECT_TRUE(o.steps.empty());
    EXPECT_TRUE(o.expects.empty());
}

TEST(SimArgs, EveryOptionInBothSpellings)
{
    const std::vector<std::vector<std::string>> spellings = {
        {"-p",       "12",    "-k",  "250",         "-t",
         "400",      "-n",    "7",   "--wait-link", "-f",
         "[a\\x00]", "-f",    "[b]", "-g",          "30",
         "-s",       "s.txt", "-e",  "[c]",         "-d",
         "9000",     "-l",    "50",  "-u",          "--replay-trace",
         "t.bin"},
        {"--port=12", "--keepalive=250", "--reply-timeout", "400", "--count=7", "--wait-link",
         "--frame=[a\\x00]", "--frame", "[b]", "--gap=30", "--script=s.txt", "--expect=[c]",
         "--duration", "9000", "--linger=50", "--unpaced", "--replay-trace=t.bin"},
    };
    for (const auto& args : spellings) {
        SimOptions o;
        std::string error;
        ASSERT_EQ(Sim(args, &o, &error), PARSE_RUN) << error;
        EXPECT_EQ(o.port, 12);
        EXPECT_EQ(o.keepAliveMs, 250u);
        EXPECT_EQ(o.replyTimeoutMs, 400u);
        EXPECT_EQ(o.count, 7u);
        EXPECT_TRUE(o.waitLink);
        ASSERT_EQ(o.steps.size(), 2u);
        EXPECT_EQ(o.steps[0].bytes, std::string("[a\0]", 4));
        EXPECT_EQ(o.steps[1].bytes, "[b]");
        for (const ScriptStep& s : o.steps) {
            EXPECT_EQ(s.delayMs, 30u);
            EXPECT_EQ(s.repeat, 1u);
        }
        EXPECT_EQ(o.scriptPath, "s.txt");
        EXPECT_EQ(o.tracePath, "t.bin");
        ASSERT_EQ(o.expects.size(), 1u);
        EXPECT_EQ(o.expects[0], "[c]");
        EXPECT_EQ(o.durationMs, 9000u);
        EXPECT_EQ(o.lingerMs, 50u);
        EXPECT_FALSE(o.paced);
    }
}

TEST(SimArgs, Help)
{
    for (const char* h : {"-h", "--help"}) {
        SimOptions o;
        std::string error;
        EXPECT_EQ(Sim({h}, &o, &error), PARSE_HELP) << h;
        EXPECT_EQ(Sim({"--port", "x", h}, &o, &error), PARSE_ERROR) << "bad value before " << h;
    }
    EXPECT_NE(std::string(SIM_USAGE).find("--keepalive"), std::string::npos);
}

TEST(SimArgs, ErrorsNameTheProblem)
{
    struct Case {
        std::vector<std::string> args;
        const char* mention;
    };
    const Case cases[] = {
        {{}, "--port is required"},
        {{"-k", "100"}, "--port is required"},
        {{"--port"}, "needs a value"},
        {{"--port", "0"}, "from 1 to 255"},
        {{"--port", "256"}, "from 1 to 255"},
        {{"--port", "COM11"}, "\"COM11\""},
        {{"-p", "1", "--keepalive", "-5"}, "--keepalive"},
        {{"-p", "1", "--reply-timeout", "0"}, "--reply-timeout"},
        {{"-p", "1", "--count", "3"}, "--count needs --keepalive"},
        {{"-p", "1", "--wait-link"}, "--wait-link needs --keepalive"},
        {{"-p", "1", "--unpaced=yes"}, "takes no value"},
        {{"-p", "1", "--frame", ""}, "at least one byte"},
        {{"-p", "1", "--frame", "[\\q]"}, "unknown escape"},
        {{"-p", "1", "--expect", "\\x"}, "two hex digits"},
        {{"-p", "1", "--duration", "0"}, "--duration"},
        {{"-p", "1", "--bogus"}, "unknown option --bogus"},
        {{"-p", "1", "--replay-trace="}, "--replay-trace needs a file name"},
        {{"-p", "1", "--replay-trace"}, "needs a value"},
        {{"-p", "1", "extra"}, "unknown option extra"},
    };
    for (const Case& c : cases) {
        SimOptions o;
        std::string error;
        EXPECT_EQ(Sim(c.args, &o, &error), PARSE_ERROR) << c.mention;
        EXPECT_NE(error.find(c.mention), std::string::npos)
            << "error \"" << error << "\" should mention " << c.mention;
    }
}

TEST(Script, StepsInOrderWithCommentsAndEscapes)
{
    std::vector<ScriptStep> steps;
    std::string error;
    const std::string text = "# temperature, then pressure\n"
                             "0 1 [T 21.5]\r\n"
                             "\n"
                             "   \t\n"
                             "250 3   [P \\x00 1013]\n"
                             "  # indented comment\n"
                             "10\t2\t[x]";
    ASSERT_TRUE(ParseScript(text, &steps, &error)) << error;
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].delayMs, 0u);
    EXPECT_EQ(steps[0].repeat, 1u);
    EXPECT_EQ(steps[0].bytes, "[T 21.5]");
    EXPECT_EQ(steps[1].delayMs, 250u);
    EXPECT_EQ(steps[1].repeat, 3u);
    EXPECT_EQ(steps[1].bytes, std::string("[P \0 1013]", 10));
    EXPECT_EQ(steps[2].delayMs, 10u);
    EXPECT_EQ(steps[2].repeat, 2u);
    EXPECT_EQ(steps[2].bytes, "[x]");
}

TEST(Script, ErrorsNameTheLine)
{
    struct Case {
        const char* text;
        const char* mention;
    };
    const Case cases[] = {
        {"[1S]\n", "line 1: delay"},
        {"0 1 [a]\nfast 1 [b]\n", "line 2: delay"},
        {"0 1 [a]\n\n0 0 [b]\n", "line 3: repeat"},
        {"0 x [b]\n", "line 1: repeat"},
        {"0 1\n", "line 1: no text"},
        {"0 1   \n", "line 1: no text"},
        {"0 1 [\\z]\n", "line 1: unknown escape"},
        {"3600001 1 [a]\n", "line 1: delay"},
    };
    for (const Case& c : cases) {
        std::vector<ScriptStep> steps;
        std::string error;
        EXPECT_FALSE(ParseScript(c.text, &steps, &error)) << c.text;
        EXPECT_NE(error.find(c.mention), std::string::npos)
            << "error \"" << error << "\" should mention " << c.mention;
    }
}

TEST(Script, EmptyScriptHasNoSteps)
{
    std::vector<ScriptStep> steps(1);
    std::string error;
    ASSERT_TRUE(ParseScript("# nothing\n\n", &steps, &error));
    EXPECT_TRUE(steps.empty());
}

// Every byte value, alone and at the start, middle and end of a frame, comes back from the
// text written for it: as a --frame value and as a script line.
TEST(Script, EveryByteSurvivesTheFrameOptionAndTheScriptLine)
{
    struct Shape {
        const char* before;
        const char* after;
    };
    const Shape shapes[] = {{"", ""}, {"[", "]"}, {"", "x]"}, {"[x", ""}, {" ", " "}};
    for (int b = 0; b < 256; ++b) {
        for (const Shape& shape : shapes) {
            const std::string bytes =
                std::string(shape.before) + static_cast<char>(b) + std::string(shape.after);
            const std::string where = "byte " + std::to_string(b) + " in " + EscapeBytes(bytes);

            SimOptions o;
            std::string error;
            ASSERT_EQ(Sim({"-p", "1", "--frame", EscapeBytes(bytes)}, &o, &error), PARSE_RUN)
                << where << ": " << error;
            ASSERT_EQ(o.steps.size(), 1u) << where;
            EXPECT_EQ(o.steps[0].bytes, bytes) << where;

            const std::string line = FormatScriptLine(b, bytes);
            std::vector<ScriptStep> steps;
            ASSERT_TRUE(ParseScript(line, &steps, &error)) << where << ": " << error;
            ASSERT_EQ(steps.size(), 1u) << where;
            EXPECT_EQ(steps[0].delayMs, (unsigned)b) << where;
            EXPECT_EQ(steps[0].repeat, 1u) << where;
            EXPECT_EQ(steps[0].bytes, bytes) << where;
        }
    }
}

TEST(Script, LinesTheRecorderWrites)
{
    struct Case {
        unsigned delayMs;
        std::string bytes, line;
    };
    const Case cases[] = {
        {0, "[1A]", "0 1 [1A]\n"},
        {250, std::string("[a\0b]", 5), "250 1 [a\\x00b]\n"},
        {12, "[back\\slash]", "12 1 [back\\\\slash]\n"},
        {7, " [x] ", "7 1 \\x20[x]\\x20\n"},
        {1, " ", "1 1 \\x20\n"},
        {3, "  a  ", "3 1 \\x20 a \\x20\n"},
        {5, "#[x]", "5 1 #[x]\n"},
        {9, "[\t\r\n]", "9 1 [\\t\\r\\n]\n"},
        {3600000, "[\xFF]", "3600000 1 [\\xFF]\n"},
    };
    std::string script;
    for (const Case& c : cases) {
        EXPECT_EQ(FormatScriptLine(c.delayMs, c.bytes), c.line) << EscapeBytes(c.bytes);
        script += c.line;
    }
    std::vector<ScriptStep> steps;
    std::string error;
    ASSERT_TRUE(ParseScript(script, &steps, &error)) << error;
    ASSERT_EQ(steps.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].delayMs, cases[i].delayMs) << i;
        EXPECT_EQ(steps[i].bytes, cases[i].bytes) << i;
    }
}

// Each delay is the quiet time before a frame: the gap since the previous arrival less the
// frame's own line time (2.083 ms a byte).
TEST(Recorder, DelaysAreTheQuietBeforeEachFrame)
{
    struct Case {
        double arrivalMs;
        std::string bytes, text;
    };
    const Case cases[] = {
        {1106.25, "[a]", "100 1 [a]\n"},    // opened at 1000; 3 bytes take 6.25 ms
        {1114.5833, "[bb]", "0 1 [bb]\n"},  // right behind it on the line
        {1114.6, "[c]", "0 1 [c]\n"},       // sooner than 4800 baud allows
        {1300.0, "[d]", "173 1 [d]\n"},     // 1300 - 6.25 - the replay's 1120.83
        {1300.0 + 7200000.0 + 6.25, "[e]",
         "# 7200 s of quiet shortened to 3600 s\n"
         "3600000 1 [e]\n"},
        {1300.0 + 7200000.0 + 6.25 + 56.25, "[f]", "50 1 [f]\n"},
    };
    ScriptRecorder recorder(1000.0);
    for (const Case& c : cases)
        EXPECT_EQ(recorder.Frame(c.arrivalMs, c.bytes), c.text) << c.bytes;
}

// Rounding each delay on its own would lose 1/3 ms a frame here; against the replay's clock
// the frames still end where they arrived.
TEST(Recorder, RoundingDoesNotAddUp)
{
    ScriptRecorder recorder(0.0);
    std::string script;
    const int frames = 300;
    for (int i = 1; i <= frames; ++i)
        script += recorder.Frame(i * 10.5, "[]");
    std::vector<ScriptStep> steps;
    std::string error;
    ASSERT_TRUE(ParseScript(script, &steps, &error)) << error;
    ASSERT_EQ(steps.size(), (size_t)frames);
    double endMs = 0;
    for (const ScriptStep& s : steps) {
        EXPECT_EQ(s.bytes, "[]");
        EXPECT_TRUE(s.delayMs == 6 || s.delayMs == 7) << s.delayMs;
        endMs += s.delayMs + 2 * LINE_BYTE_MS;
    }
    EXPECT_NEAR(endMs, frames * 10.5, 0.5);
}

TEST(Recorder, OneFilePerPortWhenSeveral)
{
    struct Case {
        const char* file;
        int port;
        bool several;
        const char* path;
    };
    const Case cases[] = {
        {"rec.txt", 3, false, "rec.txt"},
        {"rec", 3, false, "rec"},
        {"rec.txt", 3, true, "rec-COM3.txt"},
        {"rec", 9, true, "rec-COM9"},
        {"day.2.rec.txt", 1, true, "day.2.rec-COM1.txt"},
        {"C:\\logs.d\\rec", 1, true, "C:\\logs.d\\rec-COM1"},
        {"logs.d/rec.txt", 2, true, "logs.d/rec-COM2.txt"},
        {"C:rec.txt", 4, true, "C:rec-COM4.txt"},
        {".rec", 5, true, ".rec-COM5"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RecordingPath(c.file, c.port, c.several), c.path) << c.file;
}

TEST(MonitorArgs, PortsAndOptions)
{
    MonitorOptions o;
    std::string error;
    ASSERT_EQ(Monitor({"3"}, &o, &error), PARSE_RUN) << error;
    EXPECT_EQ(o.ports, std::vector<int>({3}));
    EXPECT_EQ(o.sendPort, 3);
    EXPECT_EQ(o.durationMs, 0u);
    EXPECT_EQ(o.dllPath, "Talvor.dll");
    EXPECT_EQ(o.recordPath, "");
    EXPECT_FALSE(o.reconnect);
    EXPECT_EQ(o.statusEveryMs, 0u);

    ASSERT_EQ(Monitor({"4", "--reconnect", "-s", "2500"}, &o, &error), PARSE_RUN) << error;
    EXPECT_TRUE(o.reconnect);
    EXPECT_EQ(o.statusEveryMs, 2500u);
    ASSERT_EQ(Monitor({"4", "--status=100"}, &o, &error), PARSE_RUN) << error;
    EXPECT_EQ(o.statusEveryMs, 100u);
    EXPECT_FALSE(o.reconnect);

    ASSERT_EQ(
        Monitor({"1", "--to", "9", "9", "-d", "5000", "--dll=x\\T.dll", "-r", "s.txt"}, &o, &error),
        PARSE_RUN)
        << error;
    EXPECT_EQ(o.ports, std::vector<int>({1, 9}));
    EXPECT_EQ(o.sendPort, 9);
    EXPECT_EQ(o.durationMs, 5000u);
    EXPECT_EQ(o.dllPath, "x\\T.dll");
    EXPECT_EQ(o.recordPath, "s.txt");
    ASSERT_EQ(Monitor({"2", "--record=C:\\rec.txt"}, &o, &error), PARSE_RUN) << error;
    EXPECT_EQ(o.recordPath, "C:\\rec.txt");
    EXPECT_EQ(Monitor({"--help"}, &o, &error), PARSE_HELP);

    // Device names take the lowest slots the numbers left, in order; --to takes either.
    ASSERT_EQ(Monitor({"COM17", "1", "\\\\.\\CNCA0", "--to", "com17", "-w"}, &o, &error), PARSE_RUN)
        << error;
    EXPECT_EQ(o.ports, std::vector<int>({1, 2, 3}));
    EXPECT_EQ(o.devices, std::vector<std::string>({"", "COM17", "\\\\.\\CNCA0"}));
    EXPECT_EQ(o.sendPort, 2);
    EXPECT_TRUE(o.wait);
    EXPECT_FALSE(o.list);
    ASSERT_EQ(Monitor({"--list"}, &o, &error), PARSE_RUN) << error;
    EXPECT_TRUE(o.list);
    EXPECT_TRUE(o.ports.empty());
    EXPECT_EQ(o.tracePath, "");
    ASSERT_EQ(Monitor({"--trace-file", "C:\\dump.bin"}, &o, &error), PARSE_RUN) << error;
    EXPECT_EQ(o.tracePath, "C:\\dump.bin");
    EXPECT_TRUE(o.ports.empty());
    EXPECT_FALSE(o.list);
}

TEST(MonitorArgs, Errors)
{
    struct Case {
        std::vector<std::string> args;
        const char* mention;
    };
    const Case cases[] = {
        {{}, "at least one port"},
        {{"0"}, "from 1 to 9"},
        {{"10"}, "from 1 to 9"},
        {{"x"}, "from 1 to 9"},
        {{"COM"}, "nor a device name"},
        {{"COM17", "com17"}, "named twice"},
        {{"--list", "1"}, "--list opens no port"},
        {{"--trace-file", "t.bin", "1"}, "--trace-file opens no port"},
        {{"--trace-file", "t.bin", "--list"}, "one at a time"},
        {{"--trace-file="}, "--trace-file needs a file name"},
        {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "COM17"}, "more than 9 ports"},
        {{"COM17", "--to", "COM18"}, "not one of the ports"},
        {{"1", "--wait=no"}, "--wait takes no value"},
        {{"2", "2"}, "named twice"},
        {{"1", "--to", "2"}, "not one of the ports"},
        {{"1", "--to"}, "needs a value"},
        {{"1", "--dll="}, "--dll needs a path"},
        {{"1", "--record"}, "needs a value"},
        {{"1", "--record="}, "--record needs a file name"},
        {{"1", "--duration", "soon"}, "--duration"},
        {{"1", "-x"}, "unknown option -x"},
        {{"1", "--reconnect=yes"}, "--reconnect takes no value"},
        {{"1", "--status", "0"}, "--status"},
        {{"1", "--status"}, "needs a value"},
    };
    for (const Case& c : cases) {
        MonitorOptions o;
        std::string error;
        EXPECT_EQ(Monitor(c.args, &o, &error), PARSE_ERROR) << c.mention;
        EXPECT_NE(error.find(c.mention), std::string::npos)
            << "error \"" << error << "\" should mention " << c.mention;
    }
}

TEST(MonitorInput, LinesTable)
{
    struct Case {
        std::string line;
        InputKind kind;
        int port;
        std::string bytes;
    };
    const Case cases[] = {
        {"[hello]\n", INPUT_SEND, 4, "[hello]"},
        {"[hello]\r\n", INPUT_SEND, 4, "[hello]"},
        {"7:[to seven]", INPUT_SEND, 7, "[to seven]"},
        {"9:[x]\n", INPUT_SEND, 9, "[x]"},
        {"0:[x]", INPUT_SEND, 4, "0:[x]"},  // 0 is no port: the text goes as it is
        {"12:[x]", INPUT_SEND, 4, "12:[x]"},
        {"[a\\x00b]", INPUT_SEND, 4, std::string("[a\0b]", 5)},
        {"\\x35:[five]", INPUT_SEND, 4, "5:[five]"},
        {"\n", INPUT_EMPTY, 0, ""},
        {"", INPUT_EMPTY, 0, ""},
        {"3:", INPUT_ERROR, 0, ""},
        {"[bad\\]", INPUT_ERROR, 0, ""},
        {std::string(63, 'x'), INPUT_SEND, 4, std::string(63, 'x')},
        {std::string(64, 'x'), INPUT_ERROR, 0, ""},
        {"\\x00", INPUT_SEND, 4, std::string("\0", 1)},
        {"?", INPUT_STATUS, 0, ""},
        {"?\r\n", INPUT_STATUS, 0, ""},
        {"\\x3f", INPUT_SEND, 4, "?"},  // a one-byte "?" to send
        {"??", INPUT_SEND, 4, "??"},
        {"5:?", INPUT_SEND, 5, "?"},
    };
    for (const Case& c : cases) {
        int port = 0;
        std::string bytes, error;
        InputKind kind = ParseInputLine(c.line, 4, &port, &bytes, &error);
        EXPECT_EQ(kind, c.kind) << EscapeBytes(c.line);
        if (kind == INPUT_SEND && c.kind == INPUT_SEND) {
            EXPECT_EQ(port, c.port) << EscapeBytes(c.line);
            EXPECT_EQ(bytes, c.bytes) << EscapeBytes(c.line);
        }
        if (c.kind == INPUT_ERROR) {
            EXPECT_FALSE(error.empty()) << EscapeBytes(c.line);
        }
    }
    int port = 0;
    std::string bytes, error;
    ParseInputLine(std::string(64, 'x'), 4, &port, &bytes, &error);
    EXPECT_NE(error.find("63"), std::string::npos) << error;
}

// Every field appears, by its own value, so a field shown in another's place is caught.
TEST(StatusText, EveryFieldInItsPlace)
{
    TalvorStatus s;
    std::memset(&s, 0, sizeof s);
    s.state = TALVOR_STATE_GONE;
    s.msSinceLastByte = 250;
    s.msSinceKeepAlive = TALVOR_NEVER;
    s.framesWaiting = 3;
    s.messagesWaiting = 4;
    UINT64 TalvorStatus::*const counters[] = {
        &TalvorStatus::bytesReceived,      &TalvorStatus::framesStored,
        &TalvorStatus::framesReplaced,     &TalvorStatus::framesTooLong,
        &TalvorStatus::bytesOutsideFrames, &TalvorStatus::keepAlivesAnswered,
        &TalvorStatus::messagesWritten,    &TalvorStatus::messagesDropped,
        &TalvorStatus::messagesReplaced,   &TalvorStatus::writesFailed,
        &TalvorStatus::framingErrors,      &TalvorStatus::parityErrors,
        &TalvorStatus::overrunErrors,      &TalvorStatus::breaks,
        &TalvorStatus::deviceGone,         &TalvorStatus::messagesCleared,
        &TalvorStatus::reconnects};
    for (int i = 0; i < 17; ++i)
        s.*counters[i] = 100 + static_cast<UINT64>(i);
    s.msSinceReconnect = TALVOR_NEVER;
    EXPECT_EQ(StatusLine("COM2", s, "Device gone: x"),
              "COM2 status  device gone; in: 100 bytes, 101 frames stored, 102 replaced unfetched, "
              "103 too long, 104 bytes outside frames, 105 keep-alives answered; out: 106 "
              "messages written, 107 dropped (empty or too long), 108 replaced unsent, 109 "
              "writes failed, 115 cleared unsent; line errors: 110 framing, 111 parity, 112 "
              "overrun, 113 break; gone 114 times, reconnected 116 times; last byte 250 ms ago, "
              "last keep-alive never, last reconnect never; waiting 3 frames, 4 messages; last "
              "error: Device gone: x");
    EXPECT_EQ(StateName(TALVOR_STATE_OPEN), "open");
    EXPECT_EQ(StateName(TALVOR_STATE_CLOSED), "closed");
    EXPECT_EQ(StateName(7), "state 7");
    s.state = TALVOR_STATE_OPEN;
    EXPECT_NE(StatusLine("COM2", s, "").find("; last error: none"), std::string::npos);
}

}  // namespace
