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
// At 11 bytes a numbered frame, a full batch is one write of 704 bytes. SendFrames also stops this
// many frames short of the phase's index range, so raising it lowers the largest count a port can
// send.
const int BATCH = 64;                   // frames per write at most

// Baseline variants that take over one trait of the library each, to show where a
// difference comes from; measured for turnaround and latency only.
const int VARIANTS = 3;
// Each string goes onto the baseline's command line as it is, where main compares it word by word;
// a misspelt word would be ignored and the plain baseline measured instead. The order must match
// VARIANT_NAMES, as results are labelled by index.
const char* const VARIANT_ARGS[VARIANTS] = {"late-reply", "library-mask",
                                            "late-reply library-timeouts library-mask"};
const char* const VARIANT_NAMES[VARIANTS] = {
    "answer after re-arming", "EV_RXCHAR|EV_TXEMPTY", "both + 1000 ms time-outs"};

// Settings of one run, filled in by main from the quick switch and the BENCH_ environment
// variables. main changes copies of it to restrict the extra runs to one group.
struct Options {
    bool quick;
    // Searched for substrings by Wanted, so "turn,idle" selects both groups. "poll" and "timeouts"
    // are recognised too, and "timeouts" runs only when it is named here.
    std::string only;  // groups to run: turn, thr, idle; empty for all
    int exchanges;
    double lineSeconds;
    double headroomSeconds;
    double unpacedSeconds;
    double idleSeconds;
};

// One step of the throughput test. Its index in the list becomes the phase number carried in the
// frames, so a list may not be longer than MAX_PHASES.
struct Level {
    const char* name;
    double multiple;  // 0: unpaced
    // Sending time only; the wait for the last frames comes on top and is reported as settleMs.
    double seconds;
};

// Figures of one level, indexed by port from 0 (COM1). RunLevel clears it with memset, so it has
// to stay plain data: a string or vector member would be corrupted.
struct LevelResult {
    LONG sent[PORTS];
    LONG lost[PORTS], dup[PORTS], ooo[PORTS];
    LONG readerAllocs;
    LONG notices;  // arrival notices the Talvor host handled
    LONG emptyFetches;
    double settleMs;
    double hostCpu;    // CPU seconds of the host process from the first frame to settling
    double serverCpu;  // and of the wineserver, -1 when unknown
    bool writeFailed;
    LONG Sum(const LONG* v) const
    {
        LONG t = 0;
        for (int p = 0; p < PORTS; ++p)
            t += v[p];
        return t;
    }
    // Also -1 in the placeholder entries main puts in for levels that were not run;
    // PrintVariantLevels skips those.
    LONG target;  // frames a port should have sent at the paced rate, 0 when unpaced
    // True when a port sent under 98% of its target. Device writes have no time-out, so a host
    // that reads too slowly blocks the sender and shows up here instead of as lost frames.
    // Example: 1x for 30 s gives a target of 1309, and 1309 * 98 / 100 = 1282, so 1281 frames
    // count as slowed and 1282 do not. Unpaced levels have target 0 and never do.
    bool Slowed() const
    {
        for (int p = 0; p < PORTS; ++p)
            if (target > 0 && sent[p] < target * 98 / 100)
                return true;
        return false;
    }
    // Judges delivery only. A level held below its rate can still be clean, which is why Print
    // asks for Slowed as well before it calls a rate sustained.
    bool Clean() const { return !writeFailed && Sum(lost) == 0 && Sum(dup) == 0 && Sum(ooo) == 0; }
};

struct HostResult {
    bool ok;
    std::vector<double> turnaround, latency;
    int turnaroundMissed, latencyMissed;
    LONG turnaroundAllocs, latencyAllocs, hookedImports;
    LONG turnaroundPending, turnaroundImmediate;  // WaitCommEvent calls during the exchanges
    // The readers' system calls during the exchanges and during the latency frames.
    LONG turnaroundCalls[READER_CALLS], latencyCalls[READER_CALLS], hookedCalls;
    std::vector<LevelResult> levels;
    double idleCpu, idleWall;
    ULONGLONG workingSet, peakWorkingSet, privateBytes, wsBeforeOpen, privateBeforeOpen;
    ULONGLONG text, rdata, data, bss, image, channelTable;
    LONG otherFrames;
};

// Mapped once by main and cleared by each Launch, so figures have to be copied out before the next
// host is started.
Shared* g_shm;
// Auto-reset events: a successful wait consumes the signal, and several signals before a wait
// count as one.
HANDLE g_ack, g_sample, g_command;
HANDLE g_dev[PORTS];
// The host now running, or NULL between hosts, which HostAlive takes as nothing to complain about.
HANDLE g_process;
// Selects how Command reaches the host: by window message or by shared field and event.
bool g_isTalvor;

