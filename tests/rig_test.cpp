// The rig itself: bytes cross a null-modem pair under Wine and are seen the way the library
// sees them, with an overlapped port-event wait, ClearCommError and ReadFile.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/sim_device.h"

namespace {

struct Overlapped {
    OVERLAPPED ov;
    Overlapped() { ZeroMemory(&ov, sizeof ov); ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL); }
    ~Overlapped() { CloseHandle(ov.hEvent); }
};

TEST(Rig, BytesCrossAPairThroughOverlappedEventWait)
{
    HANDLE port = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, NULL);
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << "COM1 did not open: " << GetLastError();
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR));
    PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR);

    HANDLE device = CreateFileA("\\\\.\\COM11", GENERIC_READ | GENERIC_WRITE, 0, NULL,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << "COM11 did not open: " << GetLastError();

    Overlapped wait, write, read;
    DWORD mask = 0;
    BOOL at_once = WaitCommEvent(port, &mask, &wait.ov);
    ASSERT_TRUE(at_once || GetLastError() == ERROR_IO_PENDING) << GetLastError();

    const std::string sent = "[hello rig]";
    DWORD written = 0;
    if (!WriteFile(device, sent.data(), (DWORD)sent.size(), &written, &write.ov)) {
        ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
        ASSERT_TRUE(GetOverlappedResult(device, &write.ov, &written, TRUE));
    }
    EXPECT_EQ(written, sent.size());

    std::string received;
    ULONGLONG end = NowMs() + 10000;
    while (received.size() < sent.size() && NowMs() < end) {
        if (!at_once) {
            ASSERT_EQ(WaitForSingleObject(wait.ov.hEvent, (DWORD)(end - NowMs())), WAIT_OBJECT_0);
        }
        ASSERT_TRUE(mask & EV_RXCHAR) << "mask " << mask;
        COMSTAT status;
        DWORD errors = 0;
        ASSERT_TRUE(ClearCommError(port, &errors, &status));
        if (status.cbInQue > 0) {
            char buf[256];
            DWORD got = 0;
            if (!ReadFile(port, buf, status.cbInQue, &got, &read.ov)) {
                ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
                ASSERT_TRUE(GetOverlappedResult(port, &read.ov, &got, TRUE));
            }
            received.append(buf, got);
        }
        mask = 0;
        at_once = WaitCommEvent(port, &mask, &wait.ov);
        ASSERT_TRUE(at_once || GetLastError() == ERROR_IO_PENDING) << GetLastError();
    }
    EXPECT_EQ(received, sent);

    SetCommMask(port, 0);  // ends the pending wait before the handle goes
    DWORD ignored;
    GetOverlappedResult(port, &wait.ov, &ignored, TRUE);
    CloseHandle(device);
    CloseHandle(port);
}

TEST(Rig, SimDeviceReadsWithADeadline)
{
    SimDevice dev;
    ASSERT_TRUE(dev.Open(12));
    SimDevice other;
    ASSERT_TRUE(other.Open(2));
    ASSERT_TRUE(other.Write("[ping]"));
    std::string got;
    EXPECT_TRUE(dev.ReadUntil(&got, "]", 5000));
    EXPECT_EQ(got, "[ping]");

    ULONGLONG start = NowMs();
    std::string none;
    EXPECT_EQ(dev.ReadFor(&none, 1, 300), 0u);
    EXPECT_GE(NowMs() - start, 250u) << "a read with nothing to read must wait out its deadline";
}

// Takes in whatever reaches a device end until stopped, so that writes to the far end never
// stall and follow each other quickly.
struct Sink {
    explicit Sink(SimDevice* d) : device(d), stop(false), thread([this] {
        std::string bytes;
        while (!stop) {
            device->ReadSome(&bytes, 20);
            bytes.clear();
        }
    })
    {
    }
    ~Sink()
    {
        stop = true;
        thread.join();
    }
    SimDevice* device;
    std::atomic<bool> stop;
    std::thread thread;
};

// Another thread writing through the same device changes nothing for a read: the time-outs
// are the handle's, so a call that set its own would take them from the other thread, and a
// read could wait for bytes that never come.
TEST(Rig, SimDeviceReadKeepsItsDeadlineWhileAFlooderWrites)
{
    SimDevice dev;
    ASSERT_TRUE(dev.Open(13));
    SimDevice peer;
    ASSERT_TRUE(peer.Open(3));
    {
        Sink sink(&peer);
        Flooder flood(&dev, "[1S]");
        for (int i = 0; i < 200; ++i) {
            ULONGLONG start = NowMs();
            std::string none;
            EXPECT_EQ(dev.ReadFor(&none, 1, 20), 0u) << "nothing was sent to this end";
            // 20 ms asked; the bound is loose for a loaded machine, where a lost deadline is
            // for ever (or until the writer's next call).
            ASSERT_LT(NowMs() - start, 4000u) << "read " << i << " outlived its deadline";
        }
        ASSERT_TRUE(flood.Stop()) << "the flooder did not stop";
        EXPECT_GT(flood.Written(), 0) << "the flooder wrote nothing: the read was not tested";
    }
    peer.Drain(200);  // what was still on its way: none of it for the next test of this pair
}

}  // namespace
