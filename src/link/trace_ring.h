// A port's trace: the last N bytes of its traffic and events as size-first records, kept in
// memory for the host to fetch (TalvorSetTrace, TalvorGetTrace). Off, it costs the reader one
// relaxed load per hook.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

// Record kinds; the same numbers as TALVOR_TRACE_* of talvor.h.
enum TraceKind {
    TRACE_READ = 1,        // bytes read from the device, before assembly
    TRACE_WRITE_ANSWER,    // a keep-alive answer written; value: bytes written, code: error
    TRACE_WRITE_MESSAGE,   // a host message written; likewise
    TRACE_KEEP_ALIVE,      // "[1S]" received: an answer is owed
    TRACE_FRAME_STORED,    // value: frames waiting after it
    TRACE_FRAME_REPLACED,  // the oldest unfetched frame made room for the next one stored
    TRACE_FRAME_TOO_LONG,  // value: bytes dropped; data: the first of them
    TRACE_OUTSIDE_FRAMES,  // bytes before, between or after frames, dropped
    TRACE_STATE,           // value: the new LinkState
    TRACE_FAILURE          // value: the step, code: its Win32 code; data: the step's text
};

// Ring sizes TalvorSetTrace accepts; any record fits in the least.
const DWORD TRACE_MIN_BYTES = 16384;
const DWORD TRACE_MAX_BYTES = 16u << 20;
// The record's fixed part: size, kind, length, time, value, code.
const DWORD TRACE_HEADER_BYTES = 24;
// Data kept of a frame dropped for being too long.
const DWORD TRACE_TOO_LONG_DATA = 32;

// The ring. One writer at a time (PortTrace's lock); any number of threads take copies
// alongside it without a lock. Bytes are stored as 8-byte words with atomic access, records
// take whole words, and a position counts bytes since the ring began: a copy keeps what no
// write has reached since it was made (see Copy).
class TraceRing {
public:
    // A ring of `bytes` rounded down to whole words; null when it cannot be allocated.
    static TraceRing* Create(DWORD bytes);
    ~TraceRing();
    DWORD Bytes() const { return static_cast<DWORD>(words_ * 8); }

    // Appends one record, pushing the oldest out whole until it fits. Allocates nothing.
    void Append(uint16_t kind, uint64_t timeUs, uint32_t value, uint32_t code, const void* data,
                DWORD length);
    // Bytes of the records held now, a hint for the size of a copy.
    DWORD Held() const;
    // Copies the records held, oldest first, into a new block of *bytes bytes (delete[] it);
    // null with *bytes 0 when there are none or the block cannot be had.
    unsigned char* Copy(DWORD* bytes) const;

private:
    TraceRing(std::atomic<uint64_t>* words, uint64_t count);
    TraceRing(const TraceRing&);
    TraceRing& operator=(const TraceRing&);
    uint64_t SizeAt(uint64_t position) const;
    void Put(uint64_t* index, uint64_t word);

    std::atomic<uint64_t>* storage_;
    const uint64_t words_;        // the ring's size in words
    std::atomic<uint64_t> tail_;  // position of the oldest record
    std::atomic<uint64_t> head_;  // position behind the newest
};

// The channel's trace: the ring, or none (off, the default), and the locks that keep it.
// Writers, the reader and, now and then, a host thread recording a failure or a state, take a
// short lock that only another writer and the change of ring share; copies for the host never
// take it. The setting and what the ring holds outlive closes and reopens of the port.
class PortTrace {
public:
    PortTrace();
    ~PortTrace();

    bool On() const { return on_.load(std::memory_order_relaxed); }
    // The reader's hooks: nothing but the load of On while tracing is off.
    void Note(TraceKind kind, const void* data = NULL, DWORD length = 0, uint32_t value = 0,
              uint32_t code = 0)
    {
        if (On())
            Write(kind, data, length, value, code);
    }

    // Keeps the last `bytes` (TRACE_MIN_BYTES..TRACE_MAX_BYTES; 0: off, and the ring is freed).
    // A new size starts an empty ring; the size in force keeps the ring as it is. Returns 1, or
    // 0 (nothing changes) for a size out of bounds or a ring that cannot be allocated.
    int Set(DWORD bytes);
    // Copies the newest whole records that fit in `capacity` bytes, oldest first; returns the
    // bytes copied, or with capacity 0 the bytes the records take now. 0 while off.
    int Get(void* buffer, int capacity);
    // The ring's size; 0 when there is none.
    DWORD Bytes();

private:
    PortTrace(const PortTrace&);
    PortTrace& operator=(const PortTrace&);
    void Write(TraceKind kind, const void* data, DWORD length, uint32_t value, uint32_t code);

    CRITICAL_SECTION writeLock_;  // the writers, and the change of ring under them
    CRITICAL_SECTION hostLock_;   // Set and Get: the ring being copied stays until the copy ends
    TraceRing* ring_;             // changed under both locks
    std::atomic<bool> on_;        // ring_ != NULL, for the hooks
};

// Microseconds of the performance counter: the records' clock.
uint64_t TraceNowUs();
