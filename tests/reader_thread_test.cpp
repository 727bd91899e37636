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
        return ClearCommError(PortHandle(ch), &errors, &st) && st.cbInQue == 7;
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

// One write, started and ended as the reader does, without a reader.
void WriteOne(PortChannel& ch)
{
    ch.WriteNext();
    if (ch.writeLength == 0)
        return;
    ASSERT_EQ(WaitForSingleObject(ch.io->write.hEvent, 5000), WAIT_OBJECT_0) << "write never ended";
    ch.WriteEnded();
}

// An answer owed goes before the host's waiting messages, but never twice in a row while one
// waits: a device that keeps asking cannot hold the host back.
TEST_F(Reader, AnswersAndWaitingMessagesTakeTurns)
{
    struct Case {
        int answers;
        std::vector<std::string> messages;
        std::string line;
    } cases[] = {
        {1, {"[h1]", "[h2]"}, "[1A][h1][h2]"},
        {3, {"[h1]", "[h2]"}, "[1A][h1][1A][h2][1A]"},
        {2, {}, "[1A][1A]"},
        {0, {"[h1]"}, "[h1]"},
    };
    ASSERT_TRUE(dev.Open(14));
    ASSERT_EQ(OpenLine(ch, 4), 1);
    for (const Case& c : cases) {
        ch.writeKind = PortChannel::WROTE_MESSAGE;
        for (const std::string& m : c.messages)
            ch.sendQueue.Push(m.data(), static_cast<int>(m.size()));
        ch.answersOwed = c.answers;
        while (ch.WritesOwed())
            WriteOne(ch);
        ExpectOnLine(c.line);
    }
    EXPECT_EQ(ch.health.keepAlivesAnswered, 6u);
    EXPECT_EQ(ch.health.messagesWritten, 5u);
    EXPECT_EQ(ch.health.writesFailed, 0u);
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
    // loaded machine, while an answer that waits for the next request lags a whole period. The
    // slowest only shows that none was left for good: one took 1.07 s on a machine at load 20.
    EXPECT_LT(delays[delays.size() / 2], 25u);
    EXPECT_LT(delays.back(), 5000u);
}

// What the device end receives, cut into frames: the host's messages apart from the answers,
// with the time each was complete.
struct LineLog {
    void Read(SimDevice& dev, DWORD ms)
    {
        dev.ReadSome(&bytes, ms);
        ULONGLONG now = NowMs();
        for (size_t close; (close = bytes.find(']', scanned)) != std::string::npos;) {
            size_t open = bytes.rfind('[', close);
            std::string frame = open != std::string::npos && open >= scanned
                                    ? bytes.substr(open, close + 1 - open)
                                    : bytes.substr(scanned, close + 1 - scanned);
            scanned = close + 1;
            if (frame == "[1A]") {
                answersAt.push_back(now);
            } else {
                messages += frame;
                messagesAt.push_back(now);
            }
        }
    }
    std::string bytes;
    size_t scanned = 0;
    std::string messages;
    std::vector<ULONGLONG> messagesAt, answersAt;
};

std::string HostMessages(int count)
{
    std::string all;
    for (int i = 0; i < count; ++i) {
        char m[16];
        std::snprintf(m, sizeof m, "[h%02d]", i);
        all += m;
    }
    return all;
}

