// The reader thread on real (virtual) COM ports: reading until empty, writing whatever is
// owed, the stop exchange, and the automatic reply on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/channel_fixture.h"
#include "support/process_counts.h"
#include "support/sim_device.h"
#include "support/test_window.h"

namespace {

// Channel on COM<port>, device on COM<port + 10>, reader running.
class Reader : public ::testing::Test {
protected:
    void Start(int port, HWND window = NULL)
    {
        ASSERT_TRUE(dev.Open(port + 10));
        ASSERT_EQ(OpenLine(ch, port, window), 1) << ch.lastError;
        ASSERT_TRUE(StartAndWait(ch));
    }
    void TearDown() override { ch.ClosePort(); }

    // Waits for exactly `bytes` to arrive at the device, then for a quiet spell in which
    // nothing else may come.
    void ExpectOnLine(const std::string& bytes)
    {
        std::string got;
        dev.ReadFor(&got, bytes.size(), 5000);
        EXPECT_EQ(got, bytes);
    }
    void ExpectLineQuiet(DWORD ms)
    {
        std::string got;
        dev.ReadFor(&got, 1, ms);
        EXPECT_EQ(got, "") << "unexpected bytes on the line";
    }

    CountingChannel ch;
    SimDevice dev;
};

TEST_F(Reader, FramesArriveWholeAndInOrder)
{
    TestWindow window;
    Start(1, window.Handle());
    // One frame in pieces with pauses, so that it spans several wake-ups.
    const char* pieces[] = {"[pie", "ce", "s and ", "pauses]"};
    for (const char* p : pieces) {
        ASSERT_TRUE(dev.Write(p));
        Sleep(40);
    }
    // Then a burst: noise, several frames, a keep-alive and a frame cut at the end.
    ASSERT_TRUE(dev.Write("noise[a][bb]x]y[1S][ccc][tail"));
    ASSERT_TRUE(dev.Write("]"));

    ASSERT_EQ(window.WaitFor(WM_MSG_ARRIVED, 5, 5000), 5u);
    std::vector<std::string> expect = {"[pieces and pauses]", "[a]", "[bb]", "[ccc]", "[tail]"};
    EXPECT_EQ(DrainQueue(ch.receiveQueue), expect);
    for (const PostedMessage& m : window.Of(WM_MSG_ARRIVED))
        EXPECT_EQ(m.wParam, (WPARAM)1);
    ExpectOnLine("[1A]");
}

TEST_F(Reader, BurstLargerThanTheReadBufferArrivesIntact)
{
    Start(2);
    // 20000 bytes at once: more than one 8192-byte read, frames crossing the read boundaries.
    std::vector<std::string> frames;
    const size_t sizes[] = {8191, 7000, 4809};
    for (size_t i = 0; i < 3; ++i) {
        std::string f(sizes[i], 'a');
        for (size_t k = 1; k + 1 < f.size(); ++k)
            f[k] = static_cast<char>('a' + (k * 7 + i) % 26);
        f[0] = '[';
        f[f.size() - 1] = ']';
        frames.push_back(f);
    }
    ASSERT_TRUE(dev.Write(frames[0] + frames[1] + frames[2]));
    ASSERT_TRUE(WaitUntil([&] { return ch.receiveQueue.Count() == 3; }, 10000));
    std::vector<std::string> got = DrainQueue(ch.receiveQueue);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(got[i] == frames[i]) << "frame " << i << " differs (" << got[i].size() << " bytes)";
}

TEST_F(Reader, BytesBeforeTheReaderStartsArePurged)
{
    ASSERT_TRUE(dev.Open(13));
    ASSERT_EQ(OpenLine(ch, 3), 1);
    ASSERT_TRUE(dev.Write("[early]"));
    COMSTAT st;
    DWORD errors;
    ASSERT_TRUE(WaitUntil([&] {
        return ClearCommError(ch.portHandle, &errors, &st) && st.cbInQue == 7;
    }, 5000)) << "the early bytes never reached the port";
    ASSERT_TRUE(StartAndWait(ch));
    ASSERT_TRUE(dev.Write("[late]"));
    ASSERT_TRUE(WaitUntil([&] { return ch.receiveQueue.Count() >= 1; }, 5000));
    EXPECT_EQ(DrainQueue(ch.receiveQueue), std::vector<std::string>(1, "[late]"));
}

// Messages waiting when the reader starts, with no send request at all, are all written, one
// per write, oldest first.
TEST_F(Reader, QueuedMessagesReachTheLineWithoutFurtherRequests)
{
    ASSERT_TRUE(dev.Open(14));
    ASSERT_EQ(OpenLine(ch, 4), 1);
    std::string expect;
    for (int i = 0; i < QUEUE_CAPACITY; ++i) {
        std::string m = "[m" + std::to_string(i) + "]";
        ch.sendQueue.Push(m.data(), static_cast<int>(m.size()));
        expect += m;
    }
    ResetEvent(ch.sendEvent);
    ASSERT_TRUE(StartAndWait(ch));
    ExpectOnLine(expect);
    EXPECT_TRUE(WaitUntil([&] { return ch.writesDone == QUEUE_CAPACITY; }, 5000))
        << ch.writesDone << " writes";
    ExpectLineQuiet(200);
    EXPECT_EQ(ch.lastArgument, 0);
}

// An answer owed is written before the host's waiting messages.
TEST_F(Reader, AnswerOwedGoesBeforeWaitingMessages)
{
    ASSERT_TRUE(dev.Open(14));
    ASSERT_EQ(OpenLine(ch, 4), 1);
    ch.sendQueue.Push("[h1]", 4);
    ch.sendQueue.Push("[h2]", 4);
    ch.answersOwed = 1;
    ch.WriteNext();
    ch.WriteNext();
    ch.answersOwed = 1;
    ch.WriteNext();
    ch.WriteNext();
    ExpectOnLine("[1A][h1][1A][h2]");
    EXPECT_EQ(ch.writesDone, 4);
}

TEST_F(Reader, OnlyMessagesUpTo63BytesReachTheLine)
{
    Start(5);
    const std::string m63 = "[" + std::string(61, 'x') + "]";
    const std::string m64 = "[" + std::string(62, 'y') + "]";
    ch.QueueSend(m63.data(), 63);
    ExpectOnLine(m63);
    ASSERT_TRUE(WaitUntil([&] { return ch.writesDone == 1; }, 5000));

    ch.QueueSend(m64.data(), 64);
    ASSERT_TRUE(WaitUntil([&] { return ch.writesDone == 2; }, 5000))
        << "a dropped message still counts as a write attempt";
    ch.QueueSend("", 0);
    ASSERT_TRUE(WaitUntil([&] { return ch.writesDone == 3; }, 5000));
    ch.QueueSend("[after]", 7);
    ExpectOnLine("[after]");  // nothing of the 64-byte or empty message came before it
    EXPECT_EQ(ch.lastArgument, 0);
}

TEST_F(Reader, SendRequestOnEmptyQueueWritesNothing)
{
    Start(6);
    SetEvent(ch.sendEvent);
    ExpectLineQuiet(300);
    EXPECT_EQ(ch.writesDone, 0);
    ch.QueueSend("[one]", 5);
    ExpectOnLine("[one]");
    EXPECT_TRUE(WaitUntil([&] { return ch.writesDone == 1; }, 5000));
}

TEST_F(Reader, StopWinsOverASimultaneousSendRequest)
{
    ASSERT_TRUE(dev.Open(17));
    ASSERT_EQ(OpenLine(ch, 7), 1);
    ch.sendQueue.Push("[never]", 7);
    SetEvent(ch.sendEvent);
    SetEvent(ch.stopEvent);  // both are set when the new reader first waits
    ASSERT_EQ(ch.StartReader(), 1);
    HANDLE thread = NULL;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), ch.threadHandle, GetCurrentProcess(),
                                &thread, SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, 0));
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(ch.readerRunning, 0);
    EXPECT_EQ(ch.writesDone, 0);
    EXPECT_EQ(ch.StopReader(), 1) << "the reader that ended is collected";
    EXPECT_EQ(ch.threadHandle, (HANDLE)NULL);
    ExpectLineQuiet(200);
}

