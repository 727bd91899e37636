// The unit TalvorPorts as a user's program has it (port_consumer.pas, which pascal_build.sh
// compiled in both dialects into PASCAL_DIR, relative to bin/): frames through OnFrame
// against talvor-sim on COM4 (device end COM14), and the run-time load without Talvor.dll.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "support/rig_cues.h"
#include "support/sim_device.h"

namespace {

const DWORD DEADLINE_MS = 60000;
const char MESSAGE[] = "[HELLO from Pascal]";

class PascalPort : public ::testing::TestWithParam<std::string> {};

bool StartProgram(ChildProcess& program, const std::string& exe, std::vector<std::string> args)
{
    std::string path = std::string(PASCAL_DIR) + "/" + exe;
    RequireFile(path, "pascal_port_build was skipped");
    return program.Start(WindowsPath(path), args);
}

TEST_P(PascalPort, FramesThroughOnFrameAMessageKeepAlivesAnswered)
{
    const std::string dialect = GetParam();
    std::string stop = TempPath("talvor-pascal-port-stop");
    DeleteFileA(stop.c_str());
    ChildProcess program;
    ASSERT_TRUE(StartProgram(program, dialect + "/port_consumer.exe", {"run", "4", MESSAGE, stop}));
    ASSERT_TRUE(program.WaitForOutput("COM4 open", DEADLINE_MS)) << program.Output();
    EXPECT_EQ(RunClientSim(14, MESSAGE, DEADLINE_MS), "");
    ASSERT_TRUE(program.WaitForOutput("COM4 frame [b\\x00] (4 bytes)", DEADLINE_MS))
        << program.Output();
    ASSERT_NE(WriteTempFile("talvor-pascal-port-stop", "stop"), "");
    DWORD code = 99;
    bool ended = program.WaitForExit(DEADLINE_MS, &code);
    DeleteFileA(stop.c_str());
    ASSERT_TRUE(ended) << program.Output();
    std::string out = program.Output();
    EXPECT_EQ(code, 0u) << out;
    EXPECT_TRUE(HasLine(out, "dialect " + dialect)) << out;
    EXPECT_TRUE(HasLine(out, "COM4 frame [T 21.5] (8 bytes)")) << out;
    EXPECT_TRUE(HasLine(out, std::string("COM4 send ") + MESSAGE + ": True")) << out;
    EXPECT_LT(out.find("[T 21.5]"), out.find("[b\\x00]")) << out;
    EXPECT_EQ(out.find("[1S]"), std::string::npos) << "a keep-alive reached the program: " << out;
    EXPECT_TRUE(HasLine(out, "COM4 closed after 2 frames, send after close: False")) << out;
}

// The program starts without Talvor.dll, and TalvorLoad says which file and why.
TEST_P(PascalPort, RunTimeLoadWithoutTheDllIsAClearError)
{
    ChildProcess program;
    ASSERT_TRUE(StartProgram(program, "nodll/" + GetParam() + ".exe", {"load"}));
    DWORD code = 99;
    ASSERT_TRUE(program.WaitForExit(DEADLINE_MS, &code)) << program.Output();
    std::string out = program.Output();
    EXPECT_EQ(code, 0u) << out;
    EXPECT_NE(out.find("ETalvorError: cannot load Talvor.dll: error 126"), std::string::npos)
        << out;
    EXPECT_NE(out.find("; loaded False"), std::string::npos) << out;
}

// A Talvor.dll of the other bitness: error 193, and what it means.
TEST_P(PascalPort, DllOfTheOtherBitnessIsExplained)
{
    std::string exe = "otherdll/" + GetParam() + "/port_consumer.exe";
    if (GetFileAttributesA((ProgramFolder() + WindowsPath(std::string(PASCAL_DIR) + "/" + exe)).c_str()) ==
        INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "no Talvor.dll of the other architecture (scripts/build.sh makes both)";
    ChildProcess program;
    ASSERT_TRUE(StartProgram(program, exe, {"load"}));
    DWORD code = 99;
    ASSERT_TRUE(program.WaitForExit(DEADLINE_MS, &code)) << program.Output();
    std::string out = program.Output();
    EXPECT_EQ(code, 0u) << out;
    const char* needs = sizeof(void*) == 8 ? "a Win64 program needs the 64-bit Talvor.dll"
                                           : "a Win32 program needs the 32-bit Talvor.dll";
    EXPECT_NE(out.find("ETalvorError: cannot load Talvor.dll: error 193"), std::string::npos) << out;
    EXPECT_NE(out.find(needs), std::string::npos) << out;
}

// Whether this build's Talvor.dll (the programs have the same) has the export.
bool DllHas(const char* name)
{
    HMODULE dll = LoadLibraryA("Talvor.dll");
    bool has = dll != NULL && GetProcAddress(dll, name) != NULL;
    if (dll != NULL)
        FreeLibrary(dll);
    return has;
}

// A port by name takes the lowest free slot; a DLL without TalvorOpenName says so.
TEST_P(PascalPort, PortByNameOnTheLowestFreeSlot)
{
    ChildProcess program;
    ASSERT_TRUE(StartProgram(program, GetParam() + "/port_consumer.exe", {"named", "COM4"}));
    DWORD code = 99;
    ASSERT_TRUE(program.WaitForExit(DEADLINE_MS, &code)) << program.Output();
    std::string out = program.Output();
    EXPECT_EQ(code, 0u) << out;
    if (DllHas("TalvorOpenName"))
        EXPECT_TRUE(HasLine(out, "COM4 open on slot 2")) << out;
    else
        EXPECT_TRUE(
            HasLine(out, "ETalvorError: this Talvor.dll opens no port by name (1.3.0 does)"))
            << out;
}

// A refused Open says why, in the library's words, with its Win32 code. Under Wine a port on a
// directory (COM21) gives error 5, as a port held by another program does on Windows.
TEST_P(PascalPort, RefusedOpenGivesTheLibrarysReasonAndCode)
{
    if (!DllHas("TalvorOpenName"))
        GTEST_SKIP() << "this Talvor.dll has no TalvorOpenName";
    const char* expected[] = {
        "COM21: ETalvorError code 5: COM21 could not be opened: access is denied (another program "
        "may have it open): CreateFile failed: error 5",
        "COM99: ETalvorError code 2: COM99 could not be opened: Port is not found (CreateFile): "
        "error 2",
        "COM22: ETalvorError code 50: COM22 could not be opened: Cannot set Timeouts "
        "(SetCommTimeouts): error 50",
    };
    ChildProcess program;
    ASSERT_TRUE(StartProgram(program, GetParam() + "/port_consumer.exe",
                             {"fails", "COM21", "COM99", "COM22"}));
    DWORD code = 99;
    ASSERT_TRUE(program.WaitForExit(DEADLINE_MS, &code)) << program.Output();
    std::string out = program.Output();
    EXPECT_EQ(code, 0u) << out;
    for (const char* line : expected)
        EXPECT_NE(out.find(line), std::string::npos) << "no \"" << line << "\" in:\n" << out;
    size_t at = out.find("COM21: ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(at, out.find('\n', at) - at).find("not found"), std::string::npos)
        << "error 5 reads \"not found\": " << out;
}

// Every function loads Talvor.dll when it is first called: the unit Talvor's before any Open,
// TTalvorPort's Status on a closed port; the open port's state comes through OnStateChange.
TEST_P(PascalPort, FunctionsLoadTheDllOnFirstUse)
{
    ChildProcess program;
    ASSERT_TRUE(StartProgram(program, GetParam() + "/port_consumer.exe", {"lazy", "4"}));
    DWORD code = 99;
    ASSERT_TRUE(program.WaitForExit(DEADLINE_MS, &code)) << program.Output();
    std::string out = program.Output();
    EXPECT_EQ(code, 0u) << out;
    EXPECT_TRUE(HasLine(out, "Talvor.TalvorHasLinkHealth before any Open: True")) << out;
    EXPECT_TRUE(HasLine(out, "Status before Open: state 0")) << out;
    EXPECT_TRUE(HasLine(out, "TalvorHasLinkHealth after Open: True, status size 176")) << out;
    EXPECT_TRUE(HasLine(out, "ReconnectInterval 50: ReconnectInterval is 0 or 100 to 60000 ms, not 50"))
        << out;
}

INSTANTIATE_TEST_SUITE_P(Dialects, PascalPort, ::testing::Values("delphi", "objfpc"));

// Run under `rig.sh cues`: the device end goes as an unplugged adapter's would. With
// ReconnectInterval the library brings the port back; OnStateChange says gone, then open.
class PascalPortUnplug : public ::testing::TestWithParam<std::string> {};

TEST_P(PascalPortUnplug, ReconnectIntervalBringsThePortBack)
{
    if (!RigCuesAvailable())
        GTEST_SKIP() << "needs the rig to end a pair (tests/rig/rig.sh cues)";
    if (!DllHas("TalvorSetReconnect"))
        GTEST_SKIP() << "this Talvor.dll has no TalvorSetReconnect";
    const int port = 5;
    SimDevice device;
    ASSERT_TRUE(device.Open(port + 10));
    ChildProcess program;
    ASSERT_TRUE(StartProgram(program, GetParam() + "/port_consumer.exe",
                             {"reconnect", std::to_string(port)}));
    ASSERT_TRUE(program.WaitForOutput("COM5 state 1", DEADLINE_MS)) << program.Output();
    ASSERT_NE(EndPair(port, &device), 0u);
    ASSERT_TRUE(program.WaitForOutput("COM5 state 2", DEADLINE_MS)) << program.Output();
    ASSERT_TRUE(RigDone("stop", port));
    ASSERT_TRUE(Rig("start", port));
    ASSERT_TRUE(device.Open(port + 10));
    DWORD code = 99;
    ASSERT_TRUE(program.WaitForExit(DEADLINE_MS, &code)) << program.Output();
    std::string out = program.Output();
    EXPECT_EQ(code, 0u) << out;
    EXPECT_TRUE(HasLine(out, "COM5 open, reconnecting every 200 ms")) << out;
    EXPECT_TRUE(HasLine(out, "COM5 back: IsOpen True, reconnects 1")) << out;
    EXPECT_LT(out.find("COM5 state 2"), out.rfind("COM5 state 1")) << out;
}

INSTANTIATE_TEST_SUITE_P(Dialects, PascalPortUnplug, ::testing::Values("delphi", "objfpc"));

}  // namespace
