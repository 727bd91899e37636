// The NuGet package's consumer (consumer/Program.cs, built by consumer_build.sh from the
// package in a local feed) on .NET Core under Wine: against talvor-sim on COM4 (device end
// COM14), a bare device end on COM19 for COM9, and COM5 on a plain file (this program runs
// under rig/port_on_file.sh 5), so that the library refuses to open it.
// DOTNET is dotnet.exe and CONSUMER_FOLDER the consumer's folder, relative to bin/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "support/rig_cues.h"
#include "support/sim_device.h"
#include "support/wait_until.h"

namespace {

const DWORD DEADLINE_MS = 60000;
const char MESSAGE[] = "[HELLO from C#]";

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return (char)tolower(c); });
    return text;
}

// `dotnet FOLDER/Consumer.dll ARGS`, FOLDER relative to the consumer's.
bool StartConsumer(ChildProcess& consumer, const std::string& folder, std::vector<std::string> args)
{
    std::string dll = std::string(CONSUMER_FOLDER) + "/" + folder + "/Consumer.dll";
    RequireFile(DOTNET, "scripts/clients.sh fetches the .NET Core SDK");
    RequireFile(dll, "nuget_consumer_build was skipped");
    args.insert(args.begin(), ProgramFolder() + WindowsPath(dll));
    return consumer.Start(WindowsPath(DOTNET), args);
}

// Whether this build's Talvor.dll (the package holds the same) has the export.
bool DllHas(const char* name)
{
    HMODULE dll = LoadLibraryA("Talvor.dll");
    bool has = dll != NULL && GetProcAddress(dll, name) != NULL;
    if (dll != NULL)
        FreeLibrary(dll);
    return has;
}

TEST(NuGetConsumer, FramesAsEventsAMessageToTheDeviceKeepAlivesAnswered)
{
    ChildProcess consumer;
    ASSERT_TRUE(StartConsumer(consumer, "bin/Release/netcoreapp2.2", {"run", "4", MESSAGE}));
    ASSERT_TRUE(consumer.WaitForOutput("COM4 open", DEADLINE_MS)) << consumer.Output();

    // Two frames, one of them with a zero byte, while keep-alives run; the consumer replies to
    // the first.
    EXPECT_EQ(RunClientSim(14, MESSAGE, DEADLINE_MS), "");

    ASSERT_TRUE(consumer.WaitForOutput("COM4 frame [b\\x00] (4 bytes)", DEADLINE_MS))
        << consumer.Output();
    ASSERT_TRUE(consumer.WriteInput("close\n"));
    DWORD code = 99;
    ASSERT_TRUE(consumer.WaitForExit(DEADLINE_MS, &code)) << consumer.Output();
    std::string out = consumer.Output();
    EXPECT_EQ(code, 0u) << out;
    // The native DLL came with the package, through its runtimes/win-x64 folder.
    EXPECT_NE(Lower(out).find("\\packages\\talvor\\" TALVOR_VERSION
                              "\\runtimes\\win-x64\\native\\talvor.dll"),
              std::string::npos)
        << out;
    EXPECT_TRUE(HasLine(out, "COM4 frame [T 21.5] (8 bytes) on the event thread")) << out;
    EXPECT_TRUE(HasLine(out, "COM4 frame [b\\x00] (4 bytes) on the event thread")) << out;
    EXPECT_LT(out.find("[T 21.5]"), out.find("[b\\x00]")) << "frames out of order: " << out;
    EXPECT_TRUE(HasLine(out, std::string("COM4 sent ") + MESSAGE)) << out;
    EXPECT_EQ(out.find("[1S]"), std::string::npos) << "a keep-alive reached the program: " << out;
    EXPECT_TRUE(HasLine(out, "COM4 closed after 2 frames, IsOpen False")) << out;
    if (DllHas("TalvorGetStatus")) {
        EXPECT_TRUE(HasLine(out, "COM4 state Open on the event thread")) << out;
        // The link probes of --wait-link are keep-alives too.
        size_t at = out.find("COM4 status: ");
        int frames = -1, keepAlives = -1;
        ASSERT_NE(at, std::string::npos) << out;
        ASSERT_EQ(std::sscanf(out.c_str() + at,
                              "COM4 status: Open, %d frames stored, %d keep-alives", &frames,
                              &keepAlives),
                  2)
            << out;
        EXPECT_EQ(frames, 2) << out;
        EXPECT_GE(keepAlives, 3) << out;
    }
}

