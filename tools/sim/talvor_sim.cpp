// talvor-sim: plays a device on the device end of a null-modem pair. Sends keep-alives and
// frames, prints what comes back, and ends with a summary and a status for scripts.
#include <windows.h>
#include <mmsystem.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "sim_options.h"
#include "text.h"
#include "trace_file.h"

namespace {

const double NEVER = 1e300;

HANDLE g_stop;            // set by Ctrl+C
CRITICAL_SECTION g_lock;  // output and the shared state below
LARGE_INTEGER g_freq, g_start;

BOOL WINAPI OnCtrl(DWORD)
{
    SetEvent(g_stop);
    return TRUE;
}

double NowMs()
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return (double)(t.QuadPart - g_start.QuadPart) * 1000.0 / (double)g_freq.QuadPart;
}

void Print(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    EnterCriticalSection(&g_lock);
    std::vprintf(format, args);
    std::fflush(stdout);
    LeaveCriticalSection(&g_lock);
    va_end(args);
}

std::string SystemMessage(DWORD code)
{
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code, 0, text,
                   sizeof text, NULL);
    std::string s(text);
    while (!s.empty() && (s[s.size() - 1] == '\n' || s[s.size() - 1] == '\r' ||
                          s[s.size() - 1] == ' ' || s[s.size() - 1] == '.'))
        s.erase(s.size() - 1);
    char number[32];
    std::snprintf(number, sizeof number, "error %lu", (unsigned long)code);
    return s.empty() ? number : s + " (" + number + ")";
}

// Keep-alives in flight; every "[1A]" answers the oldest. Guarded by g_lock.
struct KeepAlives {
    struct Pending {
        unsigned id;
        double sentMs;
    };
    KeepAlives()
        : waitLink(false),
          linkUp(false),
          sent(0),
          answered(0),
          unanswered(0),
          stray(0),
          minMs(NEVER),
          maxMs(0),
          sumMs(0)
    {
    }
    bool waitLink, linkUp;
    unsigned sent, answered, unanswered, stray;
    double minMs, maxMs, sumMs;
    std::deque<Pending> pending;

    bool Counting() const { return !waitLink || linkUp; }

    void OnSent(double t)
    {
        Pending p = {Counting() ? ++sent : 0, t};
        pending.push_back(p);
    }
    void OnAnswer(double t)
    {
        if (!Counting()) {
            linkUp = true;
            pending.clear();  // probes: answered or lost while the host was away
            std::printf("%10.3f  link up: the host answered a probe\n", t / 1000);
            return;
        }
        if (pending.empty()) {
            ++stray;
            std::printf("%10.3f  [1A] with no keep-alive waiting\n", t / 1000);
            return;
        }
        Pending p = pending.front();
        pending.pop_front();
        double turn = t - p.sentMs;
        ++answered;
        sumMs += turn;
        if (turn < minMs)
            minMs = turn;
        if (turn > maxMs)
            maxMs = turn;
        std::printf("%10.3f  keep-alive %u answered in %.1f ms\n", t / 1000, p.id, turn);
    }
    void Expire(double now, double timeoutMs)
    {
        while (!pending.empty() && now - pending.front().sentMs > timeoutMs) {
            if (Counting()) {
                ++unanswered;
                std::printf("%10.3f  keep-alive %u UNANSWERED within %.0f ms\n", now / 1000,
                            pending.front().id, timeoutMs);
            }
            pending.pop_front();
        }
        std::fflush(stdout);
    }
};

KeepAlives g_keepAlives;
std::string g_received;  // every byte, for --expect
unsigned g_framesReceived = 0;

class Device {
public:
    Device() : writeFailures(0), handle_(INVALID_HANDLE_VALUE), nextSlotMs_(0)
    {
        ZeroMemory(&write_, sizeof write_);
        write_.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    }
    ~Device()
    {
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
        CloseHandle(write_.hEvent);
    }