TEST_F(Reader, CloseWhileWaitingStopsAtTheFirstWait)
{
    Start(8);
    HANDLE thread = NULL;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), ch.threadHandle, GetCurrentProcess(),
                                &thread, SYNCHRONIZE, FALSE, 0));
    EXPECT_EQ(ch.StopReader(), 1);
    EXPECT_STREQ(ch.lastError, "");
    EXPECT_EQ(ch.threadHandle, (HANDLE)NULL);
    // The thread itself is gone too (stoppedEvent comes just before its return).
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    CloseHandle(thread);
    // Its pending port-event wait was ended: the device closes and reopens cleanly.
    ch.ClosePort();
    ASSERT_EQ(OpenLine(ch, 8), 1) << ch.lastError;
    ASSERT_TRUE(StartAndWait(ch));
    ASSERT_TRUE(dev.Write("[again]"));
    EXPECT_TRUE(WaitUntil([&] { return ch.receiveQueue.Count() == 1; }, 5000));
}

TEST_F(Reader, KeepAlivesInOneReadGetAnAnswerEach)
{
    Start(9);
    ASSERT_TRUE(dev.Write("[1S][1S]"));
    ExpectOnLine("[1A][1A]");
    ASSERT_TRUE(dev.Write("[1S][x][1S][1S]"));
    ExpectOnLine("[1A][1A][1A]");
    ExpectLineQuiet(200);
    EXPECT_EQ(ch.receiveQueue.Count(), 1);
}

