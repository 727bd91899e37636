#include "child_process.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

std::string ProgramFolder()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, path, MAX_PATH);
    std::string s(path, n);
    size_t slash = s.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : s.substr(0, slash + 1);
}

std::string TempPath(const std::string& name)
{
    char dir[MAX_PATH];
    DWORD n = GetTempPathA(MAX_PATH, dir);
    return std::string(dir, n < MAX_PATH ? n : 0) + name;
}

std::string WriteTempFile(const std::string& name, const std::string& text)
{
    std::string path = TempPath(name);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == NULL)
        return std::string();
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok ? path : std::string();
}

bool ReadWholeFile(const std::string& path, std::string* text)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == NULL)
        return false;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text->append(buf, n);
    bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

ChildProcess::ChildProcess() : input_(NULL), output_(NULL), reader_(NULL)
{
    ZeroMemory(&process_, sizeof process_);
    InitializeCriticalSection(&lock_);
}

ChildProcess::~ChildProcess()
{
    if (process_.hProcess != NULL) {
        if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT)
            TerminateProcess(process_.hProcess, 99);
        WaitForSingleObject(process_.hProcess, 10000);
        CloseHandle(process_.hProcess);
        CloseHandle(process_.hThread);
    }
    CloseInput();
    if (reader_ != NULL) {
        WaitForSingleObject(reader_, 10000);
        CloseHandle(reader_);
    }
    if (output_ != NULL)
        CloseHandle(output_);
    DeleteCriticalSection(&lock_);
}

namespace {
std::string Quote(const std::string& arg)
{
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos)
        return arg;
    std::string out = "\"";
    size_t slashes = 0;
    for (size_t i = 0; i < arg.size(); ++i) {
        if (arg[i] == '\\') {
            ++slashes;
            continue;
        }
        if (arg[i] == '"')
            out.append(slashes * 2 + 1, '\\');
        else
            out.append(slashes, '\\');
        slashes = 0;
        out += arg[i];
    }
    out.append(slashes * 2, '\\');
    return out + "\"";
}
}  // namespace

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE childIn = NULL, childOut = NULL;
    if (!CreatePipe(&childIn, &input_, &sa, 0) || !CreatePipe(&output_, &childOut, &sa, 0))
        return false;
    SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);

    std::string path = ProgramFolder() + program;
    std::string line = Quote(path);
    for (size_t i = 0; i < args.size(); ++i)
        line += " " + Quote(args[i]);
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');

    STARTUPINFOA si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = childIn;
    si.hStdOutput = childOut;
    si.hStdError = childOut;
    // No console of its own: under Wine a new console's host process inherits the pipe
    // ends and keeps the output open after the child has gone.
    BOOL ok = CreateProcessA(path.c_str(), buf.data(), NULL, NULL, TRUE, DETACHED_PROCESS, NULL,
                             NULL, &si, &process_);
    CloseHandle(childIn);
    CloseHandle(childOut);  // the reader sees the end once the child's copy is gone
    if (!ok) {
        std::fprintf(stderr, "cannot start %s (error %lu)\n", path.c_str(),
                     (unsigned long)GetLastError());
        ZeroMemory(&process_, sizeof process_);
        return false;
    }
    reader_ = CreateThread(NULL, 0, ReadMain, this, 0, NULL);
    return reader_ != NULL;
}

// The end of the output is the end of the process, not the pipe's end: under Wine the first
// program of a prefix that makes a window starts the desktop process, which inherits that
// program's standard handles and keeps the pipe open long after the program has gone.
DWORD WINAPI ChildProcess::ReadMain(LPVOID p)
{
    ChildProcess* self = static_cast<ChildProcess*>(p);
    char buf[4096];
    for (;;) {
        // Exit first, then drain: everything the child wrote is in the pipe once it has gone.
        bool exited = WaitForSingleObject(self->process_.hProcess, 0) == WAIT_OBJECT_0;
        DWORD avail = 0;
        if (!PeekNamedPipe(self->output_, NULL, 0, NULL, &avail, NULL))
            break;  // every writer has gone
        if (avail == 0) {
            if (exited)
                break;
            WaitForSingleObject(self->process_.hProcess, 5);
            continue;
        }
        DWORD got = 0;
        if (!ReadFile(self->output_, buf, avail < sizeof buf ? avail : (DWORD)sizeof buf, &got,
                      NULL) ||
            got == 0)
            break;
        EnterCriticalSection(&self->lock_);
        self->text_.append(buf, got);
        LeaveCriticalSection(&self->lock_);
    }
    return 0;
}

