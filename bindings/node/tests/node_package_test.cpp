// The npm package as a user installs it (node_package.sh made CONSUMER_DIR),
// run by Node.js for Windows: the API checks, and a script that only requires the package
// against talvor-sim on a null-modem pair (the script on COM4, the simulator on COM14).
// NODE_EXE and CONSUMER_DIR are relative to this test's folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "support/rig_cues.h"
#include "support/sim_device.h"
#include "talvor.h"

namespace {

const DWORD DEADLINE_MS = 60000;
const char MESSAGE[] = "[HELLO from the package]";

bool StartNode(ChildProcess& node, const char* script, std::vector<std::string> args)
{
    RequireFile(NODE_EXE, "scripts/clients.sh fetches Node.js for Windows");
    std::string path = std::string(CONSUMER_DIR) + "/" + script;
    RequireFile(path, "node_package_install was skipped");
    args.insert(args.begin(), ProgramFolder() + WindowsPath(path));
    return node.Start(WindowsPath(NODE_EXE), args);
}

#ifdef TALVOR_STATE_OPEN
const char* HAS_HEALTH = "1";
#else
const char* HAS_HEALTH = "0";
#endif

// Run with COM9 on a plain file (tests/rig/port_on_file.sh), a device that opens but takes no
// line settings: the package's open of COM9 must fail.
TEST(NodePackage, ApiChecks)
{
    if (std::getenv("TALVOR_PLAIN_FILE") == NULL)
        GTEST_SKIP() << "needs COM9 on a plain file (tests/rig/port_on_file.sh)";
    ChildProcess node;
    ASSERT_TRUE(StartNode(node, "node_api_check.js", {TALVOR_VERSION, "9", HAS_HEALTH}));
    DWORD code = 99;
    ASSERT_TRUE(node.WaitForExit(DEADLINE_MS, &code)) << node.Output();
    EXPECT_EQ(code, 0u) << node.Output();
    EXPECT_EQ(LastLine(node.Output()).find("api: "), 0u) << node.Output();
    EXPECT_NE(node.Output().find(", 0 failed"), std::string::npos) << node.Output();
}

TEST(NodePackage, FramesAsEventsAMessageAndKeepAlives)
{
    // The script closes the port once this file exists.
    std::string stopFile = TempPath("talvor-node-consumer-stop");
    DeleteFileA(stopFile.c_str());
    ChildProcess node;
    ASSERT_TRUE(StartNode(node, "node_consumer.js", {"4", MESSAGE, stopFile}));
    ASSERT_TRUE(node.WaitForOutput("COM4 open", DEADLINE_MS)) << node.Output();

    // The script sends on the first frame, while the keep-alives run.
    EXPECT_EQ(RunClientSim(14, MESSAGE, DEADLINE_MS), "");

    EXPECT_TRUE(node.WaitForOutput("COM4 frame [b\\x00] (4 bytes)", DEADLINE_MS)) << node.Output();
    // Told to close the port; with nothing left open the process must end by itself.
    ASSERT_NE(WriteTempFile("talvor-node-consumer-stop", "stop"), "");
    DWORD code = 99;
    bool ended = node.WaitForExit(DEADLINE_MS, &code);
    DeleteFileA(stopFile.c_str());
    ASSERT_TRUE(ended) << node.Output();
    std::string out = node.Output();
    EXPECT_EQ(code, 0u) << out;
    const char* arch = sizeof(void*) == 8 ? "x64" : "ia32";
    EXPECT_NE(out.find(std::string("talvor ") + TALVOR_VERSION + " " + arch + " "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(std::string("\\win32-") + arch + "\\Talvor.dll"), std::string::npos) << out;
    size_t first = out.find("COM4 frame [T 21.5] (8 bytes)");
    size_t sent = out.find(std::string("COM4 sent ") + MESSAGE);
    size_t second = out.find("COM4 frame [b\\x00] (4 bytes)");
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_NE(second, std::string::npos) << out;
    EXPECT_TRUE(first < sent && sent < second) << out;
    EXPECT_EQ(out.find("[1S]"), std::string::npos) << "a keep-alive reached the script: " << out;
    EXPECT_NE(out.find("COM4 send after close: false"), std::string::npos) << out;
#ifdef TALVOR_STATE_OPEN
    // The status notice of the open, and the counters of this run.
    EXPECT_TRUE(HasLine(out, "COM4 state 1")) << out;
    EXPECT_NE(out.find("COM4 status: state 1, 2 frames stored, "), std::string::npos) << out;
#endif
    EXPECT_TRUE(HasLine(out, "COM4 closed, disconnected false")) << out;
    EXPECT_EQ(LastLine(out), "COM4 frames ended") << "for await ends with the port: " << out;
}

// Every name of the CommonJS module, imported by an ES module under Node.js for Windows.
TEST(NodePackage, EsModuleHasEveryName)
{
    ChildProcess node;
    ASSERT_TRUE(StartNode(node, "node_esm_check.mjs", {}));
    DWORD code = 99;
    ASSERT_TRUE(node.WaitForExit(DEADLINE_MS, &code)) << node.Output();
    EXPECT_EQ(code, 0u) << node.Output();
    EXPECT_EQ(LastLine(node.Output()), "esm: 26 names, the CommonJS ones") << node.Output();
}

// `node node_behaviour.js MODE ARGS` run to its end; its output.
std::string RunBehaviour(std::vector<std::string> args, DWORD* code)
{
    ChildProcess node;
    if (!StartNode(node, "node_behaviour.js", args))
        return "cannot start node.exe";
    if (!node.WaitForExit(DEADLINE_MS, code))
        return "did not end: " + node.Output();
    return node.Output();
}

// A listener slower than the device: what the library replaced in its full queue is reported
// with the count, so that every frame is either handed out or counted.
TEST(NodePackage, FramesLostToASlowListenerAreCounted)
{
    const int frames = 60;
    SimDevice device;
    ASSERT_TRUE(device.Open(14));
    ChildProcess node;
    ASSERT_TRUE(StartNode(node, "node_behaviour.js", {"slow", "4", std::to_string(frames)}));
    ASSERT_TRUE(node.WaitForOutput("COM4 open", DEADLINE_MS)) << node.Output();
    std::string burst;
    for (int i = 0; i < frames; ++i)
        burst += "[F " + std::to_string(i) + "]";
    ASSERT_TRUE(device.Write(burst));
    DWORD code = 99;
    ASSERT_TRUE(node.WaitForExit(DEADLINE_MS, &code)) << node.Output();
    std::string out = node.Output();
    EXPECT_EQ(code, 0u) << out;
    int handed = -1, lost = -1;
    size_t at = out.find("closed: ");
    ASSERT_NE(at, std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + at, "closed: %d frames, %d lost", &handed, &lost), 2)
        << out;
    EXPECT_EQ(handed + lost, frames) << out;
    // 32 frames fit in the queue; 60 come in 0.75 s, and the listener takes 100 ms each.
    EXPECT_GT(lost, 0) << out;
    EXPECT_NE(out.find("\nlost "), std::string::npos) << out;
}

// A Port never hears of the previous session of its number: its first 'state' is its own open.
TEST(NodePackage, ReopenedPortGetsNoStaleStateNotice)
{
#ifndef TALVOR_STATE_OPEN
    GTEST_SKIP() << "no state notices in this talvor.h";
#endif
    DWORD code = 99;
    std::string out = RunBehaviour({"reopen", "4"}, &code);
    EXPECT_EQ(code, 0u) << out;
    size_t at = out.find("COM4 open again");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(at), "COM4 open again\nstate 1\n") << out;
}

