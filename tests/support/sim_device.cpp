#include "sim_device.h"

#include <cstdio>

ULONGLONG NowMs()
{
    return GetTickCount64();
}

bool SimDevice::Open(int comNumber)
{
    Close();
    char name[32];
    std::snprintf(name, sizeof name, "\\\\.\\COM%d", comNumber);
    handle_ = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (handle_ == INVALID_HANDLE_VALUE)
        return false;
    DCB dcb;
    ZeroMemory(&dcb, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (GetCommState(handle_, &dcb)) {
        BuildCommDCBA("baud=4800 parity=n data=8 stop=1", &dcb);
        SetCommState(handle_, &dcb);
    }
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
    COMMTIMEOUTS t;
    ZeroMemory(&t, sizeof t);
    t.WriteTotalTimeoutConstant = 5000;
    SetCommTimeouts(handle_, &t);
    DWORD written = 0;
    return WriteFile(handle_, data, length, &written, NULL) && written == length;
}

size_t SimDevice::ReadFor(std::string* out, size_t want, DWORD deadlineMs)
{
    size_t before = out->size();
    ULONGLONG end = NowMs() + deadlineMs;
    while (out->size() - before < want) {
        ULONGLONG now = NowMs();
        if (now >= end)
            break;
        // Returns as soon as one byte is there, or when the time left has passed.
        COMMTIMEOUTS t;
        ZeroMemory(&t, sizeof t);
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutMultiplier = MAXDWORD;
        t.ReadTotalTimeoutConstant = (DWORD)(end - now);
        SetCommTimeouts(handle_, &t);
        char buf[4096];
        DWORD space = (DWORD)(want - (out->size() - before));
        if (space > sizeof buf)
            space = sizeof buf;
        DWORD got = 0;
        if (!ReadFile(handle_, buf, space, &got, NULL))
            break;
        out->append(buf, got);
    }
    return out->size() - before;
}

size_t SimDevice::ReadSome(std::string* out, DWORD deadlineMs)
{
    COMMTIMEOUTS t;
    ZeroMemory(&t, sizeof t);
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = MAXDWORD;
    t.ReadTotalTimeoutConstant = deadlineMs;
    SetCommTimeouts(handle_, &t);
    char buf[4096];
    DWORD got = 0;
    if (!ReadFile(handle_, buf, sizeof buf, &got, NULL))
        return 0;
    out->append(buf, got);
    return got;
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

Flooder::Flooder(SimDevice* device, const std::string& unit)
    : device_(device), thread_(NULL), stop_(0), written_(0)
{
    std::string u = unit.empty() ? "[" + std::string(60, 'f') + "]" : unit;
    while (chunk_.size() < 4000)
        chunk_ += u;
    thread_ = CreateThread(NULL, 0, Run, this, 0, NULL);
}

void Flooder::Stop()
{
    if (thread_ == NULL)
        return;
    InterlockedExchange(&stop_, 1);
    WaitForSingleObject(thread_, INFINITE);  // each write gives up within its time-out
    CloseHandle(thread_);
    thread_ = NULL;
}

DWORD WINAPI Flooder::Run(LPVOID param)
{
    Flooder* self = static_cast<Flooder*>(param);
    while (self->stop_ == 0) {
        if (self->device_->Write(self->chunk_))
            InterlockedExchangeAdd(&self->written_, static_cast<LONG>(self->chunk_.size()));
    }
    return 0;
}
