// Reliability program for Talvor.dll under the Wine rig: a host with a window and a message
// loop that drives the library through its exports, and simulated devices on the other end
// of each null-modem pair (COM n <-> COM n+10). scripts/reliability.sh runs its modes:
//
//   stress load SECONDS [PORTS]   traffic both ways on every port; nothing lost, doubled or
//                                 reordered
//   stress churn SECONDS          the same while ports are closed and reopened at random and
//                                 LoadSetDll is called again; no growth in handles or threads
//   stress fault PORT CUEDIR      device vanishes (the script ends its pair) and comes back;
//                                 device stops reading while the host sends
//   stress badinput               hostile bytes and arguments; each has a defined outcome
// (Unloading is unload.cpp: this program keeps the library loaded through its imports.)
//
// Every mode prints "RESULT <mode> key=value ..." lines and exits 0 only when its checks hold.
#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "support/process_counts.h"
#include "support/sim_device.h"
#include "talvor.h"

int g_failures = 0;

namespace {

const int PORTS = TALVOR_MAX_PORTS;
const int DEVICE_OFFSET = 10;
// Unanswered frames allowed per direction and port: well below the 32 a queue holds.
const int WINDOW = 12;
// Unanswered keep-alives allowed per port: each is answered in the reader's next pass, so a
// few are in flight at most, also on a loaded machine.
const int ANSWER_WINDOW = 4;

void Log(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::printf("\n");
    std::fflush(stdout);
}

// ---- frames ---------------------------------------------------------------------------

// Device frame number `seq` of a port: "[D<port>:<seq>:<fill>]", 10 to about 300 bytes.
std::string DeviceFrame(int port, int seq)
{
    char head[32];
    std::snprintf(head, sizeof head, "[D%d:%d:", port, seq);
    std::string s = head;
    s.append(static_cast<size_t>((seq * 37) % 280), static_cast<char>('a' + seq % 26));
    return s + "]";
}

// Host message number `seq`: "[H<port>:<seq>:<fill>]", at most 63 bytes so it reaches the line.
std::string HostFrame(int port, int seq)
{
    char head[32];
    std::snprintf(head, sizeof head, "[H%d:%d:", port, seq);
    std::string s = head;
    s.append(static_cast<size_t>(seq % 40), static_cast<char>('A' + seq % 26));
    return s + "]";
}

// Parses "[X<port>:<seq>:..." and checks the frame is exactly what `make` builds for it.
bool ParseFrame(const std::string& f, char kind, int port, std::string (*make)(int, int), int* seq)
{
    int p = -1, s = -1;
    char k = 0;
    if (std::sscanf(f.c_str(), "[%c%d:%d:", &k, &p, &s) != 3 || k != kind || p != port || s < 0)
        return false;
    *seq = s;
    return f == make(port, s);
}

// Cuts a byte stream into bracket frames.
struct Framer {
    bool inside = false;
    std::string cur;
    template <class F>
    void Feed(const std::string& bytes, F onFrame)
    {
        for (char b : bytes) {
            if (!inside) {
                if (b == '[') {
                    inside = true;
                    cur.assign(1, b);
                }
                continue;
            }
            cur.push_back(b);
            if (b == ']') {
                onFrame(cur);
                inside = false;
                cur.clear();
            }
        }
    }
};

// ---- the host window ------------------------------------------------------------------

struct PortStats {
    std::atomic<int> devSent{0};      // frames the device wrote
    std::atomic<int> hostGot{0};      // frames the host fetched and checked
    std::atomic<int> hostSent{0};     // messages the host queued
    std::atomic<int> devGot{0};       // host messages the device read back
    std::atomic<int> keepAlives{0};   // "[1S]" the device wrote
    std::atomic<int> answers{0};      // "[1A]" the device read
    int expectedSeq = 0;              // host side: next device frame number
    int lost = 0, duplicated = 0, bad = 0, emptyFetches = 0, notices = 0;
    int devExpectedSeq = 0;           // device side: next host message number
    std::atomic<int> devLost{0}, devDuplicated{0}, devBad{0};
    std::atomic<bool> open{false};    // host believes the port is open
    std::atomic<int> epoch{0};        // reopen count: gaps across a reopen are allowed
    int seenEpoch = 0;
    // Frames in flight when the port was closed, written off in each direction's window.
    std::atomic<int> devForgiven{0}, hostForgiven{0}, answersForgiven{0};
};

PortStats g_stats[PORTS + 1];
HWND g_window = NULL;
bool g_gapsAllowed = false;  // churn: frames in flight at a close are legitimately gone

void OnArrived(int port)
{
    if (port < 1 || port > PORTS)
        return;
    PortStats& st = g_stats[port];
    ++st.notices;
    static char buf[TALVOR_RECEIVE_BUFFER_SIZE];
    int n = TalvorGetMsg(port, buf);
    if (n == 0) {
        ++st.emptyFetches;
        return;
    }
    std::string f(buf, static_cast<size_t>(n));
    if (buf[n] != 0)
        ++st.bad;
    int seq = -1;
    if (!ParseFrame(f, 'D', port, DeviceFrame, &seq)) {
        ++st.bad;
        return;
    }
    if (seq > st.expectedSeq) {
        if (!(g_gapsAllowed && st.seenEpoch != st.epoch)) {
            st.lost += seq - st.expectedSeq;
            Log("gap on port %d: expected frame %d, got %d (%d notices, %d fetched)", port,
                st.expectedSeq, seq, st.notices, st.hostGot.load());
        }
    } else if (seq < st.expectedSeq) {
        ++st.duplicated;
    }
    st.seenEpoch = st.epoch;
    if (seq >= st.expectedSeq)
        st.expectedSeq = seq + 1;
    ++st.hostGot;
}

LRESULT CALLBACK HostProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_HOST_MSG_ARRIVED) {
        OnArrived(static_cast<int>(wParam));
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

HWND MakeHostWindow()
{
    WNDCLASSA wc;
    ZeroMemory(&wc, sizeof wc);
    wc.lpfnWndProc = HostProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "TalvorStressHost";
    RegisterClassA(&wc);
    return CreateWindowExA(0, wc.lpszClassName, "stress", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                           NULL, NULL, wc.hInstance, NULL);
}

// Runs the message loop for up to `ms`, or until `done()`, asked at least every `pollMs`.
template <class F>
bool PumpUntil(F done, DWORD ms, DWORD pollMs = 5)
{
    ULONGLONG end = GetTickCount64() + ms;
    for (;;) {
        MSG m;
        while (PeekMessageA(&m, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
        if (done())
            return true;
        ULONGLONG now = GetTickCount64();
        if (now >= end)
            return false;
        DWORD left = static_cast<DWORD>(end - now);
        MsgWaitForMultipleObjects(0, NULL, FALSE, left < pollMs ? left : pollMs, QS_ALLINPUT);
    }
}

// Only messages wake the host here: its own CPU stays out of what is measured meanwhile.
void Pump(DWORD ms)
{
    PumpUntil([] { return false; }, ms, INFINITE);
}

// ---- simulated devices ----------------------------------------------------------------

struct Device {
    int port = 0;
    SimDevice line;
    HANDLE thread = NULL;
    std::atomic<bool> stop{false};
    std::atomic<bool> sending{true};
    std::atomic<bool> reading{true};
    int rate = 200;  // frames per second at most
    Framer framer;
};

Device g_devices[PORTS + 1];

DWORD WINAPI DeviceThread(LPVOID param)
{
    Device& d = *static_cast<Device*>(param);
    PortStats& st = g_stats[d.port];
    int seq = st.devSent;
    ULONGLONG start = GetTickCount64();
    int sentHere = 0;
    while (!d.stop) {
        // Send while the host keeps up: frames the host has not fetched stay under WINDOW.
        if (d.sending && st.open && seq - st.hostGot - st.devForgiven < WINDOW &&
            sentHere * 1000ULL < (GetTickCount64() - start + 1) * static_cast<ULONGLONG>(d.rate)) {
            std::string f = DeviceFrame(d.port, seq);
            if (seq % 7 == 3 &&
                st.keepAlives - st.answers - st.answersForgiven < ANSWER_WINDOW) {
                f += "[1S]";
                ++st.keepAlives;
            }
            if (d.line.Write(f)) {
                ++seq;
                ++sentHere;
                st.devSent = seq;
            }
        }
        if (!d.reading) {
            Sleep(5);
            continue;
        }
        std::string got;
        d.line.ReadFor(&got, 4096, 5);
        d.framer.Feed(got, [&](const std::string& f) {
            if (f == "[1A]") {
                ++st.answers;
                return;
            }
            int s = -1;
            if (!ParseFrame(f, 'H', d.port, HostFrame, &s)) {
                ++st.devBad;
                return;
            }
            if (s > st.devExpectedSeq && !g_gapsAllowed)
                st.devLost += s - st.devExpectedSeq;
            else if (s < st.devExpectedSeq)
                ++st.devDuplicated;
            if (s >= st.devExpectedSeq)
                st.devExpectedSeq = s + 1;
            ++st.devGot;
        });
    }
    return 0;
}

bool StartDevice(int port, int rate)
{
    Device& d = g_devices[port];
    d.port = port;
    d.rate = rate;
    d.stop = false;
    if (!d.line.Open(port + DEVICE_OFFSET))
        return false;
    d.line.Drain(20);
    d.thread = CreateThread(NULL, 0, DeviceThread, &d, 0, NULL);
    return d.thread != NULL;
}

void StopDevice(int port)
{
    Device& d = g_devices[port];
    if (d.thread == NULL)
        return;
    d.stop = true;
    WaitForSingleObject(d.thread, 10000);
    CloseHandle(d.thread);
    d.thread = NULL;
    d.line.Close();
}

// Host side of the traffic: keep WINDOW messages in flight per port.
void HostSend(int port)
{
    PortStats& st = g_stats[port];
    if (!st.open || st.hostSent - st.devGot - st.hostForgiven >= WINDOW)
        return;
    std::string m = HostFrame(port, st.hostSent);
    if (TalvorSendMsg(port, m.data(), static_cast<int>(m.size())) == 1)
        ++st.hostSent;
}

// After a close, what was in flight is gone with the queues: both ends keep their numbering
// and the next gap is allowed.
void WriteOff(int port)
{
    PortStats& st = g_stats[port];
    ++st.epoch;
    st.devForgiven = st.devSent - st.hostGot;
    st.hostForgiven = st.hostSent - st.devGot;
    st.answersForgiven = st.keepAlives - st.answers;
}

bool OpenPort(int port)
{
    int ok = TalvorOpen(port);
    g_stats[port].open = ok == 1;
    return ok == 1;
}

// ---- load and churn -------------------------------------------------------------------

struct Totals {
    long devSent = 0, hostGot = 0, hostSent = 0, devGot = 0, lost = 0, dup = 0, bad = 0;
    long keepAlives = 0, answers = 0;
};

Totals Sum(int ports)
{
    Totals t;
    for (int p = 1; p <= ports; ++p) {
        PortStats& s = g_stats[p];
        t.devSent += s.devSent;
        t.hostGot += s.hostGot;
        t.hostSent += s.hostSent;
        t.devGot += s.devGot;
        t.lost += s.lost + s.devLost;
        t.dup += s.duplicated + s.devDuplicated;
        t.bad += s.bad + s.devBad;
        t.keepAlives += s.keepAlives;
        t.answers += s.answers;
    }
    return t;
}

bool AllDelivered(int ports)
{
    for (int p = 1; p <= ports; ++p) {
        PortStats& s = g_stats[p];
        if (s.hostGot < s.devSent || s.devGot < s.hostSent || s.answers < s.keepAlives)
            return false;
    }
    return true;
}

int RunTraffic(bool churn, int seconds, int ports)
{
    g_gapsAllowed = churn;
    g_window = MakeHostWindow();
    EXPECT(g_window != NULL, "no host window");
    EXPECT(LoadSetDll(g_window) != NULL, "LoadSetDll failed");
    for (int p = 1; p <= ports; ++p) {
        EXPECT(StartDevice(p, churn ? 100 : 200), "device COM%d did not open", p + DEVICE_OFFSET);
        EXPECT(OpenPort(p), "TalvorOpen(%d) failed", p);
    }
    Pump(500);
    DWORD handles0 = HandleCount();
    // Wine starts a helper thread for each pending port-event wait; on a loaded machine not all
    // readers have begun theirs after half a second, so the count is taken once it holds still.
    int threads0 = ThreadCount();
    for (int still = 0, tries = 0; still < 3 && tries < 50; ++tries) {
        Pump(100);
        int now = ThreadCount();
        still = now == threads0 ? still + 1 : 0;
        threads0 = now;
    }
    int reopens = 0, reloads = 0;
    DWORD maxHandles = handles0;
    int maxThreads = threads0;
    double maxCloseMs = 0, maxOpenMs = 0, totalOpenMs = 0;

    ULONGLONG start = GetTickCount64(), end = start + seconds * 1000ULL;
    ULONGLONG nextChurn = start + 150, nextReport = start + 10000, nextSample = start + 3000;
    ULONGLONG nextThreadSample = start;
    srand(12345);
    while (GetTickCount64() < end) {
        Pump(5);
        for (int p = 1; p <= ports; ++p)
            HostSend(p);
        ULONGLONG now = GetTickCount64();
        if (churn && now >= nextChurn) {
            nextChurn = now + 50 + rand() % 200;
            int p = 1 + rand() % ports;
            g_stats[p].open = false;
            ULONGLONG t0 = GetTickCount64();
            EXPECT(TalvorClose(p) == 1, "close %d", p);
            double closeMs = static_cast<double>(GetTickCount64() - t0);
            if (closeMs > maxCloseMs)
                maxCloseMs = closeMs;
            EXPECT(TalvorGetPort(p) == 0, "port %d still open after close", p);
            WriteOff(p);
            if (rand() % 10 == 0) {
                EXPECT(LoadSetDll(g_window) != NULL, "LoadSetDll again failed");
                ++reloads;
            }
            ULONGLONG o0 = GetTickCount64();
            SetLastError(0);
            bool reopened = OpenPort(p);
            // The library reports no reason; the last system error hints at the failing step.
            DWORD error = GetLastError();
            EXPECT(reopened, "reopen %d failed (last error %lu, %llu ms after the close, %d threads)",
                   p, (unsigned long)error, o0 - t0, ThreadCount());
            double openMs = static_cast<double>(GetTickCount64() - o0);
            if (openMs > maxOpenMs)
                maxOpenMs = openMs;
            totalOpenMs += openMs;
            ++reopens;
        }
        if (now >= nextSample) {
            // Counting is slow under Wine (a server call per handle value): now and then.
            DWORD h = HandleCount();
            if (h > maxHandles)
                maxHandles = h;
            nextSample = GetTickCount64() + 3000;
        }
        if (now >= nextThreadSample) {
            // Under Wine every pending port-event wait has a helper thread; peaks show here.
            int t = ThreadCount();
            if (t > maxThreads)
                maxThreads = t;
            nextThreadSample = now + 100;
        }
        if (now >= nextReport) {
            Totals t = Sum(ports);
            Log("progress %llus: device->host %ld, host->device %ld, reopens %d",
                (now - start) / 1000, t.hostGot, t.devGot, reopens);
            nextReport += 10000;
        }
    }
    // Let what is in flight arrive.
    if (churn) {
        for (int p = 1; p <= ports; ++p)
            g_devices[p].sending = false;
        Pump(2000);
    } else {
        for (int p = 1; p <= ports; ++p)
            g_devices[p].sending = false;
        bool drained = PumpUntil([&] { return AllDelivered(ports); }, 20000);
        EXPECT(drained, "frames still missing 20 s after the traffic stopped");
    }
    DWORD handles1 = HandleCount();
    int threads1 = ThreadCount();
    Totals t = Sum(ports);
    double secs = (GetTickCount64() - start) / 1000.0;

    for (int p = 1; p <= ports; ++p) {
        PortStats& s = g_stats[p];
        Log("port %d: device->host %d/%d, host->device %d/%d, keep-alives %d answered %d, "
            "lost %d+%d dup %d+%d bad %d+%d, empty fetches %d",
            p, s.hostGot.load(), s.devSent.load(), s.devGot.load(), s.hostSent.load(),
            s.keepAlives.load(), s.answers.load(), s.lost, s.devLost.load(), s.duplicated,
            s.devDuplicated.load(), s.bad, s.devBad.load(), s.emptyFetches);
        if (!churn) {
            EXPECT(s.hostGot == s.devSent, "port %d: host fetched %d of %d", p, s.hostGot.load(),
                   s.devSent.load());
            EXPECT(s.devGot == s.hostSent, "port %d: device read %d of %d", p, s.devGot.load(),
                   s.hostSent.load());
            EXPECT(s.answers == s.keepAlives, "port %d: %d answers to %d keep-alives", p,
                   s.answers.load(), s.keepAlives.load());
            EXPECT(s.emptyFetches == 0, "port %d: %d notices without a frame", p, s.emptyFetches);
        }
        EXPECT(s.hostGot > 0 && s.devGot > 0, "port %d carried no traffic", p);
    }
    EXPECT(t.lost == 0 && t.dup == 0 && t.bad == 0, "lost %ld, duplicated %ld, malformed %ld",
           t.lost, t.dup, t.bad);
    // A leak per reopen (or per frame) would show as hundreds over the run.
    EXPECT(handles1 <= handles0 + 8, "handles %lu -> %lu", (unsigned long)handles0,
           (unsigned long)handles1);
    EXPECT(threads1 <= threads0 + 2, "threads %d -> %d", threads0, threads1);
    if (churn)
        EXPECT(maxCloseMs <= 2500, "slowest close %.0f ms", maxCloseMs);

    for (int p = 1; p <= ports; ++p) {
        g_stats[p].open = false;
        TalvorClose(p);
        StopDevice(p);
    }
    Log("RESULT %s seconds=%.0f ports=%d dev2host=%ld host2dev=%ld keepalives=%ld answers=%ld "
        "lost=%ld dup=%ld bad=%ld reopens=%d loadsetdll=%d handles=%lu->%lu(max %lu) "
        "threads=%d->%d(max %d) maxclose_ms=%.0f maxopen_ms=%.0f meanopen_ms=%.0f failures=%d",
        churn ? "churn" : "load", secs, ports, t.hostGot, t.devGot, t.keepAlives, t.answers,
        t.lost, t.dup, t.bad, reopens, reloads, (unsigned long)handles0, (unsigned long)handles1,
        (unsigned long)maxHandles, threads0, threads1, maxThreads, maxCloseMs, maxOpenMs,
        reopens > 0 ? totalOpenMs / reopens : 0.0, g_failures);
    return g_failures == 0 ? 0 : 1;
}

// ---- device faults --------------------------------------------------------------------

// The script watches CUEDIR (a Unix path reached through Wine's Z: drive): this program
// creates cue-NAME and waits for ack-NAME, which the script writes once it has acted.
std::string g_cueDir;

bool Cue(const char* name, DWORD deadlineMs = 30000)
{
    std::string cue = g_cueDir + "\\cue-" + name, ack = g_cueDir + "\\ack-" + name;
    FILE* f = std::fopen(cue.c_str(), "w");
    if (f == NULL)
        return false;
    std::fclose(f);
    ULONGLONG end = GetTickCount64() + deadlineMs;
    while (GetFileAttributesA(ack.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (GetTickCount64() >= end)
            return false;
        Pump(20);
    }
    return true;
}

// Exchanges `n` frames each way on a port and says whether all of them arrived.
bool TrafficFlows(int port, int n)
{
    PortStats& st = g_stats[port];
    int got0 = st.hostGot, devGot0 = st.devGot;
    int sent = 0;
    bool ok = PumpUntil([&] {
        if (sent < n && st.hostSent - st.devGot - st.hostForgiven < WINDOW) {
            std::string m = HostFrame(port, st.hostSent);
            if (TalvorSendMsg(port, m.data(), static_cast<int>(m.size())) == 1) {
                ++st.hostSent;
                ++sent;
            }
        }
        return st.hostGot - got0 >= n && st.devGot - devGot0 >= n;
    }, 20000);
    if (!ok)
        Log("port %d: host fetched %d of %d, device read %d of %d (malformed at the device %d)",
            port, st.hostGot - got0, n, st.devGot - devGot0, n, st.devBad.load());
    return ok;
}

int RunFault(int port)
{
    g_window = MakeHostWindow();
    EXPECT(LoadSetDll(g_window) != NULL, "LoadSetDll failed");
    EXPECT(StartDevice(port, 100), "device COM%d", port + DEVICE_OFFSET);
    EXPECT(OpenPort(port), "open %d", port);
    EXPECT(TrafficFlows(port, 50), "no traffic before the fault");

    // 1. The device end disappears mid-stream.
    g_devices[port].sending = true;
    Pump(300);
    EXPECT(Cue("kill"), "script did not end the pair");
    StopDevice(port);  // its pty is gone with the pair
    g_gapsAllowed = true;
    g_stats[port].open = false;
    Pump(2000);  // the reader's back-off reaches its longest pause
    double cpu0 = CpuMs();
    ULONGLONG t0 = GetTickCount64();
    Pump(10000);  // host idles in its message loop; only the library could burn CPU
    double cpuPct = (CpuMs() - cpu0) * 100.0 / static_cast<double>(GetTickCount64() - t0);
    // Sends while gone must not hang the host.
    for (int i = 0; i < 40; ++i)
        TalvorSendMsg(port, "[gone]", 6);
    ULONGLONG c0 = GetTickCount64();
    EXPECT(TalvorClose(port) == 1, "close");
    double closeGoneMs = static_cast<double>(GetTickCount64() - c0);
    EXPECT(TalvorGetPort(port) == 0, "still open after close");
    WriteOff(port);
    EXPECT(cpuPct < 25.0, "host used %.1f%% CPU while the device was gone", cpuPct);
    EXPECT(closeGoneMs <= 2500, "close took %.0f ms with the device gone", closeGoneMs);

    // 2. The pair comes back: reopen and traffic flows again.
    EXPECT(Cue("restart"), "script did not restart the pair");
    EXPECT(StartDevice(port, 100), "device end did not reopen");
    EXPECT(OpenPort(port), "reopen after the fault failed");
    Pump(200);
    bool back = TrafficFlows(port, 50);
    EXPECT(back, "traffic did not flow after the pair came back");

    // 3. The device stops reading while the host sends: writes stall; close stays bounded.
    g_devices[port].reading = false;
    g_devices[port].sending = false;
    Pump(100);
    const std::string big = "[" + std::string(61, 's') + "]";
    DWORD lastQueue = 0;
    ULONGLONG lastGrowth = GetTickCount64(), end = lastGrowth + 60000;
    bool stalled = false;
    while (GetTickCount64() < end) {
        for (int i = 0; i < 4; ++i)
            TalvorSendMsg(port, big.data(), 63);
        Pump(5);
        COMSTAT cs;
        DWORD errors = 0;
        ZeroMemory(&cs, sizeof cs);
        ClearCommError(g_devices[port].line.Handle(), &errors, &cs);
        if (cs.cbInQue > lastQueue) {
            lastQueue = cs.cbInQue;
            lastGrowth = GetTickCount64();
        } else if (GetTickCount64() - lastGrowth > 1500) {
            stalled = true;
            break;
        }
    }
    EXPECT(stalled, "the line never filled up");
    c0 = GetTickCount64();
    TalvorClose(port);
    double closeStalledMs = static_cast<double>(GetTickCount64() - c0);
    WriteOff(port);
    EXPECT(closeStalledMs <= 2500, "close took %.0f ms while writes stalled", closeStalledMs);
    EXPECT(TalvorGetPort(port) == 0, "still open after a stalled close");
    // What the device left unread is dropped, with any frame it had begun.
    g_devices[port].line.Drain(200);
    g_devices[port].framer = Framer();
    g_devices[port].reading = true;
    g_devices[port].sending = true;
    EXPECT(OpenPort(port), "reopen after the stall failed");
    Pump(200);
    bool again = TrafficFlows(port, 50);
    EXPECT(again, "traffic did not flow after the stall");

    g_stats[port].open = false;
    TalvorClose(port);
    StopDevice(port);
    Log("RESULT fault port=%d gone_cpu_pct=%.2f close_gone_ms=%.0f traffic_after_restart=%d "
        "device_queue_bytes=%lu stalled=%d close_stalled_ms=%.0f traffic_after_stall=%d "
        "failures=%d",
        port, cpuPct, closeGoneMs, back ? 1 : 0, (unsigned long)lastQueue, stalled ? 1 : 0,
        closeStalledMs, again ? 1 : 0, g_failures);
    return g_failures == 0 ? 0 : 1;
}

// ---- bad input ------------------------------------------------------------------------

// Device writes the bytes; the host collects what the library stores.
struct Collector {
    int port;
    std::vector<std::string> frames;
};
Collector* g_collector = NULL;

LRESULT CALLBACK CollectProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_HOST_MSG_ARRIVED && g_collector != NULL &&
        static_cast<int>(wParam) == g_collector->port) {
        static char buf[TALVOR_RECEIVE_BUFFER_SIZE];
        int n = TalvorGetMsg(g_collector->port, buf);
        if (n > 0)
            g_collector->frames.push_back(std::string(buf, static_cast<size_t>(n)));
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// Frames as the library should store them from `bytes` (largest 8191 bytes, "[1S]" answered).
void ModelFrames(const std::string& bytes, Framer* fr, std::vector<std::string>* out, int* ka)
{
    for (char b : bytes) {
        if (!fr->inside) {
            if (b == '[') {
                fr->inside = true;
                fr->cur.assign(1, b);
            }
            continue;
        }
        if (b != ']' && fr->cur.size() + 1 >= TALVOR_RECEIVE_BUFFER_SIZE - 1) {
            fr->inside = false;
            fr->cur.clear();
            continue;
        }
        fr->cur.push_back(b);
        if (b == ']') {
            if (fr->cur == "[1S]")
                ++*ka;
            else
                out->push_back(fr->cur);
            fr->inside = false;
            fr->cur.clear();
        }
    }
}

int RunBadInput()
{
    const int port = 1;
    int tried = 0;
    WNDCLASSA wc;
    ZeroMemory(&wc, sizeof wc);
    wc.lpfnWndProc = CollectProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "TalvorStressCollect";
    RegisterClassA(&wc);
    g_window = CreateWindowExA(0, wc.lpszClassName, "bad", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                               NULL, NULL, wc.hInstance, NULL);
    Collector col;
    col.port = port;
    g_collector = &col;
    EXPECT(LoadSetDll(g_window) != NULL, "LoadSetDll");
    SimDevice dev;
    EXPECT(dev.Open(port + DEVICE_OFFSET), "device");
    EXPECT(TalvorOpen(port) == 1, "open");
    Pump(100);

    Framer model;
    // Device writes `bytes` in pieces; the host must end up with exactly the model's frames.
    auto deliver = [&](const char* what, const std::string& bytes, size_t piece) {
        ++tried;
        col.frames.clear();
        std::vector<std::string> want;
        int ka = 0;
        bool ok = true;
        for (size_t at = 0; at < bytes.size(); at += piece) {
            std::string part = bytes.substr(at, piece);
            ModelFrames(part, &model, &want, &ka);
            EXPECT(dev.Write(part), "%s: device write failed", what);
            // Keep the receive queue far from full: wait for what this piece completes.
            ok = ok && PumpUntil([&] { return col.frames.size() >= want.size(); }, 10000);
        }
        Pump(100);
        EXPECT(ok && col.frames == want, "%s: %zu frames stored, %zu expected", what,
               col.frames.size(), want.size());
        for (const std::string& f : col.frames) {
            EXPECT(f.size() >= 2 && f.size() <= 8191 && f[0] == '[' &&
                       f.find(']') == f.size() - 1,
                   "%s: malformed frame of %zu bytes", what, f.size());
        }
        std::string answers, expected;
        for (int i = 0; i < ka; ++i)
            expected += "[1A]";
        if (ka > 0)
            dev.ReadUntil(&answers, expected, 10000);
        EXPECT(answers == expected, "%s: %zu answer bytes for %d keep-alives", what,
               answers.size(), ka);
        return ok;
    };
    // Checks the port still carries a frame each way.
    auto works = [&](const char* after) {
        col.frames.clear();
        dev.Write("][alive]");
        model.inside = false;
        model.cur.clear();
        bool in = PumpUntil([&] { return !col.frames.empty(); }, 10000) && col.frames.back() ==
                                                                                "[alive]";
        TalvorSendMsg(port, "[out]", 5);
        std::string got;
        bool out = dev.ReadUntil(&got, "[out]", 10000);
        EXPECT(in && out, "port dead after %s (in %d, out %d)", after, in, out);
        col.frames.clear();
    };

    // Random bytes with brackets now and then, in pieces small enough that the queue never
    // fills (about eight frames per 512 bytes).
    srand(777);
    std::string noise;
    for (int i = 0; i < 256 * 1024; ++i) {
        int r = rand() % 128;
        noise.push_back(r == 0 ? '[' : r == 1 ? ']' : static_cast<char>(rand() % 256));
    }
    deliver("random bytes", noise, 512);
    works("random bytes");

    // A megabyte without "]": nothing stored, and the next frame gets through.
    std::string mega = "[" + std::string(1 << 20, 'm');
    deliver("megabyte without ]", mega, 4096);
    works("a megabyte without ]");

    // Largest frame kept, one byte more dropped, each followed by a small one.
    std::string f8191 = "[" + std::string(8189, 'k') + "]";
    std::string f8192 = "[" + std::string(8190, 'd') + "]";
    deliver("8191-byte frame", f8191 + "[next1]", 1000);
    deliver("8192-byte frame", f8192 + "[next2]", 1000);
    works("8191/8192-byte frames");

    // Sends: only 1..63 bytes reach the line; the queue takes each (1) but negatives (0).
    dev.Drain(100);
    std::string m63 = "[" + std::string(61, 'x') + "]";
    std::string m64 = "[" + std::string(62, 'y') + "]";
    std::string m10k(10000, 'z');
    struct Send { const char* what; const void* data; int length; int result; };
    const Send sends[] = {
        {"length 0", "", 0, 1}, {"length 63", m63.data(), 63, 1}, {"length 64", m64.data(), 64, 1},
        {"length 10000", m10k.data(), 10000, 1}, {"length -1", "[neg]", -1, 0},
        {"length INT_MIN", "[neg]", INT_MIN, 0}, {"length -64", "[neg]", -64, 0},
    };
    for (const Send& s : sends) {
        ++tried;
        int r = TalvorSendMsg(port, s.data, s.length);
        EXPECT(r == s.result, "send %s returned %d, expected %d", s.what, r, s.result);
    }
    TalvorSendMsg(port, "[end]", 5);
    std::string line;
    EXPECT(dev.ReadUntil(&line, "[end]", 10000), "sends did not finish");
    EXPECT(line == m63 + "[end]", "line carried %zu bytes, expected only the 63-byte message",
           line.size());

    // Port numbers outside 1..9 touch nothing.
    const int badPorts[] = {0, -1, 10, 100, INT_MIN, INT_MAX};
    for (int p : badPorts) {
        ++tried;
        char buf[TALVOR_RECEIVE_BUFFER_SIZE];
        buf[0] = 'x';
        EXPECT(TalvorOpen(p) == 0, "open %d", p);
        EXPECT(TalvorSendMsg(p, "[x]", 3) == 0, "send %d", p);
        EXPECT(TalvorGetMsg(p, buf) == 0 && buf[0] == 0, "get %d", p);
        EXPECT(TalvorGetPort(p) == 0, "getport %d", p);
        EXPECT(TalvorClose(p) == 1, "close %d", p);
    }
    // Closed ports, and closing twice.
    ++tried;
    EXPECT(TalvorSendMsg(5, "[x]", 3) == 0, "send on a closed port");
    EXPECT(TalvorClose(5) == 1 && TalvorClose(5) == 1, "double close");
    // A null host window: no window made; then the real one again.
    ++tried;
    EXPECT(LoadSetDll(NULL) == NULL, "LoadSetDll(NULL) made a window");
    EXPECT(LoadSetDll(g_window) != NULL, "LoadSetDll after NULL");
    EXPECT(TalvorOpen(port) == 1, "reopen");
    Pump(100);
    works("LoadSetDll(NULL)");

    TalvorClose(port);
    dev.Close();
    g_collector = NULL;
    Log("RESULT badinput tried=%d failures=%d", tried, g_failures);
    return g_failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, NULL, _IONBF, 0);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "load" || mode == "churn") {
        int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
        int ports = argc > 3 ? std::atoi(argv[3]) : PORTS;
        return RunTraffic(mode == "churn", seconds, ports);
    }
    if (mode == "fault" && argc > 3) {
        g_cueDir = argv[3];
        return RunFault(std::atoi(argv[2]));
    }
    if (mode == "badinput")
        return RunBadInput();
    std::fprintf(stderr,
                 "usage: stress load|churn SECONDS [PORTS] | fault PORT CUEDIR | badinput\n");
    return 2;
}