    bool Open(int port, std::string* why)
    {
        char name[32];
        std::snprintf(name, sizeof name, "\\\\.\\COM%d", port);
        handle_ = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, NULL);
        if (handle_ == INVALID_HANDLE_VALUE) {
            *why = SystemMessage(GetLastError());
            return false;
        }
        DCB dcb;
        ZeroMemory(&dcb, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(handle_, &dcb) ||
            !BuildCommDCBA("baud=4800 parity=n data=8 stop=1 dtr=on rts=on", &dcb) ||
            !SetCommState(handle_, &dcb)) {
            *why = "not a serial port: " + SystemMessage(GetLastError());
            return false;
        }
        // Reads return at once with what is there; writes give up after 2 s.
        COMMTIMEOUTS t;
        ZeroMemory(&t, sizeof t);
        t.ReadIntervalTimeout = MAXDWORD;
        t.WriteTotalTimeoutConstant = 2000;
        SetCommTimeouts(handle_, &t);
        PurgeComm(handle_, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
        return true;
    }
    HANDLE Handle() const { return handle_; }

    // Writes a frame; paced, one byte per line slot from `startMs` on, or from where the
    // line is free if that is later. Bytes that are due already go at once, so a late wake
    // is made up within the frame. A keep-alive is timed from the moment its last byte goes
    // out.
    void Send(const std::string& bytes, bool paced, bool keepAlive, double startMs)
    {
        Print("%10.3f  tx  %s  (%u bytes)\n", NowMs() / 1000, EscapeBytes(bytes).c_str(),
              (unsigned)bytes.size());
        if (!paced) {
            if (keepAlive)
                MarkSent();
            WriteAll(bytes.data(), (DWORD)bytes.size());
            return;
        }
        double slot = startMs;
        if (slot < nextSlotMs_)
            slot = nextSlotMs_;
        for (size_t i = 0; i < bytes.size(); ++i) {
            for (;;) {
                double left = slot - NowMs();
                if (left <= 0)
                    break;
                if (left >= 1.0)
                    Sleep(1);
                else
                    SwitchToThread();
            }
            if (keepAlive && i + 1 == bytes.size())
                MarkSent();
            WriteAll(bytes.data() + i, 1);
            slot += LINE_BYTE_MS;
        }
        nextSlotMs_ = slot;
    }

    unsigned writeFailures;

private:
    void MarkSent()
    {
        EnterCriticalSection(&g_lock);
        g_keepAlives.OnSent(NowMs());
        LeaveCriticalSection(&g_lock);
    }
    void WriteAll(const char* data, DWORD length)
    {
        DWORD done = 0;
        ResetEvent(write_.hEvent);
        BOOL ok = WriteFile(handle_, data, length, &done, &write_);
        if (!ok && GetLastError() == ERROR_IO_PENDING)
            ok = GetOverlappedResult(handle_, &write_, &done, TRUE);
        if (!ok || done != length) {
            ++writeFailures;
            Print("%10.3f  write failed: %s\n", NowMs() / 1000,
                  ok ? "timed out" : SystemMessage(GetLastError()).c_str());
        }
    }

    HANDLE handle_;
    OVERLAPPED write_;
    double nextSlotMs_;
};

// Frame assembler for the device side: only "[1A]" matters, other frames are counted.
struct FrameCutter {
    FrameCutter() : inFrame(false) {}
    bool inFrame;
    std::string frame;
    void Feed(const char* data, DWORD n, double t)
    {
        for (DWORD i = 0; i < n; ++i) {
            if (!inFrame) {
                if (data[i] == '[') {
                    inFrame = true;
                    frame.assign(1, '[');
                }
                continue;
            }
            frame += data[i];
            if (data[i] == ']') {
                inFrame = false;
                ++g_framesReceived;
                if (frame == "[1A]")
                    g_keepAlives.OnAnswer(t);
            }
        }
    }
};

struct ReaderArgs {
    HANDLE port;
    HANDLE quit;
};