// Opens the nine device ends for blocking I/O and leaves them open for the whole run, so that
// every host meets the same, already configured peers. The first port that cannot be opened ends
// the benchmark.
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
        // The current state is fetched first so that fields the settings string does not mention
        // keep valid values.
        GetCommState(g_dev[p], &dcb);
        BuildCommDCBA("baud=4800 parity=n data=8 stop=1", &dcb);
        SetCommState(g_dev[p], &dcb);
        // Reads return as soon as a byte is there, or after the constant with nothing.
        COMMTIMEOUTS t;
        // Clearing also leaves the write time-outs at 0, meaning none: a write blocks until the
        // port has taken it. This is how a slow host holds its sender back.
        std::memset(&t, 0, sizeof t);
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutMultiplier = MAXDWORD;
        t.ReadTotalTimeoutConstant = 100;
        SetCommTimeouts(g_dev[p], &t);
        PurgeComm(g_dev[p], PURGE_RXCLEAR | PURGE_TXCLEAR);
    }
    return true;
}

// Throws away whatever the host has sent to the device ends, so that bytes left from an earlier
// step are not taken for the reply in a later exchange.
void Drain()
{
    char buf[4096];
    for (int p = 0; p < PORTS; ++p) {
        COMSTAT st;
        DWORD errors, got;
        // Asks for no more than is already queued, so the read has no reason to wait; a failing
        // ClearCommError ends the loop for that port.
        while (ClearCommError(g_dev[p], &errors, &st) && st.cbInQue > 0)
            ReadFile(g_dev[p], buf, std::min<DWORD>(st.cbInQue, sizeof buf), &got, NULL);
    }
}

// False, with a note, once the host process has ended.
bool HostAlive()
{
    // A wait of 0 ms only polls the process handle, so this can be called inside the measuring
    // loops.
    if (g_process == NULL || WaitForSingleObject(g_process, 0) != WAIT_OBJECT_0)
        return true;
    DWORD code = 0;
    GetExitCodeProcess(g_process, &code);
    std::fprintf(stderr, "bench: the host ended unexpectedly, exit code 0x%lx\n", code);
    return false;
}

// Consumes the acknowledgement. False means that none came in time, not that the host reported a
// failure; Launch therefore checks hostReady too.
bool WaitAck(DWORD ms)
{
    return WaitForSingleObject(g_ack, ms) == WAIT_OBJECT_0;
}

// Starts a host and returns once its ports are open. On failure the process is ended here and the
// caller must not call Finish.
bool Launch(const char* exe, const char* args)
{
    // Block and events are reset before the process exists. Done later, this could wipe the host's
    // hostReady or swallow its acknowledgement, and the wait below would run into its time-out.
    std::memset(g_shm, 0, sizeof(Shared));
    ResetEvent(g_ack);
    ResetEvent(g_sample);
    ResetEvent(g_command);
    std::string cmd = std::string("\"") + exe + "\" " + args;
    STARTUPINFOA si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    // CreateProcess takes a writable command line, so the string is copied into a buffer of its
    // own and terminated by hand.
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back(0);
    if (!CreateProcessA(NULL, &line[0], NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
        std::fprintf(stderr, "bench: cannot start %s (%lu)\n", exe, GetLastError());
        return false;
    }
    CloseHandle(pi.hThread);
    g_process = pi.hProcess;
    // The baseline acknowledges a port it could not open as well, with hostReady at -1, so such a
    // failure is reported at once and not after the full 60 s.
    if (!WaitAck(60000) || g_shm->hostReady != 1) {
        std::fprintf(stderr, "bench: %s did not get ready (state %ld, port %ld)\n", exe,
                     g_shm->hostReady, g_shm->hostFailedPort);
        TerminateProcess(g_process, 1);
        CloseHandle(g_process);
        return false;
    }
    // Opening the ports may have left bytes on the line; the measurements start from empty input
    // queues.
    Drain();
    return true;
}

// Sends one command and waits up to 15 s for its acknowledgement. Commands are strictly one at a
// time, since the single event does not tell which of them was answered.
bool Command(LONG cmd)
{
    // Drops a leftover acknowledgement, which would otherwise make this call return before the
    // host has acted.
    ResetEvent(g_ack);
    if (g_isTalvor) {
        PostMessageA(g_shm->hostWindow, WM_BENCH_COMMAND, (WPARAM)cmd, 0);
    } else {
        // The value has to be stored before the event is set, because the baseline reads it as
        // soon as it wakes.
        g_shm->command = cmd;
        SetEvent(g_command);
    }
    return WaitAck(15000);
}

// Ends the host and waits until the process is gone, by force if need be: the next host opens the
// same COM1..COM9, and the baseline asks for them without sharing.
void Finish()
{
    Command(CMD_EXIT);
    if (WaitForSingleObject(g_process, 15000) != WAIT_OBJECT_0)
        TerminateProcess(g_process, 1);
    CloseHandle(g_process);
    g_process = NULL;
}

// A short write counts as a failure, since part of a frame on the line would spoil the frame
// count.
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
    // The deadline is looked at between reads only. As an idle read gives up after 100 ms, the
    // call can overrun it by about that much.
    while (out.size() < want && Ticks() < deadline) {
        DWORD got = 0;
        // Limited to the bytes still wanted, so anything after the reply stays queued for the next
        // read.
        if (!ReadFile(h, buf, (DWORD)std::min(sizeof buf, want - out.size()), &got, NULL))
            break;
        out.append(buf, got);
    }
    return out;
}

