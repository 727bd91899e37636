#include "sim_device.h"

#include <cstdio>
#include <cstring>

// The performance counter, as the library's own waits use: under Wine the tick count moves
// in steps of its own, and a wait of 50 ms timed by it was seen to take 46.
ULONGLONG NowMs()
{
    LARGE_INTEGER frequency, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    return static_cast<ULONGLONG>(now.QuadPart) * 1000 / static_cast<ULONGLONG>(frequency.QuadPart);
}

namespace {

const DWORD WRITE_LIMIT_MS = 5000;
// A read takes only what is there, so it ends at once; this bounds one that does not.
const DWORD READ_LIMIT_MS = 1000;
// How long a cancelled operation is given to end.
const DWORD CANCEL_WAIT_MS = 2000;

// One overlapped operation's record and bytes, on the heap: an operation that does not end
// even when cancelled keeps writing here, so it is then left behind rather than freed.
struct Transfer {
    OVERLAPPED ov;
    std::string bytes;
    explicit Transfer(size_t size) : bytes(size, '\0')
    {
        ZeroMemory(&ov, sizeof ov);
        ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    }
    ~Transfer() { CloseHandle(ov.hEvent); }
};

// Runs an operation begun on `t` (`started`: what ReadFile or WriteFile returned) to its end
// within `waitMs`, cancelling it then. Returns false when it failed; *done is what it moved.
// Frees `t` only when told to, and never when the operation would not end.
bool Finish(HANDLE device, Transfer* t, BOOL started, DWORD waitMs, DWORD* done, char* copyTo)
{
    *done = 0;
    if (!started && GetLastError() != ERROR_IO_PENDING) {
        delete t;
        return false;
    }
    if (WaitForSingleObject(t->ov.hEvent, waitMs) != WAIT_OBJECT_0) {
        CancelIoEx(device, &t->ov);
        if (WaitForSingleObject(t->ov.hEvent, CANCEL_WAIT_MS) != WAIT_OBJECT_0)
            return false;  // t is left to the operation
    }
    BOOL ok = GetOverlappedResult(device, &t->ov, done, FALSE);
    if (*done > t->bytes.size())
        *done = static_cast<DWORD>(t->bytes.size());
    if (copyTo != NULL)
        std::memcpy(copyTo, t->bytes.data(), *done);
    delete t;
    return ok != FALSE;
}

}  // namespace

bool SimDevice::Open(int comNumber)
{
    Close();
    char name[32];
    std::snprintf(name, sizeof name, "\\\\.\\COM%d", comNumber);
    handle_ = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, NULL);
    if (handle_ == INVALID_HANDLE_VALUE)
        return false;
    DCB dcb;
    ZeroMemory(&dcb, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (GetCommState(handle_, &dcb)) {
        BuildCommDCBA("baud=4800 parity=n data=8 stop=1", &dcb);
        SetCommState(handle_, &dcb);
    }
    // Once for every thread: the time-outs belong to the handle, not to a call. Reads return
    // at once with what is there; the waiting is ReadOnce's, by its own deadline.
    COMMTIMEOUTS t;
    ZeroMemory(&t, sizeof t);
    t.ReadIntervalTimeout = MAXDWORD;
    t.WriteTotalTimeoutConstant = WRITE_LIMIT_MS;
    SetCommTimeouts(handle_, &t);
    PurgeComm(handle_, PURGE_RXCLEAR | PURGE_TXCLEAR);
    return true;
}