TEST(NuGetConsumer, MisuseGivesTheExceptionsDotNetUsersExpect)
{
    SimDevice device;
    ASSERT_TRUE(device.Open(19));
    ChildProcess consumer;
    ASSERT_TRUE(StartConsumer(consumer, "bin/Release/netcoreapp2.2", {"errors", "9"}));
    ASSERT_TRUE(consumer.WaitForOutput("waiting for the device", DEADLINE_MS)) << consumer.Output();
    // Bytes 2..4 of "xx[y]", then the 63 zero bytes; nothing of the refused ones.
    std::string line;
    device.ReadFor(&line, 3 + 63 + 1, 3000);
    EXPECT_EQ(line, "[y]" + std::string(63, '\0')) << consumer.Output();
    ASSERT_TRUE(consumer.WriteInput("go on\n"));
    DWORD code = 99;
    ASSERT_TRUE(consumer.WaitForExit(DEADLINE_MS, &code)) << consumer.Output();
    EXPECT_EQ(code, 0u);

    const bool health = DllHas("TalvorGetStatus");
    const char* expected[] = {
        "new TalvorPort(0): ArgumentOutOfRangeException",
        "new TalvorPort(10): ArgumentOutOfRangeException",
        "new TalvorPort(-1): ArgumentOutOfRangeException",
        "Send to a port not opened: InvalidOperationException",
        "Open: ok",
        "Open again: InvalidOperationException",
        "Open in a second TalvorPort: InvalidOperationException",
        "Send of null: ArgumentNullException",
        "Send of 64 bytes: ArgumentOutOfRangeException",
        "Send of bytes 2..4 of 5: ok",
        "Send of 63 bytes: ok",
        "Send of 0 bytes: ArgumentOutOfRangeException",
        "Send past the end: ArgumentOutOfRangeException",
        "Send of U+0100: EncoderFallbackException",
        health ? "GetStatus: ok" : "GetStatus: NotSupportedException",
        health ? "StateChanged: ok" : "StateChanged: NotSupportedException",
        "Close: ok",
        "Close again: ok",
        "IsOpen after Close: False, TalvorGetPort: 0",
        "Send after Close: InvalidOperationException",
        "Open in the second TalvorPort after Close: ok",
        "Open after Dispose: ObjectDisposedException",
        "IsOpen after Dispose: False, TalvorGetPort: 0",
    };
    std::string out = consumer.Output();
    EXPECT_TRUE(HasLine(out, "TalvorStatus: 176 bytes, bytesReceived at 32, deviceGone at 144"))
        << out;
    EXPECT_TRUE(HasLine(out, "Send past the end says: offset 3 and count 3 run past the end of "
                             "the buffer of 5 bytes"))
        << out;
    for (const char* want : expected)
        EXPECT_TRUE(HasLine(out, want)) << "no line \"" << want << "\" in:\n" << out;
    if (health) {
        EXPECT_TRUE(HasLine(out, "  state Open")) << out;
    }
    device.Drain(100);
}

