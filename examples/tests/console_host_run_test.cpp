// The console host (examples/c/talvor_console.c), built from the installed header and import
// library, against talvor-sim: the host on COM4 by name, the simulator on COM14. The host has
// no window: it waits with TalvorWaitMsg, and ends when its standard input does.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "support/serial_comm.h"

namespace {

const DWORD DEADLINE_MS = 60000;
const char MESSAGE[] = "[HELLO from the console]";

TEST(ConsoleHost, FramesAndAMessageWithoutAWindow)
{
    ChildProcess host;
    ASSERT_TRUE(host.Start(WindowsPath(CONSOLE_HOST), {"COM4", MESSAGE}));
    ASSERT_TRUE(host.WaitForOutput("COM4 open", DEADLINE_MS)) << host.Output();
    EXPECT_EQ(RunClientSim(14, MESSAGE, DEADLINE_MS), "");
    EXPECT_TRUE(host.WaitForOutput("COM4 frame [b\\x00] (4 bytes)", DEADLINE_MS)) << host.Output();

    EXPECT_EQ(WindowsOfProcess(host.ProcessId()), 0) << "the console host made a window";

    // The end of its input closes the port from another thread, which ends the wait.
    host.CloseInput();
    DWORD code = 99;
    ASSERT_TRUE(host.WaitForExit(DEADLINE_MS, &code)) << host.Output();
    std::string out = host.Output();
    EXPECT_EQ(code, 0u) << out;
    EXPECT_NE(out.find("COM4 frame [T 21.5] (8 bytes)"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("COM4 sent ") + MESSAGE), std::string::npos) << out;
    EXPECT_EQ(out.find("[1S]"), std::string::npos) << "a keep-alive reached the host: " << out;
    EXPECT_TRUE(HasLine(out, "COM4 closed")) << out;
    EXPECT_EQ(LastLine(out).find("COM4 status: closed; 2 frames stored, 1 messages written, "), 0u)
        << out;
}

TEST(ConsoleHost, RefusedNameAndList)
{
    ChildProcess bad;
    ASSERT_TRUE(bad.Start(WindowsPath(CONSOLE_HOST), {"C:\\port.txt"}));
    DWORD code = 99;
    ASSERT_TRUE(bad.WaitForExit(DEADLINE_MS, &code)) << bad.Output();
    EXPECT_EQ(code, 1u);
    EXPECT_NE(bad.Output().find("cannot open C:\\port.txt: Not a serial device name"),
              std::string::npos)
        << bad.Output();

    SerialCommEntry entry("\\Device\\TalvorConsoleTest", "COM78");
    ASSERT_TRUE(entry.Written());
    ChildProcess list;
    ASSERT_TRUE(list.Start(WindowsPath(CONSOLE_HOST), {"--list"}));
    ASSERT_TRUE(list.WaitForExit(DEADLINE_MS, &code)) << list.Output();
    EXPECT_EQ(code, 0u);
    EXPECT_NE(list.Output().find("COM78    \\Device\\TalvorConsoleTest"), std::string::npos)
        << list.Output();
}

}  // namespace
