// Frame cutting and the automatic reply, fed through a channel's read buffer as the reader
// thread would, without a device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/port_channel.h"
#include "support/channel_fixture.h"
#include "support/test_window.h"

namespace {

class Assembler : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ch.PrepareEvents());
        ch.notifyWindow = window.Handle();
        ch.portNumber = 3;
    }

    void Feed(const std::string& bytes)
    {
        ASSERT_LE(bytes.size(), (size_t)FRAME_BUFFER_SIZE);
        std::memcpy(ch.readBuffer, bytes.data(), bytes.size());
        ch.readLength = static_cast<DWORD>(bytes.size());
        ch.AssembleFrames();
        std::memset(ch.readBuffer, 0, bytes.size());
        ch.readLength = 0;
    }

    TestWindow window;
    PortChannel ch;
};

struct FramingCase {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> frames;
    int answers;
};

std::string Bytes(const char* s, size_t n) { return std::string(s, n); }

TEST_F(Assembler, FramingTable)
{
    const FramingCase cases[] = {
        {"keep-alive", {"[1S]"}, {}, 1},
        {"keep-alive split", {"[1", "S]"}, {}, 1},
        {"two keep-alives", {"[1S][1S]"}, {}, 2},
        {"longer than keep-alive", {"[1Sx]"}, {"[1Sx]"}, 0},
        {"lower-case s", {"[1s]"}, {"[1s]"}, 0},
        {"noise around", {"ab]c[XY]d"}, {"[XY]"}, 0},
        {"nested open", {"[[A]"}, {"[[A]"}, 0},
        {"empty frame", {"[]"}, {"[]"}, 0},
        {"two in one read", {"[A][B]"}, {"[A]", "[B]"}, 0},
        {"split over three reads", {"[ab", "cd", "ef]"}, {"[abcdef]"}, 0},
        {"NUL inside", {Bytes("[a\0b]", 5)}, {Bytes("[a\0b]", 5)}, 0},
        {"keep-alive among frames", {"[A][1S][B]"}, {"[A]", "[B]"}, 1},
        {"unfinished", {"[never"}, {}, 0},
    };
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.name);
        ch.inFrame = 0;
        ch.frameLength = 0;
        ch.answersOwed = 0;
        window.Clear();
        for (const std::string& r : c.reads)
            Feed(r);

        EXPECT_EQ(DrainQueue(ch.receiveQueue), c.frames);
        EXPECT_EQ(ch.answersOwed, c.answers);
        EXPECT_EQ(ch.sendQueue.Count(), 0) << "answers stay out of the host's queue";

        // One notice per stored frame, to the channel's window, with the port number.
        window.WaitFor(WM_MSG_ARRIVED, c.frames.size(), c.frames.empty() ? 0 : 5000);
        window.Pump();
        std::vector<PostedMessage> notices = window.Of(WM_MSG_ARRIVED);
        EXPECT_EQ(notices.size(), c.frames.size());
        for (const PostedMessage& m : notices) {
            EXPECT_EQ(m.wParam, (WPARAM)3);
            EXPECT_EQ(m.lParam, 0);
        }
    }
}

TEST_F(Assembler, FrameIsStoredBeforeItsNoticeIsHandled)
{
    Feed("[first]");
    ASSERT_EQ(window.WaitFor(WM_MSG_ARRIVED, 1, 5000), 1u);
    EXPECT_EQ(ch.receiveQueue.Count(), 1);
}

// 8191 bytes with both brackets is the largest frame the buffer holds with its terminator.
TEST_F(Assembler, OverlongFrameIsDroppedAndFramingResumes)
{
    struct Case { size_t payload; bool stored; };
    const Case cases[] = {{8189, true}, {8190, false}, {20000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        std::string frame = "[" + std::string(c.payload, 'p') + "]";
        // Cut into reads of varied size, as a port delivers them.
        std::string all = "x" + frame + "[after]";
        for (size_t at = 0, step = 1000; at < all.size(); at += step, step = step % 4000 + 777)
            Feed(all.substr(at, step));
        std::vector<std::string> expect;
        if (c.stored)
            expect.push_back(frame);
        expect.push_back("[after]");
        EXPECT_EQ(DrainQueue(ch.receiveQueue), expect);
        EXPECT_EQ(ch.inFrame, 0);
        EXPECT_LT(ch.frameLength, FRAME_BUFFER_SIZE);
    }
}

TEST_F(Assembler, OverlongFrameNeverWritesPastTheFrameBuffer)
{
    // readBuffer lies right behind frameBuffer: an overrun would show up in it.
    std::string chunk(4096, 'q');
    chunk[0] = '[';
    for (int i = 0; i < 5; ++i) {
        std::memcpy(ch.readBuffer, chunk.data(), chunk.size());
        ch.readLength = static_cast<DWORD>(chunk.size());
        ch.AssembleFrames();
        for (size_t k = 0; k < chunk.size(); ++k)
            ASSERT_EQ(ch.readBuffer[k], (unsigned char)chunk[k]) << "read buffer clobbered at " << k;
        ASSERT_LE(ch.frameLength, FRAME_BUFFER_SIZE - 1);
        chunk[0] = 'q';
    }
    EXPECT_EQ(ch.receiveQueue.Count(), 0);
}

// With no notification window the frame is kept and nothing is posted anywhere, not even
// as a thread message to the calling thread.
TEST_F(Assembler, NoWindowStoresWithoutPosting)
{
    ch.notifyWindow = NULL;
    MSG stale;
    while (PeekMessageA(&stale, (HWND)-1, 0, 0, PM_REMOVE)) {
    }
    Feed("[kept]");
    EXPECT_EQ(DrainQueue(ch.receiveQueue), std::vector<std::string>(1, "[kept]"));
    MSG msg;
    EXPECT_FALSE(PeekMessageA(&msg, (HWND)-1, WM_MSG_ARRIVED, WM_MSG_ARRIVED, PM_REMOVE))
        << "a thread message was posted";
}

TEST_F(Assembler, FullReceiveQueueKeepsTheNewestAndAnnouncesEach)
{
    for (int i = 0; i < 33; ++i)
        Feed("[f" + std::to_string(i) + "]");
    EXPECT_EQ(window.WaitFor(WM_MSG_ARRIVED, 33, 5000), 33u);
    std::vector<std::string> frames = DrainQueue(ch.receiveQueue);
    ASSERT_EQ(frames.size(), 32u);
    EXPECT_EQ(frames.front(), "[f1]");
    EXPECT_EQ(frames.back(), "[f32]");
}

}  // namespace