// Keep-alives every 50 ms while the host keeps messages waiting: each answer comes within a
// pass of its keep-alive, none waits for a later request, and no message is lost.
TEST_F(Reader, KeepAlivesAreAnsweredPromptlyWhileTheHostSends)
{
    Start(10);
    const int keepAlives = 60;
    const int messages = 300;
    struct Host {
        static DWORD WINAPI Run(LPVOID p)
        {
            PortChannel* channel = static_cast<PortChannel*>(p);
            for (int i = 0; i < messages; ++i) {
                while (channel->sendQueue.Count() >= 8)
                    Sleep(1);
                std::string m = "[h" + std::to_string(i) + "]";
                channel->QueueSend(m.data(), static_cast<int>(m.size()));
            }
            return 0;
        }
    };
    HANDLE host = CreateThread(NULL, 0, Host::Run, &ch, 0, NULL);
    ASSERT_NE(host, (HANDLE)NULL);

    std::vector<ULONGLONG> sentAt, answeredAt;
    std::string line, hostOrder;
    size_t scanned = 0;
    ULONGLONG end = GetTickCount64() + 60000;
    while (answeredAt.size() < static_cast<size_t>(keepAlives) && GetTickCount64() < end) {
        ULONGLONG now = GetTickCount64();
        if (sentAt.size() < static_cast<size_t>(keepAlives) &&
            (sentAt.empty() || now - sentAt.back() >= 50)) {
            ASSERT_TRUE(dev.Write("[1S]"));
            sentAt.push_back(GetTickCount64());
        }
        dev.ReadFor(&line, 1, 2);
        ULONGLONG readAt = GetTickCount64();
        for (size_t close; (close = line.find(']', scanned)) != std::string::npos;) {
            std::string frame = line.substr(scanned, close + 1 - scanned);
            scanned = close + 1;
            if (frame == "[1A]")
                answeredAt.push_back(readAt);
            else
                hostOrder += frame;
        }
    }
    WaitForSingleObject(host, 30000);
    CloseHandle(host);
    ASSERT_EQ(answeredAt.size(), static_cast<size_t>(keepAlives)) << "keep-alives unanswered";

    // Every host message, in order, with no request after the last.
    std::string expect;
    for (int i = 0; i < messages; ++i)
        expect += "[h" + std::to_string(i) + "]";
    if (hostOrder.size() < expect.size())
        dev.ReadFor(&hostOrder, expect.size() - hostOrder.size(), 10000);
    EXPECT_EQ(hostOrder, expect);

    std::vector<ULONGLONG> delays;
    for (size_t i = 0; i < answeredAt.size(); ++i)
        delays.push_back(answeredAt[i] - sentAt[i]);
    std::sort(delays.begin(), delays.end());
    std::printf("keep-alive answers: median %llu ms, slowest %llu ms\n",
                (unsigned long long)delays[delays.size() / 2], (unsigned long long)delays.back());
    // A pass writes one message, a few milliseconds on this line; the bound leaves room for a
    // loaded machine, while an answer that waits for the next request lags a whole period.
    EXPECT_LT(delays[delays.size() / 2], 25u);
    EXPECT_LT(delays.back(), 1000u);
}

