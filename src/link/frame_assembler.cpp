#include "port_channel.h"

#include <cstring>

namespace {

const unsigned char FRAME_OPEN = '[';
const unsigned char FRAME_CLOSE = ']';

}  // namespace

void PortChannel::AssembleFrames()
{
    DWORD outside = 0;  // counted here, added once: a flood must not pay per byte
    for (DWORD i = 0; i < readLength; ++i) {
        unsigned char b = readBuffer[i];
        if (inFrame == 0) {
            if (b == FRAME_OPEN) {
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
            frameLength = 0;
            inFrame = 0;
            Add(health.framesTooLong);
            continue;
        }
        frameBuffer[frameLength++] = b;
        if (b == FRAME_CLOSE) {
            frameBuffer[frameLength] = 0;
            HandleFrame(frameBuffer, frameLength);
            frameLength = 0;
            inFrame = 0;
        }
    }
    if (outside != 0)
        Add(health.bytesOutsideFrames, outside);
}

void PortChannel::HandleFrame(const unsigned char* frame, int length)
{
    if (length == 4 && std::memcmp(frame, KEEP_ALIVE, 4) == 0) {
        // Written by the reader's next pass, before any host message.
        if (answersOwed < ANSWERS_OWED_MAX)
            ++answersOwed;
        return;
    }
    if (receiveQueue.Push(frame, length) != 0)
        Add(health.framesStored);
    // Posting to a null window would queue a thread message nobody reads on this thread.
    if (notifyWindow != NULL)
        PostMessageA(notifyWindow, WM_MSG_ARRIVED, static_cast<WPARAM>(portNumber), 0);
}
