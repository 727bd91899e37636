#include "port_channel.h"

#include <cstring>

namespace {

const unsigned char FRAME_OPEN = '[';
const unsigned char FRAME_CLOSE = ']';

}  // namespace

void PortChannel::AssembleFrames()
{
    trace.Note(TRACE_READ, readBuffer, readLength);
    DWORD outside = 0;   // counted here, added once: a flood must not pay per byte
    DWORD huntFrom = 0;  // where the bytes outside frames, if any, began
    for (DWORD i = 0; i < readLength; ++i) {
        unsigned char b = readBuffer[i];
        if (inFrame == 0) {
            if (b == FRAME_OPEN) {
                if (i != huntFrom)
                    trace.Note(TRACE_OUTSIDE_FRAMES, readBuffer + huntFrom, i - huntFrom);
                frameBuffer[0] = b;
                frameLength = 1;
                inFrame = 1;
            } else {
                ++outside;
            }
            continue;
        }
        // A frame without its "]" that fills the buffer (all but the terminator's byte) is
        // dropped; the next "[" starts a new one.
        if (b != FRAME_CLOSE && frameLength >= FRAME_BUFFER_SIZE - 2) {
            trace.Note(TRACE_FRAME_TOO_LONG, frameBuffer, TRACE_TOO_LONG_DATA,
                       static_cast<uint32_t>(frameLength + 1));
            frameLength = 0;
            inFrame = 0;
            huntFrom = i + 1;
            Add(health.framesTooLong);
            continue;
        }
        frameBuffer[frameLength++] = b;
        if (b == FRAME_CLOSE) {
            frameBuffer[frameLength] = 0;
            HandleFrame(frameBuffer, frameLength);
            frameLength = 0;
            inFrame = 0;
            huntFrom = i + 1;
        }
    }
    if (outside != 0) {
        Add(health.bytesOutsideFrames, outside);
        if (inFrame == 0 && huntFrom != readLength)
            trace.Note(TRACE_OUTSIDE_FRAMES, readBuffer + huntFrom, readLength - huntFrom);
    }
}

void PortChannel::HandleFrame(const unsigned char* frame, int length)
{
    if (length == 4 && std::memcmp(frame, KEEP_ALIVE, 4) == 0) {
        trace.Note(TRACE_KEEP_ALIVE, frame, 4);
        // Written by the reader's next pass, before any host message.
        if (answersOwed < ANSWERS_OWED_MAX)
            ++answersOwed;
        return;
    }
    const unsigned long long replaced = receiveQueue.Replaced();
    int waiting = receiveQueue.Push(frame, length);
    if (waiting != 0) {
        Add(health.framesStored);
        if (receiveQueue.Replaced() != replaced)
            trace.Note(TRACE_FRAME_REPLACED);
        trace.Note(TRACE_FRAME_STORED, frame, static_cast<DWORD>(length),
                   static_cast<uint32_t>(waiting));
    }
    // Posting to a null window would queue a thread message nobody reads on this thread.
    if (notifyWindow != NULL)
        PostMessageA(notifyWindow, WM_MSG_ARRIVED, static_cast<WPARAM>(portNumber), 0);
}
