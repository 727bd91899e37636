// talvor-monitor: a host program in the way a real one uses Talvor.dll: a window with a
// message loop, LoadSetDll, TalvorOpen, and TalvorGetMsg on every arrival notice; the ports'
// state notices, their status, and the library's reconnection of a device that has gone.
#include <windows.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "monitor_options.h"
#include "recorder.h"
#include "status_text.h"
#include "text.h"
#include "trace_file.h"

namespace {

// From the stdin thread and the Ctrl+C handler to the window.
const UINT WM_INPUT_LINE = WM_APP + 1;  // lParam: std::string* to delete
const UINT WM_INPUT_END = WM_APP + 2;
const UINT WM_STOP = WM_APP + 3;
// The library's notice of a port's state (TalvorSetStatusMessage): wParam port, lParam state.
const UINT WM_PORT_STATE = WM_APP + 4;
const UINT_PTR DURATION_TIMER = 1;
const UINT_PTR DRAIN_TIMER = 2;
const UINT_PTR STATUS_TIMER = 3;
const UINT RECONNECT_MS = 1000;
// --wait has no notices: it looks at the ports' states this often.
const DWORD STATE_POLL_MS = 1000;
// Closing a port drops what its queue still holds, so at end of input the ports are closed
// once the line has had time for every line sent: a byte takes 2.08 ms at 4800 baud.
const double BYTE_MS = 10000.0 / 4800.0;
const double DRAIN_SLACK_MS = 100.0;

typedef HWND(WINAPI* LoadSetDllFn)(HWND);
typedef int(WINAPI* PortFn)(int);
typedef int(WINAPI* SendFn)(int, const void*, int);
typedef int(WINAPI* GetMsgFn)(int, char*);
typedef int(WINAPI* GetStatusFn)(int, TalvorStatus*);
typedef int(WINAPI* GetLastErrorFn)(int, char*, int);
typedef int(WINAPI* SetStatusMessageFn)(UINT);
typedef int(WINAPI* SetReconnectFn)(int, DWORD);
typedef int(WINAPI* OpenNameFn)(int, const char*);
typedef int(WINAPI* WaitMsgFn)(int, char*, DWORD);
typedef int(WINAPI* ListPortsFn)(TalvorPortInfo*, int);

struct Library {
    LoadSetDllFn loadSetDll;
    PortFn open, close, getPort;
    SendFn send;
    GetMsgFn getMsg;
    // Since 1.2.0; null with an older library, which then has no health to show.
    GetStatusFn getStatus;
    GetLastErrorFn getLastError;
    SetStatusMessageFn setStatusMessage;
    // Since 1.3.0: reconnection, ports by name, waiting without a window, the list of ports.
    SetReconnectFn setReconnect;
    OpenNameFn openName;
    WaitMsgFn waitMsg;
    ListPortsFn listPorts;
};

// --wait: set by Ctrl+C and the end of input, for the main loop; g_end when the run ends.
HANDLE g_wake;
HANDLE g_end;
volatile LONG g_interrupted = 0, g_inputEnded = 0, g_stopping = 0;

// Each port's state as its last notice said (index = port number).
int g_state[TALVOR_MAX_PORTS + 1];

Library g_lib;
MonitorOptions g_options;
HWND g_window;
char g_frame[8192];
volatile LONG g_frames = 0;
unsigned g_sent = 0;
// How each slot is shown: the device it was opened on.
std::string g_names[TALVOR_MAX_PORTS + 1];
double g_lineBusyUntilMs = 0;  // when the line is done with every line sent so far
LARGE_INTEGER g_freq;

double NowMs()
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return (double)t.QuadPart * 1000.0 / (double)g_freq.QuadPart;
}

const char* Name(int port)
{
    return port >= 1 && port <= TALVOR_MAX_PORTS ? g_names[port].c_str() : "COM?";
}