// A device that sends without a pause, as a USB or virtual port can: 20 messages queued
// during the flood all reach the line while it goes on, in order. Each waits behind at most one
// answer and the write in flight, so the last is out after 40 writes at most: 2.8 s at 4800
// baud for 63-byte messages, a few milliseconds on the rig.
void ExpectMessagesThroughFlood(PortChannel& ch, SimDevice& dev, const std::string& unit)
{
    Flooder flood(&dev, unit);
    ASSERT_TRUE(WaitUntil([&] { return ch.health.bytesReceived > 20000; }, 10000))
        << "the flood did not reach the reader";
    const std::string expect = HostMessages(20);
    for (size_t i = 0; i < expect.size(); i += 5)
        ch.QueueSend(expect.data() + i, 5);
    ULONGLONG queuedAt = NowMs();
    LONG floodBefore = flood.Written();
    LineLog line;
    while (line.messages.size() < expect.size() && NowMs() - queuedAt < 10000)
        line.Read(dev, 20);
    LONG floodAfter = flood.Written();
    ASSERT_TRUE(flood.Stop()) << "the flooder did not stop";
    // What the flood left in the pair is taken in here, not by the next test of this port.
    unsigned long long seen = 0;
    for (int i = 0; i < 50 && seen != ch.health.bytesReceived; ++i) {
        seen = ch.health.bytesReceived;
        dev.Drain(200);
    }
    EXPECT_EQ(line.messages, expect);
    EXPECT_GT(floodAfter, floodBefore) << "the flood stalled: this shows nothing";
    EXPECT_EQ(ch.sendQueue.Replaced(), 0u);
    if (line.messagesAt.empty())
        return;
    ULONGLONG took = line.messagesAt.back() - queuedAt;
    std::printf("20 messages through a flood of \"%s\": the last on the line %llu ms after they "
                "were queued\n",
                unit.c_str(), took);
    // 2.8 s on a real line (above), with room for a loaded machine.
    EXPECT_LT(took, 6000u);
}

TEST_F(Reader, MessagesGetThroughAKeepAliveFlood)
{
    Start(5);
    ExpectMessagesThroughFlood(ch, dev, "[1S]");
    EXPECT_GT(ch.health.keepAlivesAnswered, 20u) << "the flood was not answered";
}

TEST_F(Reader, MessagesGetThroughAFloodOfBytesOutsideFrames)
{
    Start(6);
    ExpectMessagesThroughFlood(ch, dev, "xxxxxxxxxxxxxxxx");
}

// Keep-alives back to back at the line's pace (4800 baud: one every 8.33 ms) for 2 s while the
// host sends 20 messages: every message is written, none replaced, every keep-alive answered.
TEST_F(Reader, PacedKeepAlivesBackToBackLeaveRoomForTheHost)
{
    Start(7);
    const std::string expect = HostMessages(20);
    for (size_t i = 0; i < expect.size(); i += 5)
        ch.QueueSend(expect.data() + i, 5);
    std::vector<ULONGLONG> sentAt;
    LineLog line;
    ULONGLONG start = NowMs();
    for (ULONGLONG now = start; now - start < 2000; now = NowMs()) {
        // Ten bits a byte: 480 bytes a second, 120 keep-alives.
        while (sentAt.size() < (now - start) * 120 / 1000 + 1) {
            ASSERT_TRUE(dev.Write("[1S]"));
            sentAt.push_back(NowMs());
        }
        line.Read(dev, 1);
    }
    ULONGLONG end = NowMs() + 10000;
    while ((line.answersAt.size() < sentAt.size() || line.messages.size() < expect.size()) &&
           NowMs() < end)
        line.Read(dev, 20);
    EXPECT_EQ(line.messages, expect);
    EXPECT_EQ(ch.sendQueue.Replaced(), 0u);
    ASSERT_EQ(line.answersAt.size(), sentAt.size()) << "keep-alives unanswered";
    std::vector<ULONGLONG> lag;
    for (size_t i = 0; i < sentAt.size(); ++i)
        lag.push_back(line.answersAt[i] - sentAt[i]);
    std::sort(lag.begin(), lag.end());
    std::printf("%zu paced keep-alives: answers' lag median %llu ms, slowest %llu ms\n",
                lag.size(), lag[lag.size() / 2], lag.back());
    EXPECT_LT(lag.back(), 1000u);
}

