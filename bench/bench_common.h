// What the benchmark's device end (bench_device.exe) and its two hosts (bench_talvor_host.exe,
// bench_baseline.exe) share: named objects in one Wine prefix, the frame kinds, and the
// recording of what the host saw. Both hosts record through the same code, so that only the
// way frames reach it differs.
#pragma once

#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

const int PORTS = 9;
// The ring of each port when the host traces (bench_talvor_host.exe trace).
const DWORD TRACE_BYTES = 1 << 20;
const int DEVICE_OFFSET = 10;  // the device end of COMn is COM(n+10)
const int MAX_PHASES = 8;
const int PHASE_SHIFT = 20;  // a numbered frame carries phase << 20 | index
const int MAX_PER_PHASE = 1 << PHASE_SHIFT;
const int MAX_SAMPLES = 4096;

const char SHM_NAME[] = "TalvorBenchShm";
const char ACK_EVENT[] = "TalvorBenchAck";
const char SAMPLE_EVENT[] = "TalvorBenchSample";
const char COMMAND_EVENT[] = "TalvorBenchCommand";  // the baseline's wake-up for commands

// Commands from the device end; the Talvor host gets them as this window message.
const UINT WM_BENCH_COMMAND = WM_APP + 1;
enum Command { CMD_NONE, CMD_IDLE_BEGIN, CMD_IDLE_END, CMD_MEMORY, CMD_EXIT };

struct PhaseStats {
    volatile LONG received;  // numbered frames fetched, duplicates included
    volatile LONG distinct;
    volatile LONG duplicated;
    volatile LONG outOfOrder;  // first seen after a higher number of the same phase
    volatile LONG highest;
};

// The system calls a reader makes, counted by the Talvor host's hooks on Talvor.dll's imports
// (calls off the host's thread only). Each is a kernel call on Windows and, under Wine, most are
// a round trip to the Wine server; the uncontended critical sections and the tick count are not
// counted, being neither.
enum ReaderCall {
    CALL_WAIT_MULTIPLE, CALL_WAIT_SINGLE, CALL_WAIT_COMM_EVENT, CALL_CLEAR_COMM_ERROR, CALL_READ,
    CALL_WRITE, CALL_OVERLAPPED_RESULT, CALL_SET_EVENT, CALL_RESET_EVENT, CALL_POST_MESSAGE,
    CALL_CANCEL_IO, CALL_PURGE, READER_CALLS
};
const char* const READER_CALL_NAMES[READER_CALLS] = {
    "WaitForMultipleObjects", "WaitForSingleObject", "WaitCommEvent", "ClearCommError",
    "ReadFile", "WriteFile", "GetOverlappedResult", "SetEvent", "ResetEvent", "PostMessageA",
    "CancelIoEx", "PurgeComm"};

struct Shared {
    volatile LONG hostReady;  // 1 when all ports are open, -1 when one failed
    volatile LONG hostFailedPort;
    volatile HWND hostWindow;  // the Talvor host's window, for commands
    volatile LONG command;
    volatile LONG otherFrames;  // frames of no known kind
    volatile LONG latencyCount;
    LONGLONG latencyTicks[MAX_SAMPLES];
    PhaseStats phases[MAX_PHASES][PORTS];
    double idleCpuSeconds;
    double idleWallSeconds;
    ULONGLONG workingSet, peakWorkingSet, privateBytes;
    ULONGLONG workingSetBeforeOpen, privateBytesBeforeOpen;  // window made, no port open yet
    // Talvor.dll's image (0 for the baseline): section sizes, the whole image, and the
    // table of nine channels, which lives in .bss.
    ULONGLONG libraryText, libraryRdata, libraryData, libraryBss, libraryImage, channelTable;
    volatile LONG hookedImports;      // allocator imports of Talvor.dll that count calls
    volatile LONG readerAllocations;  // allocations made by Talvor.dll off the host's thread
    volatile LONG hostAllocations;    // and on it
    // WaitCommEvent calls by the host's reader(s): left pending (under Wine each starts a
    // helper thread that polls the port every millisecond) and completed at once.
    volatile LONG pendingWaits, immediateWaits;
    volatile LONG readerCalls[READER_CALLS];  // by Talvor.dll off the host's thread
    volatile LONG hookedCalls;                // import slots that count them
    volatile LONG notices;            // arrival notices handled by the Talvor host
    volatile LONG emptyFetches;       // of which found no frame (it had been replaced)
};

