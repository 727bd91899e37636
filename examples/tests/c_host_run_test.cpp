// An example host, built from the installed header and import library, against talvor-sim
// on a null-modem pair: example on COM4, simulator on COM14. EXAMPLE_HOST is the program,
// relative to this test's folder; for a host run by a runtime (node.exe, dotnet.exe),
// EXAMPLE_SCRIPT is the file that runtime is given first. Every host takes PORT [MESSAGE],
// prints the same lines, ends when its window of class TalvorExampleHost is closed, and
// prints "COMn closed" last (then its status, where talvor.h has link health): a host that
// faults on its way out (Wine may still report status 0) lacks that line or prints something
// after it.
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
const char MESSAGE[] = "[HELLO from the host]";

// A host the project built must be there; a runtime and what its set-up test made need not.
bool StartHost(ChildProcess& host, std::vector<std::string> args)
{
#ifdef EXAMPLE_SCRIPT
    RequireFile(EXAMPLE_HOST, "scripts/clients.sh fetches the runtimes");
    RequireFile(EXAMPLE_SCRIPT, "its set-up test was skipped");
    args.insert(args.begin(), ProgramFolder() + WindowsPath(EXAMPLE_SCRIPT));
#endif
    return host.Start(WindowsPath(EXAMPLE_HOST), args);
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

TEST(ExampleHost, KeepAlivesFramesAndAMessage)
{
    ChildProcess host;
    ASSERT_TRUE(StartHost(host, {"4", MESSAGE}));
    ASSERT_TRUE(host.WaitForOutput("COM4 open", DEADLINE_MS)) << host.Output();

    // The host sends on the first frame, while the keep-alives run, as real hosts do.
    EXPECT_EQ(RunClientSim(14, MESSAGE, DEADLINE_MS), "");

    EXPECT_TRUE(host.WaitForOutput("COM4 frame [b\\x00] (4 bytes)", DEADLINE_MS))
        << host.Output();
    // Closed the way a user closes a window.
    HWND window = NULL;
    ASSERT_TRUE(PumpUntil([&] { return (window = WindowOf(host.ProcessId())) != NULL; },
                          DEADLINE_MS));
    ASSERT_TRUE(PostMessageA(window, WM_CLOSE, 0, 0));
    DWORD code = 99;
    ASSERT_TRUE(host.WaitForExit(DEADLINE_MS, &code)) << host.Output();
    std::string out = host.Output();
    EXPECT_EQ(code, 0u) << out;
    EXPECT_NE(out.find("COM4 frame [T 21.5] (8 bytes)"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("COM4 sent ") + MESSAGE), std::string::npos) << out;
    EXPECT_EQ(out.find("[1S]"), std::string::npos) << "a keep-alive reached the host: " << out;
    EXPECT_NE(out.find("COM4 closed"), std::string::npos) << out;
    // The status after the close: the counters of the session, through the host's declarations.
    const std::string status = "COM4 status: closed; 2 frames stored, 1 messages written, ";
    size_t at = out.find(status);
    ASSERT_NE(at, std::string::npos) << out;
    unsigned long answered = std::strtoul(out.c_str() + at + status.size(), NULL, 10);
    EXPECT_GE(answered, 10u) << "every keep-alive, the probes too: " << out;
    EXPECT_NE(out.find(" keep-alives answered, gone 0 times; last error: none", at),
              std::string::npos)
        << out;
#if defined(EXAMPLE_PRINTS_STATE_NOTICES) && defined(TALVOR_STATE_OPEN)
    // The status notice of the open.
    EXPECT_TRUE(HasLine(out, "COM4 state 1")) << out;
#endif
#ifdef TALVOR_STATUS_SIZE
    EXPECT_EQ(LastLine(out).find("COM4 status: closed; "), 0u) << "not the last line: " << out;
#else
    EXPECT_EQ(LastLine(out), "COM4 closed") << out;
#endif
}

TEST(ExampleHost, BadPortIsAUsageError)
{
    for (const char* port : {"0", "10", "x"}) {
        ChildProcess host;
        ASSERT_TRUE(StartHost(host, {port}));
        DWORD code = 99;
        ASSERT_TRUE(host.WaitForExit(DEADLINE_MS, &code)) << host.Output();
        EXPECT_EQ(code, 2u) << port;
        EXPECT_NE(host.Output().find("usage: "), std::string::npos) << port;
        EXPECT_NE(host.Output().find(" PORT [MESSAGE]"), std::string::npos) << port;
    }
}

}  // namespace
