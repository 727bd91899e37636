// A fixed ring of byte messages shared by two threads of one process.
#pragma once

#include <windows.h>

#include <atomic>

const int QUEUE_CAPACITY = 32;

// Allocates a zero-filled block of `length` (> 0) bytes, or returns null. Lives in its own
// object file so that a test program can link a failing one in its place.
unsigned char* QueueAllocate(int length);

class MessageQueue {
public:
    MessageQueue();
    virtual ~MessageQueue();

    // Copies `length` bytes in; returns the number of messages held afterwards. When the ring
    // is full the oldest message makes room. A negative length, or a copy that cannot be
    // allocated, leaves the queue as it was and returns 0.
    int Push(const void* data, int length);

    // Moves the oldest message into `out` if it is shorter than `capacity` and returns its
    // length; otherwise (empty queue, empty or too long message) returns 0 with out[0] = 0.
    // A message that does not fit is consumed all the same.
    int Pop(void* out, int capacity);

    // Empties the ring; returns the number of messages it held.
    int Clear();

    // Messages replaced in a full ring, and messages taken off that did not fit (empty or too
    // long): counted under the lock, read without it. Clear leaves them; ResetCounts zeroes.
    unsigned long long Replaced() const { return replaced.load(std::memory_order_relaxed); }
    unsigned long long Dropped() const { return dropped.load(std::memory_order_relaxed); }
    void ResetCounts();

    // A hint only: another thread may change it at once.
    int Count() const { return count.load(std::memory_order_relaxed); }

    CRITICAL_SECTION lock;
    unsigned char* slots[QUEUE_CAPACITY];
    int lengths[QUEUE_CAPACITY];
    std::atomic<int> count;  // written under lock, read without it by Count
    int head;
    std::atomic<unsigned long long> replaced;
    std::atomic<unsigned long long> dropped;

private:
    MessageQueue(const MessageQueue&);
    MessageQueue& operator=(const MessageQueue&);
    void ReleaseSlot(int index);
};
