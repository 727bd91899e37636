#include "trace_ring.h"

#include <cstring>
#include <new>

namespace {

// Records longer than this are cut: no read, frame or text the library traces is longer.
const DWORD MAX_DATA = 8192;
// A copy that a flood overtakes entirely is taken again, at most this many times.
const int COPY_TRIES = 16;

uint64_t RecordBytes(DWORD length)
{
    return (TRACE_HEADER_BYTES + length + 7) & ~static_cast<uint64_t>(7);
}

// The size field of the record at `at` in a copy, 0 when it cannot be one.
uint32_t SizeIn(const unsigned char* block, DWORD at, DWORD bytes)
{
    uint32_t size = 0;
    if (bytes - at < TRACE_HEADER_BYTES)
        return 0;
    std::memcpy(&size, block + at, sizeof size);
    return size >= TRACE_HEADER_BYTES && size <= bytes - at ? size : 0;
}

uint64_t CounterFrequency()
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<uint64_t>(frequency.QuadPart);
}

}  // namespace

uint64_t TraceNowUs()
{
    static const uint64_t f = CounterFrequency();  // fixed at boot
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const uint64_t c = static_cast<uint64_t>(now.QuadPart);
    // In two parts, so that a counter of a long uptime at 10 MHz does not overflow.
    return c / f * 1000000 + c % f * 1000000 / f;
}

TraceRing* TraceRing::Create(DWORD bytes)
{
    const uint64_t count = bytes / 8;
    typedef std::atomic<uint64_t> Word;
    // Value-initialised: every word starts at zero. (cppcheck takes the array new for a read
    // of the variable it initialises.)
    // cppcheck-suppress legacyUninitvar
    Word* storage = new (std::nothrow) Word[count]();
    if (storage == NULL)
        return NULL;
    TraceRing* ring = new (std::nothrow) TraceRing(storage, count);
    if (ring == NULL)
        delete[] storage;
    return ring;
}

TraceRing::TraceRing(std::atomic<uint64_t>* words, uint64_t count)
    : storage_(words), words_(count), tail_(0), head_(0)
{
}

TraceRing::~TraceRing()
{
    delete[] storage_;
}

uint64_t TraceRing::SizeAt(uint64_t position) const
{
    return storage_[position / 8 % words_].load(std::memory_order_relaxed) & 0xFFFFFFFFu;
}

// Release and acquire on the words cost nothing on x86 and x64 (plain moves) and order each
// word after the tail published before it.
void TraceRing::Put(uint64_t* index, uint64_t word)
{
    storage_[*index].store(word, std::memory_order_release);
    if (++*index == words_)
        *index = 0;
}

void TraceRing::Append(uint16_t kind, uint64_t timeUs, uint32_t value, uint32_t code,
                       const void* data, DWORD length)
{
    if (length > MAX_DATA)
        length = MAX_DATA;
    const uint64_t size = RecordBytes(length);
    const uint64_t head = head_.load(std::memory_order_relaxed);  // the writer's own
    uint64_t tail = tail_.load(std::memory_order_relaxed);
    while (head + size - tail > words_ * 8)
        tail += SizeAt(tail);
    // The new tail is published before any byte it gives up is written (each word's store
    // releases it): a copy that sees one of those bytes sees that tail too, and keeps only the
    // records from it on.
    tail_.store(tail, std::memory_order_relaxed);

    uint64_t index = head / 8 % words_;
    Put(&index, size | static_cast<uint64_t>(kind) << 32 | static_cast<uint64_t>(length) << 48);
    Put(&index, timeUs);
    Put(&index, value | static_cast<uint64_t>(code) << 32);
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (DWORD done = 0; done < length; done += 8) {
        uint64_t word = 0;
        std::memcpy(&word, bytes + done, length - done < 8 ? length - done : 8);
        Put(&index, word);
    }
    head_.store(head + size, std::memory_order_release);
}

DWORD TraceRing::Held() const
{
    const uint64_t tail = tail_.load(std::memory_order_acquire);
    const uint64_t held = head_.load(std::memory_order_acquire) - tail;
    return static_cast<DWORD>(held < words_ * 8 ? held : words_ * 8);
}