// The far end stops reading and the writes stall; the device goes on sending. Reading does not
// wait for them: every frame is stored within 1 s of its last byte. Each stalled write ends as
// a counted failure at the write time-out (3 ms a byte and 1 s: 1189 ms for 63 bytes), and
// writing resumes once the far end reads again.
TEST_F(Reader, FramesArriveWhileWritesStall)
{
    Start(8);
    const std::string m = "[" + std::string(61, 's') + "]";
    auto topUp = [&] {
        if (ch.sendQueue.Count() < 4)
            ch.QueueSend(m.data(), 63);
    };
    ASSERT_TRUE(WaitUntil([&] {
        topUp();
        return ch.health.writesFailed != 0;
    }, 60000)) << "writes never stalled";

    std::vector<ULONGLONG> failedAt(1, NowMs());
    unsigned long long failed = ch.health.writesFailed;
    ULONGLONG slowest = 0;
    ULONGLONG deadline = NowMs() + 30000;
    for (int i = 0; failedAt.size() < 4 && NowMs() < deadline; ++i) {
        std::string frame = "[d" + std::to_string(i) + "]";
        ASSERT_TRUE(dev.Write(frame));
        ULONGLONG sentAt = NowMs();
        ASSERT_TRUE(WaitUntil([&] {
            topUp();
            if (ch.health.writesFailed != failed) {
                failed = ch.health.writesFailed;
                failedAt.push_back(NowMs());
            }
            return ch.receiveQueue.Count() != 0;
        }, 10000)) << "frame " << i << " never arrived";
        slowest = std::max(slowest, NowMs() - sentAt);
        EXPECT_EQ(DrainQueue(ch.receiveQueue), std::vector<std::string>(1, frame));
    }
    ASSERT_EQ(failedAt.size(), 4u) << "the stalled writes did not time out";
    EXPECT_EQ(ch.health.LastStep(), FAIL_WRITE_SHORT);
    std::printf("frames while writes stall: slowest %llu ms; stalled writes failed after",
                slowest);
    for (size_t i = 1; i < failedAt.size(); ++i) {
        ULONGLONG gap = failedAt[i] - failedAt[i - 1];
        std::printf(" %llu", gap);
        EXPECT_GE(gap, 1000u) << "a stalled write ended before its time-out";
        EXPECT_LT(gap, 5000u);
    }
    std::printf(" ms\n");
    EXPECT_LT(slowest, 1000u);

    dev.Drain(300);
    ch.QueueSend("[free]", 6);
    std::string got;
    EXPECT_TRUE(dev.ReadUntil(&got, "[free]", 10000)) << "writing did not resume";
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
    ASSERT_TRUE(flood.Stop()) << "the flooder did not stop";
    ch.ClosePort();
    DrainLibraryEnd(2);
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

// A device that stops reading stalls the writes. Closing ends within its bound (600 ms, then
// 1 s after an abort); the library's own cancel of the write in flight is no failure.
TEST_F(Reader, CloseIsBoundedWhenWritesStall)
{
    Start(3);
    const std::string m = "[" + std::string(61, 's') + "]";
    LONG last = -1;
    ULONGLONG lastChange = GetTickCount64();
    ULONGLONG end = lastChange + 60000;
    // Feed writes until none has ended for a while (less than the write time-out): the line's
    // buffers are full and a write is stalled.
    while (GetTickCount64() < end && GetTickCount64() - lastChange < 400) {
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

    ULONGLONG closing = NowMs();
    ch.ClosePort();
    ULONGLONG took = NowMs() - closing;
    std::printf("close during a stalled write: %llu ms\n", took);
    EXPECT_LT(took, 1600u);
    EXPECT_EQ(ch.IsOpen(), 0) << ch.lastError;
    EXPECT_EQ(ch.threadHandle, (HANDLE)NULL);
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0) << "reader outlived the close";
    CloseHandle(thread);
    unsigned long long failure = ch.health.lastFailure;
    EXPECT_NE(static_cast<DWORD>(failure), (DWORD)ERROR_OPERATION_ABORTED)
        << "the close's own cancel was recorded as a failure";

    dev.Drain(200);
    ASSERT_EQ(OpenLine(ch, 3), 1) << ch.lastError;
    ASSERT_TRUE(StartAndWait(ch));
    ch.QueueSend("[free]", 6);
    std::string got;
    EXPECT_TRUE(dev.ReadUntil(&got, "[free]", 10000)) << "the line did not recover";
}

}  // namespace