void SimDevice::Close()
{
    if (handle_ != INVALID_HANDLE_VALUE) {
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
}

bool SimDevice::Write(const void* data, DWORD length)
{
    Transfer* t = new Transfer(length);
    if (length != 0)
        std::memcpy(&t->bytes[0], data, length);
    BOOL started = WriteFile(handle_, t->bytes.data(), length, NULL, &t->ov);
    DWORD written = 0;
    return Finish(handle_, t, started, WRITE_LIMIT_MS + READ_LIMIT_MS, &written, NULL) &&
           written == length;
}

DWORD SimDevice::ReadOnce(char* out, DWORD capacity, DWORD waitMs)
{
    // Waits by looking, not in a read: a read cancelled at its deadline could lose bytes it
    // had taken from the line.
    for (ULONGLONG end = NowMs() + waitMs;;) {
        COMSTAT status;
        DWORD errors = 0;
        if (!ClearCommError(handle_, &errors, &status))
            return 0;
        if (status.cbInQue != 0)
            break;
        if (NowMs() >= end)
            return 0;
        Sleep(1);
    }
    Transfer* t = new Transfer(capacity);
    BOOL started = ReadFile(handle_, &t->bytes[0], capacity, NULL, &t->ov);
    DWORD got = 0;
    Finish(handle_, t, started, READ_LIMIT_MS, &got, out);  // bytes before a failure count
    return got;
}

size_t SimDevice::ReadFor(std::string* out, size_t want, DWORD deadlineMs)
{
    size_t before = out->size();
    ULONGLONG end = NowMs() + deadlineMs;
    while (out->size() - before < want) {
        ULONGLONG now = NowMs();
        if (now >= end)
            break;
        char buf[4096];
        DWORD space = (DWORD)(want - (out->size() - before));
        if (space > sizeof buf)
            space = sizeof buf;
        out->append(buf, ReadOnce(buf, space, (DWORD)(end - now)));
    }
    return out->size() - before;
}

size_t SimDevice::ReadSome(std::string* out, DWORD deadlineMs)
{
    ULONGLONG end = NowMs() + deadlineMs;
    for (;;) {
        char buf[4096];
        ULONGLONG now = NowMs();
        DWORD got = ReadOnce(buf, sizeof buf, now < end ? (DWORD)(end - now) : 0);
        if (got != 0 || NowMs() >= end) {
            out->append(buf, got);
            return got;
        }
    }
}
bool SimDevice::ReadUntil(std::string* out, const std::string& suffix, DWORD deadlineMs)
{
    ULONGLONG end = NowMs() + deadlineMs;
    for (;;) {
        if (out->size() >= suffix.size() &&
            out->compare(out->size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
        ULONGLONG now = NowMs();
        if (now >= end || ReadFor(out, 1, (DWORD)(end - now)) == 0)
            return false;
    }
}

void SimDevice::Drain(DWORD quietMs)
{
    std::string sink;
    while (ReadFor(&sink, 4096, quietMs) > 0)
        sink.clear();
}

void DrainLibraryEnd(int comNumber)
{
    SimDevice end;
    if (end.Open(comNumber))
        end.Drain(200);
}

Flooder::Flooder(SimDevice* device, const std::string& unit) : state_(new State), thread_(NULL)
{
    state_->device = device;
    state_->stop = 0;
    state_->written = 0;
    std::string u = unit.empty() ? "[" + std::string(60, 'f') + "]" : unit;
    while (state_->chunk.size() < 4000)
        state_->chunk += u;
    thread_ = CreateThread(NULL, 0, Run, state_, 0, NULL);
}

bool Flooder::Stop()
{
    if (thread_ == NULL)
        return true;
    InterlockedExchange(&state_->stop, 1);
    // Each write ends within its own bound; twice that is room enough on a loaded machine.
    if (WaitForSingleObject(thread_, 2 * (WRITE_LIMIT_MS + CANCEL_WAIT_MS)) != WAIT_OBJECT_0)
        return false;  // the writer keeps its state; Written() still reads it
    CloseHandle(thread_);
    thread_ = NULL;
    return true;
}

DWORD WINAPI Flooder::Run(LPVOID param)
{
    State* state = static_cast<State*>(param);
    while (state->stop == 0) {
        if (state->device->Write(state->chunk))
            InterlockedExchangeAdd(&state->written, static_cast<LONG>(state->chunk.size()));
    }
    return 0;
}
