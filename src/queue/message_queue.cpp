#include "message_queue.h"

#include <cstdlib>
#include <cstring>

namespace {

// Milliseconds of the performance counter: a wait timed by the tick count, which moves in
// steps of up to 16 ms, could end that much early.
ULONGLONG ClockMs()
{
    LARGE_INTEGER frequency, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    return static_cast<ULONGLONG>(now.QuadPart) * 1000 / static_cast<ULONGLONG>(frequency.QuadPart);
}

}  // namespace

MessageQueue::MessageQueue()
    : count(0), head(0), replaced(0), dropped(0), clears(0), heldEvent(NULL)
{
    InitializeCriticalSection(&lock);
    InitializeConditionVariable(&filled);
    for (int i = 0; i < QUEUE_CAPACITY; ++i) {
        slots[i] = NULL;
        lengths[i] = 0;
    }
}

MessageQueue::~MessageQueue()
{
    Clear();
    if (heldEvent != NULL) {
        CloseHandle(heldEvent);
        heldEvent = NULL;
    }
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
    if (held == 1 && heldEvent != NULL)
        SetEvent(heldEvent);
    WakeAllConditionVariable(&filled);
    LeaveCriticalSection(&lock);
    return held;
}

int MessageQueue::TakeOldest(unsigned char* out, int capacity)
{
    int held = count;
    if (held == 0)
        return 0;
    int result = 0;
    int n = lengths[head];
    if (n > 0 && n < capacity) {
        std::memcpy(out, slots[head], static_cast<size_t>(n));
        ReleaseSlot(head);
        result = n;
    } else {
        dropped.fetch_add(1, std::memory_order_relaxed);
    }
    --held;
    head = held > 0 ? (head + 1) % QUEUE_CAPACITY : 0;
    count = held;
    if (held == 0 && heldEvent != NULL)
        ResetEvent(heldEvent);
    return result;
}

int MessageQueue::Pop(void* out, int capacity)
{
    unsigned char* dest = static_cast<unsigned char*>(out);
    EnterCriticalSection(&lock);
    int result = TakeOldest(dest, capacity);
    if (result == 0 && capacity > 0)
        dest[0] = 0;
    LeaveCriticalSection(&lock);
    return result;
}

int MessageQueue::WaitPop(void* out, int capacity, DWORD timeoutMs, unsigned since)
{
    unsigned char* dest = static_cast<unsigned char*>(out);
    ULONGLONG end = ClockMs() + timeoutMs;
    int result = 0;
    EnterCriticalSection(&lock);
    while (clears.load(std::memory_order_relaxed) == since) {
        if (count > 0) {
            result = TakeOldest(dest, capacity);
            if (result > 0)
                break;
            continue;
        }
        DWORD left = INFINITE;
        if (timeoutMs != INFINITE) {
            ULONGLONG now = ClockMs();
            if (now >= end)
                break;
            left = static_cast<DWORD>(end - now);
        }
        // A wake-up that finds nothing (a spurious one, or a message taken by another
        // waiter) goes round again with what is left of the time.
        SleepConditionVariableCS(&filled, &lock, left);
    }
    if (result == 0 && capacity > 0)
        dest[0] = 0;
    LeaveCriticalSection(&lock);
    return result;
}

HANDLE MessageQueue::HeldEvent()
{
    EnterCriticalSection(&lock);
    if (heldEvent == NULL)
        heldEvent = CreateEventA(NULL, TRUE, count > 0 ? TRUE : FALSE, NULL);
    HANDLE event = heldEvent;
    LeaveCriticalSection(&lock);
    return event;
}

int MessageQueue::Clear()
{
    EnterCriticalSection(&lock);
    int held = count;
    for (int i = 0; i < QUEUE_CAPACITY; ++i)
        ReleaseSlot(i);
    head = 0;
    count = 0;
    if (heldEvent != NULL)
        ResetEvent(heldEvent);
    clears.fetch_add(1);
    WakeAllConditionVariable(&filled);
    LeaveCriticalSection(&lock);
    return held;
}

void MessageQueue::ResetCounts()
{
    replaced.store(0, std::memory_order_relaxed);
    dropped.store(0, std::memory_order_relaxed);
}