TEST(NuGetConsumer, RefusedOpenIsATalvorExceptionNamingThePort)
{
    ASSERT_NE(std::getenv("TALVOR_PLAIN_FILE"), nullptr) << "run under rig/port_on_file.sh 5";
    ChildProcess consumer;
    ASSERT_TRUE(StartConsumer(consumer, "bin/Release/netcoreapp2.2", {"open-fails", "5"}));
    DWORD code = 99;
    ASSERT_TRUE(consumer.WaitForExit(DEADLINE_MS, &code)) << consumer.Output();
    EXPECT_EQ(code, 0u) << consumer.Output();
    EXPECT_NE(
        consumer.Output().find("Open of COM5: TalvorException on COM5: COM5 could not be opened"),
        std::string::npos)
        << consumer.Output();
    EXPECT_NE(consumer.Output().find("; IsOpen False"), std::string::npos) << consumer.Output();
}

// A handler's exception without a HandlerFailed handler ends the process at once, with its
// stack trace, as an unhandled exception does; until then the library answered the device.
TEST(NuGetConsumer, ThrowingHandlerEndsTheProcessWithItsStack)
{
    SimDevice device;
    ASSERT_TRUE(device.Open(14));
    ChildProcess consumer;
    ASSERT_TRUE(StartConsumer(consumer, "bin/Release/netcoreapp2.2", {"throw", "4"}));
    ASSERT_TRUE(consumer.WaitForOutput("COM4 open", DEADLINE_MS)) << consumer.Output();
    std::string answer;
    ASSERT_TRUE(device.Write("[1S]"));
    EXPECT_TRUE(device.ReadUntil(&answer, "[1A]", 10000)) << answer;
    ASSERT_TRUE(device.Write("[boom]"));
    DWORD code = 0;
    ULONGLONG thrown = NowMs();
    ASSERT_TRUE(consumer.WaitForExit(DEADLINE_MS, &code))
        << "the process hung: " << consumer.Output();
    std::printf("the process ended %llu ms after the frame was written\n", NowMs() - thrown);
    std::string out = consumer.Output();
    EXPECT_EQ(code, 0xE0434352u) << out;
    EXPECT_NE(
        out.find(
            "Unhandled Exception: System.InvalidOperationException: a handler's fault on [boom]"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find(" at Program."), std::string::npos) << "no stack trace: " << out;
    // Crash loggers hooked to AppDomain.UnhandledException see it, on the event thread.
    EXPECT_TRUE(HasLine(out, "UnhandledException on Talvor events: InvalidOperationException: a "
                             "handler's fault on [boom], IsTerminating True"))
        << out;
    EXPECT_EQ(out.find("still running"), std::string::npos) << out;
    // With the process its port went: nothing answers the device any more.
    std::string after;
    ASSERT_TRUE(device.Write("[1S]"));
    EXPECT_FALSE(device.ReadUntil(&after, "[1A]", 1000)) << after;
}

// With a HandlerFailed handler the exception is reported there and the port goes on: the
// library answers the device, and the next frames reach the handler.
TEST(NuGetConsumer, ThrowingHandlerReportedThePortKeepsWorking)
{
    SimDevice device;
    ASSERT_TRUE(device.Open(14));
    ChildProcess consumer;
    ASSERT_TRUE(StartConsumer(consumer, "bin/Release/netcoreapp2.2", {"throw", "4", "report"}));
    ASSERT_TRUE(consumer.WaitForOutput("COM4 open", DEADLINE_MS)) << consumer.Output();
    ASSERT_TRUE(device.Write("[boom]"));
    ASSERT_TRUE(consumer.WaitForOutput(
        "HandlerFailed on COM4: InvalidOperationException: a handler's fault on [boom]",
        DEADLINE_MS))
        << consumer.Output();
    std::string answer;
    ASSERT_TRUE(device.Write("[1S]"));
    EXPECT_TRUE(device.ReadUntil(&answer, "[1A]", 10000)) << answer;
    ASSERT_TRUE(device.Write("[after]"));
    ASSERT_TRUE(consumer.WaitForOutput("handler: frame 2", DEADLINE_MS)) << consumer.Output();
    ASSERT_TRUE(consumer.WriteInput("end\n"));
    DWORD code = 99;
    ASSERT_TRUE(consumer.WaitForExit(DEADLINE_MS, &code)) << consumer.Output();
    EXPECT_EQ(code, 0u) << consumer.Output();
    EXPECT_TRUE(HasLine(consumer.Output(), "still running, 2 frames")) << consumer.Output();
}

// Dispose inside a handler, and from another thread while one runs: no fault, a documented
// result for a Send after it, and no event after it.
TEST(NuGetConsumer, DisposeFromAHandlerAndDuringOne)
{
    SimDevice device;
    ASSERT_TRUE(device.Open(14));
    ChildProcess consumer;
    ASSERT_TRUE(StartConsumer(consumer, "bin/Release/netcoreapp2.2", {"dispose", "4"}));
    ASSERT_TRUE(consumer.WaitForOutput("COM4 open for Dispose in a handler", DEADLINE_MS))
        << consumer.Output();
    ASSERT_TRUE(device.Write("[one]"));
    ASSERT_TRUE(consumer.WaitForOutput("COM4 open for Dispose during a handler", DEADLINE_MS))
        << consumer.Output();
    ASSERT_TRUE(device.Write("[two]"));
    ASSERT_TRUE(consumer.WaitForOutput("disposed, ", DEADLINE_MS)) << consumer.Output();
    // Frames after the Dispose reach no handler.
    ASSERT_TRUE(device.Write("[three][four]"));
    device.Drain(300);
    ASSERT_TRUE(consumer.WriteInput("end\n"));
    DWORD code = 99;
    ASSERT_TRUE(consumer.WaitForExit(DEADLINE_MS, &code)) << consumer.Output();
    std::string out = consumer.Output();
    EXPECT_EQ(code, 0u) << out;
    EXPECT_TRUE(HasLine(out, "Send after Dispose in the handler: ObjectDisposedException")) << out;
    EXPECT_TRUE(HasLine(out, "IsOpen after Dispose in the handler: False")) << out;
    EXPECT_TRUE(HasLine(out, "Send in a handler while Dispose waits: ok")) << out;
    EXPECT_TRUE(HasLine(out, "Dispose returned after the handler: True")) << out;
    EXPECT_TRUE(HasLine(out, "handlers after Dispose: 0")) << out;
}

// An open TalvorPort the program keeps no reference to stays alive, as an open SerialPort
// does: after a collection its handler still gets frames and the device's keep-alives are
// answered.
TEST(NuGetConsumer, DroppedOpenPortStaysAliveUntilClosed)
{
    SimDevice device;
    ASSERT_TRUE(device.Open(14));
    ChildProcess consumer;
    ASSERT_TRUE(StartConsumer(consumer, "bin/Release/netcoreapp2.2", {"collect", "4"}));
    ASSERT_TRUE(consumer.WaitForOutput("TalvorGetPort after the collection: 1", DEADLINE_MS))
        << consumer.Output();
    ASSERT_TRUE(device.Write("[still]"));
    EXPECT_TRUE(consumer.WaitForOutput("frame of a dropped port: [still]", DEADLINE_MS))
        << consumer.Output();
    std::string answer;
    ASSERT_TRUE(device.Write("[1S]"));
    EXPECT_TRUE(device.ReadUntil(&answer, "[1A]", 10000)) << answer;
    ASSERT_TRUE(consumer.WriteInput("end\n"));
    DWORD code = 99;
    ASSERT_TRUE(consumer.WaitForExit(DEADLINE_MS, &code)) << consumer.Output();
    std::string out = consumer.Output();
    EXPECT_EQ(code, 0u) << out;
    EXPECT_TRUE(HasLine(out, "Open while the first is held: InvalidOperationException")) << out;
}

// A refused open is the exception .NET users catch for the library's Win32 code, which it
// keeps with the library's text. Under Wine a port on a directory (COM21) gives error 5, as a
// port held by another program does on Windows.
TEST(NuGetConsumer, OpenFailuresAreTheFrameworksExceptionKinds)
{
    if (!DllHas("TalvorOpenName"))
        GTEST_SKIP() << "this Talvor.dll has no TalvorOpenName";
    struct Case {
        const char* name;
        const char* line;  // what the consumer prints, up to the message
        const char* text;  // in the message: the library's text
    };
    const Case cases[] = {
        {"COM21", "COM21: UnauthorizedAccessException, inner TalvorException, code 5, IOException False",
         "access is denied (another program may have it open): CreateFile failed: error 5"},
        {"COM99", "COM99: TalvorException, inner none, code 2, IOException True",
         "Port is not found (CreateFile): error 2"},
        {"LPT1", "LPT1: ArgumentException, inner TalvorException, code 123, IOException False",
         "Not a serial device name"},
        {"COM22", "COM22: TalvorException, inner none, code 50, IOException True",
         "Cannot set Timeouts (SetCommTimeouts): error 50"},
    };
    std::vector<std::string> args = {"open-kinds"};
    for (const Case& c : cases)
        args.push_back(c.name);
    ChildProcess consumer;
    ASSERT_TRUE(StartConsumer(consumer, "bin/Release/netcoreapp2.2", args));
    DWORD code = 99;
    ASSERT_TRUE(consumer.WaitForExit(DEADLINE_MS, &code)) << consumer.Output();
    std::string out = consumer.Output();
    EXPECT_EQ(code, 0u) << out;
    for (const Case& c : cases) {
        size_t at = out.find(c.line);
        ASSERT_NE(at, std::string::npos) << c.name << ":\n" << out;
        std::string line = out.substr(at, out.find('\n', at) - at);
        EXPECT_NE(line.find(c.text), std::string::npos) << line;
        if (std::string(c.name) == "COM21") {
            EXPECT_EQ(line.find("not found"), std::string::npos) << line;
        }
    }
}

// A handler slower than the device: what the library replaced in its full queue is reported
// with the count, so that every frame is either received or counted.
TEST(NuGetConsumer, FramesLostToASlowHandlerAreCounted)
{
    const int frames = 60;
    SimDevice device;
    ASSERT_TRUE(device.Open(14));
    ChildProcess consumer;
    ASSERT_TRUE(StartConsumer(consumer, "bin/Release/netcoreapp2.2",
                              {"slow", "4", std::to_string(frames)}));
    ASSERT_TRUE(consumer.WaitForOutput("COM4 open", DEADLINE_MS)) << consumer.Output();
    std::string burst;
    for (int i = 0; i < frames; ++i)
        burst += "[F " + std::to_string(i) + "]";
    ASSERT_TRUE(device.Write(burst));
    DWORD code = 99;
    ASSERT_TRUE(consumer.WaitForExit(DEADLINE_MS, &code)) << consumer.Output();
    std::string out = consumer.Output();
    EXPECT_EQ(code, 0u) << out;
    int received = -1, lost = -1, replaced = -1;
    size_t at = out.find("closed: ");
    ASSERT_NE(at, std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + at, "closed: %d frames, %d lost; status %d replaced",
                          &received, &lost, &replaced),
              3)
        << out;
    EXPECT_EQ(received + lost, frames) << out;
    // 32 frames fit in the queue; 60 come in 0.75 s, and the handler takes 100 ms each.
    EXPECT_GT(lost, 0) << out;
    EXPECT_EQ(lost, replaced) << out;
}

