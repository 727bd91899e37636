// The frame assembler and the channel's bookkeeping natively, under ASan and UBSan: bytes go
// in through readBuffer as the reader thread hands them over, split at every point.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_win32.h"
#include "link/port_channel.h"
#include "../support/device_name_cases.h"

namespace {

const HWND WINDOW = FakeWindow(42);
const int PORT = 7;

struct Channel {
    Channel() : ch(new PortChannel)
    {
        EXPECT_EQ(ch->PrepareEvents(), 1);
        ch->notifyWindow = WINDOW;
        ch->portNumber = PORT;
        FakeTakePosted();
    }

    // One read: the bytes as ReadUntilEmpty leaves them, then assembled.
    void Feed(const std::string& bytes)
    {
        ASSERT_LE(bytes.size(), static_cast<size_t>(FRAME_BUFFER_SIZE));
        std::memcpy(ch->readBuffer, bytes.data(), bytes.size());
        ch->readLength = static_cast<DWORD>(bytes.size());
        ch->readBuffer[ch->readLength] = 0;
        ch->AssembleFrames();
        ASSERT_EQ(std::memcmp(ch->readBuffer, bytes.data(), bytes.size()), 0)
            << "assembling wrote into the read buffer";
        std::memset(ch->readBuffer, 0, bytes.size());
        ch->readLength = 0;
        ASSERT_GE(ch->frameLength, 0);
        ASSERT_LT(ch->frameLength, FRAME_BUFFER_SIZE);
    }

    void FeedInReads(const std::string& all, size_t step)
    {
        for (size_t at = 0; at < all.size(); at += step)
            Feed(all.substr(at, step));
    }

    static std::vector<std::string> Drain(MessageQueue& q)
    {
        std::vector<std::string> out;
        std::vector<char> buf(FRAME_BUFFER_SIZE);
        while (q.Count() > 0) {
            int n = q.Pop(buf.data(), FRAME_BUFFER_SIZE);
            out.push_back(std::string(buf.data(), static_cast<size_t>(n)));
        }
        return out;
    }

    std::unique_ptr<PortChannel> ch;
};

struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> frames;
    int answers;
};

std::string B(const char* s, size_t n) { return std::string(s, n); }