// Converts to performance-counter ticks. With a 10 MHz counter TickMs is 0.0001, so 50 ms become
// about 500000 ticks.
LONGLONG MsToTicks(double ms)
{
    return (LONGLONG)(ms / TickMs());
}

// The readers' system calls so far, and since `before`.
void ReaderCalls(LONG* out)
{
    for (int c = 0; c < READER_CALLS; ++c)
        out[c] = g_shm->readerCalls[c];
}
void ReaderCallsSince(const LONG* before, LONG* out)
{
    for (int c = 0; c < READER_CALLS; ++c)
        out[c] = g_shm->readerCalls[c] - before[c];
}

void Turnaround(int n, HostResult* r)
{
    LONG callsBefore[READER_CALLS];
    ReaderCalls(callsBefore);
    LONG allocsBefore = g_shm->readerAllocations;
    LONG pendingBefore = g_shm->pendingWaits, immediateBefore = g_shm->immediateWaits;
    for (int i = 0; i < n; ++i) {
        HANDLE h = g_dev[i % PORTS];
        LONGLONG t0 = Ticks();
        if (!WriteAll(h, "[1S]", 4)) {
            ++r->turnaroundMissed;
            continue;
        }
        std::string got = ReadBytes(h, 4, t0 + MsToTicks(2000));
        LONGLONG t1 = Ticks();
        if (got == "[1A]") {
            r->turnaround.push_back((double)(t1 - t0) * TickMs());
        } else {
            ++r->turnaroundMissed;
            if (!HostAlive())
                break;
        }
    }
    r->turnaroundAllocs = g_shm->readerAllocations - allocsBefore;
    r->turnaroundPending = g_shm->pendingWaits - pendingBefore;
    r->turnaroundImmediate = g_shm->immediateWaits - immediateBefore;
    ReaderCallsSince(callsBefore, r->turnaroundCalls);
}

void Latency(int n, HostResult* r)
{
    LONG callsBefore[READER_CALLS];
    ReaderCalls(callsBefore);
    LONG allocsBefore = g_shm->readerAllocations;
    ResetEvent(g_sample);
    int done = 0;
    for (int i = 0; i < n && i < MAX_SAMPLES; ++i) {
        char frame[LATENCY_FRAME];
        FormatLatency(frame, (ULONGLONG)Ticks());
        ++done;
        if (!WriteAll(g_dev[i % PORTS], frame, LATENCY_FRAME) ||
            WaitForSingleObject(g_sample, 2000) != WAIT_OBJECT_0) {
            ++r->latencyMissed;
            if (!HostAlive())
                break;
        }
    }
    // A late sample may still come in after its wait gave up.
    LONGLONG end = Ticks() + MsToTicks(1000);
    while (g_shm->latencyCount < done && Ticks() < end)
        WaitForSingleObject(g_sample, 100);
    int have = std::min<int>(g_shm->latencyCount, MAX_SAMPLES);
    for (int i = 0; i < have; ++i)
        r->latency.push_back((double)g_shm->latencyTicks[i] * TickMs());
    r->latencyMissed = done - have;
    ReaderCallsSince(callsBefore, r->latencyCalls);
    r->latencyAllocs = g_shm->readerAllocations - allocsBefore;
}

// Work order and result of one sending thread. RunLevel fills it in before the thread starts and
// reads the result only after the thread has ended, so no lock is needed.
struct Sender {
    HANDLE dev;
    int phase;
    double multiple;
    LONGLONG start, end;
    // Doubles as the index of the next frame; numbering starts at 0 in each phase.
    LONG sent;
    bool failed;
};