// TraceBytes set before Open and GetTrace at the first frame: the opening, the read and the
// frame, in order; the records outlive Close; 0 turns it off.
TEST(NuGetConsumer, TraceBytesAndGetTrace)
{
    SimDevice device;
    ASSERT_TRUE(device.Open(14));
    ChildProcess consumer;
    ASSERT_TRUE(StartConsumer(consumer, "bin/Release/netcoreapp2.2", {"trace", "4"}));
    ASSERT_TRUE(consumer.WaitForOutput("COM4 open", DEADLINE_MS)) << consumer.Output();
    ASSERT_TRUE(device.Write("[T1]"));
    DWORD code = 99;
    ASSERT_TRUE(consumer.WaitForExit(DEADLINE_MS, &code)) << consumer.Output();
    std::string out = consumer.Output();
    EXPECT_EQ(code, 0u) << out;
    for (const char* line : {"TraceBytes = 1: ArgumentOutOfRangeException",
                             "TraceBytes = 16777217: ArgumentOutOfRangeException",
                             "trace kinds 9 1 5", "kept after Close: True", "off: 0"})
        EXPECT_TRUE(HasLine(out, line)) << line << "\n" << out;
}

// With a SynchronizationContext set, the events are raised on its thread, in order.
TEST(NuGetConsumer, EventsOnTheGivenSynchronizationContext)
{
    SimDevice device;
    ASSERT_TRUE(device.Open(14));
    ChildProcess consumer;
    ASSERT_TRUE(StartConsumer(consumer, "bin/Release/netcoreapp2.2", {"context", "4"}));
    ASSERT_TRUE(consumer.WaitForOutput("COM4 open", DEADLINE_MS)) << consumer.Output();
    ASSERT_TRUE(device.Write("[a][b]"));
    DWORD code = 99;
    ASSERT_TRUE(consumer.WaitForExit(DEADLINE_MS, &code)) << consumer.Output();
    std::string out = consumer.Output();
    EXPECT_EQ(code, 0u) << out;
    EXPECT_TRUE(HasLine(out, "frame [a] on ui")) << out;
    EXPECT_TRUE(HasLine(out, "frame [b] on ui")) << out;
    EXPECT_LT(out.find("[a]"), out.find("[b]")) << out;
}

