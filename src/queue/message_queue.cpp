#include "message_queue.h"

#include <cstdlib>
#include <cstring>

MessageQueue::MessageQueue() : count(0), head(0), replaced(0), dropped(0)
{
    InitializeCriticalSection(&lock);
    for (int i = 0; i < QUEUE_CAPACITY; ++i) {
        slots[i] = NULL;
        lengths[i] = 0;
    }
}

MessageQueue::~MessageQueue()
{
    Clear();
    DeleteCriticalSection(&lock);
}

void MessageQueue::ReleaseSlot(int index)
{
    std::free(slots[index]);
    slots[index] = NULL;
    lengths[index] = 0;
}

int MessageQueue::Push(const void* data, int length)
{
    if (length < 0)
        return 0;

    // Allocate before anything is evicted, so that a failure loses nothing. An empty message
    // holds no block at all rather than whatever a zero-byte allocation returns.
    unsigned char* block = NULL;
    if (length > 0) {
        block = QueueAllocate(length);
        if (block == NULL)
            return 0;
        std::memcpy(block, data, static_cast<size_t>(length));
    }

    EnterCriticalSection(&lock);
    int held = count;
    int w = (head + held) % QUEUE_CAPACITY;
    if (held == QUEUE_CAPACITY) {
        head = (head + 1) % QUEUE_CAPACITY;
        replaced.fetch_add(1, std::memory_order_relaxed);
    }
    if (slots[w] != NULL)
        ReleaseSlot(w);
    slots[w] = block;
    lengths[w] = length;
    if (held < QUEUE_CAPACITY)
        ++held;
    count = held;
    LeaveCriticalSection(&lock);
    return held;
}

int MessageQueue::Pop(void* out, int capacity)
{
    unsigned char* dest = static_cast<unsigned char*>(out);
    int result = 0;

    EnterCriticalSection(&lock);
    int held = count;
    if (held > 0) {
        int n = lengths[head];
        if (n > 0 && n < capacity) {
            std::memcpy(dest, slots[head], static_cast<size_t>(n));
            ReleaseSlot(head);
            result = n;
        } else {
            dropped.fetch_add(1, std::memory_order_relaxed);
        }
        --held;
        head = held > 0 ? (head + 1) % QUEUE_CAPACITY : 0;
        count = held;
    }
    if (result == 0 && capacity > 0)
        dest[0] = 0;
    LeaveCriticalSection(&lock);
    return result;
}

int MessageQueue::Clear()
{
    EnterCriticalSection(&lock);
    int held = count;
    for (int i = 0; i < QUEUE_CAPACITY; ++i)
        ReleaseSlot(i);
    head = 0;
    count = 0;
    LeaveCriticalSection(&lock);
    return held;
}

void MessageQueue::ResetCounts()
{
    replaced.store(0, std::memory_order_relaxed);
    dropped.store(0, std::memory_order_relaxed);
}