// Waits for port events, then reads what the driver holds. A read with these time-outs
// returns at once, so the thread only ever blocks in the event wait.
DWORD WINAPI ReaderMain(LPVOID p)
{
    ReaderArgs* a = static_cast<ReaderArgs*>(p);
    OVERLAPPED wait, read;
    ZeroMemory(&wait, sizeof wait);
    ZeroMemory(&read, sizeof read);
    wait.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    read.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    FrameCutter cutter;
    DWORD mask = 0;  // written by the driver until the wait ends
    char buf[4096];
    SetCommMask(a->port, EV_RXCHAR);
    for (;;) {
        mask = 0;
        ResetEvent(wait.hEvent);
        DWORD ignored = 0;
        if (!WaitCommEvent(a->port, &mask, &wait)) {
            if (GetLastError() != ERROR_IO_PENDING) {
                Print("%10.3f  port event wait failed: %s\n", NowMs() / 1000,
                      SystemMessage(GetLastError()).c_str());
                break;
            }
            HANDLE both[2] = {wait.hEvent, a->quit};
            if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) {
                SetCommMask(a->port, 0);  // ends the wait before its buffers go
                GetOverlappedResult(a->port, &wait, &ignored, TRUE);
                break;
            }
            GetOverlappedResult(a->port, &wait, &ignored, TRUE);
        }
        bool any = false;
        for (;;) {
            COMSTAT status;
            DWORD errors = 0;
            if (!ClearCommError(a->port, &errors, &status) || status.cbInQue == 0)
                break;
            DWORD want = status.cbInQue < sizeof buf ? status.cbInQue : (DWORD)sizeof buf;
            DWORD got = 0;
            ResetEvent(read.hEvent);
            if (!ReadFile(a->port, buf, want, &got, &read) &&
                (GetLastError() != ERROR_IO_PENDING ||
                 !GetOverlappedResult(a->port, &read, &got, TRUE))) {
                Print("%10.3f  read failed: %s\n", NowMs() / 1000,
                      SystemMessage(GetLastError()).c_str());
                break;
            }
            if (got == 0)
                break;
            any = true;
            double t = NowMs();
            EnterCriticalSection(&g_lock);
            std::printf("%10.3f  rx  %s  (%lu bytes)\n", t / 1000,
                        EscapeBytes(std::string(buf, got)).c_str(), (unsigned long)got);
            if (g_received.size() < (1u << 20))
                g_received.append(buf, got);
            cutter.Feed(buf, got, t);
            std::fflush(stdout);
            LeaveCriticalSection(&g_lock);
        }
        if (WaitForSingleObject(a->quit, 0) == WAIT_OBJECT_0) {
            SetCommMask(a->port, 0);
            break;
        }
        // A driver that ends waits without the event (no modem lines) must not make us spin.
        if (!any && !(mask & EV_RXCHAR))
            Sleep(1);
    }
    CloseHandle(wait.hEvent);
    CloseHandle(read.hEvent);
    return 0;
}

// The whole file `path`, a script or a trace; false with a message on standard error.
bool ReadFileText(const char* what, const std::string& path, std::string* text)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == NULL) {
        std::fprintf(stderr, "talvor-sim: cannot read %s %s: %s\n", what, path.c_str(),
                     ErrnoText(errno).c_str());
        return false;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text->append(buf, n);
    bool readError = std::ferror(f) != 0;
    std::fclose(f);
    if (readError)
        std::fprintf(stderr, "talvor-sim: cannot read %s %s\n", what, path.c_str());
    return !readError;
}

// A trace dump's reads, appended as steps.
bool LoadTrace(const std::string& path, std::vector<ScriptStep>* steps)
{
    std::string dump, error;
    if (!ReadFileText("trace", path, &dump))
        return false;
    std::vector<TraceEntry> entries;
    if (!ParseTrace(dump, &entries, &error)) {
        std::fprintf(stderr, "talvor-sim: trace %s, %s\n", path.c_str(), error.c_str());
        return false;
    }
    std::vector<ScriptStep> more = ReplaySteps(entries);
    if (more.empty()) {
        std::fprintf(stderr, "talvor-sim: trace %s shows no bytes read from the device\n",
                     path.c_str());
        return false;
    }
    steps->insert(steps->end(), more.begin(), more.end());
    return true;
}