// Run under `rig.sh cues`: the device end goes as an unplugged adapter's would. The port says
// Gone; its Close raises no state event of its own.
TEST(NuGetConsumerUnplug, GoneThenCloseRaisesNothingMore)
{
    if (!RigCuesAvailable())
        GTEST_SKIP() << "needs the rig to end a pair (tests/rig/rig.sh cues)";
    const int port = 5;
    SimDevice device;
    ASSERT_TRUE(device.Open(port + 10));
    ChildProcess consumer;
    ASSERT_TRUE(StartConsumer(consumer, "bin/Release/netcoreapp2.2",
                              {"unplug", std::to_string(port), "6"}));
    ASSERT_TRUE(consumer.WaitForOutput("COM5 state Open", DEADLINE_MS)) << consumer.Output();
    ASSERT_NE(EndPair(port, &device), 0u);
    DWORD code = 99;
    bool ended = consumer.WaitForExit(DEADLINE_MS, &code);
    EXPECT_TRUE(RigDone("stop", port));
    EXPECT_TRUE(Rig("start", port));
    ASSERT_TRUE(ended) << consumer.Output();
    std::string out = consumer.Output();
    EXPECT_EQ(code, 0u) << out;
    EXPECT_TRUE(HasLine(out, "COM5 state Gone")) << out;
    EXPECT_TRUE(HasLine(out, "closed, IsOpen False")) << out;
    EXPECT_TRUE(HasLine(out, "every notice raised")) << out;
    EXPECT_EQ(out.find("COM5 state Closed"), std::string::npos) << out;
}

