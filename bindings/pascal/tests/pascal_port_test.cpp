// The unit TalvorPorts as a user's program has it (port_consumer.pas, which pascal_build.sh
// compiled in both dialects into PASCAL_DIR, relative to bin/): frames through OnFrame
// against talvor-sim on COM4 (device end COM14), and the run-time load without Talvor.dll.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"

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

INSTANTIATE_TEST_SUITE_P(Dialects, PascalPort, ::testing::Values("delphi", "objfpc"));

}  // namespace