// A reopen ends the running reader before it empties the queues and resets the events: a
// reader reset under its own wait never sees it end, and one still running keeps pushing.
TEST_F(Reader, ReopenWhileTheDeviceFloodsKeepsNothingFromBefore)
{
    Start(2);
    Flooder flood(&dev);
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(WaitUntil([&] { return ch.receiveQueue.Count() > 0; }, 10000))
            << "no frame came before reopen " << i;
        ASSERT_EQ(OpenLine(ch, 2), 1) << "reopen " << i << ": " << ch.lastError;
        ASSERT_EQ(ch.receiveQueue.Count(), 0) << "reopen " << i << " kept a frame of the old reader";
        ASSERT_TRUE(StartAndWait(ch)) << "reopen " << i;
    }
    flood.Stop();
}

TEST_F(Reader, OpenCloseLoopLeaksNothing)
{
    ASSERT_TRUE(dev.Open(11));
    auto cycle = [&](int i) {
        ASSERT_EQ(OpenLine(ch, 1), 1) << ch.lastError;
        ASSERT_TRUE(StartAndWait(ch));
        std::string frame = "[c" + std::to_string(i) + "]";
        ASSERT_TRUE(dev.Write(frame));
        ASSERT_TRUE(WaitUntil([&] { return ch.receiveQueue.Count() == 1; }, 5000)) << i;
        ch.QueueSend("[h]", 3);
        ExpectOnLine("[h]");
        ch.ClosePort();
        ASSERT_EQ(ch.IsOpen(), 0);
    };
    for (int i = 0; i < 10; ++i)
        cycle(i);
    DWORD before = HandleCount();
    int threadsBefore = ThreadCount();
    for (int i = 0; i < 300; ++i) {
        cycle(i);
        if (HasFatalFailure())
            return;
    }
    DWORD after = HandleCount();
    ASSERT_GT(before, 0u) << "handles cannot be counted here";
    EXPECT_LE(after, before + 3) << "handles before " << before << ", after " << after;
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threadsBefore; }, 5000))
        << "threads before " << threadsBefore << ", after " << ThreadCount();
}

}  // namespace

namespace {

// A device that stops reading stalls the reader inside a write, where it cannot see a stop
// request. Closing must still end within its bound: it aborts the write and takes the
// reader back, rather than closing the device and events under it.
TEST_F(Reader, CloseIsBoundedWhenWritesStall)
{
    Start(3);
    const std::string m = "[" + std::string(61, 's') + "]";
    LONG last = -1;
    ULONGLONG lastChange = GetTickCount64();
    ULONGLONG end = lastChange + 60000;
    // Feed writes until they stop completing for a while: the line's buffers are full.
    while (GetTickCount64() < end && GetTickCount64() - lastChange < 1500) {
        if (ch.sendQueue.Count() < 8)
            ch.QueueSend(m.data(), 63);
        if (ch.writesDone != last) {
            last = ch.writesDone;
            lastChange = GetTickCount64();
        }
        Sleep(1);
    }
    ASSERT_LT(GetTickCount64(), end) << "writes never stalled";
    HANDLE thread = NULL;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), ch.threadHandle, GetCurrentProcess(),
                                &thread, SYNCHRONIZE, FALSE, 0));

    ch.ClosePort();
    EXPECT_EQ(ch.IsOpen(), 0) << ch.lastError;
    EXPECT_EQ(ch.threadHandle, (HANDLE)NULL);
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0) << "reader outlived the close";
    CloseHandle(thread);

    dev.Drain(200);
    ASSERT_EQ(OpenLine(ch, 3), 1) << ch.lastError;
    ASSERT_TRUE(StartAndWait(ch));
    ch.QueueSend("[free]", 6);
    std::string got;
    EXPECT_TRUE(dev.ReadUntil(&got, "[free]", 10000)) << "the line did not recover";
}

}  // namespace
