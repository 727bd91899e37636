// Hosts without a window: this program never calls LoadSetDll and has no window at all. It
// waits for frames with TalvorWaitMsg and on the ports' frame events, opens ports by name, and
// lists the ports that exist.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "talvor.h"
#include "support/sim_device.h"
#include "support/wait_until.h"

namespace {

// The rig maps COM110 onto the library end of pair 10 (COM10 <-> COM20).
const char* const PAST_NINETY_NINE = "com110";

std::string WaitFrame(int port, DWORD ms)
{
    static char buf[TALVOR_RECEIVE_BUFFER_SIZE];
    std::memset(buf, 'x', sizeof buf);
    int n = TalvorWaitMsg(port, buf, ms);
    EXPECT_GE(n, 0);
    EXPECT_LT(n, TALVOR_RECEIVE_BUFFER_SIZE);
    EXPECT_EQ(buf[n], 0) << "terminator right behind the frame";
    return std::string(buf, static_cast<size_t>(n));
}

std::string LastError(int port)
{
    char text[TALVOR_ERROR_TEXT_SIZE];
    TalvorGetLastError(port, text, sizeof text);
    return text;
}

// Runs `body` on a thread of its own; false when it has not returned within `ms` (the thread
// is then left to itself).
template <class F>
bool FinishesWithin(F body, DWORD ms)
{
    struct Call {
        static DWORD WINAPI Run(LPVOID f)
        {
            (*static_cast<F*>(f))();
            return 0;
        }
    };
    F* copy = new F(body);
    HANDLE thread = CreateThread(NULL, 0, Call::Run, copy, 0, NULL);
    if (thread == NULL)
        return false;
    bool done = WaitForSingleObject(thread, ms) == WAIT_OBJECT_0;
    CloseHandle(thread);
    if (done)
        delete copy;
    return done;
}

class NoWindow : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (int p = 1; p <= TALVOR_MAX_PORTS; ++p)
            TalvorClose(p);
    }
    // Opens port n on COMn and its device end COM(n+10).
    void Open(int port, SimDevice* dev)
    {
        ASSERT_TRUE(dev->Open(port + 10));
        ASSERT_EQ(TalvorOpen(port), 1) << LastError(port);
    }
};

TEST_F(NoWindow, WaitMsgGetsEveryFrameOfABurstInOrder)
{
    SimDevice dev;
    Open(1, &dev);
    std::string burst;
    for (int i = 1; i <= 32; ++i)
        burst += "[burst" + std::to_string(i) + "]";
    ASSERT_TRUE(dev.Write(burst));
    for (int i = 1; i <= 32; ++i)
        ASSERT_EQ(WaitFrame(1, 10000), "[burst" + std::to_string(i) + "]");
    EXPECT_EQ(WaitFrame(1, 0), "") << "nothing but the burst";
}

TEST_F(NoWindow, WaitMsgKeepsItsTimeOut)
{
    SimDevice dev;
    Open(2, &dev);
    // Not shorter than asked, and not much longer (a generous bound for a loaded machine).
    const DWORD timeouts[] = {0, 50, 300};
    for (DWORD ms : timeouts) {
        SCOPED_TRACE(ms);
        ULONGLONG start = NowMs();
        EXPECT_EQ(WaitFrame(2, ms), "");
        ULONGLONG took = NowMs() - start;
        EXPECT_GE(took + 1, ms) << "the wait ended early";
        EXPECT_LE(took, ms + 2000) << "the wait overran";
    }
    // A frame ends a long wait as it comes.
    ULONGLONG start = NowMs();
    ASSERT_TRUE(dev.Write("[soon]"));
    EXPECT_EQ(WaitFrame(2, 30000), "[soon]");
    EXPECT_LT(NowMs() - start, 10000u);
}

TEST_F(NoWindow, WaitMsgOnABadOrClosedPortReturnsAtOnce)
{
    const int ports[] = {0, -1, 10, INT_MIN, INT_MAX, 5};  // 5 is closed
    for (int p : ports) {
        SCOPED_TRACE(p);
        static char buf[TALVOR_RECEIVE_BUFFER_SIZE];
        std::memset(buf, 'x', sizeof buf);
        int got = -1;
        ASSERT_TRUE(FinishesWithin([p, &got] { got = TalvorWaitMsg(p, buf, INFINITE); }, 5000));
        EXPECT_EQ(got, 0);
        EXPECT_EQ(buf[0], 0);
        EXPECT_EQ(buf[1], 'x');
    }
}