TEST(NodePackage, UnrefdPortLetsTheProcessEnd)
{
    DWORD code = 99;
    std::string out = RunBehaviour({"unref", "4"}, &code);
    EXPECT_EQ(code, 0u) << out;
    EXPECT_EQ(LastLine(out), "COM4 open, unref()'d") << out;
}

TEST(NodePackage, PortByNameOnTheLowestFreeSlotAndTheList)
{
#ifndef TALVOR_PORT_INFO_SIZE
    GTEST_SKIP() << "no TalvorOpenName in this talvor.h";
#endif
    DWORD code = 99;
    std::string out = RunBehaviour({"named", "COM4"}, &code);
    EXPECT_EQ(code, 0u) << out;
    EXPECT_TRUE(HasLine(out, "COM4 open on slot 2, TalvorGetPort 1")) << out;
    EXPECT_TRUE(HasLine(out, "listed COM4, slot 2")) << out;
    EXPECT_TRUE(HasLine(out, "open('COM99'): ENOENT")) << out;
}

// The habits of Node's serial-port users work: 'open' after open(), 'data' with a Buffer per
// frame, write() with a callback, and a write on a closed port is an error, not a quiet false.
TEST(NodePackage, SerialPortHabitsWork)
{
    SimDevice device;
    ASSERT_TRUE(device.Open(14));
    ChildProcess node;
    ASSERT_TRUE(StartNode(node, "node_behaviour.js", {"habits", "4"}));
    ASSERT_TRUE(node.WaitForOutput("open event, isOpen true", DEADLINE_MS)) << node.Output();
    ASSERT_TRUE(device.Write("[d]"));
    std::string got;
    EXPECT_TRUE(device.ReadUntil(&got, "[w1][w2]", DEADLINE_MS)) << got << node.Output();
    ASSERT_TRUE(device.Write("[end]"));
    DWORD code = 99;
    ASSERT_TRUE(node.WaitForExit(DEADLINE_MS, &code)) << node.Output();
    std::string out = node.Output();
    EXPECT_EQ(code, 0u) << out;
    const char* lines[] = {
        "data [d], a Buffer: true",
        "write callback: null",
        "write with an encoding: null",
        "write after close returns false",
        "write after close: ETALVORCLOSED",
        "error event without a callback: ETALVORCLOSED",
    };
    for (const char* line : lines)
        EXPECT_TRUE(HasLine(out, line)) << "no line \"" << line << "\" in:\n" << out;
}