// With ReconnectInterval the library brings the port back: Send is refused while the device
// is gone, Reconnected follows its return, and a message then reaches it.
TEST(NuGetConsumerUnplug, ReconnectIntervalBringsThePortBack)
{
    if (!RigCuesAvailable())
        GTEST_SKIP() << "needs the rig to end a pair (tests/rig/rig.sh cues)";
    if (!DllHas("TalvorSetReconnect"))
        GTEST_SKIP() << "this Talvor.dll has no TalvorSetReconnect";
    const int port = 5;
    SimDevice device;
    ASSERT_TRUE(device.Open(port + 10));
    ChildProcess consumer;
    ASSERT_TRUE(
        StartConsumer(consumer, "bin/Release/netcoreapp2.2", {"reconnect", std::to_string(port)}));
    ASSERT_TRUE(consumer.WaitForOutput("COM5 state Open", DEADLINE_MS)) << consumer.Output();
    ASSERT_NE(EndPair(port, &device), 0u);
    ASSERT_TRUE(consumer.WaitForOutput("IsOpen while gone: True", DEADLINE_MS))
        << consumer.Output();
    ASSERT_TRUE(RigDone("stop", port));
    ASSERT_TRUE(Rig("start", port));
    ASSERT_TRUE(device.Open(port + 10));
    std::string got;
    EXPECT_TRUE(device.ReadUntil(&got, "[back]", DEADLINE_MS)) << got << consumer.Output();
    ASSERT_TRUE(consumer.WriteInput("end\n"));
    DWORD code = 99;
    ASSERT_TRUE(consumer.WaitForExit(DEADLINE_MS, &code)) << consumer.Output();
    std::string out = consumer.Output();
    EXPECT_EQ(code, 0u) << out;
    EXPECT_TRUE(HasLine(out, "COM5 open, reconnecting every 200 ms")) << out;
    EXPECT_TRUE(HasLine(out, "Send while gone: TalvorException")) << out;
    EXPECT_TRUE(HasLine(out, "COM5 reconnected")) << out;
    EXPECT_TRUE(HasLine(out, "Send after the reconnect: ok")) << out;
    EXPECT_TRUE(HasLine(out, "reconnects: 1")) << out;
    EXPECT_LT(out.find("COM5 state Gone"), out.find("COM5 reconnected")) << out;
}

