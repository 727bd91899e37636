// The health exports: a port's state, counters and last failure, and the opt-in state notice.
#define TALVOR_API
#include "../../include/talvor.h"

#include "boundary.h"

#include <algorithm>
#include <cstring>

namespace {

unsigned long long Load(const Counter& counter)
{
    return counter.load(std::memory_order_relaxed);
}

}  // namespace

extern "C" int WINAPI TalvorGetStatus(int port, TalvorStatus* status)
{
    PortChannel* ch = ChannelOf(port);
    if (ch == NULL || status == NULL || status->size < TALVOR_STATUS_SIZE_1_2)
        return 0;
    // A caller built for 1.2.0 gets its 152 bytes, a newer one this version's.
    const size_t filled = std::min<size_t>(status->size, TALVOR_STATUS_SIZE);
    const LinkHealth& h = ch->health;
    TalvorStatus s;
    std::memset(&s, 0, sizeof s);
    s.state = h.state.load(std::memory_order_relaxed);
    s.lastErrorCode = static_cast<UINT32>(Load(h.lastFailure));
    ULONGLONG now = GetTickCount64();
    s.msSinceLastByte = MsSince(Load(h.lastByteAt), now);
    s.msSinceKeepAlive = MsSince(Load(h.lastKeepAliveAt), now);
    s.framesWaiting = static_cast<UINT32>(ch->receiveQueue.Count());
    s.messagesWaiting = static_cast<UINT32>(ch->sendQueue.Count());
    // Each count is read before the ones it can never exceed, so that a reader that counts on
    // meanwhile cannot make a snapshot contradict itself: a frame is replaced only after it
    // was counted stored, and a read's bytes are counted before the frames in them.
    s.framesReplaced = ch->receiveQueue.Replaced();
    s.framesStored = Load(h.framesStored);
    s.bytesReceived = Load(h.bytesReceived);
    s.framesTooLong = Load(h.framesTooLong);
    s.bytesOutsideFrames = Load(h.bytesOutsideFrames);
    s.keepAlivesAnswered = Load(h.keepAlivesAnswered);
    s.messagesWritten = Load(h.messagesWritten);
    s.messagesDropped = ch->sendQueue.Dropped();
    s.messagesReplaced = ch->sendQueue.Replaced();
    s.writesFailed = Load(h.writesFailed);
    s.framingErrors = Load(h.framingErrors);
    s.parityErrors = Load(h.parityErrors);
    s.overrunErrors = Load(h.overrunErrors);
    s.breaks = Load(h.breaks);
    s.deviceGone = Load(h.deviceGone);
    s.messagesCleared = Load(h.messagesCleared);
    s.reconnects = Load(h.reconnects);
    s.msSinceReconnect = MsSince(Load(h.lastReconnectAt), now);
    // The caller's size field stays as the caller set it; bytes past what it was built for,
    // or past this version's, stay too.
    const size_t skip = sizeof s.size;
    std::memcpy(reinterpret_cast<char*>(status) + skip, reinterpret_cast<const char*>(&s) + skip,
                filled - skip);
    return 1;
}

extern "C" int WINAPI TalvorGetLastError(int port, char* text, int capacity)
{
    if (text == NULL || capacity < 1)
        return 0;
    text[0] = 0;
    PortChannel* ch = ChannelOf(port);
    if (ch == NULL)
        return 0;
    return DescribeFailure(Load(ch->health.lastFailure), text, capacity);
}

extern "C" int WINAPI TalvorSetStatusMessage(UINT message)
{
    // Numbers above 0xFFFF are the system's; a notice carries its number in 16 bits.
    if (message > 0xFFFF)
        return 0;
    PortChannel::statusMessage.store(message, std::memory_order_relaxed);
    return 1;
}

extern "C" int WINAPI TalvorSetReconnect(int port, DWORD intervalMs)
{
    PortChannel* ch = ChannelOf(port);
    if (ch == NULL ||
        (intervalMs != 0 && (intervalMs < RECONNECT_MIN_MS || intervalMs > RECONNECT_MAX_MS)))
        return 0;
    ch->reconnectMs.store(intervalMs, std::memory_order_relaxed);
    return 1;
}
