// talvor-monitor run for real under the rig: device on COM15, monitor on COM5.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "support/sim_device.h"

namespace {

const DWORD DEADLINE_MS = 60000;

TEST(MonitorRun, FramesInLinesOutCleanEnd)
{
    SimDevice device;
    ASSERT_TRUE(device.Open(15));
    device.Drain(50);
    ChildProcess monitor;
    ASSERT_TRUE(monitor.Start("talvor-monitor.exe", {"5"}));
    ASSERT_TRUE(monitor.WaitForOutput("COM5 open", DEADLINE_MS)) << monitor.Output();

    ASSERT_TRUE(device.Write(std::string("[hello]junk[1S][b\x01\\]", 20)));
    ASSERT_TRUE(monitor.WaitForOutput("COM5  frame  [b\\x01\\\\]  (5 bytes)", DEADLINE_MS))
        << monitor.Output();
    std::string reply;
    EXPECT_TRUE(device.ReadUntil(&reply, "[1A]", DEADLINE_MS));
    EXPECT_EQ(reply, "[1A]");

    ASSERT_TRUE(monitor.WriteInput("[from stdin]\n\n5:[two\\x00]\r\n" + std::string(64, 'L') +
                                   "\n[last]\n"));
    std::string sent;
    EXPECT_TRUE(device.ReadUntil(&sent, "[last]", DEADLINE_MS)) << monitor.Output();
    EXPECT_EQ(sent, std::string("[from stdin][two\0][last]", 24));

    monitor.CloseInput();
    DWORD code = 99;
    ASSERT_TRUE(monitor.WaitForExit(DEADLINE_MS, &code)) << monitor.Output();
    std::string out = monitor.Output();
    EXPECT_EQ(code, 0u) << out;
    EXPECT_NE(out.find("COM5  frame  [hello]  (7 bytes)"), std::string::npos) << out;
    EXPECT_EQ(out.find("[1S]"), std::string::npos) << "the keep-alive reached the host: " << out;
    EXPECT_EQ(out.find("junk"), std::string::npos) << out;
    EXPECT_NE(out.find("COM5  sent   [two\\x00]  (6 bytes)"), std::string::npos) << out;
    EXPECT_NE(out.find("not sent: 64 bytes"), std::string::npos) << out;
    EXPECT_NE(out.find("end of input"), std::string::npos) << out;
    EXPECT_NE(out.find("COM5 closed"), std::string::npos) << out;
    EXPECT_NE(out.find("summary: 2 frames received, 3 messages sent"), std::string::npos) << out;
}

TEST(MonitorRun, UsageAndLoadErrors)
{
    struct Case {
        std::vector<std::string> args;
        DWORD code;
        const char* mention;
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: talvor-monitor"},
        {{}, 2, "name at least one port"},
        {{"12"}, 2, "from 1 to 9"},
        {{"--dll", "C:\\no\\such\\Talvor.dll", "1"}, 3, "cannot load C:\\no\\such\\Talvor.dll"},
        {{"--dll", "kernel32.dll", "1"}, 3, "LoadSetDll is not exported by kernel32.dll"},
    };
    for (const Case& c : cases) {
        ChildProcess monitor;
        ASSERT_TRUE(monitor.Start("talvor-monitor.exe", c.args));
        monitor.CloseInput();
        DWORD code = 12345;
        ASSERT_TRUE(monitor.WaitForExit(DEADLINE_MS, &code)) << monitor.Output();
        EXPECT_EQ(code, c.code) << monitor.Output();
        EXPECT_NE(monitor.Output().find(c.mention), std::string::npos) << monitor.Output();
    }
}

// The duration ends a monitor whose input stays open, and it still closes its port.
TEST(MonitorRun, DurationEndsIt)
{
    ChildProcess monitor;
    ASSERT_TRUE(monitor.Start("talvor-monitor.exe", {"6", "-d", "300"}));
    DWORD code = 99;
    ASSERT_TRUE(monitor.WaitForExit(DEADLINE_MS, &code)) << monitor.Output();
    EXPECT_EQ(code, 0u) << monitor.Output();
    EXPECT_NE(monitor.Output().find("time is up"), std::string::npos) << monitor.Output();
    EXPECT_NE(monitor.Output().find("COM6 closed"), std::string::npos) << monitor.Output();
}

}  // namespace
