// talvor-monitor run for real under the rig: device on COM15, monitor on COM5.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "support/rig_cues.h"
#include "support/serial_comm.h"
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
                                   "\n[last]\n?\n"));
    std::string sent;
    EXPECT_TRUE(device.ReadUntil(&sent, "[last]", DEADLINE_MS)) << monitor.Output();
    EXPECT_EQ(sent, std::string("[from stdin][two\0][last]", 24));
    // "?" asks for the status line; the frames are all in by now.
    EXPECT_TRUE(
        monitor.WaitForOutput("COM5 status  open; in: 20 bytes, 2 frames stored", DEADLINE_MS))
        << monitor.Output();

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
    // At the end, after the close, which keeps the counters.
    EXPECT_NE(out.find("COM5 status  closed; in: 20 bytes, 2 frames stored, 0 replaced unfetched, "
                       "0 too long, 4 bytes outside frames, 1 keep-alives answered; out: 3 "
                       "messages written, 0 dropped (empty or too long), 0 replaced unsent, 0 "
                       "writes failed, 0 cleared unsent; line errors: 0 framing, 0 parity, 0 "
                       "overrun, 0 break; gone 0 times, reconnected 0 times; last byte "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("waiting 0 frames, 0 messages; last error: none"), std::string::npos) << out;
    EXPECT_EQ(out.find("device gone"), std::string::npos) << out;
}

// The device goes away (its pair's process ends) and comes back: the monitor says so, the
// library reopens the port by itself, and once it is open again traffic flows both ways.
TEST(MonitorRun, ReconnectsAfterTheDeviceWentAway)
{
    if (!RigCuesAvailable())
        GTEST_SKIP() << "needs the rig to end a pair (tests/rig/rig.sh cues)";
    SimDevice device;
    ASSERT_TRUE(device.Open(14));
    ChildProcess monitor;
    ASSERT_TRUE(monitor.Start("talvor-monitor.exe", {"4", "--reconnect"}));
    ASSERT_TRUE(monitor.WaitForOutput("COM4 open", DEADLINE_MS)) << monitor.Output();
    ASSERT_TRUE(device.Write("[first]"));
    ASSERT_TRUE(monitor.WaitForOutput("COM4  frame  [first]", DEADLINE_MS)) << monitor.Output();

    ASSERT_NE(EndPair(4, &device), 0u);
    ASSERT_TRUE(RigDone("stop", 4));
    EXPECT_TRUE(
        monitor.WaitForOutput("COM4 device gone: Device status request failed", DEADLINE_MS))
        << monitor.Output();
    EXPECT_TRUE(monitor.WaitForOutput("COM4 the library reopens it every 1000 ms until it is back",
                                      DEADLINE_MS))
        << monitor.Output();

    ASSERT_TRUE(Rig("start", 4));
    EXPECT_TRUE(monitor.WaitForOutput("COM4 open again", DEADLINE_MS)) << monitor.Output();
    ASSERT_TRUE(device.Open(14));
    ASSERT_TRUE(device.Write("[again]"));
    EXPECT_TRUE(monitor.WaitForOutput("COM4  frame  [again]", DEADLINE_MS)) << monitor.Output();
    ASSERT_TRUE(monitor.WriteInput("[back]\n"));
    std::string got;
    EXPECT_TRUE(device.ReadUntil(&got, "[back]", DEADLINE_MS)) << got;

    monitor.CloseInput();
    DWORD code = 99;
    ASSERT_TRUE(monitor.WaitForExit(DEADLINE_MS, &code)) << monitor.Output();
    std::string out = monitor.Output();
    EXPECT_EQ(code, 0u) << out;
    // One session: the counters go on through the reconnect.
    EXPECT_NE(out.find("COM4 status  closed; in: 14 bytes, 2 frames stored"), std::string::npos)
        << out;
    EXPECT_NE(out.find("out: 1 messages written"), std::string::npos) << out;
    EXPECT_NE(out.find("gone 1 times, reconnected 1 times"), std::string::npos) << out;
    EXPECT_EQ(out.find("COM4 closed"), out.rfind("COM4 closed")) << "closed only at the end";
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
        {{"--list", "1"}, 2, "--list opens no port"},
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

// A port past COM9 by name, and no window: a thread waits for its frames (TalvorWaitMsg).
TEST(MonitorRun, WaitModeOpensByNameWithoutAWindow)
{
    SimDevice device;
    ASSERT_TRUE(device.Open(7));  // the other end of COM17
    device.Drain(50);
    ChildProcess monitor;
    ASSERT_TRUE(monitor.Start("talvor-monitor.exe", {"COM17", "--wait"}));
    ASSERT_TRUE(monitor.WaitForOutput("COM17 open on slot 1; lines typed go to COM17", DEADLINE_MS))
        << monitor.Output();
    ASSERT_TRUE(device.Write("[hi][1S]"));
    ASSERT_TRUE(monitor.WaitForOutput("COM17  frame  [hi]  (4 bytes)", DEADLINE_MS))
        << monitor.Output();
    std::string reply;
    EXPECT_TRUE(device.ReadUntil(&reply, "[1A]", DEADLINE_MS));
    ASSERT_TRUE(monitor.WriteInput("[up]\n"));
    std::string sent;
    EXPECT_TRUE(device.ReadUntil(&sent, "[up]", DEADLINE_MS)) << monitor.Output();
    EXPECT_EQ(WindowsOfProcess(monitor.ProcessId()), 0) << "--wait made a window";

    // The end of input closes the port, which ends the waiting thread's wait.
    monitor.CloseInput();
    DWORD code = 99;
    ASSERT_TRUE(monitor.WaitForExit(DEADLINE_MS, &code)) << monitor.Output();
    std::string out = monitor.Output();
    EXPECT_EQ(code, 0u) << out;
    EXPECT_NE(out.find("COM17  sent   [up]  (4 bytes)"), std::string::npos) << out;
    EXPECT_NE(out.find("COM17 closed"), std::string::npos) << out;
    EXPECT_NE(out.find("COM17 status  closed; in: 8 bytes, 1 frames stored"), std::string::npos)
        << out;
    EXPECT_NE(out.find("summary: 1 frames received, 1 messages sent"), std::string::npos) << out;
}

TEST(MonitorRun, ListsThePortsAndOpensNone)
{
    SerialCommEntry entry("\\Device\\TalvorMonitorTest", "COM77");
    ASSERT_TRUE(entry.Written());
    ChildProcess monitor;
    ASSERT_TRUE(monitor.Start("talvor-monitor.exe", {"--list"}));
    DWORD code = 99;
    ASSERT_TRUE(monitor.WaitForExit(DEADLINE_MS, &code)) << monitor.Output();
    std::string out = monitor.Output();
    EXPECT_EQ(code, 0u) << out;
    EXPECT_NE(out.find("COM77    \\Device\\TalvorMonitorTest"), std::string::npos) << out;
    EXPECT_EQ(out.find(" open"), std::string::npos) << out;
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
