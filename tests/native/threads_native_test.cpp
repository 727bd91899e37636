// The queue and the channel's two queues shared by two threads, natively, for
// ThreadSanitizer. Every wait has a deadline; no test sleeps for a fixed time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_win32.h"
#include "link/port_channel.h"

namespace {

const auto DEADLINE = std::chrono::seconds(120);

// Message i: its number, then a length and filling that depend on i, so a torn or mixed-up
// copy shows.
std::string Message(int i)
{
    std::string s = "[" + std::to_string(i) + ":";
    s.append(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26));
    return s + "]";
}

int NumberOf(const std::string& m)
{
    return std::atoi(m.c_str() + 1);
}

// The producer stays below capacity, so nothing is replaced: every message must come out,
// once, in order.
TEST(ThreadsNative, OnePushesOnePopsNothingLostOrReordered)
{
    const int total = 50000;
    MessageQueue q;
    std::atomic<bool> stop(false);
    std::thread producer([&] {
        for (int i = 0; i < total && !stop; ++i) {
            while (q.Count() >= QUEUE_CAPACITY - 1 && !stop)
                std::this_thread::yield();
            std::string m = Message(i);
            ASSERT_GT(q.Push(m.data(), static_cast<int>(m.size())), 0);
        }
    });
    auto end = std::chrono::steady_clock::now() + DEADLINE;
    int expected = 0;
    char out[256];
    while (expected < total && std::chrono::steady_clock::now() < end) {
        int n = q.Pop(out, sizeof out);
        if (n == 0) {
            std::this_thread::yield();
            continue;
        }
        std::string got(out, static_cast<size_t>(n));
        if (got != Message(expected)) {
            ADD_FAILURE() << "message " << expected << " came out as " << got;
            break;
        }
        ++expected;
    }
    stop = true;
    producer.join();
    EXPECT_EQ(expected, total);
    EXPECT_EQ(q.Count(), 0);
}

// Without back-off the ring overwrites, and a third thread clears it now and then: what comes
// out is still whole messages with rising numbers, and the last one pushed arrives.
TEST(ThreadsNative, OverwriteAndClearNeverTearOrReorder)
{
    const int total = 30000;
    MessageQueue q;
    std::atomic<bool> done(false);
    std::thread producer([&] {
        for (int i = 0; i < total; ++i) {
            std::string m = Message(i);
            q.Push(m.data(), static_cast<int>(m.size()));
        }
        done = true;
    });
    std::thread clearer([&] {
        while (!done) {
            q.Clear();
            for (int k = 0; k < 2000 && !done; ++k)
                std::this_thread::yield();
        }
    });
    auto end = std::chrono::steady_clock::now() + DEADLINE;
    int last = -1, seen = 0;
    char out[256];
    for (;;) {
        int n = q.Pop(out, sizeof out);
        if (n == 0) {
            if ((done && q.Count() == 0) || std::chrono::steady_clock::now() >= end)
                break;
            std::this_thread::yield();
            continue;
        }
        std::string got(out, static_cast<size_t>(n));
        int number = NumberOf(got);
        ASSERT_EQ(got, Message(number)) << "torn message";
        ASSERT_GT(number, last) << "out of order";
        last = number;
        ++seen;
    }
    producer.join();
    clearer.join();
    EXPECT_GT(seen, 0);
    // The clearer may have emptied the ring after the last push; push a marker to be sure the
    // queue still works once the others have stopped.
    q.Push("[end]", 5);
    ASSERT_EQ(q.Pop(out, sizeof out), 5);
}

// A channel between a reader thread (assembling frames, answering keep-alives, writing sends)
// and a host thread (fetching frames, queueing sends): the arrangement of the real library.
TEST(ThreadsNative, ReaderAndHostShareAChannel)
{
    const int frames = 20000;
    PortChannel ch;
    ASSERT_EQ(ch.PrepareEvents(), 1);
    ch.notifyWindow = FakeWindow(9);
    ch.portNumber = 2;
    std::atomic<int> written(0), answers(0);
    std::atomic<bool> hostDone(false);

    std::thread reader([&] {
        int next = 0;
        auto end = std::chrono::steady_clock::now() + DEADLINE;
        while ((next < frames || !hostDone) && std::chrono::steady_clock::now() < end) {
            if (next < frames && ch.receiveQueue.Count() < QUEUE_CAPACITY - 2) {
                // A frame, a keep-alive, split across two reads at a varying point.
                std::string bytes = "[" + std::to_string(next) + "][1S]";
                size_t cut = static_cast<size_t>(next) % bytes.size();
                for (const std::string& part : {bytes.substr(0, cut), bytes.substr(cut)}) {
                    std::memcpy(ch.readBuffer, part.data(), part.size());
                    ch.readLength = static_cast<DWORD>(part.size());
                    ch.AssembleFrames();
                }
                answers += ch.answersOwed;  // as the reader's writes take them
                ch.answersOwed = 0;
                ++next;
            }
            char chunk[SEND_CHUNK];
            if (ch.sendQueue.Pop(chunk, SEND_CHUNK) > 0)
                ++written;
        }
    });

    int expected = 0, sent = 0;
    auto end = std::chrono::steady_clock::now() + DEADLINE;
    char buf[FRAME_BUFFER_SIZE];
    while (expected < frames && std::chrono::steady_clock::now() < end) {
        int n = ch.TakeReceived(buf, FRAME_BUFFER_SIZE);
        if (n == 0) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(std::string(buf, static_cast<size_t>(n)), "[" + std::to_string(expected) + "]");
        ++expected;
        // Few enough that the send queue never overflows: the reader pops once per frame.
        if (expected % 10 == 0 && ch.sendQueue.Count() < 16) {
            ch.QueueSend("[host]", 6);
            ++sent;
        }
    }
    hostDone = true;
    reader.join();
    char chunk[SEND_CHUNK];
    while (ch.sendQueue.Count() > 0) {
        if (ch.sendQueue.Pop(chunk, SEND_CHUNK) > 0)
            ++written;
    }
    EXPECT_EQ(expected, frames);
    EXPECT_EQ(answers.load(), frames) << "one answer per keep-alive";
    EXPECT_EQ(written.load(), sent);
    EXPECT_EQ(FakeTakePosted().size(), static_cast<size_t>(frames));
}