// Each stream whole, cut once at every position, and byte by byte: the outcome never depends
// on how reads split it.
TEST(AssemblerNative, FramingDoesNotDependOnSplits)
{
    const Case cases[] = {
        {"keep-alive", "[1S]", {}, 1},
        {"keep-alives back to back", "[1S][1S][1S]", {}, 3},
        {"near keep-alives", "[1Sx][1s][1A][ 1S]", {"[1Sx]", "[1s]", "[1A]", "[ 1S]"}, 0},
        {"noise", "ab]c[XY]d]]", {"[XY]"}, 0},
        {"inner open", "[[A][[[]", {"[[A]", "[[[]"}, 0},
        {"empty", "[]", {"[]"}, 0},
        {"NUL bytes", B("\0[a\0b]\0[\0]", 11), {B("[a\0b]", 5), B("[\0]", 3)}, 0},
        {"mixed", "[A][1S]x[B][1S]", {"[A]", "[B]"}, 2},
        {"unfinished", "[A][never", {"[A]"}, 0},
        {"high bytes", "\xff[\x80\xfe]\x5b", {"[\x80\xfe]"}, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<std::string>> splits;
        splits.push_back({c.stream});
        for (size_t cut = 1; cut < c.stream.size(); ++cut)
            splits.push_back({c.stream.substr(0, cut), c.stream.substr(cut)});
        std::vector<std::string> bytes;
        for (char b : c.stream)
            bytes.push_back(std::string(1, b));
        splits.push_back(bytes);

        for (size_t s = 0; s < splits.size(); ++s) {
            SCOPED_TRACE(std::string(c.name) + ", split " + std::to_string(s));
            Channel t;
            for (const std::string& read : splits[s])
                t.Feed(read);
            EXPECT_EQ(Channel::Drain(t.ch->receiveQueue), c.frames);
            EXPECT_EQ(t.ch->answersOwed, c.answers);
            EXPECT_EQ(t.ch->sendQueue.Count(), 0) << "answers stay out of the host's queue";
            std::vector<PostedMessage> posted = FakeTakePosted();
            EXPECT_EQ(posted.size(), c.frames.size());
            for (const PostedMessage& m : posted) {
                EXPECT_EQ(m.window, WINDOW);
                EXPECT_EQ(m.message, WM_MSG_ARRIVED);
                EXPECT_EQ(m.wParam, static_cast<WPARAM>(PORT));
                EXPECT_EQ(m.lParam, 0);
            }
        }
    }
}

// 8191 bytes with both brackets is the largest frame; a longer one is dropped and framing
// picks up at the next "[" after it.
TEST(AssemblerNative, OverlongFramesAreDroppedWithoutOverrun)
{
    struct Size { size_t frame; bool stored; };
    const Size sizes[] = {{2, true}, {8190, true}, {8191, true}, {8192, false}, {8193, false},
                          {20000, false}, {1 << 20, false}};
    const size_t steps[] = {1, 777, 4096, 8192};
    for (const Size& z : sizes) {
        std::string frame = "[" + std::string(z.frame - 2, 'p') + "]";
        std::string all = "]x" + frame + "[after]";
        for (size_t step : steps) {
            if (z.frame > 100000 && step < 777)
                continue;
            SCOPED_TRACE(std::to_string(z.frame) + " bytes in reads of " + std::to_string(step));
            Channel t;
            t.FeedInReads(all, step);
            std::vector<std::string> want;
            if (z.stored)
                want.push_back(frame);
            want.push_back("[after]");
            EXPECT_EQ(Channel::Drain(t.ch->receiveQueue), want);
            EXPECT_EQ(t.ch->inFrame, 0);
            EXPECT_EQ(t.ch->frameLength, 0);
            EXPECT_EQ(FakeTakePosted().size(), want.size());
        }
    }
}

TEST(AssemblerNative, MegabyteWithoutCloseStoresNothingAndRecovers)
{
    Channel t;
    std::string chunk(FRAME_BUFFER_SIZE, 'm');
    chunk[0] = '[';
    for (int i = 0; i < 128; ++i) {
        t.Feed(chunk);
        ASSERT_EQ(t.ch->receiveQueue.Count(), 0);
    }
    t.Feed("]");  // the last chunk was overlong too: already dropped, nothing to close
    EXPECT_EQ(t.ch->receiveQueue.Count(), 0);
    t.Feed("[ok]");
    EXPECT_EQ(Channel::Drain(t.ch->receiveQueue), std::vector<std::string>(1, "[ok]"));
}

TEST(AssemblerNative, FullQueuesKeepTheNewest)
{
    Channel t;
    std::string frames, keepAlives;
    for (int i = 0; i < 40; ++i) {
        frames += "[f" + std::to_string(i) + "]";
        keepAlives += "[1S]";
    }
    t.Feed(frames + keepAlives);
    std::vector<std::string> got = Channel::Drain(t.ch->receiveQueue);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got.front(), "[f8]");
    EXPECT_EQ(got.back(), "[f39]");
    EXPECT_EQ(FakeTakePosted().size(), 40u) << "every frame is announced, kept or not";
    EXPECT_EQ(t.ch->answersOwed, ANSWERS_OWED_MAX) << "answers owed are bounded like a queue";
}

TEST(AssemblerNative, NoWindowMeansNothingPosted)
{
    Channel t;
    t.ch->notifyWindow = NULL;
    t.Feed("[kept][1S]");
    EXPECT_EQ(Channel::Drain(t.ch->receiveQueue), std::vector<std::string>(1, "[kept]"));
    EXPECT_TRUE(FakeTakePosted().empty());
}