// WaitCommEvent, counted into the shared figures.
inline BOOL CountedWaitCommEvent(Shared* s, HANDLE h, LPDWORD mask, LPOVERLAPPED ov,
                                 BOOL(WINAPI* wait)(HANDLE, LPDWORD, LPOVERLAPPED))
{
    BOOL done = wait(h, mask, ov);
    DWORD error = GetLastError();
    if (done)
        InterlockedIncrement(&s->immediateWaits);
    else if (error == ERROR_IO_PENDING)
        InterlockedIncrement(&s->pendingWaits);
    SetLastError(error);
    return done;
}

inline LONGLONG Ticks()
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

inline double TickMs()
{
    static double ms = 0;
    if (ms == 0) {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        ms = 1000.0 / (double)f.QuadPart;
    }
    return ms;
}

inline Shared* OpenShared(bool create)
{
    HANDLE m = create ? CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                           sizeof(Shared), SHM_NAME)
                      : OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, SHM_NAME);
    if (m == NULL)
        return NULL;
    return static_cast<Shared*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Shared)));
}

inline int HexValue(const char* p, int n, ULONGLONG* out)
{
    ULONGLONG v = 0;
    for (int i = 0; i < n; ++i) {
        char c = p[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0)
            return 0;
        v = v << 4 | (ULONGLONG)d;
    }
    *out = v;
    return 1;
}

// Frame kinds, device to host: "[1S]" keep-alive (answered "[1A]"), "[L" 16 hex digits "]"
// a latency probe carrying its send time, "[N" 8 hex digits "]" a numbered frame.
const int LATENCY_FRAME = 19;
const int NUMBERED_FRAME = 11;

inline void FormatNumbered(char* out, unsigned seq)
{
    static const char hex[] = "0123456789abcdef";
    out[0] = '[';
    out[1] = 'N';
    for (int i = 0; i < 8; ++i)
        out[2 + i] = hex[(seq >> (28 - 4 * i)) & 15];
    out[10] = ']';
}

inline void FormatLatency(char* out, ULONGLONG ticks)
{
    static const char hex[] = "0123456789abcdef";
    out[0] = '[';
    out[1] = 'L';
    for (int i = 0; i < 16; ++i)
        out[2 + i] = hex[(ticks >> (60 - 4 * i)) & 15];
    out[18] = ']';
}

// The host's side of the measurement: one call per frame fetched, on the host's thread.
class Recorder {
public:
    Recorder() : shm_(NULL), sampleEvent_(NULL) { std::memset(seen_, 0, sizeof seen_); }

    bool Attach(bool trackNumbers)
    {
        shm_ = OpenShared(false);
        sampleEvent_ = OpenEventA(EVENT_MODIFY_STATE, FALSE, SAMPLE_EVENT);
        if (trackNumbers) {
            // Only in the throughput run, so that the memory figure of the other runs is the
            // host's own.
            for (int p = 0; p < PORTS; ++p)
                for (int f = 0; f < MAX_PHASES; ++f)
                    seen_[p][f] = static_cast<unsigned char*>(
                        VirtualAlloc(NULL, MAX_PER_PHASE / 8, MEM_COMMIT, PAGE_READWRITE));
        }
        return shm_ != NULL && sampleEvent_ != NULL;
    }
    Shared* shm() { return shm_; }

