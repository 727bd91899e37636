// talvor-sim run for real under the rig: against the library, against a silent host, against
// a test-side reader, and with the mistakes a user makes on its command line.
#include <winsock2.h>

#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "support/sim_device.h"
#include "support/test_window.h"
#include "talvor.h"

namespace {

const DWORD DEADLINE_MS = 60000;

std::string RunSim(const std::vector<std::string>& args, DWORD* code)
{
    ChildProcess sim;
    if (!sim.Start("talvor-sim.exe", args))
        return "(did not start)";
    if (!sim.WaitForExit(DEADLINE_MS, code))
        return "(did not end) " + sim.Output();
    return sim.Output();
}

// Library on COM3, simulator on COM13.
TEST(SimRun, AgainstTheLibrary)
{
    TestWindow window;
    ASSERT_NE(LoadSetDll(window.Handle()), (HWND)NULL);
    ASSERT_EQ(TalvorOpen(3), 1);

    ChildProcess sim;
    ASSERT_TRUE(sim.Start("talvor-sim.exe",
                          {"-p",          "13", "-k",      "100", "-n",        "5",  "-t", "10000",
                           "--wait-link", "-f", "[hello]", "-f",  "[x\\x00y]", "-g", "20", "-e",
                           "[from host]", "-l", "200",     "-d",  "50000"}));
    ASSERT_EQ(window.WaitFor(WM_HOST_MSG_ARRIVED, 2, DEADLINE_MS), 2u) << sim.Output();
    char buf[TALVOR_RECEIVE_BUFFER_SIZE];
    ASSERT_EQ(TalvorGetMsg(3, buf), 7);
    EXPECT_EQ(std::string(buf), "[hello]");
    ASSERT_EQ(TalvorGetMsg(3, buf), 5);
    EXPECT_EQ(std::string(buf, 5), std::string("[x\0y]", 5));
    ASSERT_EQ(TalvorSendMsg(3, "[from host]", 11), 1);

    DWORD code = 0;
    ASSERT_TRUE(sim.WaitForExit(DEADLINE_MS, &code)) << sim.Output();
    std::string out = sim.Output();
    EXPECT_EQ(code, 0u) << out;
    EXPECT_NE(out.find("link up"), std::string::npos) << out;
    EXPECT_NE(out.find("keep-alive 5 answered in "), std::string::npos) << out;
    EXPECT_NE(out.find("keep-alives: 5 sent, 5 answered, 0 unanswered; turnaround min "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("rx  [from host]  (11 bytes)"), std::string::npos) << out;
    EXPECT_NE(out.find("expected [from host]: received"), std::string::npos) << out;
    EXPECT_NE(out.find("tx  [x\\x00y]  (5 bytes)"), std::string::npos) << out;
    EXPECT_NE(out.find("result: OK"), std::string::npos) << out;

    // The keep-alives were answered inside the library: only the two frames reached us.
    window.Pump();
    EXPECT_EQ(window.Count(WM_HOST_MSG_ARRIVED), 2u);
    EXPECT_EQ(TalvorGetMsg(3, buf), 0);
    TalvorClose(3);
}

// A port of loopback with nothing listening on it, for the simulator to listen on.
int FreePort()
{
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a;
    ZeroMemory(&a, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    closesocket(s);
    return port;
}

// The simulator as the device server, raw and RFC 2217: the library connects, the
// keep-alives are answered, frames go both ways (0xFF included), and under RFC 2217 the
// simulator confirms 4800 8N1 as the library asks.
TEST(SimRun, ListensForAHostOnTheNetwork)
{
    for (int rfc2217 = 0; rfc2217 < 2; ++rfc2217) {
        SCOPED_TRACE(rfc2217 ? "rfc2217" : "raw");
        int port = FreePort();
        ASSERT_NE(port, 0);
        std::vector<std::string> args = {"--listen",
                                         std::to_string(port),
                                         "-k",
                                         "100",
                                         "-n",
                                         "3",
                                         "--wait-link",
                                         "-f",
                                         "[hi\\xff]",
                                         "-g",
                                         "20",
                                         "-e",
                                         "[from host\\xff]",
                                         "-l",
                                         "200",
                                         "-d",
                                         "30000"};
        if (rfc2217)
            args.push_back("--rfc2217");
        ChildProcess sim;
        ASSERT_TRUE(sim.Start("talvor-sim.exe", args));
        std::string name =
            std::string(rfc2217 ? "rfc2217" : "tcp") + "://127.0.0.1:" + std::to_string(port);
        int opened = 0;
        for (int tries = 0; tries < 100 && !opened; ++tries) {  // until it listens
            opened = TalvorOpenName(5, name.c_str());
            if (!opened)
                Sleep(50);
        }
        ASSERT_EQ(opened, 1) << sim.Output();
        char text[TALVOR_ERROR_TEXT_SIZE];
        TalvorGetLastError(5, text, sizeof text);
        EXPECT_STREQ(text, "");  // under RFC 2217: every setting confirmed
        char buf[TALVOR_RECEIVE_BUFFER_SIZE];
        ASSERT_EQ(TalvorWaitMsg(5, buf, DEADLINE_MS), 5) << sim.Output();
        EXPECT_EQ(std::string(buf, 5), "[hi\xff]");
        ASSERT_EQ(TalvorSendMsg(5, "[from host\xff]", 12), 1);
        DWORD code = 0;
        ASSERT_TRUE(sim.WaitForExit(DEADLINE_MS, &code)) << sim.Output();
        std::string out = sim.Output();
        EXPECT_EQ(code, 0u) << out;
        EXPECT_NE(out.find("keep-alives: 3 sent, 3 answered"), std::string::npos) << out;
        if (rfc2217) {
            EXPECT_NE(out.find("rfc2217: baud rate 4800"), std::string::npos) << out;
        }
        TalvorClose(5);
    }
}

// Nobody on COM10: every keep-alive from COM20 goes unanswered.
TEST(SimRun, UnansweredKeepAlivesFail)
{
    DWORD code = 0;
    std::string out = RunSim({"-p", "20", "-k", "50", "-n", "3", "-t", "200", "-l", "0"}, &code);
    EXPECT_EQ(code, 1u) << out;
    EXPECT_NE(out.find("keep-alive 3 UNANSWERED within 200 ms"), std::string::npos) << out;
    EXPECT_NE(out.find("keep-alives: 3 sent, 0 answered, 3 unanswered"), std::string::npos) << out;
    EXPECT_NE(out.find("result: FAILED"), std::string::npos) << out;
}

// A script's steps, repeats and escapes reach the line in order (COM17 -> COM7).
TEST(SimRun, ScriptReachesTheLine)
{
    SimDevice host;
    ASSERT_TRUE(host.Open(7));
    host.Drain(50);
    std::string path = WriteTempFile(
        "talvor_sim_steps.txt", "# two of a, then b with a zero byte\n0 2 [a]\n5 1 [b\\x00]\n");
    ChildProcess sim;
    ASSERT_TRUE(sim.Start("talvor-sim.exe", {"-p", "17", "-u", "-s", path, "-l", "0"}));
    std::string got;
    host.ReadFor(&got, 10, DEADLINE_MS);
    EXPECT_EQ(got, std::string("[a][a][b\0]", 10));
    DWORD code = 0;
    ASSERT_TRUE(sim.WaitForExit(DEADLINE_MS, &code)) << sim.Output();
    EXPECT_EQ(code, 0u) << sim.Output();
    EXPECT_NE(sim.Output().find("sent 3 frames (10 bytes)"), std::string::npos) << sim.Output();
}

// Paced bytes cannot arrive faster than 4800 8N1 allows: 480 bytes take 479 slots of
// 2.083 ms after the first, counted here from before the program starts.
TEST(SimRun, PacedAtTheLineRate)
{
    SimDevice host;
    ASSERT_TRUE(host.Open(8));
    host.Drain(50);
    const std::string frame = "[" + std::string(478, 'p') + "]";
    ULONGLONG start = NowMs();
    ChildProcess sim;
    ASSERT_TRUE(sim.Start("talvor-sim.exe", {"-p", "18", "-f", frame, "-g", "0", "-l", "0"}));
    std::string got;
    host.ReadFor(&got, frame.size(), DEADLINE_MS);
    ULONGLONG elapsed = NowMs() - start;
    EXPECT_EQ(got, frame);
    EXPECT_GE(elapsed, 990u);
    DWORD code = 0;
    ASSERT_TRUE(sim.WaitForExit(DEADLINE_MS, &code)) << sim.Output();
    EXPECT_EQ(code, 0u) << sim.Output();
}

TEST(SimRun, UsageAndOpenErrors)
{
    std::string badScript = WriteTempFile("talvor_sim_bad.txt", "0 1 [ok]\nsoon 1 [late]\n");
    struct Case {
        std::vector<std::string> args;
        DWORD code;
        const char* mention;
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: talvor-sim"},
        {{"--bogus"}, 2, "unknown option --bogus"},
        {{"-k", "100"}, 2, "usage: talvor-sim"},
        {{"-p", "21"}, 3, "cannot open COM21"},  // the rig's port with no device
        {{"-p", "11", "-s", "C:\\no\\such\\script.txt"}, 3, "cannot read script"},
        {{"-p", "11", "-s", badScript}, 3, "line 2: delay"},
    };
    for (const Case& c : cases) {
        DWORD code = 12345;
        std::string out = RunSim(c.args, &code);
        EXPECT_EQ(code, c.code) << out;
        EXPECT_NE(out.find(c.mention), std::string::npos) << out;
    }
}

}  // namespace
