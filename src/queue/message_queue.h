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

    // Empties the queue and ends every WaitPop under way; returns the number of messages it
    // held.
    int Clear();

    // Pop that first waits up to `timeoutMs` (INFINITE: no limit; 0: not at all) for a
    // message. Returns 0 at the time-out, and at once when the queue has been cleared since
    // Clears() gave `clears` (out[0] = 0 then). A message that does not fit is consumed and
    // the wait goes on.
    int WaitPop(void* out, int capacity, DWORD timeoutMs, unsigned clears);
    // How many times the queue has been cleared: read before a WaitPop, it ties the wait to
    // what the queue holds from then on.
    unsigned Clears() const { return clears.load(); }

    // A manual-reset event that is signalled exactly while the queue holds a message (the
    // state moves under the lock, with the count). Made on the first call and kept until the
    // queue goes; NULL when it cannot be made. The queue owns it.
    HANDLE HeldEvent();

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
    std::atomic<unsigned> clears;  // written under lock
    CONDITION_VARIABLE filled;     // woken by every Push and Clear
    HANDLE heldEvent;              // see HeldEvent; null until asked for

private:
    MessageQueue(const MessageQueue&);
    MessageQueue& operator=(const MessageQueue&);
    void ReleaseSlot(int index);
    // Pop's body, under the lock: the oldest message's length, 0 when none was delivered.
    int TakeOldest(unsigned char* out, int capacity);
};