struct Waiter {
    int port;
    volatile LONG entered;
    int result;
    ULONGLONG returnedAt;
};

DWORD WINAPI WaitForever(LPVOID arg)
{
    Waiter* w = static_cast<Waiter*>(arg);
    static char buf[TALVOR_RECEIVE_BUFFER_SIZE];
    InterlockedExchange(&w->entered, 1);
    w->result = TalvorWaitMsg(w->port, buf, INFINITE);
    w->returnedAt = NowMs();
    return 0;
}

// The close and the reopen each end a wait under way: the waiter must not sleep on.
TEST_F(NoWindow, CloseOrReopenFromAnotherThreadWakesAWaiter)
{
    SimDevice dev;
    Open(3, &dev);
    for (int reopen = 0; reopen <= 1; ++reopen) {
        SCOPED_TRACE(reopen ? "reopen" : "close");
        Waiter w = {3, 0, -1, 0};
        HANDLE thread = CreateThread(NULL, 0, WaitForever, &w, 0, NULL);
        ASSERT_NE(thread, (HANDLE)NULL);
        ASSERT_TRUE(WaitUntil([&] { return w.entered != 0; }, 5000));
        if (reopen)
            ASSERT_EQ(TalvorOpen(3), 1);
        else
            TalvorClose(3);
        ULONGLONG done = NowMs();
        ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0) << "the waiter slept on";
        CloseHandle(thread);
        EXPECT_EQ(w.result, 0);
        EXPECT_LE(w.returnedAt, done + 100) << "woken " << (w.returnedAt - done) << " ms late";
    }
    // The reopened port still delivers.
    ASSERT_EQ(TalvorOpen(3), 1);
    ASSERT_TRUE(dev.Write("[after]"));
    EXPECT_EQ(WaitFrame(3, 10000), "[after]");
}