bool ChildProcess::WriteInput(const std::string& text)
{
    DWORD written = 0;
    return input_ != NULL && WriteFile(input_, text.data(), (DWORD)text.size(), &written, NULL) &&
           written == text.size();
}

void ChildProcess::CloseInput()
{
    if (input_ != NULL) {
        CloseHandle(input_);
        input_ = NULL;
    }
}

std::string ChildProcess::Output() const
{
    EnterCriticalSection(&lock_);
    std::string copy = text_;
    LeaveCriticalSection(&lock_);
    return copy;
}

bool ChildProcess::WaitForOutput(const std::string& text, DWORD deadlineMs)
{
    // Once the program has ended and its output is read to the end, the text cannot come.
    PumpUntil([&] { return WaitForSingleObject(reader_, 0) == WAIT_OBJECT_0 || Found(text); },
              deadlineMs);
    return Found(text);
}

bool ChildProcess::Found(const std::string& text) const
{
    return Output().find(text) != std::string::npos;
}

bool ChildProcess::WaitFor(HANDLE handle, DWORD deadlineMs)
{
    return handle != NULL &&
           PumpUntil([&] { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }, deadlineMs);
}

bool ChildProcess::WaitForExit(DWORD deadlineMs, DWORD* exitCode)
{
    ULONGLONG end = GetTickCount64() + deadlineMs;
    if (!WaitFor(process_.hProcess, deadlineMs))
        return false;
    ULONGLONG now = GetTickCount64();
    if (!WaitFor(reader_, now < end ? (DWORD)(end - now) : 0))
        return false;
    return GetExitCodeProcess(process_.hProcess, exitCode) != 0;
}

namespace {

BOOL CALLBACK CountWindowsOf(HWND window, LPARAM param)
{
    // NOLINTNEXTLINE(performance-no-int-to-ptr): EnumWindows hands the pointer back as LPARAM
    std::pair<DWORD, int>* of = reinterpret_cast<std::pair<DWORD, int>*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid == of->first)
        ++of->second;
    return TRUE;
}

}  // namespace

int WindowsOfProcess(DWORD processId)
{
    std::pair<DWORD, int> windows(processId, 0);
    EnumWindows(CountWindowsOf, reinterpret_cast<LPARAM>(&windows));
    return windows.second;
}

bool HasLine(const std::string& text, const std::string& line)
{
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        size_t end = at + line.size();
        if ((at == 0 || text[at - 1] == '\n') &&
            (end == text.size() || text[end] == '\r' || text[end] == '\n'))
            return true;
    }
    return false;
}

std::string LastLine(const std::string& text)
{
    size_t end = text.find_last_not_of("\r\n");
    if (end == std::string::npos)
        return std::string();
    size_t start = text.find_last_of('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    return text.substr(start, end + 1 - start);
}

std::string RunClientSim(int comPort, const std::string& message, DWORD deadlineMs)
{
    ChildProcess sim;
    // Flag and value pairs, one step of the schedule a line.
    // clang-format off
    std::vector<std::string> args = {
        "-p", std::to_string(comPort),
        "--wait-link",                          // once the library has answered a probe:
        "-k", "100", "-n", "10", "-t", "10000", // ten keep-alives, each answered in time,
        "-f", "[T 21.5]", "-f", "[b\\x00]",      // two frames
        "-g", "300",                            // 300 ms apart,
        "-e", message,                          // and the host's message must come;
        "-l", "100", "-d", "50000",             // a short linger at the end, all within 50 s
    };
    // clang-format on
    if (!sim.Start("talvor-sim.exe", args))
        return "talvor-sim did not start";
    DWORD code = 99;
    if (!sim.WaitForExit(deadlineMs, &code))
        return "talvor-sim did not end:\n" + sim.Output();
    std::string out = sim.Output();
    if (code != 0)
        return "talvor-sim ended with " + std::to_string(code) + ":\n" + out;
    if (out.find("keep-alives: 10 sent, 10 answered, 0 unanswered") == std::string::npos)
        return "keep-alives went unanswered:\n" + out;
    if (out.find("expected " + message + ": received") == std::string::npos)
        return "the message did not arrive:\n" + out;
    return "";
}

std::string WindowsPath(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

void RequireFile(const std::string& relative, const char* why)
{
    if (GetFileAttributesA((ProgramFolder() + WindowsPath(relative)).c_str()) ==
        INVALID_FILE_ATTRIBUTES) {
        std::printf("SKIP: %s not found (%s)\n", relative.c_str(), why);
        std::fflush(stdout);
        std::exit(77);  // NOLINT(concurrency-mt-unsafe): called before a test starts its children
    }
}