// close({ drain: true }) closes once every message was written: none is cleared.
TEST(NodePackage, CloseWithDrainWritesWhatWasQueued)
{
    SimDevice device;
    ASSERT_TRUE(device.Open(14));
    ChildProcess node;
    ASSERT_TRUE(StartNode(node, "node_behaviour.js", {"drain", "4"}));
    std::string expected;
    for (int i = 0; i < 5; ++i)
        expected += "[" + std::to_string(i) + std::string(59, 'x') + "]";
    std::string got;
    EXPECT_TRUE(device.ReadUntil(&got, expected.substr(expected.size() - 62), DEADLINE_MS)) << got;
    EXPECT_EQ(got, expected);
    DWORD code = 99;
    ASSERT_TRUE(node.WaitForExit(DEADLINE_MS, &code)) << node.Output();
    std::string out = node.Output();
    EXPECT_EQ(code, 0u) << out;
    EXPECT_TRUE(HasLine(out, "closed: 5 written, 0 cleared")) << out;
}

// Leaving for await early closes the port, as it destroys a stream, and the process ends by
// itself; with closeOnReturn false the port stays open.
TEST(NodePackage, BreakOutOfForAwaitClosesThePort)
{
    SimDevice device;
    ASSERT_TRUE(device.Open(14));
    ChildProcess node;
    ASSERT_TRUE(StartNode(node, "node_behaviour.js", {"iterate", "4"}));
    ASSERT_TRUE(node.WaitForOutput("COM4 open", DEADLINE_MS)) << node.Output();
    ASSERT_TRUE(device.Write("[one]"));
    ASSERT_TRUE(node.WaitForOutput("COM4 open again", DEADLINE_MS)) << node.Output();
    ASSERT_TRUE(device.Write("[two]"));
    DWORD code = 99;
    ASSERT_TRUE(node.WaitForExit(DEADLINE_MS, &code)) << "the process did not end: " << node.Output();
    std::string out = node.Output();
    EXPECT_EQ(code, 0u) << out;
    EXPECT_TRUE(HasLine(out, "frame [one]")) << out;
    EXPECT_TRUE(HasLine(out, "after break: isOpen false, TalvorGetPort 0")) << out;
    EXPECT_TRUE(HasLine(out, "frame [two]")) << out;
    EXPECT_TRUE(HasLine(out, "after break with closeOnReturn false: isOpen true")) << out;
}

// trace(bytes) and getTrace(): the device's read and the frame, in order (the opening came
// before the trace was asked for).
TEST(NodePackage, TraceOfThePortAsRecords)
{
#ifndef TALVOR_TRACE_HEADER_SIZE
    GTEST_SKIP() << "no TalvorSetTrace in this talvor.h";
#endif
    SimDevice device;
    ASSERT_TRUE(device.Open(14));
    ChildProcess node;
    ASSERT_TRUE(StartNode(node, "node_behaviour.js", {"trace", "4"}));
    ASSERT_TRUE(node.WaitForOutput("COM4 open", DEADLINE_MS)) << node.Output();
    ASSERT_TRUE(device.Write("[T1]"));
    DWORD code = 99;
    ASSERT_TRUE(node.WaitForExit(DEADLINE_MS, &code)) << node.Output();
    std::string out = node.Output();
    EXPECT_EQ(code, 0u) << out;
    for (const char* line : {"trace(1): RangeError", "trace(16383): RangeError",
                             "trace(16777217): RangeError", "trace(0.5): RangeError",
                             "trace: true, getTrace: false", "frame [T1], trace kinds 1 5",
                             "off: 0"})
        EXPECT_TRUE(HasLine(out, line)) << line << "\n" << out;
}

