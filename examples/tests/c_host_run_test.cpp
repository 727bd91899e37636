// The C example host, built from the installed header and import library, against talvor-sim
// on a null-modem pair: example on COM4, simulator on COM14.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "child_process.h"

namespace {

const DWORD DEADLINE_MS = 60000;

std::string HostPath()
{
    std::string path = EXAMPLE_HOST;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

struct FindArgs {
    DWORD processId;
    HWND window;
};

BOOL CALLBACK FindTopWindow(HWND window, LPARAM param)
{
    FindArgs* args = reinterpret_cast<FindArgs*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    char name[64] = "";
    GetClassNameA(window, name, sizeof name);
    if (pid == args->processId && std::string(name) == "TalvorExampleHost") {
        args->window = window;
        return FALSE;
    }
    return TRUE;
}

HWND WindowOf(DWORD processId)
{
    FindArgs args = {processId, NULL};
    EnumWindows(FindTopWindow, reinterpret_cast<LPARAM>(&args));
    return args.window;
}

TEST(ExampleC, KeepAlivesFramesAndAMessage)
{
    ChildProcess host;
    ASSERT_TRUE(host.Start(HostPath(), {"4", "[HELLO from C]"}));
    ASSERT_TRUE(host.WaitForOutput("COM4 open", DEADLINE_MS)) << host.Output();

    // Probes until the library answers, then three timed keep-alives and two frames; it
    // ends once the host's message has arrived.
    ChildProcess sim;
    ASSERT_TRUE(sim.Start("talvor-sim.exe",
                          {"-p", "14", "-k", "100", "-n", "3", "-t", "10000", "--wait-link", "-f",
                           "[T 21.5]", "-f", "[b\\x00]", "-g", "20", "-e", "[HELLO from C]",
                           "-l", "100", "-d", "50000"}));
    DWORD code = 99;
    ASSERT_TRUE(sim.WaitForExit(DEADLINE_MS, &code)) << sim.Output();
    std::string simOut = sim.Output();
    EXPECT_EQ(code, 0u) << simOut;
    EXPECT_NE(simOut.find("keep-alives: 3 sent, 3 answered, 0 unanswered"), std::string::npos)
        << simOut;
    EXPECT_NE(simOut.find("expected [HELLO from C]: received"), std::string::npos) << simOut;

    EXPECT_TRUE(host.WaitForOutput("COM4 frame [b\\x00] (4 bytes)", DEADLINE_MS))
        << host.Output();
    // Closed the way a user closes a window.
    HWND window = NULL;
    ASSERT_TRUE(PumpUntil([&] { return (window = WindowOf(host.ProcessId())) != NULL; },
                          DEADLINE_MS));
    ASSERT_TRUE(PostMessageA(window, WM_CLOSE, 0, 0));
    code = 99;
    ASSERT_TRUE(host.WaitForExit(DEADLINE_MS, &code)) << host.Output();
    std::string out = host.Output();
    EXPECT_EQ(code, 0u) << out;
    EXPECT_NE(out.find("COM4 frame [T 21.5] (8 bytes)"), std::string::npos) << out;
    EXPECT_NE(out.find("COM4 sent [HELLO from C]"), std::string::npos) << out;
    EXPECT_EQ(out.find("[1S]"), std::string::npos) << "a keep-alive reached the host: " << out;
    EXPECT_NE(out.find("COM4 closed"), std::string::npos) << out;
}

TEST(ExampleC, BadPortIsAUsageError)
{
    for (const char* port : {"0", "10", "x"}) {
        ChildProcess host;
        ASSERT_TRUE(host.Start(HostPath(), {port}));
        DWORD code = 99;
        ASSERT_TRUE(host.WaitForExit(DEADLINE_MS, &code)) << host.Output();
        EXPECT_EQ(code, 2u) << port;
        EXPECT_NE(host.Output().find("usage: talvor_host PORT"), std::string::npos) << port;
    }
}

}  // namespace
