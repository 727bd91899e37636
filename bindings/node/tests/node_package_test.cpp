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
              std::string::npos) << out;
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
    EXPECT_EQ(LastLine(out), "COM4 closed") << out;
}

}  // namespace