// Thread body for one port. What is due is worked out from the time since the start, not from the
// previous write, so a sender that was blocked catches up afterwards and the average rate is kept.
DWORD WINAPI SendFrames(LPVOID param)
{
    Sender* s = static_cast<Sender*>(param);
    // At 1x this is 480 / 11 = 43.6 frames a second, scaled down to one counter tick.
    double framesPerTick = s->multiple * LINE_BYTES_PER_S / NUMBERED_FRAME * TickMs() / 1000.0;
    char buf[BATCH * NUMBERED_FRAME];
    unsigned base = (unsigned)s->phase << PHASE_SHIFT;
    while (!s->failed) {
        LONGLONG now = Ticks();
        // Leaving a batch of room keeps every index below 1 << 20; a larger one would run into the
        // phase bits and be booked to the wrong level.
        if (now >= s->end || s->sent >= MAX_PER_PHASE - BATCH)
            break;
        // The + 1 makes the first frame due at the start itself. One second in at 1x the product
        // is 43.6, cut to 43, so 44 frames are due. Unpaced, another full batch is always due and
        // the blocking write is the only brake.
        LONG due = s->multiple > 0 ? (LONG)((double)(now - s->start) * framesPerTick) + 1
                                   : s->sent + BATCH;
        if (due <= s->sent) {
            Sleep(1);
            continue;
        }
        // A backlog goes out in pieces of at most BATCH frames, which is what buf can hold.
        int n = (int)std::min<LONG>(due - s->sent, BATCH);
        // Frame 5 of phase 2 is 2 << 20 | 5 = 0x200005 and goes out as "[N00200005]".
        for (int i = 0; i < n; ++i)
            FormatNumbered(buf + i * NUMBERED_FRAME, base | (unsigned)(s->sent + i));
        // Frames of a failed write are not added to sent, so they are not reported as lost; the
        // level is marked by writeFailed instead.
        if (!WriteAll(s->dev, buf, (DWORD)(n * NUMBERED_FRAME)))
            s->failed = true;
        else
            s->sent += n;
    }
    return 0;
}

// Duplicates are included on purpose: RunLevel uses the sum only to see whether anything is still
// arriving.
LONG Received()
{
    LONG t = 0;
    for (int f = 0; f < MAX_PHASES; ++f)
        for (int p = 0; p < PORTS; ++p)
            t += g_shm->phases[f][p].received;
    return t;
}

// CPU seconds of this prefix's wineserver, through Wine's view of the Unix /proc; the pid
// comes from scripts/bench.sh. -1 when unknown.
double ServerCpu()
{
    const char* pid = std::getenv("BENCH_WINESERVER_PID");
    if (pid == NULL)
        return -1;
    // Wine's drive Z: normally maps to the root of the Unix file system.
    std::string path = std::string("Z:\\proc\\") + pid + "\\stat";
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (f == INVALID_HANDLE_VALUE)
        return -1;
    char buf[1024];
    DWORD got = 0;
    // One byte is kept free for the terminator. If the read fails, got stays 0, the text is empty
    // and the result is -1.
    ReadFile(f, buf, sizeof buf - 1, &got, NULL);
    CloseHandle(f);
    buf[got] = 0;
    const char* p = std::strrchr(buf, ')');  // the name may hold spaces
    if (p == NULL)
        return -1;
    // Fields after the name: state is field 3; utime and stime are fields 14 and 15.
    unsigned long long utime = 0, stime = 0;
    // Starts at the name, field 2, and each space moves on by one: the first space after ')' leads
    // to field 3.
    int field = 2;
    for (const char* q = p + 1; *q; ++q) {
        if (*q == ' ') {
            ++field;
            if (field == 14)
                utime = std::strtoull(q + 1, NULL, 10);
            else if (field == 15)
                stime = std::strtoull(q + 1, NULL, 10);
        }
    }
    // The kernel's counts are taken as 100 a second, so 250 ticks give 2.5 s.
    return (double)(utime + stime) / 100.0;
}

// Kernel and user time together, in units of 100 ns, hence the division by 1e7. Read from outside,
// so the host is not disturbed; only differences between two calls are used.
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