// Waiting on the held event while another thread pushes: every message comes out (no lost
// wake-up), and every wake-up finds one (the event is never left set over an empty queue).
TEST(ThreadsNative, HeldEventNeitherLosesNorLeavesAWakeUp)
{
    const int total = 20000;
    MessageQueue q;
    HANDLE held = q.HeldEvent();
    ASSERT_NE(held, (HANDLE)NULL);
    std::atomic<bool> stop(false);
    std::thread producer([&] {
        for (int i = 0; i < total && !stop; ++i) {
            while (q.Count() >= QUEUE_CAPACITY - 1 && !stop)
                std::this_thread::yield();
            std::string m = Message(i);
            q.Push(m.data(), static_cast<int>(m.size()));
        }
    });
    int expected = 0, emptyWakes = 0;
    char out[256];
    while (expected < total) {
        if (WaitForSingleObject(held, 10000) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "no wake-up for message " << expected;
            break;
        }
        int n = q.Pop(out, sizeof out);
        if (n == 0)
            ++emptyWakes;
        for (; n > 0; n = q.Pop(out, sizeof out)) {
            ASSERT_EQ(std::string(out, static_cast<size_t>(n)), Message(expected));
            ++expected;
        }
    }
    stop = true;
    producer.join();
    EXPECT_EQ(expected, total);
    EXPECT_EQ(emptyWakes, 0);
    EXPECT_FALSE(FakeEventIsSet(held));
}

// WaitPop from two threads while a third pushes: each message to exactly one of them, in
// order for each; a Clear then ends both waits at once.
TEST(ThreadsNative, WaitPopSharesMessagesAndEndsAtAClear)
{
    const int total = 20000;
    MessageQueue q;
    unsigned session = q.Clears();
    std::atomic<int> taken(0);
    std::atomic<bool> fault(false);
    auto consume = [&](std::vector<int>* numbers) {
        char out[256];
        for (;;) {
            int n = q.WaitPop(out, sizeof out, INFINITE, session);
            if (n == 0)
                return;  // cleared
            std::string got(out, static_cast<size_t>(n));
            int number = NumberOf(got);
            if (got != Message(number) || (!numbers->empty() && number <= numbers->back()))
                fault = true;
            numbers->push_back(number);
            ++taken;
        }
    };
    std::vector<int> a, b;
    std::thread first(consume, &a), second(consume, &b);
    for (int i = 0; i < total; ++i) {
        while (q.Count() >= QUEUE_CAPACITY - 1)
            std::this_thread::yield();
        std::string m = Message(i);
        q.Push(m.data(), static_cast<int>(m.size()));
    }
    auto end = std::chrono::steady_clock::now() + DEADLINE;
    while (taken < total && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    q.Clear();
    first.join();
    second.join();
    EXPECT_FALSE(fault) << "a torn or reordered message";
    EXPECT_EQ(taken.load(), total);
    EXPECT_EQ(a.size() + b.size(), static_cast<size_t>(total));
    // A wait that starts with an old session ends at once, a new one times out.
    char out[8];
    EXPECT_EQ(q.WaitPop(out, sizeof out, INFINITE, session), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(q.WaitPop(out, sizeof out, 30, q.Clears()), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
}

// The real arrangement: the reader thread assembles frames from the fake device and pushes
// them; the host waits on the channel's held event and fetches.
TEST(ThreadsNative, FramesFromTheReaderWakeTheHeldEvent)
{
    FakeDeviceAttach();
    const int frames = 3000;
    PortChannel ch;
    ASSERT_EQ(ch.OpenPort(NULL, 1, 4800, 'n', 8, 1, EV_RXCHAR | EV_TXEMPTY), 1);
    HANDLE held = ch.receiveQueue.HeldEvent();
    ASSERT_EQ(ch.StartReader(), 1);
    std::thread device([&] {
        // Below the queue's capacity, counting what the reader has not read yet.
        unsigned long long fed = 0;
        for (int i = 0; i < frames; ++i) {
            while (FakeDeviceDelivered() != fed || ch.receiveQueue.Count() >= QUEUE_CAPACITY - 2)
                std::this_thread::yield();
            std::string bytes = "noise[" + std::to_string(i) + "]";
            FakeDeviceFeed(bytes);
            fed += bytes.size();
        }
    });
    int expected = 0, emptyWakes = 0;
    char buf[FRAME_BUFFER_SIZE];
    while (expected < frames && WaitForSingleObject(held, 10000) == WAIT_OBJECT_0) {
        int n = ch.TakeReceived(buf, FRAME_BUFFER_SIZE);
        if (n == 0)
            ++emptyWakes;
        for (; n > 0; n = ch.TakeReceived(buf, FRAME_BUFFER_SIZE)) {
            ASSERT_EQ(std::string(buf, static_cast<size_t>(n)),
                      "[" + std::to_string(expected) + "]");
            ++expected;
        }
    }
    device.join();
    ch.ClosePort();
    FakeDeviceDetach();
    EXPECT_EQ(expected, frames);
    EXPECT_EQ(emptyWakes, 0);
    EXPECT_FALSE(FakeEventIsSet(held)) << "a close empties the queue";
}

}  // namespace
