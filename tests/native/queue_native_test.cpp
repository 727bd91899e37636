// The message queue natively, under AddressSanitizer and UndefinedBehaviorSanitizer: every
// copy in and out is checked against buffers of exactly the stated size.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "fake_win32.h"
#include "queue/message_queue.h"

namespace {

std::string Pattern(size_t length, unsigned seed)
{
    std::string s(length, '\0');
    for (size_t i = 0; i < length; ++i)
        s[i] = static_cast<char>((seed * 131 + i * 7) & 0xff);
    return s;
}

// Pops into a heap buffer of exactly `capacity` bytes, so that ASan sees any write past it.
int PopExact(MessageQueue& q, int capacity, std::string* got)
{
    std::vector<char> out(static_cast<size_t>(capacity), '\x5a');
    int n = q.Pop(out.data(), capacity);
    got->assign(out.data(), n > 0 ? static_cast<size_t>(n) : 0);
    if (n == 0)
        EXPECT_EQ(out[0], 0) << "a pop that delivers nothing leaves a zero first byte";
    else if (n < capacity)
        EXPECT_EQ(out[static_cast<size_t>(n)], '\x5a') << "nothing may follow the message";
    return n;
}

TEST(QueueNative, DeliveryDependsOnLengthAndCapacity)
{
    const int lengths[] = {0, 1, 3, 62, 63, 64, 65, 8190, 8191, 8192, 10000};
    const int capacities[] = {1, 2, 4, 63, 64, 8191, 8192};
    for (int length : lengths) {
        for (int capacity : capacities) {
            SCOPED_TRACE(std::to_string(length) + " into " + std::to_string(capacity));
            MessageQueue q;
            // Exact-size source: a read past its end is caught too.
            std::string m = Pattern(static_cast<size_t>(length), 3);
            std::vector<char> src(m.begin(), m.end());
            EXPECT_EQ(q.Push(src.data(), length), 1);
            EXPECT_EQ(q.Push("[next]", 6), 2);
            std::string got;
            bool delivered = length > 0 && length < capacity;
            EXPECT_EQ(PopExact(q, capacity, &got), delivered ? length : 0);
            if (delivered)
                EXPECT_EQ(got, m);
            EXPECT_EQ(q.Count(), 1) << "delivered or not, the message is consumed";
            EXPECT_EQ(PopExact(q, 64, &got), 6);
            EXPECT_EQ(got, "[next]");
        }
    }
}

TEST(QueueNative, NegativeLengthsAreRefusedAndChangeNothing)
{
    MessageQueue q;
    q.Push("[a]", 3);
    const int bad[] = {-1, -64, INT_MIN};
    for (int length : bad) {
        EXPECT_EQ(q.Push("[zz]", length), 0) << length;
        EXPECT_EQ(q.Push(NULL, length), 0) << length;
    }
    EXPECT_EQ(q.Count(), 1);
    std::string got;
    EXPECT_EQ(PopExact(q, 64, &got), 3);
    EXPECT_EQ(got, "[a]");
}

// Random pushes, pops and clears against a plain model of a 32-place ring that drops its
// oldest message when full. Ends with messages held, so LeakSanitizer checks the destructor.
TEST(QueueNative, MatchesAModelOverRandomOperations)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        MessageQueue q;
        std::deque<std::string> model;
        // The held event, asked for at a different point of each round: once made it must
        // follow the count whatever the queue held when it was made.
        HANDLE held = NULL;
        int askAt = static_cast<int>(rng() % 500);
        for (int step = 0; step < 3000; ++step) {
            if (step == askAt) {
                held = q.HeldEvent();
                ASSERT_NE(held, (HANDLE)NULL);
                ASSERT_EQ(q.HeldEvent(), held) << "one event for the queue's life";
            }
            int op = static_cast<int>(rng() % 100);
            if (op < 55) {
                size_t length = rng() % 4 == 0 ? rng() % 200 : rng() % 12;
                std::string m = Pattern(length, static_cast<unsigned>(step));
                std::vector<char> src(m.begin(), m.end());
                int held = q.Push(src.empty() ? NULL : src.data(), static_cast<int>(length));
                if (model.size() == static_cast<size_t>(QUEUE_CAPACITY))
                    model.pop_front();
                model.push_back(m);
                ASSERT_EQ(held, static_cast<int>(model.size()));
            } else if (op < 97) {
                int capacity = 1 + static_cast<int>(rng() % 150);
                std::string got;
                int n = PopExact(q, capacity, &got);
                if (model.empty()) {
                    ASSERT_EQ(n, 0);
                    continue;
                }
                std::string want = model.front();
                model.pop_front();
                bool fits = !want.empty() && want.size() < static_cast<size_t>(capacity);
                ASSERT_EQ(n, fits ? static_cast<int>(want.size()) : 0);
                if (fits)
                    ASSERT_EQ(got, want);
            } else {
                q.Clear();
                model.clear();
            }
            ASSERT_EQ(q.Count(), static_cast<int>(model.size()));
            if (held != NULL) {
                ASSERT_EQ(FakeEventIsSet(held), !model.empty()) << "step " << step;
            }
            ASSERT_GE(q.head, 0);
            ASSERT_LT(q.head, QUEUE_CAPACITY);
            if (model.empty())
                ASSERT_EQ(q.head, 0);
        }
    }
}

}  // namespace