unsigned char* TraceRing::Copy(DWORD* bytes) const
{
    *bytes = 0;
    for (int tries = 0; tries < COPY_TRIES; ++tries) {
        const uint64_t tail = tail_.load(std::memory_order_acquire);
        const uint64_t head = head_.load(std::memory_order_acquire);
        if (head == tail)
            return NULL;
        const uint64_t span = head - tail;
        if (span > words_ * 8)
            continue;  // records pushed out between the two loads
        unsigned char* block = new (std::nothrow) unsigned char[span];
        if (block == NULL)
            return NULL;
        uint64_t index = tail / 8 % words_;
        for (uint64_t at = 0; at < span; at += 8) {
            uint64_t word = storage_[index].load(std::memory_order_acquire);
            std::memcpy(block + at, &word, 8);
            if (++index == words_)
                index = 0;
        }
        // Any byte a later write changed under the copy lies before the tail that write
        // published, which is read here: what lies from it on is whole.
        const uint64_t kept = tail_.load(std::memory_order_relaxed);
        if (kept < head) {
            const uint64_t skip = kept - tail;
            std::memmove(block, block + skip, static_cast<size_t>(head - kept));
            *bytes = static_cast<DWORD>(head - kept);
            return block;
        }
        delete[] block;
    }
    return NULL;
}

PortTrace::PortTrace() : ring_(NULL), on_(false)
{
    InitializeCriticalSection(&writeLock_);
    InitializeCriticalSection(&hostLock_);
}

PortTrace::~PortTrace()
{
    delete ring_;
    ring_ = NULL;
    DeleteCriticalSection(&hostLock_);
    DeleteCriticalSection(&writeLock_);
}

void PortTrace::Write(TraceKind kind, const void* data, DWORD length, uint32_t value, uint32_t code)
{
    EnterCriticalSection(&writeLock_);
    // Timed under the lock: the records' times never go back, whichever thread writes.
    if (ring_ != NULL)
        ring_->Append(static_cast<uint16_t>(kind), TraceNowUs(), value, code, data, length);
    LeaveCriticalSection(&writeLock_);
}

int PortTrace::Set(DWORD bytes)
{
    if (bytes != 0 && (bytes < TRACE_MIN_BYTES || bytes > TRACE_MAX_BYTES))
        return 0;
    EnterCriticalSection(&hostLock_);
    TraceRing* old = ring_;
    if ((old != NULL ? old->Bytes() : 0) == (bytes & ~7u)) {
        LeaveCriticalSection(&hostLock_);
        return 1;
    }
    TraceRing* ring = NULL;
    if (bytes != 0 && (ring = TraceRing::Create(bytes)) == NULL) {
        LeaveCriticalSection(&hostLock_);
        return 0;
    }
    EnterCriticalSection(&writeLock_);
    ring_ = ring;
    on_.store(ring != NULL, std::memory_order_relaxed);
    LeaveCriticalSection(&writeLock_);
    delete old;  // no writer has it any more, and no copy: those hold hostLock_
    LeaveCriticalSection(&hostLock_);
    return 1;
}

int PortTrace::Get(void* buffer, int capacity)
{
    EnterCriticalSection(&hostLock_);
    if (ring_ == NULL || capacity == 0) {
        int needed = ring_ != NULL ? static_cast<int>(ring_->Held()) : 0;
        LeaveCriticalSection(&hostLock_);
        return needed;
    }
    DWORD bytes = 0;
    unsigned char* block = ring_->Copy(&bytes);
    LeaveCriticalSection(&hostLock_);
    // The newest records that fit; the host's buffer is written outside every lock.
    DWORD from = 0;
    while (bytes - from > static_cast<DWORD>(capacity)) {
        uint32_t size = SizeIn(block, from, bytes);
        if (size == 0) {
            from = bytes;
            break;
        }
        from += size;
    }
    if (bytes > from)
        std::memcpy(buffer, block + from, bytes - from);
    delete[] block;
    return static_cast<int>(bytes - from);
}

DWORD PortTrace::Bytes()
{
    EnterCriticalSection(&hostLock_);
    DWORD bytes = ring_ != NULL ? ring_->Bytes() : 0;
    LeaveCriticalSection(&hostLock_);
    return bytes;
}
