#include "status_text.h"

#include <cstdio>

namespace {

std::string Number(UINT64 n)
{
    char text[32];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(n));
    return text;
}

std::string Ago(UINT32 ms)
{
    if (ms == TALVOR_NEVER)
        return "never";
    return Number(ms) + " ms ago";
}

}  // namespace

std::string StateName(int state)
{
    switch (state) {
    case TALVOR_STATE_CLOSED:
        return "closed";
    case TALVOR_STATE_OPEN:
        return "open";
    case TALVOR_STATE_GONE:
        return "device gone";
    }
    return "state " + std::to_string(state);
}

std::string StatusLine(const std::string& port, const TalvorStatus& s, const std::string& lastError)
{
    std::string line = port + " status  " + StateName(s.state);
    line += "; in: " + Number(s.bytesReceived) + " bytes, " + Number(s.framesStored) +
            " frames stored, " + Number(s.framesReplaced) + " replaced unfetched, " +
            Number(s.framesTooLong) + " too long, " + Number(s.bytesOutsideFrames) +
            " bytes outside frames, " + Number(s.keepAlivesAnswered) + " keep-alives answered";
    line += "; out: " + Number(s.messagesWritten) + " messages written, " +
            Number(s.messagesDropped) + " dropped (empty or too long), " +
            Number(s.messagesReplaced) + " replaced unsent, " + Number(s.writesFailed) +
            " writes failed, " + Number(s.messagesCleared) + " cleared unsent";
    line += "; line errors: " + Number(s.framingErrors) + " framing, " + Number(s.parityErrors) +
            " parity, " + Number(s.overrunErrors) + " overrun, " + Number(s.breaks) + " break";
    line += "; gone " + Number(s.deviceGone) + " times, reconnected " + Number(s.reconnects) +
            " times; last byte " + Ago(s.msSinceLastByte) + ", last keep-alive " +
            Ago(s.msSinceKeepAlive) + ", last reconnect " + Ago(s.msSinceReconnect) + "; waiting " +
            Number(s.framesWaiting) + " frames, " + Number(s.messagesWaiting) + " messages";
    line += "; last error: " + (lastError.empty() ? std::string("none") : lastError);
    return line;
}
