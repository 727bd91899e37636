// libFuzzer target: an arbitrary byte stream, cut into reads at arbitrary points, goes
// through the channel's read buffer and AssembleFrames, as the reader thread hands it over.
// After every read the queues are drained and checked against a plain model of framing.
// With the size byte's top bit set the stream is what an RFC 2217 server sends: each read
// goes through the Telnet codec first, and the codec, fed in those pieces, must give what it
// gives for the stream in one piece.
//
// Input: 4 bytes seed and 1 byte size class (and mode) for the cuts, then the stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fake_win32.h"
#include "link/port_channel.h"
#include "link/telnet_codec.h"

namespace {

const HWND WINDOW = FakeWindow(5);
const int PORT = 4;
const size_t MAX_FRAME = FRAME_BUFFER_SIZE - 1;  // both brackets; the terminator needs a byte

#define CHECK(cond, ...)                                                      \
    do {                                                                      \
        if (!(cond)) {                                                        \
            std::fprintf(stderr, "invariant failed: %s: ", #cond);            \
            std::fprintf(stderr, __VA_ARGS__);                                \
            std::fprintf(stderr, "\n");                                       \
            std::abort();                                                     \
        }                                                                     \
    } while (0)

// Framing as the protocol states it, written plainly: a frame runs from "[" to the first "]";
// one that would exceed MAX_FRAME is dropped as soon as that is certain, and hunting resumes.
struct Model {
    bool inside = false;
    std::string frame;

    void Byte(unsigned char b, std::vector<std::string>* frames, int* keepAlives)
    {
        if (!inside) {
            if (b == '[') {
                inside = true;
                frame.assign(1, '[');
            }
            return;
        }
        if (b != ']' && frame.size() + 1 >= MAX_FRAME) {
            inside = false;
            frame.clear();
            return;
        }
        frame.push_back(static_cast<char>(b));
        if (b == ']') {
            if (frame == "[1S]")
                ++*keepAlives;
            else
                frames->push_back(frame);
            inside = false;
            frame.clear();
        }
    }
};

std::vector<std::string> Drain(MessageQueue& q)
{
    std::vector<std::string> out;
    static char buf[FRAME_BUFFER_SIZE];
    while (q.Count() > 0) {
        int n = q.Pop(buf, FRAME_BUFFER_SIZE);
        out.push_back(std::string(buf, static_cast<size_t>(n)));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    uint32_t rng = (static_cast<uint32_t>(data[0]) | data[1] << 8 | data[2] << 16 |
                    static_cast<uint32_t>(data[3]) << 24) | 1u;
    size_t maxRead = static_cast<size_t>(1) << (data[4] % 14);  // 1 .. 8192
    bool telnet = (data[4] & 0x80) != 0;
    const uint8_t* stream = data + 5;
    size_t length = size - 5;

    // The Telnet stream decoded in one piece, and the codec that the reads go through.
    std::vector<uint8_t> wholeData(length + 1);
    TelnetCodec whole, pieces;
    TelnetStart(&whole);
    TelnetStart(&pieces);
    if (telnet) {
        int n = TelnetDecode(&whole, stream, static_cast<int>(length), wholeData.data());
        CHECK(n >= 0 && static_cast<size_t>(n) <= length, "decoded %d of %zu", n, length);
        wholeData.resize(static_cast<size_t>(n));
    }
    std::vector<uint8_t> decoded;
    std::vector<uint8_t> piece;

    std::unique_ptr<PortChannel> ch(new PortChannel);
    if (!ch->PrepareEvents())
        std::abort();
    ch->notifyWindow = WINDOW;
    ch->portNumber = PORT;
    FakeTakePosted();
    Model model;
    std::vector<uint8_t> copy;

    for (size_t at = 0; at < length;) {
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        size_t n = 1 + rng % maxRead;
        if (n > length - at)
            n = length - at;

        // The read as ReadUntilEmpty leaves it: the bytes and a zero behind them.
        piece.assign(stream + at, stream + at + n);
        at += n;
        if (telnet) {
            int got = TelnetDecode(&pieces, piece.data(), static_cast<int>(n), piece.data());
            CHECK(got >= 0 && static_cast<size_t>(got) <= n, "decoded %d of %zu", got, n);
            CHECK(pieces.replyLength <= TELNET_REPLY_MAX, "replies %d", pieces.replyLength);
            CHECK(pieces.subLength <= SB_MAX + 1, "subnegotiation kept at %d", pieces.subLength);
            pieces.replyLength = 0;
            piece.resize(static_cast<size_t>(got));
            decoded.insert(decoded.end(), piece.begin(), piece.end());
            n = piece.size();
            if (n == 0)
                continue;
        }
        std::memcpy(ch->readBuffer, piece.data(), n);
        ch->readLength = static_cast<DWORD>(n);
        ch->readBuffer[n] = 0;
        copy = piece;
        ch->AssembleFrames();

        std::vector<std::string> want;
        int keepAlives = 0;
        for (size_t i = 0; i < n; ++i)
            model.Byte(piece[i], &want, &keepAlives);

        // Nothing written outside the frame buffer: the read buffer right behind it and the
        // fields around it are as they were.
        CHECK(std::memcmp(ch->readBuffer, copy.data(), n) == 0, "read buffer changed");
        CHECK(ch->readBuffer[n] == 0, "byte behind the read changed");
        CHECK(ch->readLength == n, "readLength changed");
        CHECK(ch->portNumber == PORT && ch->notifyWindow == WINDOW, "fields clobbered");
        CHECK(ch->inFrame == 0 || ch->inFrame == 1, "inFrame %d", ch->inFrame);
        CHECK(ch->inFrame == (model.inside ? 1 : 0), "state differs from the model");
        CHECK(ch->frameLength == static_cast<int>(model.frame.size()), "frameLength %d, model %zu",
              ch->frameLength, model.frame.size());
        CHECK(ch->frameLength >= 0 && ch->frameLength < FRAME_BUFFER_SIZE, "frameLength %d",
              ch->frameLength);
        CHECK(ch->inFrame == 0 || ch->frameBuffer[0] == '[', "partial frame lost its start");

        std::vector<std::string> stored = Drain(ch->receiveQueue);
        for (const std::string& f : stored) {
            CHECK(f.size() >= 2 && f.size() <= MAX_FRAME, "frame of %zu bytes", f.size());
            CHECK(f.front() == '[' && f.find(']') == f.size() - 1, "not one bracket frame");
            CHECK(f != "[1S]", "keep-alive stored");
        }
        // A queue keeps the newest 32.
        size_t kept = want.size() < QUEUE_CAPACITY ? want.size() : QUEUE_CAPACITY;
        CHECK(stored.size() == kept, "%zu frames stored, model %zu", stored.size(), want.size());
        for (size_t i = 0; i < kept; ++i)
            CHECK(stored[i] == want[want.size() - kept + i], "frame %zu differs", i);

        std::vector<PostedMessage> posted = FakeTakePosted();
        CHECK(posted.size() == want.size(), "%zu notices for %zu frames", posted.size(),
              want.size());
        for (const PostedMessage& m : posted)
            CHECK(m.window == WINDOW && m.message == WM_MSG_ARRIVED &&
                      m.wParam == static_cast<WPARAM>(PORT) && m.lParam == 0,
                  "wrong notice");

        int answered = keepAlives < ANSWERS_OWED_MAX ? keepAlives : ANSWERS_OWED_MAX;
        CHECK(ch->answersOwed == answered, "%d answers owed for %d keep-alives", ch->answersOwed,
              keepAlives);
        CHECK(ch->sendQueue.Count() == 0, "an answer went into the host's queue");
        ch->answersOwed = 0;

        std::memset(ch->readBuffer, 0, n);
        ch->readLength = 0;
    }
    if (telnet) {
        CHECK(decoded == wholeData, "pieces decoded to %zu bytes, the whole to %zu", decoded.size(),
              wholeData.size());
        CHECK(pieces.mode == whole.mode && pieces.answered == whole.answered &&
                  pieces.lineErrors == whole.lineErrors &&
                  std::memcmp(pieces.values, whole.values, sizeof whole.values) == 0 &&
                  std::memcmp(pieces.local, whole.local, sizeof whole.local) == 0 &&
                  std::memcmp(pieces.remote, whole.remote, sizeof whole.remote) == 0,
              "the codec's state depends on where the reads were cut");
    }
    return 0;
}
