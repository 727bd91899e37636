// The device end of the benchmark and its conductor: opens COM11..COM19, starts each host
// (Talvor.dll's and the baseline) in turn on COM1..COM9 of the same prefix, drives the
// traffic, and prints one table. Figures only: nothing here passes or fails on a time.
//   bench_device.exe TALVOR_HOST.exe BASELINE.exe ARCH [quick]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"

using namespace bench;

namespace {

const double LINE_BYTES_PER_S = 480.0;  // 4800 baud, 10 bits a byte with 8N1
const int BATCH = 64;                   // frames per write at most

// Baseline variants that take over one trait of the library each, to show where a
// difference comes from; measured for turnaround and latency only.
const int VARIANTS = 4;
const char* const VARIANT_ARGS[VARIANTS] = {"late-reply", "library-timeouts", "library-mask",
                                            "late-reply library-timeouts library-mask"};
const char* const VARIANT_NAMES[VARIANTS] = {"answer after re-arming", "1000 ms time-outs",
                                             "EV_RXCHAR|EV_TXEMPTY", "all three"};

struct Options {
    bool quick;
    std::string only;  // groups to run: turn, thr, idle; empty for all
    int exchanges;
    double lineSeconds;
    double headroomSeconds;
    double unpacedSeconds;
    double idleSeconds;
};

struct Level {
    const char* name;
    double multiple;  // 0: unpaced
    double seconds;
};

struct LevelResult {
    LONG sent[PORTS];
    LONG lost[PORTS], dup[PORTS], ooo[PORTS];
    LONG readerAllocs;
    LONG emptyFetches;
    double settleMs;
    double hostCpu;  // CPU seconds of the host process from the first frame to settling
    bool writeFailed;
    LONG Sum(const LONG* v) const
    {
        LONG t = 0;
        for (int p = 0; p < PORTS; ++p)
            t += v[p];
        return t;
    }
    bool Clean() const { return !writeFailed && Sum(lost) == 0 && Sum(dup) == 0 && Sum(ooo) == 0; }
};

struct HostResult {
    bool ok;
    std::vector<double> turnaround, latency;
    int turnaroundMissed, latencyMissed;
    LONG turnaroundAllocs;
    std::vector<LevelResult> levels;
    double idleCpu, idleWall;
    ULONGLONG workingSet, peakWorkingSet, privateBytes, data, bss;
    LONG otherFrames;
};

Shared* g_shm;
HANDLE g_ack, g_sample, g_command;
HANDLE g_dev[PORTS];
HANDLE g_process;
bool g_isTalvor;

bool OpenDevices()
{
    for (int p = 0; p < PORTS; ++p) {
        char name[24];
        std::snprintf(name, sizeof name, "\\\\.\\COM%d", p + 1 + DEVICE_OFFSET);
        g_dev[p] = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        if (g_dev[p] == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "bench: cannot open %s (%lu)\n", name, GetLastError());
            return false;
        }
        DCB dcb;
        std::memset(&dcb, 0, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        GetCommState(g_dev[p], &dcb);
        BuildCommDCBA("baud=4800 parity=n data=8 stop=1", &dcb);
        SetCommState(g_dev[p], &dcb);
        // Reads return as soon as a byte is there, or after the constant with nothing.
        COMMTIMEOUTS t;
        std::memset(&t, 0, sizeof t);
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutMultiplier = MAXDWORD;
        t.ReadTotalTimeoutConstant = 100;
        SetCommTimeouts(g_dev[p], &t);
        PurgeComm(g_dev[p], PURGE_RXCLEAR | PURGE_TXCLEAR);
    }
    return true;
}

void Drain()
{
    char buf[4096];
    for (int p = 0; p < PORTS; ++p) {
        COMSTAT st;
        DWORD errors, got;
        while (ClearCommError(g_dev[p], &errors, &st) && st.cbInQue > 0)
            ReadFile(g_dev[p], buf, std::min<DWORD>(st.cbInQue, sizeof buf), &got, NULL);
    }
}

bool WaitAck(DWORD ms)
{
    return WaitForSingleObject(g_ack, ms) == WAIT_OBJECT_0;
}

bool Launch(const char* exe, const char* args)
{
    std::memset(g_shm, 0, sizeof(Shared));
    ResetEvent(g_ack);
    ResetEvent(g_sample);
    ResetEvent(g_command);
    std::string cmd = std::string("\"") + exe + "\" " + args;
    STARTUPINFOA si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back(0);
    if (!CreateProcessA(NULL, &line[0], NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
        std::fprintf(stderr, "bench: cannot start %s (%lu)\n", exe, GetLastError());
        return false;
    }
    CloseHandle(pi.hThread);
    g_process = pi.hProcess;
    if (!WaitAck(60000) || g_shm->hostReady != 1) {
        std::fprintf(stderr, "bench: %s did not get ready (state %ld, port %ld)\n", exe,
                     g_shm->hostReady, g_shm->hostFailedPort);
        TerminateProcess(g_process, 1);
        CloseHandle(g_process);
        return false;
    }
    Drain();
    return true;
}

bool Command(LONG cmd)
{
    ResetEvent(g_ack);
    if (g_isTalvor) {
        PostMessageA(g_shm->hostWindow, WM_BENCH_COMMAND, (WPARAM)cmd, 0);
    } else {
        g_shm->command = cmd;
        SetEvent(g_command);
    }
    return WaitAck(15000);
}

void Finish()
{
    Command(CMD_EXIT);
    if (WaitForSingleObject(g_process, 15000) != WAIT_OBJECT_0)
        TerminateProcess(g_process, 1);
    CloseHandle(g_process);
    g_process = NULL;
}

bool WriteAll(HANDLE h, const char* data, DWORD n)
{
    DWORD done = 0;
    return WriteFile(h, data, n, &done, NULL) && done == n;
}

// Reads until `want` bytes arrived or the deadline passed; returns the bytes.
std::string ReadBytes(HANDLE h, size_t want, LONGLONG deadline)
{
    std::string out;
    char buf[64];
    while (out.size() < want && Ticks() < deadline) {
        DWORD got = 0;
        if (!ReadFile(h, buf, (DWORD)std::min(sizeof buf, want - out.size()), &got, NULL))
            break;
        out.append(buf, got);
    }
    return out;
}

LONGLONG MsToTicks(double ms)
{
    return (LONGLONG)(ms / TickMs());
}

void Turnaround(int n, HostResult* r)
{
    LONG allocsBefore = g_shm->readerAllocations;
    for (int i = 0; i < n; ++i) {
        HANDLE h = g_dev[i % PORTS];
        LONGLONG t0 = Ticks();
        if (!WriteAll(h, "[1S]", 4)) {
            ++r->turnaroundMissed;
            continue;
        }
        std::string got = ReadBytes(h, 4, t0 + MsToTicks(2000));
        LONGLONG t1 = Ticks();
        if (got == "[1A]")
            r->turnaround.push_back((double)(t1 - t0) * TickMs());
        else
            ++r->turnaroundMissed;
    }
    r->turnaroundAllocs = g_shm->readerAllocations - allocsBefore;
}

void Latency(int n, HostResult* r)
{
    ResetEvent(g_sample);
    int done = 0;
    for (int i = 0; i < n && i < MAX_SAMPLES; ++i) {
        char frame[LATENCY_FRAME];
        FormatLatency(frame, (ULONGLONG)Ticks());
        if (!WriteAll(g_dev[i % PORTS], frame, LATENCY_FRAME) ||
            WaitForSingleObject(g_sample, 2000) != WAIT_OBJECT_0)
            ++r->latencyMissed;
        ++done;
    }
    // A late sample may still come in after its wait gave up.
    LONGLONG end = Ticks() + MsToTicks(1000);
    while (g_shm->latencyCount < done && Ticks() < end)
        WaitForSingleObject(g_sample, 100);
    int have = std::min<int>(g_shm->latencyCount, MAX_SAMPLES);
    for (int i = 0; i < have; ++i)
        r->latency.push_back((double)g_shm->latencyTicks[i] * TickMs());
    r->latencyMissed = done - have;
}

struct Sender {
    HANDLE dev;
    int phase;
    double multiple;
    LONGLONG start, end;
    LONG sent;
    bool failed;
};

DWORD WINAPI SendFrames(LPVOID param)
{
    Sender* s = static_cast<Sender*>(param);
    double framesPerTick = s->multiple * LINE_BYTES_PER_S / NUMBERED_FRAME * TickMs() / 1000.0;
    char buf[BATCH * NUMBERED_FRAME];
    unsigned base = (unsigned)s->phase << PHASE_SHIFT;
    while (!s->failed) {
        LONGLONG now = Ticks();
        if (now >= s->end || s->sent >= MAX_PER_PHASE - BATCH)
            break;
        LONG due = s->multiple > 0 ? (LONG)((double)(now - s->start) * framesPerTick) + 1
                                   : s->sent + BATCH;
        if (due <= s->sent) {
            Sleep(1);
            continue;
        }
        int n = (int)std::min<LONG>(due - s->sent, BATCH);
        for (int i = 0; i < n; ++i)
            FormatNumbered(buf + i * NUMBERED_FRAME, base | (unsigned)(s->sent + i));
        if (!WriteAll(s->dev, buf, (DWORD)(n * NUMBERED_FRAME)))
            s->failed = true;
        else
            s->sent += n;
    }
    return 0;
}

LONG Received()
{
    LONG t = 0;
    for (int f = 0; f < MAX_PHASES; ++f)
        for (int p = 0; p < PORTS; ++p)
            t += g_shm->phases[f][p].received;
    return t;
}

double ProcessCpu(HANDLE process)
{
    FILETIME c, e, k, u;
    if (!GetProcessTimes(process, &c, &e, &k, &u))
        return 0;
    ULARGE_INTEGER kk, uu;
    kk.LowPart = k.dwLowDateTime;
    kk.HighPart = k.dwHighDateTime;
    uu.LowPart = u.dwLowDateTime;
    uu.HighPart = u.dwHighDateTime;
    return (double)(kk.QuadPart + uu.QuadPart) / 1e7;
}

LevelResult RunLevel(int phase, const Level& level)
{
    LevelResult res;
    std::memset(&res, 0, sizeof res);
    LONG allocsBefore = g_shm->readerAllocations;
    LONG emptyBefore = g_shm->emptyFetches;
    double cpuBefore = ProcessCpu(g_process);
    Sender senders[PORTS];
    HANDLE threads[PORTS];
    LONGLONG start = Ticks() + MsToTicks(50);
    for (int p = 0; p < PORTS; ++p) {
        senders[p].dev = g_dev[p];
        senders[p].phase = phase;
        senders[p].multiple = level.multiple;
        senders[p].start = start;
        senders[p].end = start + MsToTicks(level.seconds * 1000);
        senders[p].sent = 0;
        senders[p].failed = false;
        threads[p] = CreateThread(NULL, 0, SendFrames, &senders[p], 0, NULL);
    }
    WaitForMultipleObjects(PORTS, threads, TRUE, INFINITE);
    for (int p = 0; p < PORTS; ++p)
        CloseHandle(threads[p]);
    LONGLONG sentAt = Ticks();

    // Wait until every frame is in, or nothing has moved for a while.
    LONG last = Received();
    LONGLONG quietSince = Ticks();
    LONGLONG deadline = Ticks() + MsToTicks(30000);
    for (;;) {
        bool all = true;
        for (int p = 0; p < PORTS; ++p)
            all = all && g_shm->phases[phase][p].distinct >= senders[p].sent;
        LONGLONG now = Ticks();
        if (all || now > deadline || now - quietSince > MsToTicks(1500))
            break;
        Sleep(20);
        LONG r = Received();
        if (r != last) {
            last = r;
            quietSince = Ticks();
        }
    }
    res.settleMs = (double)(Ticks() - sentAt) * TickMs();
    res.readerAllocs = g_shm->readerAllocations - allocsBefore;
    res.emptyFetches = g_shm->emptyFetches - emptyBefore;
    res.hostCpu = ProcessCpu(g_process) - cpuBefore;
    for (int p = 0; p < PORTS; ++p) {
        const PhaseStats& s = g_shm->phases[phase][p];
        res.sent[p] = senders[p].sent;
        res.lost[p] = senders[p].sent - s.distinct;
        res.dup[p] = s.duplicated;
        res.ooo[p] = s.outOfOrder;
        res.writeFailed = res.writeFailed || senders[p].failed;
    }
    Drain();
    return res;
}

bool Wanted(const Options& o, const char* group)
{
    return o.only.empty() || o.only.find(group) != std::string::npos;
}

HostResult RunHost(const char* exe, bool talvor, const char* args, const Options& o,
                   const std::vector<Level>& levels, bool turnaroundOnly)
{
    HostResult r;
    r.ok = false;
    r.turnaroundMissed = r.latencyMissed = 0;
    r.turnaroundAllocs = 0;
    r.idleCpu = r.idleWall = 0;
    r.workingSet = r.peakWorkingSet = r.privateBytes = r.data = r.bss = 0;
    r.otherFrames = 0;
    g_isTalvor = talvor;
    std::string plain = args;
    std::string track = plain + " track";

    std::fprintf(stderr, "bench: %s %s\n", exe, args);
    if (Wanted(o, "turn")) {
        if (!Launch(exe, plain.c_str()))
            return r;
        Turnaround(o.exchanges, &r);
        Latency(o.exchanges, &r);
        r.otherFrames += g_shm->otherFrames;
        Finish();
    }
    if (Wanted(o, "thr") && !turnaroundOnly) {
        if (!Launch(exe, track.c_str()))
            return r;
        for (size_t i = 0; i < levels.size(); ++i)
            r.levels.push_back(RunLevel((int)i, levels[i]));
        r.otherFrames += g_shm->otherFrames;
        Finish();
    }
    if (Wanted(o, "idle") && !turnaroundOnly) {
        if (!Launch(exe, plain.c_str()))
            return r;
        Command(CMD_IDLE_BEGIN);
        Sleep((DWORD)(o.idleSeconds * 1000));  // the measured interval itself
        Command(CMD_IDLE_END);
        Command(CMD_MEMORY);
        r.idleCpu = g_shm->idleCpuSeconds;
        r.idleWall = g_shm->idleWallSeconds;
        r.workingSet = g_shm->workingSet;
        r.peakWorkingSet = g_shm->peakWorkingSet;
        r.privateBytes = g_shm->privateBytes;
        r.data = g_shm->libraryData;
        r.bss = g_shm->libraryBss;
        Finish();
    }
    r.ok = true;
    return r;
}

double Percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(q * (double)(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void Row(const char* name, double t, double b, const char* unit, bool ratio)
{
    if (ratio && b > 0)
        std::printf("  %-36s %10.3f %10.3f %8.2fx  %s\n", name, t, b, t / b, unit);
    else
        std::printf("  %-36s %10.3f %10.3f %9s  %s\n", name, t, b, "", unit);
}

std::string PerPort(const LONG* v)
{
    std::string s;
    for (int p = 0; p < PORTS; ++p) {
        char b[16];
        std::snprintf(b, sizeof b, "%s%ld", p ? "," : "", v[p]);
        s += b;
    }
    return s;
}

void Print(const char* arch, const Options& o, const std::vector<Level>& levels,
           const HostResult& t, const HostResult& b, const std::vector<HostResult>& variants)
{
    std::printf("== %s%s: Talvor.dll vs baseline, same Wine, same null-modem pairs ==\n", arch,
                o.quick ? " (quick)" : "");
    if (!t.turnaround.empty() || !b.turnaround.empty()) {
        std::printf("  %-36s %10s %10s %9s\n", "", "Talvor", "baseline", "ratio");
        std::printf("  1. turnaround \"[1S]\" -> \"[1A]\", %d exchanges (missed %d / %d)\n",
                    o.exchanges, t.turnaroundMissed, b.turnaroundMissed);
        Row("p50", Percentile(t.turnaround, 0.5), Percentile(b.turnaround, 0.5), "ms", true);
        Row("p99", Percentile(t.turnaround, 0.99), Percentile(b.turnaround, 0.99), "ms", true);
        Row("max", Percentile(t.turnaround, 1.0), Percentile(b.turnaround, 1.0), "ms", true);
        std::printf("  2. delivery latency, device write -> frame fetched, %d frames (missed %d / %d)\n",
                    o.exchanges, t.latencyMissed, b.latencyMissed);
        Row("p50", Percentile(t.latency, 0.5), Percentile(b.latency, 0.5), "ms", true);
        Row("p99", Percentile(t.latency, 0.99), Percentile(b.latency, 0.99), "ms", true);
        bool any = false;
        for (size_t i = 0; i < variants.size(); ++i)
            any = any || !variants[i].turnaround.empty();
        if (any)
            std::printf("  baseline variants, p50 of turnaround and latency against Talvor's:\n");
        for (size_t i = 0; i < variants.size(); ++i) {
            if (variants[i].turnaround.empty())
                continue;
            std::string n = std::string("  turnaround, ") + VARIANT_NAMES[i];
            Row(n.c_str(), Percentile(t.turnaround, 0.5), Percentile(variants[i].turnaround, 0.5),
                "ms", true);
            n = std::string("  latency, ") + VARIANT_NAMES[i];
            Row(n.c_str(), Percentile(t.latency, 0.5), Percentile(variants[i].latency, 0.5), "ms",
                true);
        }
    }
    if (!t.levels.empty() && !b.levels.empty()) {
        std::printf("  3. throughput, 9 ports, %d-byte numbered frames, 4800 8N1 = %.1f frames/s a port\n",
                    NUMBERED_FRAME, LINE_BYTES_PER_S / NUMBERED_FRAME);
        std::printf("     %-24s %-27s %-27s\n", "", "Talvor", "baseline");
        std::printf("     %-24s %-27s %-27s\n", "rate, time", "lost/dup/ooo settle cpu%",
                    "lost/dup/ooo settle cpu%");
        double bestT = -1, bestB = -1;
        bool failedT = false, failedB = false;
        for (size_t i = 0; i < levels.size() && i < t.levels.size() && i < b.levels.size(); ++i) {
            const LevelResult& lt = t.levels[i];
            const LevelResult& lb = b.levels[i];
            char name[64], ct[64], cb[64];
            std::snprintf(name, sizeof name, "%s, %.0f s", levels[i].name, levels[i].seconds);
            std::snprintf(ct, sizeof ct, "%ld/%ld/%ld%s", lt.Sum(lt.lost), lt.Sum(lt.dup),
                          lt.Sum(lt.ooo), lt.writeFailed ? "!" : "");
            std::snprintf(cb, sizeof cb, "%ld/%ld/%ld%s", lb.Sum(lb.lost), lb.Sum(lb.dup),
                          lb.Sum(lb.ooo), lb.writeFailed ? "!" : "");
            double span = levels[i].seconds + lt.settleMs / 1000.0;
            double spanB = levels[i].seconds + lb.settleMs / 1000.0;
            std::printf("     %-24s %-13s %5.0fms %3.0f%%  %-13s %5.0fms %3.0f%%\n", name, ct,
                        lt.settleMs, 100 * lt.hostCpu / span, cb, lb.settleMs,
                        100 * lb.hostCpu / spanB);
            std::printf("       sent/port %s (Talvor), %s (baseline)\n", PerPort(lt.sent).c_str(),
                        PerPort(lb.sent).c_str());
            if (!lt.Clean())
                std::printf("       Talvor lost per port %s; empty fetches %ld\n",
                            PerPort(lt.lost).c_str(), lt.emptyFetches);
            if (!lb.Clean())
                std::printf("       baseline lost per port %s\n", PerPort(lb.lost).c_str());
            if (levels[i].multiple > 0) {
                if (!lt.Clean())
                    failedT = true;
                else if (!failedT)
                    bestT = levels[i].multiple;
                if (!lb.Clean())
                    failedB = true;
                else if (!failedB)
                    bestB = levels[i].multiple;
            }
        }
        std::printf("     %-24s %-27s %-27s\n", "largest clean multiple",
                    (std::to_string((int)bestT) + "x").c_str(),
                    (std::to_string((int)bestB) + "x").c_str());
        LONG frames = t.levels[0].Sum(t.levels[0].sent);
        std::printf("     Talvor.dll allocations on reader threads: %.2f per frame at 1x",
                    frames ? (double)t.levels[0].readerAllocs / frames : 0.0);
        if (!t.turnaround.empty())
            std::printf(", %.2f per [1A] answer", (double)t.turnaroundAllocs / o.exchanges);
        std::printf(" (the receive/send queue copy)\n");
    }
    if (t.idleWall > 0 || b.idleWall > 0) {
        std::printf("  %-36s %10s %10s %9s\n", "", "Talvor", "baseline", "ratio");
        std::printf("  4. idle, 9 ports open, no traffic, %.0f s\n", o.idleSeconds);
        Row("CPU seconds of the host process", t.idleCpu, b.idleCpu, "s", true);
        std::printf("  5. memory, 9 ports open\n");
        Row("working set", t.workingSet / 1024.0, b.workingSet / 1024.0, "KiB", true);
        Row("peak working set", t.peakWorkingSet / 1024.0, b.peakWorkingSet / 1024.0, "KiB", true);
        Row("private bytes", t.privateBytes / 1024.0, b.privateBytes / 1024.0, "KiB", true);
        std::printf("  %-36s %10llu %10s            bytes\n", "Talvor.dll .data", t.data, "-");
        std::printf("  %-36s %10llu %10s            bytes\n", "Talvor.dll .bss", t.bss, "-");
    }
    if (t.otherFrames || b.otherFrames)
        std::printf("  unexpected frames: %ld / %ld\n", t.otherFrames, b.otherFrames);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_device TALVOR_HOST BASELINE ARCH [quick]\n");
        return 2;
    }
    Options o;
    o.quick = argc > 4 && std::strcmp(argv[4], "quick") == 0;
    o.exchanges = o.quick ? 200 : 1000;
    if (std::getenv("BENCH_EXCHANGES") != NULL)
        o.exchanges = std::atoi(std::getenv("BENCH_EXCHANGES"));
    o.lineSeconds = o.quick ? 5 : 30;
    o.headroomSeconds = o.quick ? 2 : 5;
    o.unpacedSeconds = o.quick ? 1 : 3;
    o.idleSeconds = o.quick ? 3 : 10;
    const char* only = std::getenv("BENCH_ONLY");
    o.only = only != NULL ? only : "";

    std::vector<Level> levels;
    Level line = {"1x line rate", 1, o.lineSeconds};
    levels.push_back(line);
    static const double multiples[] = {2, 5, 10, 20, 50};
    static const char* names[] = {"2x", "5x", "10x", "20x", "50x"};
    for (int i = 0; i < 5; ++i) {
        Level l = {names[i], multiples[i], o.headroomSeconds};
        levels.push_back(l);
    }
    Level unpaced = {"unpaced", 0, o.unpacedSeconds};
    levels.push_back(unpaced);

    if (std::getenv("BENCH_LEVELS") != NULL)
        levels.resize(std::min<size_t>(levels.size(), std::atoi(std::getenv("BENCH_LEVELS"))));

    g_shm = OpenShared(true);
    g_ack = CreateEventA(NULL, FALSE, FALSE, ACK_EVENT);
    g_sample = CreateEventA(NULL, FALSE, FALSE, SAMPLE_EVENT);
    g_command = CreateEventA(NULL, FALSE, FALSE, COMMAND_EVENT);
    if (g_shm == NULL || g_ack == NULL || g_sample == NULL || g_command == NULL || !OpenDevices())
        return 3;

    HostResult t = RunHost(argv[1], true, "", o, levels, false);
    HostResult b = RunHost(argv[2], false, "", o, levels, false);
    std::vector<HostResult> variants;
    for (int i = 0; i < VARIANTS; ++i)
        variants.push_back(RunHost(argv[2], false, VARIANT_ARGS[i], o, levels, true));
    Print(argv[3], o, levels, t, b, variants);
    return t.ok && b.ok ? 0 : 1;
}