// Runs one level on all nine ports at once: a thread per port sends, then this thread waits for
// the host's counters to catch up and books the differences. Each phase number may be used once
// per launch, because the per-phase counters and seen-bits are not cleared in between.
LevelResult RunLevel(int phase, const Level& level)
{
    LevelResult res;
    std::memset(&res, 0, sizeof res);
    // Unlike the figures in phases, these totals are not kept per level, so they are read before
    // and after.
    LONG allocsBefore = g_shm->readerAllocations;
    LONG emptyBefore = g_shm->emptyFetches;
    LONG noticesBefore = g_shm->notices;
    double cpuBefore = ProcessCpu(g_process);
    double serverBefore = ServerCpu();
    Sender senders[PORTS];
    HANDLE threads[PORTS];
    // The 50 ms give time to create all threads, so that the paced ports begin together.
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
    // The senders array is on this stack, so the function must not go on to return before every
    // thread has ended.
    WaitForMultipleObjects(PORTS, threads, TRUE, INFINITE);
    for (int p = 0; p < PORTS; ++p)
        CloseHandle(threads[p]);
    LONGLONG sentAt = Ticks();

    // Wait until every frame is in, or nothing has moved for a while.
    LONG last = Received();
    LONGLONG quietSince = Ticks();
    LONGLONG deadline = Ticks() + MsToTicks(30000);
    for (;;) {
        // Compares distinct, not received: a duplicate must not stand in for a frame that is still
        // missing.
        bool all = true;
        for (int p = 0; p < PORTS; ++p)
            all = all && g_shm->phases[phase][p].distinct >= senders[p].sent;
        LONGLONG now = Ticks();
        // Waiting ends when all is in, after 1.5 s without any arrival, after 30 s in total, or
        // when the host has died. With frames lost for good, settleMs therefore includes the 1.5 s
        // of silence.
        if (all || now > deadline || now - quietSince > MsToTicks(1500) || !HostAlive())
            break;
        Sleep(20);
        LONG r = Received();
        if (r != last) {
            last = r;
            quietSince = Ticks();
        }
    }
    res.settleMs = (double)(Ticks() - sentAt) * TickMs();
    // Frames a port should manage in the sending time, rounded down: 50x for 5 s gives 50 * 480 /
    // 11 * 5 = 10909.
    res.target = level.multiple > 0
                     ? (LONG)(level.multiple * LINE_BYTES_PER_S / NUMBERED_FRAME * level.seconds)
                     : 0;
    res.readerAllocs = g_shm->readerAllocations - allocsBefore;
    res.emptyFetches = g_shm->emptyFetches - emptyBefore;
    res.notices = g_shm->notices - noticesBefore;
    res.hostCpu = ProcessCpu(g_process) - cpuBefore;
    res.serverCpu = serverBefore < 0 ? -1 : ServerCpu() - serverBefore;
    for (int p = 0; p < PORTS; ++p) {
        const PhaseStats& s = g_shm->phases[phase][p];
        res.sent[p] = senders[p].sent;
        // With 100 frames sent, 98 distinct and 3 duplicates, 2 are lost and 3 duplicated; a
        // duplicate never hides a loss.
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
    r.turnaroundAllocs = r.latencyAllocs = r.hookedImports = 0;
    r.turnaroundPending = r.turnaroundImmediate = 0;
    std::memset(r.turnaroundCalls, 0, sizeof r.turnaroundCalls);
    std::memset(r.latencyCalls, 0, sizeof r.latencyCalls);
    r.hookedCalls = 0;
    r.idleCpu = r.idleWall = 0;
    r.workingSet = r.peakWorkingSet = r.privateBytes = r.wsBeforeOpen = r.privateBeforeOpen = 0;
    r.text = r.rdata = r.data = r.bss = r.image = r.channelTable = 0;
    r.otherFrames = 0;
    g_isTalvor = talvor;
    std::string plain = args;
    std::string track = plain + " track";

    std::fprintf(stderr, "bench: %s %s\n", exe, args);
    if (Wanted(o, "turn")) {
        if (!Launch(exe, plain.c_str()))
            return r;
        r.hookedImports = g_shm->hookedImports;
        r.hookedCalls = g_shm->hookedCalls;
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
        r.wsBeforeOpen = g_shm->workingSetBeforeOpen;
        r.privateBeforeOpen = g_shm->privateBytesBeforeOpen;
        r.text = g_shm->libraryText;
        r.rdata = g_shm->libraryRdata;
        r.data = g_shm->libraryData;
        r.bss = g_shm->libraryBss;
        r.image = g_shm->libraryImage;
        r.channelTable = g_shm->channelTable;
        Finish();
    }
    r.ok = true;
    return r;
}

// Nearest-rank percentile; the vector is passed by value because it gets sorted. For 1000 samples,
// 0.99 * 999 + 0.5 = 989.51 selects index 989, and q = 1 selects the largest. Without samples the
// result is 0.
double Percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(q * (double)(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// One table line. The ratio is Talvor's value over the baseline's, so 2 ms against 4 ms prints
// 0.50x; it is left out when the baseline's value is not above 0.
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

// CPU seconds over a span as a share of one CPU; "-" when unknown.
std::string Pct(double cpu, double span)
{
    // 1.5 s of CPU over a span of 6 s gives 25%. Several busy threads can take the figure above
    // 100%.
    char b[16];
    if (cpu < 0 || span <= 0)
        return "-";
    std::snprintf(b, sizeof b, "%.0f%%", 100 * cpu / span);
    return b;
}

// Per-port figures of one level, only where something is off.
void PerPortLines(const char* who, const LevelResult& l, double seconds)
{
    if (l.Slowed() || !l.Clean())
        std::printf("       %s sent/port %s\n", who, PerPort(l.sent).c_str());
    if (l.Sum(l.lost))
        std::printf("       %s lost/port %s\n", who, PerPort(l.lost).c_str());
    if (l.Sum(l.dup))
        std::printf("       %s dup/port %s\n", who, PerPort(l.dup).c_str());
    if (l.Sum(l.ooo))
        std::printf("       %s ooo/port %s\n", who, PerPort(l.ooo).c_str());
    // The baseline code never counts notices, so this line can appear for Talvor only.
    if (!l.Clean() && l.notices > 0)
        std::printf("       %s handled %.0f notices/s (%ld found no frame) for %.0f frames/s sent\n",
                    who, l.notices / seconds, l.emptyFetches, l.Sum(l.sent) / seconds);
}

void PrintVariantLevels(const char* title, const std::vector<Level>& levels, const HostResult& v)
{
    // Empty when the extra run was not asked for or its host did not start; then not even the
    // title is printed.
    if (v.levels.empty())
        return;
    std::printf("     %s\n", title);
    for (size_t i = 0; i < levels.size() && i < v.levels.size(); ++i) {
        const LevelResult& lp = v.levels[i];
        if (lp.target < 0)
            continue;
        char name[64], cp[64];
        // The time-outs run shortens its first level to the length of the others, while levels
        // still holds the long one, so the first row borrows the second level's seconds. The
        // modulo falls back to the first when the list has a single entry.
        std::snprintf(name, sizeof name, "%s, %.0f s", levels[i].name,
                      i == 0 ? levels[1 % levels.size()].seconds : levels[i].seconds);
        std::snprintf(cp, sizeof cp, "%ld/%ld/%ld%s", lp.Sum(lp.lost), lp.Sum(lp.dup),
                      lp.Sum(lp.ooo), lp.writeFailed ? "!" : lp.Slowed() ? "s" : "");
        double span = (i == 0 ? levels[1 % levels.size()].seconds : levels[i].seconds) +
                      lp.settleMs / 1000.0;
        std::printf("     %-19s %-12s %5.0fms %4s %4s\n", name, cp, lp.settleMs,
                    Pct(lp.hostCpu, span).c_str(), Pct(lp.serverCpu, span).c_str());
    }
}

// The readers' system calls per answer or per frame: the total, then each kind that occurred.
void PrintCalls(const char* per, const LONG* calls, int n, LONG hooked)
{
    if (n <= 0 || hooked == 0)
        return;
    LONG total = 0;
    for (int c = 0; c < READER_CALLS; ++c)
        total += calls[c];
    std::printf("     reader's system calls per %s: %.2f (", per, (double)total / n);
    const char* sep = "";
    for (int c = 0; c < READER_CALLS; ++c) {
        if (calls[c] == 0)
            continue;
        std::printf("%s%s %.2f", sep, READER_CALL_NAMES[c], (double)calls[c] / n);
        sep = ", ";
    }
    std::printf(")\n");
}

// Frames delivered per second over sending and settling.
double Delivered(const LevelResult& l, double seconds)
{
    double span = seconds + l.settleMs / 1000.0;
    return span > 0 ? (double)(l.Sum(l.sent) - l.Sum(l.lost)) / span : 0;
}

// Tracing on against off: the same host, every port traced.
void PrintTraced(const Options& o, const std::vector<Level>& levels, const HostResult& t,
                 const HostResult& traced)
{
    if (traced.turnaround.empty() && traced.levels.empty())
        return;
    std::printf("  7. tracing on (TalvorSetTrace, %lu KiB a port, all 9) against off, the same host\n",
                (unsigned long)(TRACE_BYTES / 1024));
    std::printf("  %-36s %10s %10s %9s\n", "", "on", "off", "ratio");
    if (!traced.turnaround.empty() && !t.turnaround.empty()) {
        Row("turnaround p50", Percentile(traced.turnaround, 0.5), Percentile(t.turnaround, 0.5),
            "ms", true);
        Row("turnaround p99", Percentile(traced.turnaround, 0.99), Percentile(t.turnaround, 0.99),
            "ms", true);
        Row("latency p50", Percentile(traced.latency, 0.5), Percentile(t.latency, 0.5), "ms", true);
        Row("latency p99", Percentile(traced.latency, 0.99), Percentile(t.latency, 0.99), "ms",
            true);
        std::printf("     (missed: turnaround %d / %d, latency %d / %d)\n", traced.turnaroundMissed,
                    t.turnaroundMissed, traced.latencyMissed, t.latencyMissed);
    }
    for (size_t i = 0; i < levels.size() && i < traced.levels.size() && i < t.levels.size(); ++i) {
        const LevelResult& on = traced.levels[i];
        const LevelResult& off = t.levels[i];
        double span = levels[i].seconds + on.settleMs / 1000.0;
        double spanOff = levels[i].seconds + off.settleMs / 1000.0;
        char name[64];
        std::snprintf(name, sizeof name, "%s, %.0f s: frames/s", levels[i].name, levels[i].seconds);
        Row(name, Delivered(on, levels[i].seconds), Delivered(off, levels[i].seconds), "", true);
        std::snprintf(name, sizeof name, "  lost/dup/ooo %ld/%ld/%ld | %ld/%ld/%ld, host CPU", on.Sum(on.lost),
                      on.Sum(on.dup), on.Sum(on.ooo), off.Sum(off.lost), off.Sum(off.dup),
                      off.Sum(off.ooo));
        Row(name, on.hostCpu < 0 ? 0 : 100 * on.hostCpu / span,
            off.hostCpu < 0 ? 0 : 100 * off.hostCpu / spanOff, "% of a CPU", true);
    }
    LONG frames = traced.levels.empty() ? 0 : traced.levels[0].Sum(traced.levels[0].sent);
    LONG allocs = traced.levels.empty() ? 0 : traced.levels[0].readerAllocs;
    std::printf("     reader allocations with tracing on, 1x: %ld for %ld frames stored (%ld beyond the\n"
                "     queue's one copy a frame)\n", allocs, frames, allocs - frames);
    (void)o;
}

void Print(const char* arch, const Options& o, const std::vector<Level>& levels,
           const HostResult& t, const HostResult& b, const std::vector<HostResult>& variants,
           const HostResult& polled, const HostResult& timed, const HostResult& waited,
           const HostResult& traced)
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
        // Under Wine a pending port-event wait costs a helper thread polling each millisecond.
        double n = o.exchanges > 0 ? o.exchanges : 1;
        Row("WaitCommEvent left pending, /exchange", t.turnaroundPending / n,
            b.turnaroundPending / n, "", true);
        Row("WaitCommEvent done at once, /exchange", t.turnaroundImmediate / n,
            b.turnaroundImmediate / n, "", true);
        PrintCalls("answer", t.turnaroundCalls, (int)t.turnaround.size(), t.hookedCalls);
        std::printf("  2. delivery latency, device write -> frame fetched, %d frames (missed %d / %d)\n",
                    o.exchanges, t.latencyMissed, b.latencyMissed);
        Row("p50", Percentile(t.latency, 0.5), Percentile(b.latency, 0.5), "ms", true);
        Row("p99", Percentile(t.latency, 0.99), Percentile(b.latency, 0.99), "ms", true);
        PrintCalls("frame", t.latencyCalls, (int)t.latency.size(), t.hookedCalls);
        if (!waited.latency.empty()) {
            // The same frames to a host without a window: a thread per port in TalvorWaitMsg.
            std::printf("     Talvor through TalvorWaitMsg (no window; missed %d), against the notice:\n",
                        waited.latencyMissed);
            Row("  p50, wait / notice", Percentile(waited.latency, 0.5),
                Percentile(t.latency, 0.5), "ms", true);
            Row("  p99, wait / notice", Percentile(waited.latency, 0.99),
                Percentile(t.latency, 0.99), "ms", true);
        }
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
        std::printf("     %-19s %-32s %-32s\n", "", "Talvor", "baseline");
        std::printf("     %-19s %-32s %-32s\n", "rate, time", "lost/dup/ooo settle host srv",
                    "lost/dup/ooo settle host srv");
        double bestT = -1, bestB = -1;
        bool failedT = false, failedB = false;
        for (size_t i = 0; i < levels.size() && i < t.levels.size() && i < b.levels.size(); ++i) {
            const LevelResult& lt = t.levels[i];
            const LevelResult& lb = b.levels[i];
            char name[64], ct[64], cb[64];
            std::snprintf(name, sizeof name, "%s, %.0f s", levels[i].name, levels[i].seconds);
            std::snprintf(ct, sizeof ct, "%ld/%ld/%ld%s", lt.Sum(lt.lost), lt.Sum(lt.dup),
                          lt.Sum(lt.ooo), lt.writeFailed ? "!" : lt.Slowed() ? "s" : "");
            std::snprintf(cb, sizeof cb, "%ld/%ld/%ld%s", lb.Sum(lb.lost), lb.Sum(lb.dup),
                          lb.Sum(lb.ooo), lb.writeFailed ? "!" : lb.Slowed() ? "s" : "");
            double span = levels[i].seconds + lt.settleMs / 1000.0;
            double spanB = levels[i].seconds + lb.settleMs / 1000.0;
            std::printf("     %-19s %-12s %5.0fms %4s %4s  %-12s %5.0fms %4s %4s\n", name, ct,
                        lt.settleMs, Pct(lt.hostCpu, span).c_str(), Pct(lt.serverCpu, span).c_str(),
                        cb, lb.settleMs, Pct(lb.hostCpu, spanB).c_str(),
                        Pct(lb.serverCpu, spanB).c_str());
            PerPortLines("Talvor", lt, levels[i].seconds);
            PerPortLines("baseline", lb, levels[i].seconds);
            if (levels[i].multiple > 0) {
                if (!lt.Clean() || lt.Slowed())
                    failedT = true;
                else if (!failedT)
                    bestT = levels[i].multiple;
                if (!lb.Clean() || lb.Slowed())
                    failedB = true;
                else if (!failedB)
                    bestB = levels[i].multiple;
            }
        }
        std::printf("     (lost/dup/ooo: all ports; s: a port's device end was held back below the rate by\n"
                    "     the host's reading; settle: after the last write, until all frames were in or\n"
                    "     1.5 s passed without one; host, srv: CPU of the host process and of the\n"
                    "     wineserver, in %% of one CPU over sending and settling)\n");
        std::printf("     %-19s %-32s %-32s\n", "largest clean",
                    (std::to_string((int)bestT) + "x").c_str(),
                    (std::to_string((int)bestB) + "x").c_str());
        PrintVariantLevels("Talvor, host fetching every 1 ms without notices (no LoadSetDll):",
                           levels, polled);
        PrintVariantLevels("baseline with the library's 1000 ms time-outs:", levels, timed);
    }
    if (t.idleWall > 0 || b.idleWall > 0) {
        std::printf("  %-36s %10s %10s %9s\n", "", "Talvor", "baseline", "ratio");
        std::printf("  4. idle, 9 ports open, no traffic, %.0f s\n", o.idleSeconds);
        Row("CPU seconds of the host process", t.idleCpu, b.idleCpu, "s", true);
        std::printf("  5. memory of the host process (Talvor's has a window, the baseline none)\n");
        Row("working set, 9 ports open", t.workingSet / 1024.0, b.workingSet / 1024.0, "KiB", true);
        Row("working set before opening", t.wsBeforeOpen / 1024.0, b.wsBeforeOpen / 1024.0, "KiB",
            true);
        Row("added by opening 9 ports", ((double)t.workingSet - (double)t.wsBeforeOpen) / 1024.0,
            ((double)b.workingSet - (double)b.wsBeforeOpen) / 1024.0, "KiB", true);
        Row("private bytes, 9 ports open", t.privateBytes / 1024.0, b.privateBytes / 1024.0,
            "KiB", true);
        Row("private bytes added by 9 ports",
            ((double)t.privateBytes - (double)t.privateBeforeOpen) / 1024.0,
            ((double)b.privateBytes - (double)b.privateBeforeOpen) / 1024.0, "KiB", true);
        std::printf("     Talvor.dll image %llu bytes: .text %llu, .rdata %llu, .data %llu, .bss %llu\n"
                    "     (of it g_channels, 9 channels, %llu)\n",
                    t.image, t.text, t.rdata, t.data, t.bss, t.channelTable);
    }
    if (!t.levels.empty() || !t.turnaround.empty()) {
        // Each stored frame and each queued reply is one heap copy made by the queue; any
        // allocation beyond those would be the reader loop's own.
        LONG frames = t.levels.empty() ? 0 : t.levels[0].Sum(t.levels[0].sent);
        LONG allocs = t.levels.empty() ? 0 : t.levels[0].readerAllocs;
        LONG replies = t.turnaround.empty() ? 0 : o.exchanges;
        LONG probes = t.turnaround.empty() ? 0 : o.exchanges;
        LONG total = allocs + t.turnaroundAllocs + t.latencyAllocs;
        std::printf("  6. allocations by Talvor.dll on its reader threads (%ld allocator imports hooked)\n",
                    t.hookedImports);
        std::printf("     %ld at 1x for %ld frames stored, %ld for %ld [1A] replies queued, %ld for %ld\n"
                    "     latency frames stored: %ld beyond the queue's one copy a message\n",
                    allocs, frames, t.turnaroundAllocs, replies, t.latencyAllocs, probes,
                    total - frames - replies - probes);
    }
    PrintTraced(o, levels, t, traced);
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
    // The same with every port traced, right after it, so that both meet the same machine:
    // what tracing costs.
    HostResult traced;
    if (Wanted(o, "trace") || o.only.empty()) {
        Options to = o;
        to.only = "turn thr";
        traced = RunHost(argv[1], true, "trace", to, levels, false);
    }
    HostResult b = RunHost(argv[2], false, "", o, levels, false);
    std::vector<HostResult> variants;
    for (int i = 0; i < VARIANTS; ++i)
        variants.push_back(RunHost(argv[2], false, VARIANT_ARGS[i], o, levels, true));
    // The baseline with the library's time-outs, under load: shows what they cost in Wine.
    HostResult timed;
    if (!o.only.empty() && Wanted(o, "timeouts")) {
        Options vo = o;
        vo.only = "thr";
        std::vector<Level> short_levels = levels;
        short_levels[0].seconds = o.headroomSeconds;
        timed = RunHost(argv[2], false, "library-timeouts", vo, short_levels, false);
    }
    // Talvor without notices: shows what the notice path costs at the higher rates.
    HostResult polled;
    if (Wanted(o, "poll")) {
        Options po = o;
        po.only = "thr";
        // 5x to 50x only, to keep the whole command short.
        std::vector<Level> upper(levels.begin() + 2, levels.end() - 1);
        polled = RunHost(argv[1], true, "poll", po, upper, false);
        polled.levels.insert(polled.levels.begin(), 2, LevelResult());
        polled.levels[0].target = polled.levels[1].target = -1;  // not run
    }
    // Talvor without a window, waiting: delivery latency through TalvorWaitMsg.
    HostResult waited;
    if (Wanted(o, "turn"))
        waited = RunHost(argv[1], true, "wait", o, levels, true);
    Print(argv[3], o, levels, t, b, variants, polled, timed, waited, traced);
    return t.ok && b.ok ? 0 : 1;
}
