#define TALVOR_API
#include "../../include/talvor.h"

#include "boundary.h"

#include <cstdio>

static_assert(TALVOR_NET_NAME_SIZE == NET_NAME_SIZE, "the header's network name size");

namespace {

// The run-time destroys statics at process exit too; this union's destructor leaves the
// channels alone, so that only DestroyChannels ends them.
union ChannelTable {
    ChannelTable() : channels() {}
    ~ChannelTable() {}
    PortChannel channels[MAX_PORTS];
} g_table;

const int LINE_BAUD = 4800;
const char LINE_PARITY = 'n';
const int LINE_DATA_BITS = 8;
const int LINE_STOP_BITS = 1;
// A write's end is seen on its own record: EV_TXEMPTY would only end the port-event wait for
// nothing after each write.
const DWORD LINE_EVENTS = EV_RXCHAR;

PortChannel* OpenChannelOf(int port)
{
    PortChannel* ch = ChannelOf(port);
    return ch != NULL && ch->IsOpen() ? ch : NULL;
}

// Opens the channel on `device` (a checked path) and starts its reader.
int OpenChannel(PortChannel* ch, int port, const char* device)
{
    if (ch->OpenPort(g_dllWindow, port, LINE_BAUD, LINE_PARITY, LINE_DATA_BITS, LINE_STOP_BITS,
                     LINE_EVENTS, device) &&
        ch->StartReader())
        return 1;
    // A port that failed to open is left closed, not held with nothing reading it; unless an
    // earlier reader could not be stopped: nothing may be closed under it.
    if (ch->threadHandle == NULL)
        ch->ClosePort();
    return 0;
}

}  // namespace

PortChannel (&g_channels)[MAX_PORTS] = g_table.channels;

void DestroyChannels()
{
    for (int i = MAX_PORTS - 1; i >= 0; --i) {
        // A reader that could not be stopped still uses its channel.
        if (g_channels[i].threadHandle == NULL)
            g_channels[i].~PortChannel();
    }
}

PortChannel* ChannelOf(int port)
{
    // Compared before subtracting: INT_MIN - 1 would overflow.
    if (port < 1 || port > MAX_PORTS)
        return NULL;
    return &g_channels[port - 1];
}

extern "C" int WINAPI TalvorOpen(int port)
{
    PortChannel* ch = ChannelOf(port);
    if (ch == NULL)
        return 0;
    char device[DEVICE_NAME_SIZE];
    std::snprintf(device, sizeof device, "COM%d", port);
    return OpenChannel(ch, port, device);
}

extern "C" int WINAPI TalvorOpenName(int port, const char* device)
{
    PortChannel* ch = ChannelOf(port);
    if (ch == NULL)
        return 0;
    // A refused name opens nothing, and a port open on the slot stays as it is.
    if (NetKindOf(device) != NET_NONE) {
        NetName net;
        FailureStep refused = ParseNetName(device, &net);
        if (refused != NO_FAILURE) {
            ch->RefuseNetName(refused);
            return 0;
        }
        return OpenChannel(ch, port, device);
    }
    char path[DEVICE_NAME_SIZE];
    DWORD refused = DevicePathOf(device, path);
    if (refused != 0) {
        ch->RefuseName(refused);
        return 0;
    }
    return OpenChannel(ch, port, path);
}

extern "C" int WINAPI TalvorClose(int port)
{
    PortChannel* ch = OpenChannelOf(port);
    if (ch != NULL)
        ch->ClosePort();
    return 1;
}

extern "C" int WINAPI TalvorSendMsg(int port, const void* message, int length)
{
    PortChannel* ch = OpenChannelOf(port);
    // A device that has gone would never get it.
    if (ch == NULL || ch->health.state.load(std::memory_order_relaxed) == LINK_GONE)
        return 0;
    return ch->QueueSend(message, length) != 0 ? 1 : 0;
}

extern "C" int WINAPI TalvorGetMsg(int port, char* buffer)
{
    int length = 0;
    PortChannel* ch = OpenChannelOf(port);
    if (ch != NULL)
        length = ch->TakeReceived(buffer, FRAME_BUFFER_SIZE);
    buffer[length] = 0;
    return length;
}

extern "C" int WINAPI TalvorWaitMsg(int port, char* buffer, DWORD timeoutMs)
{
    int length = 0;
    PortChannel* ch = ChannelOf(port);
    if (ch != NULL) {
        // Read before the open state: a close or reopen from then on clears the queue, which
        // ends the wait, and one before it shows as a closed port or as a later session.
        unsigned session = ch->receiveQueue.Clears();
        if (ch->IsOpen())
            length = ch->receiveQueue.WaitPop(buffer, FRAME_BUFFER_SIZE, timeoutMs, session);
    }
    buffer[length] = 0;
    return length;
}

extern "C" HANDLE WINAPI TalvorGetMsgEvent(int port)
{
    PortChannel* ch = ChannelOf(port);
    return ch != NULL ? ch->receiveQueue.HeldEvent() : NULL;
}

extern "C" int WINAPI TalvorGetPort(int port)
{
    return OpenChannelOf(port) != NULL ? 1 : 0;
}
