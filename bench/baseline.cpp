// The baseline the library is measured against: what one would write by hand without it. One
// thread; per port one overlapped WaitCommEvent(EV_RXCHAR), then ClearCommError and ReadFile
// until the input queue is empty; "[1S]" answered with "[1A]" by WriteFile at once; every
// other frame handed to the same recorder as the Talvor host uses. Started by bench_device.exe.
//   bench_baseline.exe [track] [late-reply] [library-timeouts] [library-mask]
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "bench_common.h"

namespace {

struct Port {
    HANDLE handle;
    OVERLAPPED wait;  // the port-event wait
    OVERLAPPED io;    // reads and writes
    DWORD mask;
    char frame[8192];
    int length;
    bool inFrame;
    char buffer[8192];
};

bench::Recorder g_recorder;
Port g_ports[bench::PORTS];
// Variant for comparison: answer only after the next port-event wait has been started.
bool g_lateReply = false;
// Variant for comparison: the library's time-outs (1000 ms each) instead of none.
bool g_libraryTimeouts = false;
// Variant for comparison: the library's event mask, EV_RXCHAR | EV_TXEMPTY.
bool g_libraryMask = false;
int g_lateReplies[bench::PORTS];

bool OpenPort(Port& p, int number)
{
    char name[16];
    std::snprintf(name, sizeof name, "COM%d", number);
    p.handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, NULL);
    if (p.handle == INVALID_HANDLE_VALUE)
        return false;
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    GetCommState(p.handle, &dcb);
    BuildCommDCBA("baud=4800 parity=n data=8 stop=1", &dcb);
    SetCommState(p.handle, &dcb);
    COMMTIMEOUTS t;
    std::memset(&t, 0, sizeof t);
    t.WriteTotalTimeoutConstant = 1000;
    if (g_libraryTimeouts) {
        t.ReadIntervalTimeout = t.ReadTotalTimeoutMultiplier = t.ReadTotalTimeoutConstant = 1000;
        t.WriteTotalTimeoutMultiplier = 1000;
    }
    SetCommTimeouts(p.handle, &t);
    SetCommMask(p.handle, g_libraryMask ? EV_RXCHAR | EV_TXEMPTY : EV_RXCHAR);
    PurgeComm(p.handle, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    p.wait.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    p.io.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    return true;
}

void Write(Port& p, const char* data, DWORD n)
{
    DWORD done = 0;
    if (!WriteFile(p.handle, data, n, &done, &p.io) && GetLastError() == ERROR_IO_PENDING)
        GetOverlappedResult(p.handle, &p.io, &done, TRUE);
}

void Assemble(Port& p, int number, const char* bytes, DWORD n)
{
    for (DWORD i = 0; i < n; ++i) {
        char b = bytes[i];
        if (!p.inFrame) {
            if (b == '[') {
                p.frame[0] = b;
                p.length = 1;
                p.inFrame = true;
            }
            continue;
        }
        if (p.length >= (int)sizeof p.frame - 1) {
            p.inFrame = false;
            continue;
        }
        p.frame[p.length++] = b;
        if (b == ']') {
            p.inFrame = false;
            if (p.length == 4 && std::memcmp(p.frame, "[1S]", 4) == 0) {
                if (g_lateReply)
                    ++g_lateReplies[number - 1];
                else
                    Write(p, "[1A]", 4);
            }
            else
                g_recorder.Frame(number, p.frame, p.length);
        }
    }
}

void ReadAll(Port& p, int number)
{
    for (;;) {
        COMSTAT st;
        DWORD errors = 0;
        if (!ClearCommError(p.handle, &errors, &st) || st.cbInQue == 0)
            return;
        DWORD want = st.cbInQue < sizeof p.buffer ? st.cbInQue : sizeof p.buffer;
        DWORD got = 0;
        if (!ReadFile(p.handle, p.buffer, want, &got, &p.io)) {
            if (GetLastError() != ERROR_IO_PENDING ||
                !GetOverlappedResult(p.handle, &p.io, &got, TRUE))
                return;
        }
        Assemble(p, number, p.buffer, got);
    }
}

// Starts the next port-event wait, serving waits that complete at once.
void Arm(Port& p, int number)
{
    for (;;) {
        p.mask = 0;
        if (!bench::CountedWaitCommEvent(g_recorder.shm(), p.handle, &p.mask, &p.wait,
                                         WaitCommEvent))
            break;  // pending (or failed: the wait list shows it)
        if (p.mask & EV_RXCHAR)
            ReadAll(p, number);
    }
    for (; g_lateReplies[number - 1] > 0; --g_lateReplies[number - 1])
        Write(p, "[1A]", 4);
}

}  // namespace

int main(int argc, char** argv)
{
    bool track = false;
    for (int i = 1; i < argc; ++i) {
        track = track || std::strcmp(argv[i], "track") == 0;
        g_lateReply = g_lateReply || std::strcmp(argv[i], "late-reply") == 0;
        g_libraryTimeouts = g_libraryTimeouts || std::strcmp(argv[i], "library-timeouts") == 0;
        g_libraryMask = g_libraryMask || std::strcmp(argv[i], "library-mask") == 0;
    }
    if (!g_recorder.Attach(track))
        return 2;
    bench::Shared* s = g_recorder.shm();
    HANDLE command = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, bench::COMMAND_EVENT);
    if (command == NULL)
        return 2;

    HANDLE waits[bench::PORTS + 1];
    g_recorder.MemoryBeforeOpen();
    for (int i = 0; i < bench::PORTS; ++i) {
        if (!OpenPort(g_ports[i], i + 1)) {
            s->hostFailedPort = i + 1;
            s->hostReady = -1;
            g_recorder.Ack();
            return 4;
        }
        waits[i] = g_ports[i].wait.hEvent;
    }
    waits[bench::PORTS] = command;
    for (int i = 0; i < bench::PORTS; ++i)
        Arm(g_ports[i], i + 1);
    s->hostReady = 1;
    g_recorder.Ack();

    for (;;) {
        DWORD r = WaitForMultipleObjects(bench::PORTS + 1, waits, FALSE, INFINITE);
        if (r < WAIT_OBJECT_0 + bench::PORTS) {
            Port& p = g_ports[r - WAIT_OBJECT_0];
            DWORD ignored = 0;
            GetOverlappedResult(p.handle, &p.wait, &ignored, FALSE);
            if (p.mask & EV_RXCHAR)
                ReadAll(p, (int)(r - WAIT_OBJECT_0) + 1);
            Arm(p, (int)(r - WAIT_OBJECT_0) + 1);
        } else if (r == WAIT_OBJECT_0 + bench::PORTS) {
            LONG cmd = s->command;
            if (cmd == bench::CMD_EXIT)
                break;
            g_recorder.Command(cmd);
            g_recorder.Ack();
        } else {
            return 5;
        }
    }
    for (int i = 0; i < bench::PORTS; ++i) {
        SetCommMask(g_ports[i].handle, 0);
        DWORD ignored = 0;
        GetOverlappedResult(g_ports[i].handle, &g_ports[i].wait, &ignored, TRUE);
        CloseHandle(g_ports[i].handle);
    }
    g_recorder.Ack();
    return 0;
}