// ReceiveAsync without a handler: frames in order, a cancellation that ends one wait, and a
// Close that ends another.
TEST(NuGetConsumer, ReceiveAsyncWithCancellation)
{
    if (!DllHas("TalvorGetMsgEvent"))
        GTEST_SKIP() << "this Talvor.dll has no TalvorGetMsgEvent";
    SimDevice device;
    ASSERT_TRUE(device.Open(14));
    ChildProcess consumer;
    ASSERT_TRUE(StartConsumer(consumer, "bin/Release/netcoreapp2.2", {"receive", "4"}));
    ASSERT_TRUE(consumer.WaitForOutput("COM4 open", DEADLINE_MS)) << consumer.Output();
    ASSERT_TRUE(device.Write("[a]"));
    ASSERT_TRUE(consumer.WaitForOutput("waiting, IsCompleted False", DEADLINE_MS))
        << consumer.Output();
    ASSERT_TRUE(consumer.WriteInput("cancel\n"));
    ASSERT_TRUE(consumer.WaitForOutput("waiting again", DEADLINE_MS)) << consumer.Output();
    ASSERT_TRUE(device.Write(std::string("[b\0c]", 5)));  // a zero byte inside
    DWORD code = 99;
    ASSERT_TRUE(consumer.WaitForExit(DEADLINE_MS, &code)) << consumer.Output();
    std::string out = consumer.Output();
    EXPECT_EQ(code, 0u) << out;
    EXPECT_TRUE(HasLine(out, "received [a]")) << out;
    EXPECT_TRUE(HasLine(out, "canceled: TaskCanceledException, IsCanceled True")) << out;
    EXPECT_TRUE(HasLine(out, "received [b\\x00c]")) << out;
    EXPECT_TRUE(HasLine(out, "pending at Close: InvalidOperationException")) << out;
    EXPECT_TRUE(HasLine(out, "ReceiveAsync after Close: InvalidOperationException")) << out;
    EXPECT_TRUE(
        HasLine(out, "ReceiveAsync with a FrameReceived handler: InvalidOperationException"))
        << out;
}