    void Frame(int port, const char* f, int n)
    {
        LONGLONG now = Ticks();
        ULONGLONG v = 0;
        if (n == LATENCY_FRAME && f[1] == 'L' && HexValue(f + 2, 16, &v)) {
            LONG i = shm_->latencyCount;
            if (i < MAX_SAMPLES)
                shm_->latencyTicks[i] = now - (LONGLONG)v;
            shm_->latencyCount = i + 1;
            SetEvent(sampleEvent_);
        } else if (n == NUMBERED_FRAME && f[1] == 'N' && HexValue(f + 2, 8, &v) &&
                   port >= 1 && port <= PORTS) {
            unsigned phase = (unsigned)(v >> PHASE_SHIFT);
            unsigned index = (unsigned)(v & (MAX_PER_PHASE - 1));
            unsigned char* bits = phase < (unsigned)MAX_PHASES ? seen_[port - 1][phase] : NULL;
            if (bits == NULL) {
                ++shm_->otherFrames;
                return;
            }
            PhaseStats& s = shm_->phases[phase][port - 1];
            ++s.received;
            unsigned char mask = (unsigned char)(1u << (index & 7));
            if (bits[index >> 3] & mask) {
                ++s.duplicated;
                return;
            }
            bits[index >> 3] |= mask;
            if ((LONG)index < s.highest)
                ++s.outOfOrder;
            else
                s.highest = (LONG)index;
            ++s.distinct;
        } else {
            ++shm_->otherFrames;
        }
    }

    // Idle and memory commands, answered from the host's thread.
    void Command(LONG cmd)
    {
        if (cmd == CMD_IDLE_BEGIN) {
            idleCpu_ = CpuSeconds();
            idleStart_ = Ticks();
        } else if (cmd == CMD_IDLE_END) {
            shm_->idleCpuSeconds = CpuSeconds() - idleCpu_;
            shm_->idleWallSeconds = (double)(Ticks() - idleStart_) * TickMs() / 1000.0;
        } else if (cmd == CMD_MEMORY) {
            PROCESS_MEMORY_COUNTERS_EX pm;
            if (Memory(&pm)) {
                shm_->workingSet = pm.WorkingSetSize;
                shm_->peakWorkingSet = pm.PeakWorkingSetSize;
                shm_->privateBytes = pm.PagefileUsage;
            }
        }
    }

    // Before the ports are opened, so that what nine open ports add can be told apart.
    void MemoryBeforeOpen()
    {
        PROCESS_MEMORY_COUNTERS_EX pm;
        if (Memory(&pm)) {
            shm_->workingSetBeforeOpen = pm.WorkingSetSize;
            shm_->privateBytesBeforeOpen = pm.PagefileUsage;
        }
    }

    static bool Memory(PROCESS_MEMORY_COUNTERS_EX* pm)
    {
        std::memset(pm, 0, sizeof *pm);
        pm->cb = sizeof *pm;
        return K32GetProcessMemoryInfo(GetCurrentProcess(),
                                       reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(pm),
                                       sizeof *pm) != 0;
    }

    static double CpuSeconds()
    {
        FILETIME c, e, k, u;
        GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
        ULARGE_INTEGER kk, uu;
        kk.LowPart = k.dwLowDateTime;
        kk.HighPart = k.dwHighDateTime;
        uu.LowPart = u.dwLowDateTime;
        uu.HighPart = u.dwHighDateTime;
        return (double)(kk.QuadPart + uu.QuadPart) / 1e7;
    }

    void Ack()
    {
        HANDLE ack = OpenEventA(EVENT_MODIFY_STATE, FALSE, ACK_EVENT);
        if (ack != NULL) {
            SetEvent(ack);
            CloseHandle(ack);
        }
    }

private:
    Shared* shm_;
    HANDLE sampleEvent_;
    unsigned char* seen_[PORTS][MAX_PHASES];
    double idleCpu_ = 0;
    LONGLONG idleStart_ = 0;
};

}  // namespace bench