TEST_F(NoWindow, FrameEventFollowsTheQueueAndOutlivesReopens)
{
    EXPECT_EQ(TalvorGetMsgEvent(0), (HANDLE)NULL);
    EXPECT_EQ(TalvorGetMsgEvent(10), (HANDLE)NULL);
    EXPECT_EQ(TalvorGetMsgEvent(-1), (HANDLE)NULL);
    std::vector<HANDLE> events;
    for (int p = 1; p <= TALVOR_MAX_PORTS; ++p) {
        HANDLE e = TalvorGetMsgEvent(p);
        ASSERT_NE(e, (HANDLE)NULL) << "port " << p << ", closed";
        for (HANDLE other : events)
            EXPECT_NE(e, other) << "port " << p << " shares an event";
        events.push_back(e);
    }

    SimDevice dev;
    Open(4, &dev);
    HANDLE e = TalvorGetMsgEvent(4);
    EXPECT_EQ(e, events[3]) << "opening changed the handle";
    EXPECT_EQ(WaitForSingleObject(e, 0), (DWORD)WAIT_TIMEOUT) << "signalled over an empty queue";
    ASSERT_TRUE(dev.Write("[one][two]"));
    ASSERT_EQ(WaitForSingleObject(e, 10000), (DWORD)WAIT_OBJECT_0);
    ASSERT_TRUE(WaitUntil(
        [&] {
            TalvorStatus s;
            s.size = sizeof s;
            return TalvorGetStatus(4, &s) && s.framesWaiting == 2;
        },
        10000));
    char buf[TALVOR_RECEIVE_BUFFER_SIZE];
    EXPECT_EQ(TalvorGetMsg(4, buf), 5);
    EXPECT_EQ(WaitForSingleObject(e, 0), (DWORD)WAIT_OBJECT_0) << "a frame is still waiting";
    EXPECT_EQ(TalvorGetMsg(4, buf), 5);
    EXPECT_EQ(WaitForSingleObject(e, 0), (DWORD)WAIT_TIMEOUT) << "still signalled once empty";

    // A close empties the queue, and the event says so; the handle stays the slot's.
    ASSERT_TRUE(dev.Write("[left]"));
    ASSERT_EQ(WaitForSingleObject(e, 10000), (DWORD)WAIT_OBJECT_0);
    TalvorClose(4);
    EXPECT_EQ(WaitForSingleObject(e, 0), (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(TalvorGetMsgEvent(4), e);
    Open(4, &dev);
    EXPECT_EQ(TalvorGetMsgEvent(4), e);
    ASSERT_TRUE(dev.Write("[again]"));
    ASSERT_EQ(WaitForSingleObject(e, 10000), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(TalvorGetMsg(4, buf), 7);
}

// One thread, one wait on all nine events, while every device sends: every frame arrives,
// in order per port, and every wake-up finds a frame.
TEST_F(NoWindow, OneThreadWaitsOnNinePortsEvents)
{
    SimDevice devs[TALVOR_MAX_PORTS];
    HANDLE events[TALVOR_MAX_PORTS];
    for (int p = 1; p <= TALVOR_MAX_PORTS; ++p) {
        Open(p, &devs[p - 1]);
        events[p - 1] = TalvorGetMsgEvent(p);
    }
    const int rounds = 10;
    for (int r = 0; r < rounds; ++r) {
        for (int p = 1; p <= TALVOR_MAX_PORTS; ++p)
            ASSERT_TRUE(
                devs[p - 1].Write("[p" + std::to_string(p) + "#" + std::to_string(r) + "]"));
    }
    std::vector<int> next(TALVOR_MAX_PORTS + 1, 0);
    int total = 0, emptyWakes = 0;
    ULONGLONG end = GetTickCount64() + 30000;
    char buf[TALVOR_RECEIVE_BUFFER_SIZE];
    while (total < rounds * TALVOR_MAX_PORTS && GetTickCount64() < end) {
        DWORD r = WaitForMultipleObjects(TALVOR_MAX_PORTS, events, FALSE, 5000);
        if (r == WAIT_TIMEOUT)
            continue;
        ASSERT_LT(r, (DWORD)(WAIT_OBJECT_0 + TALVOR_MAX_PORTS));
        int p = static_cast<int>(r - WAIT_OBJECT_0) + 1;
        int n = TalvorGetMsg(p, buf);
        if (n == 0)
            ++emptyWakes;
        for (; n > 0; n = TalvorGetMsg(p, buf)) {
            EXPECT_EQ(std::string(buf, n),
                      "[p" + std::to_string(p) + "#" + std::to_string(next[p]) + "]");
            ++next[p];
            ++total;
        }
    }
    for (int p = 1; p <= TALVOR_MAX_PORTS; ++p)
        EXPECT_EQ(next[p], rounds) << "port " << p;
    EXPECT_EQ(emptyWakes, 0) << "an event was signalled over an empty queue";
}

struct Fetcher {
    HANDLE event;
    int port;
    volatile LONG stop;
    LONG wakes, emptyWakes, frames;
};

// Waits on the event and fetches until the queue is empty, over and over.
DWORD WINAPI FetchOnEvent(LPVOID arg)
{
    Fetcher* f = static_cast<Fetcher*>(arg);
    static char buf[TALVOR_RECEIVE_BUFFER_SIZE];
    while (!f->stop) {
        if (WaitForSingleObject(f->event, 100) != WAIT_OBJECT_0)
            continue;
        ++f->wakes;
        int n = TalvorGetMsg(f->port, buf);
        if (n == 0)
            ++f->emptyWakes;
        for (; n > 0; n = TalvorGetMsg(f->port, buf))
            ++f->frames;
    }
    return 0;
}

// Under a flood the reader pushes while the fetcher takes: the event is set and reset
// thousands of times, and must never be left signalled over a queue the fetch has emptied.
TEST_F(NoWindow, FrameEventNeverSignalledOverAnEmptyQueueUnderAFlood)
{
    SimDevice dev;
    Open(6, &dev);
    Fetcher f = {TalvorGetMsgEvent(6), 6, 0, 0, 0, 0};
    HANDLE thread = CreateThread(NULL, 0, FetchOnEvent, &f, 0, NULL);
    ASSERT_NE(thread, (HANDLE)NULL);
    {
        Flooder flood(&dev);
        EXPECT_TRUE(WaitUntil([&] { return f.wakes >= 1000; }, 60000)) << f.wakes << " wake-ups";
    }
    InterlockedExchange(&f.stop, 1);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    CloseHandle(thread);
    std::printf("%ld wake-ups, %ld frames\n", f.wakes, f.frames);
    TalvorClose(6);
    DrainLibraryEnd(6);
    EXPECT_GE(f.frames, f.wakes);
    EXPECT_EQ(f.emptyWakes, 0) << "wake-ups that found the queue empty";
}

// Slot n on any COM port: the rig's COM17 (the device end of pair 7) and a number past 99.
TEST_F(NoWindow, OpenNameReachesAnyComPortBothWays)
{
    struct Case {
        int slot;
        const char* name;
        int device;  // the other end
    } cases[] = {
        {1, "COM17", 7},
        {1, "\\\\.\\COM17", 7},
        {1, "com17", 7},
        {2, PAST_NINETY_NINE, 20},
        // Past the COM255 of 1.3.0; the rig links them to pair 10's library end as well.
        {2, "COM300", 20},
        {2, "\\\\.\\COM300", 20},
        {2, "\\\\.\\com4096", 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice dev;
        ASSERT_TRUE(dev.Open(c.device));
        ASSERT_EQ(TalvorOpenName(c.slot, c.name), 1) << LastError(c.slot);
        EXPECT_EQ(TalvorGetPort(c.slot), 1);
        EXPECT_EQ(LastError(c.slot), "");
        ASSERT_TRUE(dev.Write("[to-host]"));
        EXPECT_EQ(WaitFrame(c.slot, 10000), "[to-host]");
        EXPECT_EQ(TalvorSendMsg(c.slot, "[to-device]", 11), 1);
        std::string line;
        EXPECT_TRUE(dev.ReadUntil(&line, "[to-device]", 5000)) << line;
        TalvorClose(c.slot);
    }
}

TEST_F(NoWindow, OpenNameRefusesWhatIsNotASerialPortAndTouchesNothing)
{
    SimDevice dev;
    Open(2, &dev);  // an open slot must stay as it is
    const std::string longName = "\\\\.\\" + std::string(TALVOR_DEVICE_NAME_SIZE - 4, 'A');
    const char* const refused[] = {
        "",
        "C:\\talvor\\port.txt",  // a file
        "port.txt",
        "C:",  // a drive
        "\\\\.\\C:",
        "\\\\.\\PhysicalDrive0",  // a disk
        "\\\\.\\pipe\\talvor",
        "\\\\?\\COM1",
        "..\\COM1",
        "/dev/ttyS0",
        "COM",
        "COM0",
        "COM4097",
        "COM017",
        "COM+5",
        "COM1:",
        "COM1 ",
        "NUL",
        "\\\\.\\COM0",
        "\\\\.\\AUX",
        "\\\\.\\LPT1",
        longName.c_str(),
    };
    for (int slot : {2, 3}) {
        for (const char* name : refused) {
            SCOPED_TRACE(name);
            EXPECT_EQ(TalvorOpenName(slot, name), 0);
            EXPECT_NE(LastError(slot).find("Not a serial device name"), std::string::npos)
                << LastError(slot);
            if (name == longName.c_str()) {
                EXPECT_NE(LastError(slot).find("error 206"), std::string::npos) << "too long";
            }
        }
        EXPECT_EQ(TalvorOpenName(slot, NULL), 0);
        EXPECT_NE(LastError(slot).find("Not a serial device name"), std::string::npos);
    }
    std::printf("a refusal reads: %s\n", LastError(2).c_str());
    EXPECT_EQ(TalvorGetPort(3), 0) << "a refused name opened the slot";
    EXPECT_EQ(TalvorGetPort(2), 1) << "a refused name closed the slot";
    ASSERT_TRUE(dev.Write("[still]"));
    EXPECT_EQ(WaitFrame(2, 10000), "[still]");
    EXPECT_EQ(TalvorOpenName(0, "COM1"), 0);
    EXPECT_EQ(TalvorOpenName(10, "COM1"), 0);

    // A name that passes but names nothing is the device's failure, not the name's.
    EXPECT_EQ(TalvorOpenName(3, "\\\\.\\TalvorNoSuchPort"), 0);
    EXPECT_NE(LastError(3).find("Port is not found"), std::string::npos) << LastError(3);
    EXPECT_EQ(TalvorGetPort(3), 0);
}

}  // namespace