bool LoadScript(const std::string& path, std::vector<ScriptStep>* steps)
{
    std::string text, error;
    if (!ReadFileText("script", path, &text))
        return false;
    std::vector<ScriptStep> more;
    if (!ParseScript(text, &more, &error)) {
        std::fprintf(stderr, "talvor-sim: script %s, %s\n", path.c_str(), error.c_str());
        return false;
    }
    steps->insert(steps->end(), more.begin(), more.end());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    SimOptions o;
    std::string error;
    switch (ParseSimArgs(argc, argv, &o, &error)) {
    case PARSE_HELP:
        std::fputs(SIM_USAGE, stdout);
        return 0;
    case PARSE_ERROR:
        std::fprintf(stderr, "talvor-sim: %s\n\n%s", error.c_str(), SIM_USAGE);
        return 2;
    case PARSE_RUN:
        break;
    }
    if (!o.scriptPath.empty() && !LoadScript(o.scriptPath, &o.steps))
        return 3;
    if (!o.tracePath.empty() && !LoadTrace(o.tracePath, &o.steps))
        return 3;

    InitializeCriticalSection(&g_lock);
    QueryPerformanceFrequency(&g_freq);
    QueryPerformanceCounter(&g_start);
    g_stop = CreateEventA(NULL, TRUE, FALSE, NULL);
    SetConsoleCtrlHandler(OnCtrl, TRUE);
    timeBeginPeriod(1);  // 1 ms sleeps for the byte pacing

    Device device;
    if (!device.Open(o.port, &error)) {
        std::fprintf(stderr, "talvor-sim: cannot open COM%d: %s\n", o.port, error.c_str());
        return 3;
    }
    g_keepAlives.waitLink = o.waitLink;
    Print("talvor-sim: COM%d open as a device, 4800 8N1, %s", o.port,
          o.paced ? "paced 2.08 ms a byte" : "unpaced");
    if (o.keepAliveMs)
        Print("; keep-alive every %u ms%s", o.keepAliveMs,
              o.waitLink ? " (probing until the host answers)" : "");
    Print("\n");

    ReaderArgs readerArgs = {device.Handle(), CreateEventA(NULL, TRUE, FALSE, NULL)};
    HANDLE reader = CreateThread(NULL, 0, ReaderMain, &readerArgs, 0, NULL);
    if (reader == NULL) {
        std::fprintf(stderr, "talvor-sim: cannot start the reader: %s\n",
                     SystemMessage(GetLastError()).c_str());
        return 3;
    }

    double start = NowMs();
    double nextKeepAlive = o.keepAliveMs ? start : NEVER;
    bool scriptRunning = false;
    size_t step = 0;
    unsigned repeat = 0;
    double nextStep = NEVER;
    double doneAt = NEVER;
    unsigned framesSent = 0, bytesSent = 0;
    const char* why = "done";
    for (;;) {
        double now = NowMs();
        if (WaitForSingleObject(g_stop, 0) == WAIT_OBJECT_0) {
            why = "interrupted";
            break;
        }
        if (o.durationMs && now - start >= o.durationMs) {
            why = "time is up";
            break;
        }
        EnterCriticalSection(&g_lock);
        g_keepAlives.Expire(now, o.replyTimeoutMs);
        bool counting = g_keepAlives.Counting();
        bool expectsSeen = true;
        for (size_t i = 0; i < o.expects.size(); ++i)
            expectsSeen = expectsSeen && g_received.find(o.expects[i]) != std::string::npos;
        unsigned sent = g_keepAlives.sent;
        bool settled = g_keepAlives.pending.empty();
        LeaveCriticalSection(&g_lock);

        bool keepAlivesLeft = o.keepAliveMs && (o.count == 0 || sent < o.count || !counting);
        if (keepAlivesLeft && now >= nextKeepAlive) {
            device.Send("[1S]", o.paced, true, NowMs());
            nextKeepAlive += o.keepAliveMs;
            if (nextKeepAlive < NowMs())  // fell behind: keep the period, skip the backlog
                nextKeepAlive = NowMs() + o.keepAliveMs;
        }
        if (!scriptRunning && counting) {
            scriptRunning = true;
            if (step < o.steps.size())
                nextStep = now + o.steps[step].delayMs;
        }
        if (scriptRunning && step < o.steps.size() && now >= nextStep) {
            const std::string& bytes = o.steps[step].bytes;
            device.Send(bytes, o.paced, false, nextStep);
            // The steps keep their own timeline: a late wake or a keep-alive in the way
            // delays one frame, not every one after it.
            double endMs = nextStep + (o.paced ? (double)bytes.size() * LINE_BYTE_MS : 0);
            ++framesSent;
            bytesSent += (unsigned)bytes.size();
            if (++repeat >= o.steps[step].repeat) {
                ++step;
                repeat = 0;
            }
            nextStep = step < o.steps.size() ? endMs + o.steps[step].delayMs : NEVER;
        }
        bool scriptDone = scriptRunning && step >= o.steps.size();
        bool keepAlivesDone =
            o.keepAliveMs == 0 || (o.count && counting && sent >= o.count && settled);
        // With nothing to send the simulator listens until the time is up or Ctrl+C.
        bool listening = o.keepAliveMs == 0 && o.steps.empty() && o.expects.empty();
        if (scriptDone && keepAlivesDone && expectsSeen && !listening && doneAt == NEVER)
            doneAt = NowMs();
        if (NowMs() >= doneAt + o.lingerMs)
            break;

        double wake = nextKeepAlive;
        if (scriptRunning && nextStep < wake)
            wake = nextStep;
        if (doneAt + o.lingerMs < wake)
            wake = doneAt + o.lingerMs;
        double waitMs = wake - NowMs();
        if (waitMs > 20)
            waitMs = 20;  // also the pace of the reply time-out checks
        if (waitMs > 0)
            WaitForSingleObject(g_stop, (DWORD)waitMs + 1);
    }

    SetEvent(readerArgs.quit);
    WaitForSingleObject(reader, 5000);
    CloseHandle(reader);

    EnterCriticalSection(&g_lock);
    KeepAlives& k = g_keepAlives;
    k.Expire(NowMs(), o.replyTimeoutMs);
    bool failed = false;
    std::printf("summary (%s after %.1f s):\n", why, (NowMs() - start) / 1000);
    if (o.keepAliveMs) {
        std::printf("  keep-alives: %u sent, %u answered, %u unanswered", k.sent, k.answered,
                    k.unanswered);
        if (k.Counting() && !k.pending.empty())
            std::printf(", %u still in flight", (unsigned)k.pending.size());
        if (k.answered)
            std::printf("; turnaround min %.1f / avg %.1f / max %.1f ms", k.minMs,
                        k.sumMs / k.answered, k.maxMs);
        std::printf("\n");
        if (k.unanswered)
            failed = true;
        if (o.waitLink && !k.linkUp) {
            std::printf("  the host never answered a keep-alive\n");
            failed = true;
        }
    }
    std::printf("  sent %u frames (%u bytes); received %u bytes, %u frames\n", framesSent,
                bytesSent, (unsigned)g_received.size(), g_framesReceived);
    for (size_t i = 0; i < o.expects.size(); ++i) {
        bool seen = g_received.find(o.expects[i]) != std::string::npos;
        std::printf("  expected %s: %s\n", EscapeBytes(o.expects[i]).c_str(),
                    seen ? "received" : "MISSING");
        failed = failed || !seen;
    }
    if (device.writeFailures) {
        std::printf("  %u writes failed\n", device.writeFailures);
        failed = true;
    }
    std::printf("result: %s\n", failed ? "FAILED" : "OK");
    std::fflush(stdout);
    LeaveCriticalSection(&g_lock);
    timeEndPeriod(1);
    return failed ? 1 : 0;
}
