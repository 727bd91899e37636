// The device end of a virtual null-modem pair, opened through Win32 in the test process:
// write bytes, read with a deadline. Any thread may read while another writes: the time-outs
// are set once at the open, and each call ends by its own deadline. Test scaffolding.
#pragma once

#include <windows.h>

#include <string>

class SimDevice {
public:
    SimDevice() : handle_(INVALID_HANDLE_VALUE) {}
    ~SimDevice() { Close(); }

    // Opens COM<n> (the "\\.\" form works for every number) raw at 4800 8N1 and empties it.
    bool Open(int comNumber);
    void Close();
    bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE Handle() const { return handle_; }

    // Writes all bytes; false when the write failed or did not end within 5 s.
    bool Write(const void* data, DWORD length);
    bool Write(const std::string& bytes) { return Write(bytes.data(), (DWORD)bytes.size()); }

    // Appends to `out` whatever arrives until `want` bytes are there in all or the deadline
    // passes; returns the number of bytes appended.
    size_t ReadFor(std::string* out, size_t want, DWORD deadlineMs);
    // Appends whatever is there, or the first bytes to arrive within the deadline; returns
    // the number appended.
    size_t ReadSome(std::string* out, DWORD deadlineMs);
    // Reads until `out` ends with `suffix` or the deadline passes.
    bool ReadUntil(std::string* out, const std::string& suffix, DWORD deadlineMs);
    // Reads and drops whatever arrives within `quietMs`; used to empty a pair between tests.
    void Drain(DWORD quietMs);

private:
    SimDevice(const SimDevice&);
    SimDevice& operator=(const SimDevice&);
    // One read of at most `capacity` bytes, ended (cancelled if need be) within `waitMs`.
    DWORD ReadOnce(char* out, DWORD capacity, DWORD waitMs);

    HANDLE handle_;
};

// Writes frames into a device without any pause until stopped, from a thread of its own: a
// USB or virtual port that ignores the baud rate, or a device gone wild.
class Flooder {
public:
    // Writes `unit` over and over (by default 61-byte frames).
    explicit Flooder(SimDevice* device, const std::string& unit = std::string());
    ~Flooder()
    {
        if (Stop())
            delete state_;
    }
    // False when the writer did not end within its bound (it is then left running, with
    // what it uses): the test must fail, not hang.
    bool Stop();
    // Bytes written so far.
    LONG Written() const { return state_->written; }

private:
    Flooder(const Flooder&);
    Flooder& operator=(const Flooder&);
    static DWORD WINAPI Run(LPVOID state);

    struct State {
        SimDevice* device;
        std::string chunk;
        volatile LONG stop;
        volatile LONG written;
    };
    State* state_;
    HANDLE thread_;
};

// Takes in what a flood left on its way to COM<n>, the library's end of a pair, once the
// library has let that end go: a pair buffers a few kilobytes of its own, which no purge at
// the next open reaches, so they would arrive in the next test of the pair.
void DrainLibraryEnd(int comNumber);

// Milliseconds from a monotonic clock.
ULONGLONG NowMs();