// Stop, stopped and send, and one for each of the port-event wait, the write and the read.
const int CHANNEL_EVENTS = 6;

// Natively no COM port exists: each failed opening keeps its events for the next one, closing
// keeps them too, and the channel's end releases all of them, however often it is repeated.
TEST(ChannelNative, FailedOpeningsAndClosesLeakNoHandles)
{
    int before = FakeLiveHandles();
    {
        PortChannel ch;
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(ch.OpenPort(WINDOW, 1 + i % 12, 4800, 'n', 8, 1, EV_RXCHAR | EV_TXEMPTY), 0);
            ASSERT_STREQ(ch.lastError, "Port is not found");
            ASSERT_EQ(ch.IsOpen(), 0);
            ASSERT_EQ(ch.portNumber, 0);
            ASSERT_EQ(FakeLiveHandles(), before + CHANNEL_EVENTS) << "events are reused, never re-created";
            if (i % 3 == 0) {
                ch.ClosePort();
                ASSERT_EQ(FakeLiveHandles(), before + CHANNEL_EVENTS);
            }
        }
        ch.QueueSend("[x]", 3);
        EXPECT_EQ(ch.sendQueue.Count(), 1);
    }
    EXPECT_EQ(FakeLiveHandles(), before);
}

// Whichever of the events cannot be made, the opening fails before it tries the
// device, and a later opening makes only what is missing.
TEST(ChannelNative, OpeningFailsBeforeTheDeviceWhenAnEventCannotBeMade)
{
    int before = FakeLiveHandles();
    for (int failing = 0; failing < CHANNEL_EVENTS; ++failing) {
        PortChannel ch;
        int opens = FakeOpenAttempts();
        FakeFailEventAfter(failing);
        EXPECT_EQ(ch.OpenPort(WINDOW, 1, 4800, 'n', 8, 1, EV_RXCHAR), 0) << failing;
        EXPECT_STREQ(ch.lastError, "Cannot create events") << failing;
        EXPECT_EQ(FakeOpenAttempts(), opens) << "the device was tried with an event missing";
        EXPECT_EQ(ch.IsOpen(), 0);

        EXPECT_EQ(ch.OpenPort(WINDOW, 1, 4800, 'n', 8, 1, EV_RXCHAR), 0);
        EXPECT_STREQ(ch.lastError, "Port is not found") << "all events made: the device is tried";
        EXPECT_EQ(FakeOpenAttempts(), opens + 1);
        EXPECT_EQ(FakeLiveHandles(), before + CHANNEL_EVENTS);
    }
    EXPECT_EQ(FakeLiveHandles(), before);
    FakeFailEventAfter(-1);
}

// The names a channel may open, and the path each opens by; the length limit at its edge.
TEST(DeviceNameNative, PathsAndRefusals)
{
    const std::string room(DEVICE_NAME_SIZE - 1 - 4, 'A');  // with "\\.\", the longest name
    for (const DeviceNameCase& c : DEVICE_NAME_CASES) {
        char path[DEVICE_NAME_SIZE];
        std::memset(path, 'x', sizeof path);
        EXPECT_EQ(DevicePathOf(c.name, path), c.refusal) << c.name;
        EXPECT_EQ(std::string(path), c.path) << c.name;
    }
    char path[DEVICE_NAME_SIZE];
    EXPECT_EQ(DevicePathOf(NULL, path), ERROR_INVALID_NAME);
    std::string longest = "\\\\.\\" + room;
    EXPECT_EQ(DevicePathOf(longest.c_str(), path), 0u);
    EXPECT_EQ(std::string(path), longest);
    EXPECT_EQ(DevicePathOf((longest + "B").c_str(), path), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(DevicePathOf(std::string(5000, 'C').c_str(), path), ERROR_FILENAME_EXCED_RANGE);
}

}  // namespace