void Print(const char* line)
{
    SYSTEMTIME t;
    GetLocalTime(&t);
    std::printf("%02u:%02u:%02u.%03u  %s\n", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, line);
    std::fflush(stdout);
}

#ifdef __GNUC__
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
#endif
void Printf(const char* format, ...)
{
    char line[16384];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    Print(line);
}

// One port's --record file.
struct Recording {
    int port;
    std::string path;
    FILE* file;
    ScriptRecorder recorder;  // restarted when the port is open
    bool failed;
};
std::vector<Recording> g_recordings;

Recording* RecordingOf(int port)
{
    for (size_t i = 0; i < g_recordings.size(); ++i)
        if (g_recordings[i].port == port)
            return &g_recordings[i];
    return NULL;
}

// Flushed at every frame, so a monitor ended by Ctrl+C leaves a whole script behind.
void Record(Recording* r, const std::string& text)
{
    if (r == NULL || r->failed)
        return;
    if (std::fputs(text.c_str(), r->file) < 0 || std::fflush(r->file) != 0) {
        int code = errno;
        r->failed = true;
        Printf("%s  recording to %s failed: %s", Name(r->port), r->path.c_str(),
               ErrnoText(code).c_str());
    }
}

bool OpenRecordings()
{
    const std::vector<int>& ports = g_options.ports;
    for (size_t i = 0; i < ports.size(); ++i) {
        Recording r = {ports[i], RecordingPath(g_options.recordPath, ports[i], ports.size() > 1),
                       NULL, ScriptRecorder(0), false};
        r.file = std::fopen(r.path.c_str(), "wb");
        if (r.file == NULL) {
            int code = errno;
            std::fprintf(stderr, "talvor-monitor: cannot write %s: %s\n", r.path.c_str(),
                         ErrnoText(code).c_str());
            return false;
        }
        g_recordings.push_back(r);
        SYSTEMTIME t;
        GetLocalTime(&t);
        char header[512];
        std::snprintf(header, sizeof header,
                      "# talvor-monitor recording of %s, %04u-%02u-%02u %02u:%02u:%02u\n"
                      "# replay: talvor-sim -p N -s FILE; DELAY_MS is the quiet time before "
                      "the frame.\n"
                      "# Keep-alives were answered by the library and are not recorded "
                      "(talvor-sim -k adds them).\n",
                      Name(r.port), t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
        Record(&g_recordings.back(), header);
    }
    return true;
}

// Returns false when a recording lost something.
bool CloseRecordings()
{
    bool ok = true;
    for (size_t i = 0; i < g_recordings.size(); ++i) {
        Recording& r = g_recordings[i];
        if (r.file != NULL && std::fclose(r.file) != 0 && !r.failed) {
            r.failed = true;
            Printf("%s  recording to %s failed at the end", Name(r.port), r.path.c_str());
        }
        r.file = NULL;
        ok = ok && !r.failed;
    }
    return ok;
}

// Opens the slot on the device it was given: by number or by name.
int OpenPort(int port)
{
    for (size_t i = 0; i < g_options.ports.size(); ++i) {
        if (g_options.ports[i] == port && !g_options.devices[i].empty())
            return g_lib.openName(port, g_options.devices[i].c_str());
    }
    return g_lib.open(port);
}

void CloseAll()
{
    for (size_t i = 0; i < g_options.ports.size(); ++i) {
        g_lib.close(g_options.ports[i]);
        Printf("%s closed", Name(g_options.ports[i]));
    }
}

std::string LastErrorOf(int port)
{
    char text[TALVOR_ERROR_TEXT_SIZE];
    if (g_lib.getLastError == NULL || g_lib.getLastError(port, text, sizeof text) == 0)
        return "";
    return text;
}

void PrintStatus()
{
    if (g_lib.getStatus == NULL) {
        Print("no status: this Talvor.dll is older than 1.2.0");
        return;
    }
    for (size_t i = 0; i < g_options.ports.size(); ++i) {
        int port = g_options.ports[i];
        TalvorStatus s;
        std::memset(&s, 0, sizeof s);  // a 1.2.0 library fills only its 152 bytes
        s.size = sizeof s;
        if (g_lib.getStatus(port, &s))
            Print(StatusLine(Name(port), s, LastErrorOf(port)).c_str());
    }
}

void OnPortState(int port, int state)
{
    if (port < 1 || port > TALVOR_MAX_PORTS)
        return;
    int was = g_state[port];
    g_state[port] = state;
    if (state == was)
        return;
    if (state == TALVOR_STATE_GONE) {
        std::string why = LastErrorOf(port);
        const std::string prefix = "Device gone: ";  // the line says so already
        if (why.compare(0, prefix.size(), prefix) == 0)
            why.erase(0, prefix.size());
        Printf("%s device gone: %s", Name(port), why.c_str());
        if (g_options.reconnect)
            Printf("%s the library reopens it every %u ms until it is back", Name(port),
                   RECONNECT_MS);
    } else if (state == TALVOR_STATE_OPEN && was == TALVOR_STATE_GONE) {
        Printf("%s open again", Name(port));
        if (Recording* r = RecordingOf(port))
            r->recorder = ScriptRecorder(NowMs());
    }
    // Closed: the monitor's own doing (the end).
}

// A frame fetched: printed, and recorded. From the window's thread, or in --wait mode from
// the port's own waiting thread (each port's recording is then touched by that thread only).
void ShowFrame(int port, const char* bytes, int n, double arrivalMs)
{
    InterlockedIncrement(&g_frames);
    std::string frame(bytes, (size_t)n);
    Printf("%s  frame  %s  (%d bytes)", Name(port), EscapeBytes(frame).c_str(), n);
    if (Recording* r = RecordingOf(port))
        Record(r, r->recorder.Frame(arrivalMs, frame));
}

void OnInputLine(const std::string& line)
{
    int port = 0;
    std::string bytes, error;
    switch (ParseInputLine(line, g_options.sendPort, &port, &bytes, &error)) {
    case INPUT_EMPTY:
        return;
    case INPUT_STATUS:
        PrintStatus();
        return;
    case INPUT_ERROR:
        Printf("not sent: %s", error.c_str());
        return;
    case INPUT_SEND:
        break;
    }
    if (g_lib.send(port, bytes.data(), (int)bytes.size())) {
        ++g_sent;
        double now = NowMs();
        g_lineBusyUntilMs =
            (g_lineBusyUntilMs > now ? g_lineBusyUntilMs : now) + (double)bytes.size() * BYTE_MS;
        Printf("%s  sent   %s  (%u bytes)", Name(port), EscapeBytes(bytes).c_str(),
               (unsigned)bytes.size());
    } else {
        Printf("%s  not sent: the port is not open", Name(port));
    }
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_HOST_MSG_ARRIVED: {
        int port = (int)wParam;
        int n = g_lib.getMsg(port, g_frame);  // one notice, one frame
        double arrivalMs = NowMs();
        if (n > 0) {
            ShowFrame(port, g_frame, n, arrivalMs);
        } else {
            Printf("%s  notice without a frame (the queue of 32 dropped its oldest)", Name(port));
            Record(RecordingOf(port),
                   "# a frame was lost here: the library's queue of 32 dropped its oldest\n");
        }
        return 0;
    }
    case WM_HOST_AUX_NOTIFY:
        Printf("%s  auxiliary notice", Name((int)wParam));
        return 0;
    case WM_PORT_STATE:
        OnPortState((int)wParam, (int)lParam);
        return 0;
    case WM_INPUT_LINE: {
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the stdin thread's line, sent as lParam
        std::string* line = reinterpret_cast<std::string*>(lParam);
        OnInputLine(*line);
        delete line;
        return 0;
    }
    case WM_INPUT_END: {
        Print("end of input");
        double left = g_lineBusyUntilMs + DRAIN_SLACK_MS - NowMs();
        if (left <= 0 || !SetTimer(hwnd, DRAIN_TIMER, (UINT)left + 1, NULL))
            DestroyWindow(hwnd);
        return 0;
    }
    case WM_STOP:
        Print("interrupted");
        DestroyWindow(hwnd);
        return 0;
    case WM_TIMER:
        if (wParam == DURATION_TIMER) {
            Print("time is up");
            DestroyWindow(hwnd);
        } else if (wParam == DRAIN_TIMER) {
            DestroyWindow(hwnd);
        } else if (wParam == STATUS_TIMER) {
            PrintStatus();
        }
        return 0;
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        CloseAll();     // before the window goes: the library's child window lives in it
        PrintStatus();  // a closed port keeps its counters
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

// The window takes the line and deletes it; the analyser cannot follow it through lParam.
// NOLINTBEGIN(clang-analyzer-cplusplus.NewDeleteLeaks)
void PostLine(const std::string& text)
{
    std::string* line = new std::string(text);
    if (!PostMessageA(g_window, WM_INPUT_LINE, 0, reinterpret_cast<LPARAM>(line)))
        delete line;
}
// NOLINTEND(clang-analyzer-cplusplus.NewDeleteLeaks)

// A line typed goes to the window's thread; with --wait it is sent at once.
void TakeLine(const std::string& line)
{
    if (g_options.wait)
        OnInputLine(line);
    else
        PostLine(line);
}

void InputEnded()
{
    if (g_options.wait) {
        InterlockedExchange(&g_inputEnded, 1);
        SetEvent(g_wake);
    } else {
        PostMessageA(g_window, WM_INPUT_END, 0, 0);
    }
}

// Reads standard input on its own thread, so the message loop (or with --wait the main loop)
// never waits for the user.
DWORD WINAPI StdinMain(LPVOID)
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    std::string pending;
    char buf[1024];
    DWORD got = 0;
    while (in != NULL && in != INVALID_HANDLE_VALUE && ReadFile(in, buf, sizeof buf, &got, NULL) &&
           got > 0) {
        pending.append(buf, got);
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            TakeLine(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    if (!pending.empty())
        TakeLine(pending);
    InputEnded();
    return 0;
}

BOOL WINAPI OnCtrl(DWORD)
{
    PostMessageA(g_window, WM_STOP, 0, 0);
    return TRUE;
}

// --list: what TalvorListPorts says, one port a line.
int ListPorts()
{
    int n = g_lib.listPorts(NULL, 0);
    std::vector<TalvorPortInfo> ports(n > 0 ? (size_t)n : 1);
    ports[0].size = sizeof ports[0];
    if (n > 0)
        n = g_lib.listPorts(&ports[0], n);
    if (n <= 0)
        std::printf("no serial ports\n");
    for (int i = 0; i < n && i < (int)ports.size(); ++i) {
        const TalvorPortInfo& p = ports[i];
        std::printf("%-8s %-40s %s\n", p.name, p.description, p.hardwareId);
    }
    return 0;
}

// ---- --wait: no window --------------------------------------------------------------------

// A port's thread: waits for its frames. A close (the end of the run, or a reopening) ends
// the wait at once; a port left closed waits for a reopening or the end instead.
DWORD WINAPI WaitFrames(LPVOID arg)
{
    int port = *static_cast<const int*>(arg);
    static char frames[TALVOR_MAX_PORTS + 1][TALVOR_RECEIVE_BUFFER_SIZE];
    while (!g_stopping) {
        int n = g_lib.waitMsg(port, frames[port], INFINITE);
        if (n > 0)
            ShowFrame(port, frames[port], n, NowMs());
        else if (!g_lib.getPort(port))
            WaitForSingleObject(g_end, 100);
    }
    return 0;
}

BOOL WINAPI OnCtrlWaiting(DWORD)
{
    InterlockedExchange(&g_interrupted, 1);
    SetEvent(g_wake);
    return TRUE;
}

// State changes are not posted without a window: the status says them, once a second.
void PollStates()
{
    if (g_lib.getStatus == NULL)
        return;
    for (size_t i = 0; i < g_options.ports.size(); ++i) {
        TalvorStatus s;
        s.size = sizeof s;
        if (g_lib.getStatus(g_options.ports[i], &s))
            OnPortState(g_options.ports[i], s.state);
    }
}

// The ports are open. Returns once the run is over and every port closed.
void RunWaiting()
{
    std::vector<HANDLE> threads;
    for (size_t i = 0; i < g_options.ports.size(); ++i) {
        // The ports no longer change: each thread keeps a pointer to its own.
        HANDLE t = CreateThread(NULL, 0, WaitFrames, &g_options.ports[i], 0, NULL);
        if (t != NULL)
            threads.push_back(t);
    }
    SetConsoleCtrlHandler(OnCtrlWaiting, TRUE);
    HANDLE reader = CreateThread(NULL, 0, StdinMain, NULL, 0, NULL);
    if (reader == NULL)
        Print("cannot read standard input; stop with Ctrl+C");
    else
        CloseHandle(reader);

    const ULONGLONG start = GetTickCount64();
    ULONGLONG nextStatus = start + g_options.statusEveryMs;
    ULONGLONG nextPoll = start + STATE_POLL_MS;
    for (;;) {
        ULONGLONG now = GetTickCount64();
        ULONGLONG until = nextPoll;
        if (g_options.durationMs && start + g_options.durationMs < until)
            until = start + g_options.durationMs;
        if (g_options.statusEveryMs && nextStatus < until)
            until = nextStatus;
        WaitForSingleObject(g_wake, until > now ? (DWORD)(until - now) : 0);
        if (g_interrupted) {
            Print("interrupted");
            break;
        }
        if (g_inputEnded) {
            Print("end of input");
            double left = g_lineBusyUntilMs + DRAIN_SLACK_MS - NowMs();
            if (left > 0)
                WaitForSingleObject(g_wake, (DWORD)left + 1);  // Ctrl+C cuts it short
            break;
        }
        now = GetTickCount64();
        if (g_options.durationMs && now >= start + g_options.durationMs) {
            Print("time is up");
            break;
        }
        if (g_options.statusEveryMs && now >= nextStatus) {
            PrintStatus();
            nextStatus += g_options.statusEveryMs;
        }
        if (now >= nextPoll) {
            PollStates();
            nextPoll = now + STATE_POLL_MS;
        }
    }
    InterlockedExchange(&g_stopping, 1);
    SetEvent(g_end);
    CloseAll();  // each close ends its port's wait
    if (!threads.empty())
        WaitForMultipleObjects((DWORD)threads.size(), &threads[0], TRUE, 5000);
    for (size_t i = 0; i < threads.size(); ++i)
        CloseHandle(threads[i]);
    PrintStatus();
}

template <class F>
void ResolveOptional(HMODULE dll, const char* name, F* fn)
{
    *fn = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

template <class F>
bool Resolve(HMODULE dll, const char* name, F* fn)
{
    *fn = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
    if (*fn == NULL)
        std::fprintf(stderr, "talvor-monitor: %s is not exported by %s\n", name,
                     g_options.dllPath.c_str());
    return *fn != NULL;
}

// --trace-file: the dump's records, one a line, timed from the first.
int ShowTrace(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == NULL) {
        std::fprintf(stderr, "talvor-monitor: cannot read %s: %s\n", path.c_str(),
                     ErrnoText(errno).c_str());
        return 3;
    }
    std::string dump;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        dump.append(buf, n);
    bool readError = std::ferror(f) != 0;
    std::fclose(f);
    if (readError) {
        std::fprintf(stderr, "talvor-monitor: cannot read %s\n", path.c_str());
        return 3;
    }
    std::vector<TraceEntry> entries;
    std::string error;
    bool whole = ParseTrace(dump, &entries, &error);
    if (entries.empty() && !whole) {
        std::fprintf(stderr, "talvor-monitor: %s is not a trace dump: %s\n", path.c_str(),
                     error.c_str());
        return 3;
    }
    unsigned long long first = entries.empty() ? 0 : entries[0].timeUs;
    std::printf("trace %s: %u records over %.3f s; times from the first record (%llu us)\n",
                path.c_str(), (unsigned)entries.size(),
                entries.empty() ? 0.0 : (double)(entries.back().timeUs - first) / 1e6, first);
    for (const TraceEntry& e : entries)
        std::printf("%s  %s\n", ElapsedText(e.timeUs - first).c_str(),
                    DescribeTraceEntry(e).c_str());
    if (!whole)
        std::printf("the dump ends early: %s\n", error.c_str());
    std::fflush(stdout);
    return whole ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string error;
    switch (ParseMonitorArgs(argc, argv, &g_options, &error)) {
    case PARSE_HELP:
        std::fputs(MONITOR_USAGE, stdout);
        return 0;
    case PARSE_ERROR:
        std::fprintf(stderr, "talvor-monitor: %s\n\n%s", error.c_str(), MONITOR_USAGE);
        return 2;
    case PARSE_RUN:
        break;
    }
    if (!g_options.tracePath.empty())
        return ShowTrace(g_options.tracePath);

    for (int port = 1; port <= TALVOR_MAX_PORTS; ++port)
        g_names[port] = "COM" + std::to_string(port);
    bool named = false;
    for (size_t i = 0; i < g_options.ports.size(); ++i) {
        if (!g_options.devices[i].empty()) {
            g_names[g_options.ports[i]] = g_options.devices[i];
            named = true;
        }
    }
    QueryPerformanceFrequency(&g_freq);
    if (!g_options.recordPath.empty() && !OpenRecordings())
        return 3;
    HMODULE dll = LoadLibraryA(g_options.dllPath.c_str());
    if (dll == NULL) {
        std::fprintf(stderr, "talvor-monitor: cannot load %s (error %lu)\n",
                     g_options.dllPath.c_str(), (unsigned long)GetLastError());
        return 3;
    }
    if (!Resolve(dll, "LoadSetDll", &g_lib.loadSetDll) ||
        !Resolve(dll, "TalvorOpen", &g_lib.open) || !Resolve(dll, "TalvorClose", &g_lib.close) ||
        !Resolve(dll, "TalvorSendMsg", &g_lib.send) ||
        !Resolve(dll, "TalvorGetMsg", &g_lib.getMsg) ||
        !Resolve(dll, "TalvorGetPort", &g_lib.getPort))
        return 3;
    ResolveOptional(dll, "TalvorGetStatus", &g_lib.getStatus);
    ResolveOptional(dll, "TalvorGetLastError", &g_lib.getLastError);
    ResolveOptional(dll, "TalvorSetStatusMessage", &g_lib.setStatusMessage);
    ResolveOptional(dll, "TalvorSetReconnect", &g_lib.setReconnect);
    ResolveOptional(dll, "TalvorOpenName", &g_lib.openName);
    ResolveOptional(dll, "TalvorWaitMsg", &g_lib.waitMsg);
    ResolveOptional(dll, "TalvorListPorts", &g_lib.listPorts);
    if ((g_options.list && !g_lib.listPorts) || (g_options.wait && !g_lib.waitMsg) ||
        (named && !g_lib.openName)) {
        std::fprintf(stderr,
                     "talvor-monitor: %s is older than 1.3.0, which --list, --wait and ports by "
                     "name need\n",
                     g_options.dllPath.c_str());
        return 3;
    }
    if (g_options.list)
        return ListPorts();
    bool health = g_lib.getStatus && g_lib.getLastError && g_lib.setStatusMessage;
    if (!health && g_options.statusEveryMs) {
        std::fprintf(stderr,
                     "talvor-monitor: %s has no link health (1.2.0 or later needed for "
                     "--status)\n",
                     g_options.dllPath.c_str());
        return 3;
    }
    if (g_options.reconnect && (!health || g_lib.setReconnect == NULL)) {
        std::fprintf(stderr,
                     "talvor-monitor: %s cannot reconnect (1.3.0 or later needed for "
                     "--reconnect)\n",
                     g_options.dllPath.c_str());
        return 3;
    }

    if (!g_options.wait) {
        WNDCLASSA wc;
        ZeroMemory(&wc, sizeof wc);
        wc.lpfnWndProc = WindowProc;
        wc.hInstance = GetModuleHandleA(NULL);
        wc.lpszClassName = "TalvorMonitorWindow";
        RegisterClassA(&wc);
        // Never shown: a console program, but the library needs a window to post to.
        g_window = CreateWindowExA(0, wc.lpszClassName, "talvor-monitor", WS_OVERLAPPEDWINDOW, 0, 0,
                                   300, 200, NULL, NULL, wc.hInstance, NULL);
        if (g_window == NULL || g_lib.loadSetDll(g_window) == NULL) {
            std::fprintf(stderr, "talvor-monitor: cannot create the windows (error %lu)\n",
                         (unsigned long)GetLastError());
            return 3;
        }
        if (health)
            g_lib.setStatusMessage(WM_PORT_STATE);
    } else {
        g_wake = CreateEventA(NULL, FALSE, FALSE, NULL);
        g_end = CreateEventA(NULL, TRUE, FALSE, NULL);
        if (g_wake == NULL || g_end == NULL) {
            std::fprintf(stderr, "talvor-monitor: cannot create its events (error %lu)\n",
                         (unsigned long)GetLastError());
            return 3;
        }
    }
    for (size_t i = 0; i < g_options.ports.size(); ++i) {
        int port = g_options.ports[i];
        if (g_options.reconnect)
            g_lib.setReconnect(port, RECONNECT_MS);
        if (!OpenPort(port)) {
            std::string why = LastErrorOf(port);
            std::fprintf(stderr, "talvor-monitor: cannot open %s%s%s\n", Name(port),
                         why.empty() ? "" : ": ", why.c_str());
            g_options.ports.resize(i);  // close only what was opened
            CloseAll();
            return 3;
        }
        g_state[port] = TALVOR_STATE_OPEN;
        if (g_options.devices[i].empty())
            Printf("%s open; lines typed go to %s", Name(port), Name(g_options.sendPort));
        else
            Printf("%s open on slot %d; lines typed go to %s", Name(port), port,
                   Name(g_options.sendPort));
        if (Recording* r = RecordingOf(port)) {
            r->recorder = ScriptRecorder(NowMs());
            Printf("%s  recording to %s", Name(port), r->path.c_str());
        }
    }
    if (g_options.wait) {
        RunWaiting();
    } else {
        if (g_options.durationMs)
            SetTimer(g_window, DURATION_TIMER, g_options.durationMs, NULL);
        if (g_options.statusEveryMs)
            SetTimer(g_window, STATUS_TIMER, g_options.statusEveryMs, NULL);
        SetConsoleCtrlHandler(OnCtrl, TRUE);
        HANDLE reader = CreateThread(NULL, 0, StdinMain, NULL, 0, NULL);
        if (reader == NULL)
            Print("cannot read standard input; stop with Ctrl+C");
        else
            CloseHandle(reader);

        MSG msg;
        while (GetMessageA(&msg, NULL, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    bool recorded = CloseRecordings();
    Printf("summary: %ld frames received, %u messages sent", g_frames, g_sent);
    std::fflush(stdout);
    // The stdin thread may still be blocked in a read: end the process without waiting for it.
    ExitProcess(recorded ? 0 : 1);
}
