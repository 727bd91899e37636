// The reader's start routine for native builds. The library's own (src/link/reader_start.cpp)
// signals its end as a jump into the system so that an unload cannot race it; natively there
// is no loader, and a plain call does.
#include "link/port_channel.h"

extern "C" HANDLE TalvorRunReader(void* channel);

namespace {

DWORD ReaderStart(LPVOID channel)
{
    SetEvent(TalvorRunReader(channel));
    return 0;
}

}  // namespace

const LPTHREAD_START_ROUTINE PortChannel::ReaderThread = ReaderStart;