// A TalvorPort by name takes the lowest free slot; the list shows it there.
TEST(NuGetConsumer, PortByNameOnTheLowestFreeSlot)
{
    if (!DllHas("TalvorOpenName"))
        GTEST_SKIP() << "this Talvor.dll has no TalvorOpenName";
    ChildProcess consumer;
    ASSERT_TRUE(StartConsumer(consumer, "bin/Release/netcoreapp2.2", {"named", "COM4"}));
    DWORD code = 99;
    ASSERT_TRUE(consumer.WaitForExit(DEADLINE_MS, &code)) << consumer.Output();
    std::string out = consumer.Output();
    EXPECT_EQ(code, 0u) << out;
    EXPECT_TRUE(HasLine(out, "COM4 before Open: slot 0")) << out;
    EXPECT_TRUE(HasLine(out, "COM4 open on slot 2, TalvorGetPort 1")) << out;
    EXPECT_TRUE(HasLine(out, "Open again by name: InvalidOperationException")) << out;
    EXPECT_TRUE(HasLine(out, "after the refused Open: slot 2, IsOpen True")) << out;
    EXPECT_TRUE(HasLine(out, "Send after the refused Open: ok")) << out;
    EXPECT_TRUE(HasLine(out, "listed COM4, slot 2")) << out;
    EXPECT_TRUE(HasLine(out, "Open by a name that is no device: TalvorException")) << out;
}

// A new TalvorPort hears nothing of the previous session of its port.
TEST(NuGetConsumer, ReopenedPortGetsNoStaleStateNotice)
{
    ChildProcess consumer;
    ASSERT_TRUE(StartConsumer(consumer, "bin/Release/netcoreapp2.2", {"reopen", "4"}));
    DWORD code = 99;
    ASSERT_TRUE(consumer.WaitForExit(DEADLINE_MS, &code)) << consumer.Output();
    std::string out = consumer.Output();
    EXPECT_EQ(code, 0u) << out;
    EXPECT_TRUE(HasLine(out, "second port: state Open")) << out;
    size_t first = out.find("second port: state ");
    EXPECT_EQ(out.find("second port: state ", first + 1), std::string::npos) << out;
}

// Without Talvor.dll the first Open says so to its caller; the window thread, which makes
// the first call, must not take the exception down with it.
TEST(NuGetConsumer, MissingDllIsTheCallersException)
{
    ChildProcess consumer;
    ASSERT_TRUE(StartConsumer(consumer, "nodll", {"open-fails", "4"}));
    DWORD code = 99;
    ASSERT_TRUE(consumer.WaitForExit(DEADLINE_MS, &code)) << consumer.Output();
    EXPECT_EQ(code, 0u) << consumer.Output();
    EXPECT_NE(consumer.Output().find("Open of COM4: DllNotFoundException: "), std::string::npos)
        << consumer.Output();
    EXPECT_NE(consumer.Output().find("; IsOpen False"), std::string::npos) << consumer.Output();
}

// As a .NET Framework AnyCPU program gets it from the package's .targets: no deps.json
// lookup, Talvor.dll in x86\ and x64\; the 64-bit process must take x64\.
TEST(NuGetConsumer, AnyCpuLayoutLoadsTheDllOfTheProcess)
{
    ChildProcess consumer;
    ASSERT_TRUE(StartConsumer(consumer, "anycpu", {"raw"}));
    DWORD code = 99;
    ASSERT_TRUE(consumer.WaitForExit(DEADLINE_MS, &code)) << consumer.Output();
    std::string out = consumer.Output();
    EXPECT_EQ(code, 0u) << out;
    EXPECT_TRUE(HasLine(out, "TalvorGetPort(4) = 0")) << out;
    EXPECT_NE(Lower(out).find("\\anycpu\\x64\\talvor.dll"), std::string::npos) << out;
}

}  // namespace
