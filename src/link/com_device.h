// A COM port as a Device: the Win32 serial calls on its handle.
#pragma once

#include "device.h"

class ComDevice : public Device {
public:
    explicit ComDevice(HANDLE opened) : handle(opened) {}
    ~ComDevice() override;
    void Purge() override;
    BOOL StartWait(PortIo* io) override;
    DWORD WaitEvents(PortIo* io) override;
    void EndWait() override;
    BOOL Status(DWORD* errors, DWORD* waiting) override;
    BOOL StartRead(PortIo* io, DWORD want) override;
    BOOL StartWrite(PortIo* io, DWORD length) override;
    BOOL Result(PortIo* io, OVERLAPPED* record, DWORD* bytes) override;
    void Cancel(OVERLAPPED* record) override;
    void Abort() override;

    HANDLE handle;

private:
    ComDevice(const ComDevice&);
    ComDevice& operator=(const ComDevice&);
};

// OpenDevice for a COM port's path (DevicePathOf).
FailureStep OpenComDevice(const char* name, const LineSettings& line, Device** device, DWORD* code);