TEST(NodePackage, OpenInAWorkerThreadIsRefusedWithACode)
{
    DWORD code = 99;
    std::string out = RunBehaviour({"worker", "4"}, &code);
    EXPECT_EQ(code, 0u) << out;
    EXPECT_EQ(LastLine(out).find("worker: ETALVORTHREAD: "), 0u) << out;
}

// Run under `rig.sh cues`: the device end goes as an unplugged adapter's would; without a
// reconnect asked for, the port reports 'error' (ETALVORGONE) and closes, disconnected.
TEST(NodePackageUnplug, ErrorThenCloseDisconnected)
{
    if (!RigCuesAvailable())
        GTEST_SKIP() << "needs the rig to end a pair (tests/rig/rig.sh cues)";
    const int port = 5;
    SimDevice device;
    ASSERT_TRUE(device.Open(port + 10));
    ChildProcess node;
    ASSERT_TRUE(StartNode(node, "node_behaviour.js", {"unplug", std::to_string(port)}));
    ASSERT_TRUE(node.WaitForOutput("state 1", DEADLINE_MS)) << node.Output();
    ASSERT_NE(EndPair(port, &device), 0u);
    DWORD code = 99;
    bool ended = node.WaitForExit(DEADLINE_MS, &code);
    EXPECT_TRUE(RigDone("stop", port));
    EXPECT_TRUE(Rig("start", port));
    ASSERT_TRUE(ended) << node.Output();
    std::string out = node.Output();
    EXPECT_EQ(code, 0u) << out;
    size_t gone = out.find("state 2\nerror ETALVORGONE talvor: the device on COM5 went away\n");
    EXPECT_NE(gone, std::string::npos) << out;
    EXPECT_EQ(LastLine(out), "close disconnected true, isOpen false, send false") << out;
}

}  // namespace

namespace {

// With open()'s reconnect option the library brings the port back: 'state' gone, send() false,
// then 'state' open and 'reconnect', and the message reaches the device.
TEST(NodePackageUnplug, ReconnectBringsThePortBack)
{
    if (!RigCuesAvailable())
        GTEST_SKIP() << "needs the rig to end a pair (tests/rig/rig.sh cues)";
#ifndef TALVOR_RECONNECT_MIN_MS
    GTEST_SKIP() << "no TalvorSetReconnect in this talvor.h";
#endif
    const int port = 5;
    SimDevice device;
    ASSERT_TRUE(device.Open(port + 10));
    ChildProcess node;
    ASSERT_TRUE(StartNode(node, "node_behaviour.js", {"reconnect", std::to_string(port)}));
    ASSERT_TRUE(node.WaitForOutput("state 1", DEADLINE_MS)) << node.Output();
    ASSERT_NE(EndPair(port, &device), 0u);
    ASSERT_TRUE(node.WaitForOutput("send while gone: false", DEADLINE_MS)) << node.Output();
    ASSERT_TRUE(RigDone("stop", port));
    ASSERT_TRUE(Rig("start", port));
    ASSERT_TRUE(device.Open(port + 10));
    std::string got;
    EXPECT_TRUE(device.ReadUntil(&got, "[back]", DEADLINE_MS)) << got << node.Output();
    DWORD code = 99;
    ASSERT_TRUE(node.WaitForExit(DEADLINE_MS, &code)) << node.Output();
    std::string out = node.Output();
    EXPECT_EQ(code, 0u) << out;
    EXPECT_NE(out.find("state 2\nsend while gone: false\n"), std::string::npos) << out;
    EXPECT_TRUE(HasLine(out, "reconnect, send: true, reconnects 1")) << out;
    EXPECT_EQ(out.find("error "), std::string::npos) << out;
    EXPECT_EQ(LastLine(out), "close disconnected false") << out;
}

}  // namespace
