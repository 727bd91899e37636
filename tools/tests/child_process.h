// Runs one of the project's programs from the test's own folder with piped standard
// input and output, for end-to-end tests of the tools and examples.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

class ChildProcess {
public:
    ChildProcess();
    ~ChildProcess();  // kills a child that is still running

    // `program` is a path relative to the folder of the running test (bin/).
    bool Start(const std::string& program, const std::vector<std::string>& args);
    bool WriteInput(const std::string& text);
    void CloseInput();
    DWORD ProcessId() const { return process_.dwProcessId; }

    // Standard output and error so far, merged.
    std::string Output() const;
    // Waits until the output contains `text` or the program has ended; pumps this thread's
    // messages meanwhile.
    bool WaitForOutput(const std::string& text, DWORD deadlineMs);
    // Waits for the end of the program and of its output; pumps messages meanwhile.
    bool WaitForExit(DWORD deadlineMs, DWORD* exitCode);

private:
    ChildProcess(const ChildProcess&);
    ChildProcess& operator=(const ChildProcess&);
    static DWORD WINAPI ReadMain(LPVOID self);
    bool WaitFor(HANDLE handle, DWORD deadlineMs);
    bool Found(const std::string& text) const;

    PROCESS_INFORMATION process_;
    HANDLE input_, output_, reader_;
    mutable CRITICAL_SECTION lock_;
    std::string text_;
};

// Folder of the running program, with a trailing backslash.
std::string ProgramFolder();

// `path` with backslashes, as Windows programs take a path.
std::string WindowsPath(std::string path);
// A runtime, or what an earlier test made, that is not here is a skip with the reason, not a
// failure: ends the test program with exit code 77 (the tests' SKIP_RETURN_CODE) when the file
// `relative` (to ProgramFolder()) does not exist.
void RequireFile(const std::string& relative, const char* why);

// Files that the programs read and write: `name` in the temp folder.
std::string TempPath(const std::string& name);
// Writes `text` to TempPath(name) and returns that path; "" when it cannot be written.
std::string WriteTempFile(const std::string& name, const std::string& text);
// The whole of a file; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* text);

// How many top-level windows the process `processId` has.
int WindowsOfProcess(DWORD processId);

// Whether `line` is a whole line of `text`; the last line of `text`, without its line end.
bool HasLine(const std::string& text, const std::string& line);
std::string LastLine(const std::string& text);

// talvor-sim as the client tests run it on COM<comPort>: it probes until the library answers,
// then sends ten keep-alives (100 to 1000 ms after) and the frames "[T 21.5]" and "[b\x00]"
// (300 and 600 ms after), so that a host's reply meets the keep-alives, and ends once
// `message` has come. Returns what went wrong, "" for a clean run: every keep-alive answered
// and the message received.
std::string RunClientSim(int comPort, const std::string& message, DWORD deadlineMs);

// Pumps this thread's messages until `condition()` holds or the deadline passes.
template <class F>
bool PumpUntil(F condition, DWORD deadlineMs)
{
    ULONGLONG end = GetTickCount64() + deadlineMs;
    for (;;) {
        MSG msg;
        while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (condition())
            return true;
        ULONGLONG now = GetTickCount64();
        if (now >= end)
            return false;
        DWORD left = (DWORD)(end - now);
        MsgWaitForMultipleObjects(0, NULL, FALSE, left < 10 ? left : 10, QS_ALLINPUT);
    }
}
