// The trace exports: a port's ring of what went over the line, switched on by the host.
#define TALVOR_API
#include "../../include/talvor.h"

#include "boundary.h"

extern "C" int WINAPI TalvorSetTrace(int port, DWORD bytes)
{
    PortChannel* ch = ChannelOf(port);
    return ch != NULL ? ch->trace.Set(bytes) : 0;
}

extern "C" int WINAPI TalvorGetTrace(int port, void* buffer, int capacity)
{
    PortChannel* ch = ChannelOf(port);
    if (ch == NULL || capacity < 0 || (buffer == NULL && capacity > 0))
        return -1;
    return ch->trace.Get(buffer, capacity);
}
