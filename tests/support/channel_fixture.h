// Helpers for tests that drive a PortChannel on the rig's null-modem pairs.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "link/com_device.h"
#include "link/port_channel.h"
#include "wait_until.h"

// Records every OnWriteDone call the reader makes.
class CountingChannel : public PortChannel {
public:
    CountingChannel() : writesDone(0), lastArgument(-1) {}
    // The reader calls OnWriteDone: it must be gone before this class is.
    ~CountingChannel() { ClosePort(); }
    void OnWriteDone(int value) override
    {
        lastArgument = value;
        InterlockedIncrement(&writesDone);
    }
    volatile LONG writesDone;
    volatile LONG lastArgument;
};

// OpenPort with the library's line settings.
inline int OpenLine(PortChannel& ch, int port, HWND window = NULL)
{
    return ch.OpenPort(window, port, 4800, 'n', 8, 1, EV_RXCHAR);
}


// The handle of the COM port a channel holds; null when it holds none.
inline HANDLE PortHandle(const PortChannel& ch)
{
    return ch.device != NULL ? static_cast<ComDevice*>(ch.device)->handle : NULL;
}

// Pops everything in the queue.
inline std::vector<std::string> DrainQueue(MessageQueue& q)
{
    std::vector<std::string> out;
    static char buf[FRAME_BUFFER_SIZE];
    while (q.Count() > 0) {
        int n = q.Pop(buf, FRAME_BUFFER_SIZE);
        out.push_back(std::string(buf, static_cast<size_t>(n)));
    }
    return out;
}

// Starts the reader and waits until its set-up is done.
inline bool StartAndWait(PortChannel& ch)
{
    if (!ch.StartReader())
        return false;
    return WaitUntil([&] { return ch.readerRunning != 0; }, 10000);
}
