// Turnaround and delivery latency over tcp:// (socat relay) and rfc2217:// (ser2net with a
// pty behind it) beside a COM port (the rig's null-modem pair COM1<->COM11), in one run and
// one process: the test's device end is a socket or the pair's far port. Run by
// scripts/bench.sh under tests/net/net_rig.py. Figures only.
#include <winsock2.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "talvor.h"
#include "support/net_peer.h"

namespace {

// Times two things for one device after another: how long the answer to a short query takes, and
// how long a numbered frame takes to come out of TalvorWaitMsg. Measure knows the device only
// through End, so SocketEnd and PortEnd run through the same two loops. main opens the library's
// slot and the device's end first, measures, then closes the slot. A device that cannot be opened
// does not stop the run.
const int EXCHANGES = 200;
const int COM_SLOT = 1, COM_DEVICE = 11;

double NowMs()
{
    static LARGE_INTEGER freq;
    // The static starts at zero, which marks the frequency as not yet asked for; it is fixed while
    // the system runs, so one query is enough.
    if (freq.QuadPart == 0)
        QueryPerformanceFrequency(&freq);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return 1000.0 * static_cast<double>(now.QuadPart) / static_cast<double>(freq.QuadPart);
}

// The device's end: a socket, or the far port of a null-modem pair.
class End {
public:
    virtual ~End() {}
    virtual bool Send(const std::string& bytes) = 0;
    virtual std::string Receive(size_t want, DWORD ms) = 0;
};

class SocketEnd : public End {
public:
    // The Peer is borrowed and has to outlive this object; main declares it outside the block that
    // holds the SocketEnd.
    explicit SocketEnd(Peer* p) : peer(p) {}
    bool Send(const std::string& bytes) override { return peer->Send(bytes); }
    std::string Receive(size_t want, DWORD ms) override { return peer->Receive(want, ms); }
    Peer* peer;
};

class PortEnd : public End {
public:
    PortEnd() : h(INVALID_HANDLE_VALUE) {}
    ~PortEnd() override
    {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    bool Open(int port)
    {
        char name[32];
        std::snprintf(name, sizeof name, "\\\\.\\COM%d", port);
        // Opened without FILE_FLAG_OVERLAPPED, so reads and writes block, bounded by the timeouts
        // set below.
        h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        DCB dcb;
        ZeroMemory(&dcb, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        // BuildCommDCBA changes only the fields its string names, so the current state is read
        // first to fill in the others.
        GetCommState(h, &dcb);
        BuildCommDCBA("baud=4800 parity=n data=8 stop=1", &dcb);
        SetCommState(h, &dcb);
        COMMTIMEOUTS t;
        ZeroMemory(&t, sizeof t);
        // MAXDWORD in both fields with a constant of 50 makes ReadFile return at once with the
        // bytes already there, or else wait up to 50 ms for the first one. Without this a read
        // could sit out its timeout and spoil the latency figures.
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutMultiplier = MAXDWORD;
        t.ReadTotalTimeoutConstant = 50;
        t.WriteTotalTimeoutConstant = 2000;
        SetCommTimeouts(h, &t);
        PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
        return true;
    }
    bool Send(const std::string& bytes) override
    {
        DWORD done = 0;
        return WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, NULL) &&
               done == bytes.size();
    }
    std::string Receive(size_t want, DWORD ms) override
    {
        std::string got;
        ULONGLONG end = GetTickCount64() + ms;
        char buf[256];
        // The deadline is checked only between reads, so a call can overrun ms by about one 50 ms
        // read. On timeout the bytes received so far are returned.
        while (got.size() < want && GetTickCount64() < end) {
            DWORD n = 0;
            DWORD ask = static_cast<DWORD>(std::min(sizeof buf, want - got.size()));
            if (ReadFile(h, buf, ask, &n, NULL) && n > 0)
                got.append(buf, n);
        }
        return got;
    }
    HANDLE h;
};

double Percentile(std::vector<double> v, double p)
{
    // Also keeps size() - 1 from wrapping below; a row without a single success therefore prints
    // 0.
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // Rounds to the nearest rank: with 200 values, 0.5 gives 99.5 + 0.5, index 100, and 0.99 gives
    // 197.01 + 0.5, index 197.
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[i];
}

// "[1S]" written by the device until "[1A]" is back; and a frame written by the device until
// TalvorWaitMsg returns it.
void Measure(const char* what, int slot, End* device)
{
    std::vector<double> turn, deliver;
    int missed = 0;
    for (int i = 0; i < EXCHANGES; ++i) {
        double t0 = NowMs();
        if (!device->Send("[1S]") || device->Receive(4, 2000) != "[1A]") {
            // A miss adds no time, so the percentiles cover successful exchanges only and have to
            // be read beside the missed count, which both loops share.
            ++missed;
            continue;
        }
        turn.push_back(NowMs() - t0);
    }
    char buf[TALVOR_RECEIVE_BUFFER_SIZE];
    for (int i = 0; i < EXCHANGES; ++i) {
        std::string f = "[D" + std::to_string(i) + "]";
        double t0 = NowMs();
        // The length differs with the number: "[D7]" must come back as 4, "[D150]" as 6.
        if (!device->Send(f) || TalvorWaitMsg(slot, buf, 2000) != static_cast<int>(f.size())) {
            ++missed;
            continue;
        }
        deliver.push_back(NowMs() - t0);
    }
    std::printf("  %-28s %8.3f %8.3f %8.3f %8.3f  ms  (missed %d)\n", what, Percentile(turn, 0.5),
                Percentile(turn, 0.99), Percentile(deliver, 0.5), Percentile(deliver, 0.99),
                missed);
    std::fflush(stdout);
}

}  // namespace

int main()
{
    Winsock winsock;
    Control control;
    if (!control.Open()) {
        std::fprintf(stderr, "net_bench: run under tests/net/net_rig.py\n");
        return 2;
    }
    // The 200 in this heading is plain text and has to follow EXCHANGES.
    std::printf("  %-28s %8s %8s %8s %8s\n", "device (200 exchanges each)", "turn p50", "p99",
                "frame p50", "p99");

    PortEnd com;
    if (com.Open(COM_DEVICE) && TalvorOpen(COM_SLOT) == 1) {
        Measure("COM1 (null-modem pair)", COM_SLOT, &com);
        TalvorClose(COM_SLOT);
    } else {
        std::printf("  COM1: cannot open the pair\n");
    }

    std::vector<int> raw = Ports(control.Ask("raw"));
    Peer rawDevice;
    // raw[0] is the port the library connects to and raw[1] the one for the device's end. The
    // empty name is never opened, because the size test comes first in the condition below.
    std::string name = raw.size() == 2 ? "tcp://127.0.0.1:" + std::to_string(raw[0]) : "";
    if (raw.size() == 2 && TalvorOpenName(2, name.c_str()) == 1 && rawDevice.Connect(raw[1])) {
        SocketEnd end(&rawDevice);
        Measure("tcp:// (socat relay)", 2, &end);
        TalvorClose(2);
    } else {
        std::printf("  tcp://: cannot open\n");
    }

    std::vector<int> rfc = Ports(control.Ask("rfc2217"));
    Peer rfcDevice;
    if (rfc.size() == 2 && rfcDevice.Connect(rfc[1])) {
        name = "rfc2217://127.0.0.1:" + std::to_string(rfc[0]);
        if (TalvorOpenName(3, name.c_str()) == 1) {
            SocketEnd end(&rfcDevice);
            Measure("rfc2217:// (ser2net, pty)", 3, &end);
            TalvorClose(3);
        }
    } else {
        std::printf("  rfc2217://: cannot open\n");
    }
    return 0;
}
