#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "queue/message_queue.h"

// Replaces the library's allocator in this program, so that a failing one can be switched in.
static bool g_failAllocations = false;
static int g_allocations = 0;

unsigned char* QueueAllocate(int length)
{
    if (g_failAllocations)
        return NULL;
    ++g_allocations;
    return static_cast<unsigned char*>(std::calloc(1, static_cast<size_t>(length)));
}

namespace {

std::string Msg(int i)
{
    return "[m" + std::to_string(i) + "]";
}

int PushText(MessageQueue& q, const std::string& s)
{
    return q.Push(s.data(), static_cast<int>(s.size()));
}

std::string PopText(MessageQueue& q, int capacity = 256)
{
    std::string buf(static_cast<size_t>(capacity), '\x7f');
    int n = q.Pop(&buf[0], capacity);
    return buf.substr(0, static_cast<size_t>(n));
}

TEST(MessageQueue, NewQueueIsEmptyAndPopWritesTerminator)
{
    MessageQueue q;
    EXPECT_EQ(q.Count(), 0);
    char out[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(q.Pop(out, 4), 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 'x');
}

TEST(MessageQueue, PopDeliversExactlyTheBytesAndNothingBehind)
{
    MessageQueue q;
    EXPECT_EQ(q.Push("abc", 3), 1);
    char out[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(q.Pop(out, 4), 3);
    EXPECT_EQ(std::memcmp(out, "abc", 3), 0);
    EXPECT_EQ(out[3], 'x') << "no terminator may follow the message";
    EXPECT_EQ(q.Count(), 0);
}

// A message is delivered only when it is shorter than the capacity; otherwise it is consumed.
TEST(MessageQueue, CapacityBoundaryOfPop)
{
    struct Case { int length; int capacity; int expected; };
    const Case cases[] = {{3, 4, 3}, {3, 3, 0}, {3, 2, 0}, {63, 64, 63}, {64, 64, 0}, {1, 2, 1},
                          {1, 1, 0}, {0, 64, 0}};
    for (const Case& c : cases) {
        MessageQueue q;
        std::string m(static_cast<size_t>(c.length), 'q');
        q.Push(m.data(), c.length);
        PushText(q, "[next]");
        std::string buf(static_cast<size_t>(c.capacity), '\x7f');
        EXPECT_EQ(q.Pop(&buf[0], c.capacity), c.expected) << c.length << " in " << c.capacity;
        if (c.expected == 0) {
            EXPECT_EQ(buf[0], 0);
        }
        EXPECT_EQ(q.Count(), 1) << "the message is taken off either way";
        EXPECT_EQ(PopText(q), "[next]");
    }
}

TEST(MessageQueue, ZeroLengthMessageTakesAPlace)
{
    MessageQueue q;
    int before = g_allocations;
    EXPECT_EQ(q.Push("", 0), 1);
    EXPECT_EQ(g_allocations, before) << "an empty message needs no block";
    EXPECT_EQ(PushText(q, "[a]"), 2);
    char out[8];
    EXPECT_EQ(q.Pop(out, 8), 0);
    EXPECT_EQ(PopText(q), "[a]");
}

TEST(MessageQueue, ThirtyThirdPushReplacesTheOldest)
{
    MessageQueue q;
    for (int i = 1; i <= 32; ++i)
        EXPECT_EQ(PushText(q, Msg(i)), i);
    EXPECT_EQ(q.Count(), 32);
    EXPECT_EQ(PushText(q, Msg(33)), 32);
    for (int i = 2; i <= 33; ++i)
        EXPECT_EQ(PopText(q), Msg(i));
    EXPECT_EQ(PopText(q), "");
    EXPECT_EQ(q.Count(), 0);
}

TEST(MessageQueue, OrderSurvivesWrapAroundAtSlot31)
{
    MessageQueue q;
    int next = 0, expected = 0;
    for (int i = 0; i < 20; ++i)
        PushText(q, Msg(next++));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(PopText(q), Msg(expected++));
    for (int i = 0; i < 20; ++i)
        PushText(q, Msg(next++));
    while (q.Count() > 0)
        EXPECT_EQ(PopText(q), Msg(expected++));
    EXPECT_EQ(expected, 40);
}

TEST(MessageQueue, NulBytesComeOutWhole)
{
    MessageQueue q;
    const char m[] = {'[', 0, 'a', 0, 0, ']'};
    q.Push(m, sizeof m);
    char out[16];
    ASSERT_EQ(q.Pop(out, sizeof out), (int)sizeof m);
    EXPECT_EQ(std::memcmp(out, m, sizeof m), 0);
}

TEST(MessageQueue, ClearReleasesHeldAndDroppedBlocks)
{
    MessageQueue q;
    PushText(q, "[held]");
    PushText(q, std::string(100, 'z'));  // dropped by a small Pop, keeps its block
    PushText(q, "[held2]");
    EXPECT_EQ(PopText(q), "[held]");
    EXPECT_EQ(PopText(q, 8), "");
    int blocks = 0;
    for (int i = 0; i < QUEUE_CAPACITY; ++i)
        blocks += q.slots[i] != NULL;
    EXPECT_EQ(blocks, 2);
    EXPECT_EQ(q.Clear(), 1) << "only [held2] was still queued";
    for (int i = 0; i < QUEUE_CAPACITY; ++i) {
        EXPECT_EQ(q.slots[i], (unsigned char*)NULL);
        EXPECT_EQ(q.lengths[i], 0);
    }
    EXPECT_EQ(q.Count(), 0);
    EXPECT_EQ(q.Clear(), 0);
    EXPECT_EQ(PopText(q), "");
    EXPECT_EQ(PushText(q, "[again]"), 1);
}

// A push that cannot be stored must not cost the queue a message.
TEST(MessageQueue, FailedPushLeavesTheQueueAsItWas)
{
    MessageQueue q;
    for (int i = 1; i <= 32; ++i)
        PushText(q, Msg(i));

    EXPECT_EQ(q.Push("abc", -1), 0);
    g_failAllocations = true;
    EXPECT_EQ(PushText(q, "[lost]"), 0);
    g_failAllocations = false;

    EXPECT_EQ(q.Count(), 32);
    for (int i = 1; i <= 32; ++i)
        EXPECT_EQ(PopText(q), Msg(i));
}

struct Exchange {
    MessageQueue* queue;
    int total;
    volatile LONG pushed;
};

DWORD WINAPI Producer(LPVOID param)
{
    Exchange* x = static_cast<Exchange*>(param);
    for (int i = 0; i < x->total; ++i) {
        // Stay below capacity so nothing is replaced; the consumer must see every message.
        while (x->queue->Count() >= QUEUE_CAPACITY - 1)
            SwitchToThread();
        std::string m = Msg(i) + std::string(static_cast<size_t>(i % 50), static_cast<char>('a' + i % 26));
        x->queue->Push(m.data(), static_cast<int>(m.size()));
        InterlockedIncrement(&x->pushed);
    }
    return 0;
}

TEST(MessageQueue, TwoThreadsNeitherCorruptNorReorder)
{
    MessageQueue q;
    Exchange x = {&q, 20000, 0};
    HANDLE producer = CreateThread(NULL, 0, Producer, &x, 0, NULL);
    ASSERT_NE(producer, (HANDLE)NULL);

    int expected = 0;
    ULONGLONG deadline = GetTickCount64() + 60000;
    char out[256];
    while (expected < x.total && GetTickCount64() < deadline) {
        int n = q.Pop(out, sizeof out);
        if (n == 0) {
            SwitchToThread();
            continue;
        }
        std::string want = Msg(expected) +
                           std::string(static_cast<size_t>(expected % 50), static_cast<char>('a' + expected % 26));
        ASSERT_EQ(std::string(out, static_cast<size_t>(n)), want);
        ++expected;
    }
    EXPECT_EQ(WaitForSingleObject(producer, 10000), WAIT_OBJECT_0);
    CloseHandle(producer);
    EXPECT_EQ(expected, x.total);
}

}  // namespace
