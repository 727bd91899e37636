// Opening, configuring and closing a channel on real (virtual) COM ports under Wine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/channel_fixture.h"
#include "support/device_name_cases.h"
#include "support/process_counts.h"
#include "support/sim_device.h"

namespace {

const int NO_DEVICE_PORT = 21;  // mapped to a directory by the rig
const int NOT_A_TTY_PORT = 22;  // mapped to /dev/null

TEST(PortChannel, NewChannelIsClosed)
{
    PortChannel ch;
    EXPECT_EQ(ch.IsOpen(), 0);
    EXPECT_EQ(ch.portNumber, 0);
    EXPECT_EQ(ch.threadHandle, (HANDLE)NULL);
    EXPECT_EQ(ch.stopEvent, (HANDLE)NULL);
    EXPECT_EQ(ch.io, (PortIo*)NULL);
    EXPECT_STREQ(ch.lastError, "");
}

TEST(PortChannel, OpenConfiguresTheLine)
{
    PortChannel ch;
    ASSERT_EQ(OpenLine(ch, 1), 1) << ch.lastError;
    EXPECT_STREQ(ch.lastError, "");
    EXPECT_EQ(ch.IsOpen(), 1);
    EXPECT_EQ(ch.portNumber, 1);

    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(PortHandle(ch), &dcb));
    EXPECT_EQ(dcb.BaudRate, 4800u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    // RTS and DTR are not checked: a pseudo-terminal has no modem lines to read them back from.

    COMMTIMEOUTS t;
    ASSERT_TRUE(GetCommTimeouts(PortHandle(ch), &t));
    EXPECT_EQ(t.ReadIntervalTimeout, 1000u);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 1000u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 1000u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 3u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 1000u);

    DWORD mask = 0;
    ASSERT_TRUE(GetCommMask(PortHandle(ch), &mask));
    EXPECT_EQ(mask, (DWORD)EV_RXCHAR);

    ch.ClosePort();
    EXPECT_EQ(ch.IsOpen(), 0);
    EXPECT_EQ(ch.portNumber, 0);
}

TEST(PortChannel, PortWithoutDeviceLeavesOnlyTheEvents)
{
    PortChannel ch;
    ch.sendQueue.Push("[s]", 3);
    ch.receiveQueue.Push("[r]", 3);
    EXPECT_EQ(OpenLine(ch, NO_DEVICE_PORT), 0);
    EXPECT_STREQ(ch.lastError, "Port is not found");
    EXPECT_EQ(ch.IsOpen(), 0);
    EXPECT_EQ(ch.portNumber, 0);
    EXPECT_EQ(ch.sendQueue.Count(), 0);
    EXPECT_EQ(ch.receiveQueue.Count(), 0);
    EXPECT_NE(ch.io->wait.hEvent, (HANDLE)NULL);
    EXPECT_NE(ch.stoppedEvent, (HANDLE)NULL);
    EXPECT_NE(ch.stopEvent, (HANDLE)NULL);
    EXPECT_NE(ch.sendEvent, (HANDLE)NULL);

    // Another attempt resets the same events instead of making new ones.
    HANDLE before[4] = {ch.io->wait.hEvent, ch.stoppedEvent, ch.stopEvent, ch.sendEvent};
    SetEvent(ch.stopEvent);
    EXPECT_EQ(OpenLine(ch, NO_DEVICE_PORT), 0);
    HANDLE after[4] = {ch.io->wait.hEvent, ch.stoppedEvent, ch.stopEvent, ch.sendEvent};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(before[i], after[i]) << "event " << i;
    EXPECT_EQ(WaitForSingleObject(ch.stopEvent, 0), (DWORD)WAIT_TIMEOUT) << "not reset";
}

// A send may race a close on another thread and still set sendEvent: the events live as long
// as the channel, so that such a late signal can never land on a recycled handle value.
TEST(PortChannel, EventsOutliveCloseAndAreReusedByTheNextOpen)
{
    DWORD handlesBefore = HandleCount();
    {
        PortChannel ch;
        ASSERT_EQ(OpenLine(ch, 5), 1) << ch.lastError;
        ASSERT_TRUE(StartAndWait(ch));
        HANDLE before[4] = {ch.io->wait.hEvent, ch.stoppedEvent, ch.stopEvent,
                            ch.sendEvent};
        ch.ClosePort();
        EXPECT_EQ(ch.IsOpen(), 0);
        for (int i = 0; i < 4; ++i)
            EXPECT_NE(WaitForSingleObject(before[i], 0), WAIT_FAILED) << "event " << i << " closed";
        EXPECT_EQ(ch.QueueSend("[late]", 6), 1);  // what a racing TalvorSendMsg does

        ASSERT_EQ(OpenLine(ch, 5), 1) << ch.lastError;
        HANDLE after[4] = {ch.io->wait.hEvent, ch.stoppedEvent, ch.stopEvent,
                           ch.sendEvent};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(before[i], after[i]) << "event " << i << " made anew";
        EXPECT_EQ(WaitForSingleObject(ch.sendEvent, 0), (DWORD)WAIT_TIMEOUT) << "not reset";
        EXPECT_EQ(ch.sendQueue.Count(), 0);
        ch.ClosePort();
    }
    EXPECT_LE(HandleCount(), handlesBefore) << "the channel's end released its events";
}

// Ports above 9 need the "\\.\COMn" name; the rig maps COM10 to a pair whose far end is COM20.
TEST(PortChannel, PortTenOpensByTheLongName)
{
    PortChannel ch;
    ASSERT_EQ(OpenLine(ch, 10), 1) << ch.lastError;
    SimDevice dev;
    ASSERT_TRUE(dev.Open(20));
    ASSERT_TRUE(StartAndWait(ch));
    ASSERT_TRUE(dev.Write("[ten]"));
    EXPECT_TRUE(WaitUntil([&] { return ch.receiveQueue.Count() == 1; }, 5000));
    ch.ClosePort();
    EXPECT_EQ(DrainQueue(ch.receiveQueue).size(), 0u) << "closing empties the queues";
}

// A device that is not a terminal opens, but its line settings cannot be read: the failure
// is recorded and the port is still usable.
TEST(PortChannel, LineSettingsFailureIsRecordedNotFatal)
{
    PortChannel ch;
    int result = OpenLine(ch, NOT_A_TTY_PORT);
    if (result == 0 && std::strcmp(ch.lastError, "Port is not found") == 0)
        GTEST_SKIP() << "this Wine does not open /dev/null as a COM port";
    if (result == 1) {
        EXPECT_EQ(ch.IsOpen(), 1);
        EXPECT_STREQ(ch.lastError, "GetCommState() fail");
    } else {
        // Time-outs or mask refused: the device stays open, as the failure table says.
        EXPECT_TRUE(std::strcmp(ch.lastError, "Cannot set Timeouts") == 0 ||
                    std::strcmp(ch.lastError, "Cannot set Comm events") == 0)
            << ch.lastError;
        EXPECT_EQ(ch.IsOpen(), 1);
        EXPECT_NE(ch.portNumber, 0);
    }
    ch.ClosePort();
    EXPECT_EQ(ch.IsOpen(), 0);
}

TEST(PortChannel, ReopenEmptiesBothQueuesAndKeepsWorking)
{
    PortChannel ch;
    SimDevice dev;
    ASSERT_TRUE(dev.Open(12));
    ASSERT_EQ(OpenLine(ch, 2), 1);
    ASSERT_TRUE(StartAndWait(ch));
    ch.sendQueue.Push("[unsent]", 8);
    ch.receiveQueue.Push("[unread]", 8);

    ASSERT_EQ(OpenLine(ch, 2), 1) << ch.lastError;
    EXPECT_EQ(ch.threadHandle, (HANDLE)NULL) << "the old reader is stopped and released";
    EXPECT_EQ(ch.sendQueue.Count(), 0);
    EXPECT_EQ(ch.receiveQueue.Count(), 0);

    ASSERT_TRUE(StartAndWait(ch));
    ASSERT_TRUE(dev.Write("[fresh]"));
    ASSERT_TRUE(WaitUntil([&] { return ch.receiveQueue.Count() == 1; }, 5000));
    EXPECT_EQ(DrainQueue(ch.receiveQueue), std::vector<std::string>(1, "[fresh]"));
    ch.ClosePort();
}

TEST(PortChannel, CloseTwiceAndCloseUnopenedAreHarmless)
{
    PortChannel never;
    never.ClosePort();
    EXPECT_EQ(never.IsOpen(), 0);

    PortChannel ch;
    ASSERT_EQ(OpenLine(ch, 3), 1);
    ASSERT_TRUE(StartAndWait(ch));
    ch.ClosePort();
    std::strcpy(ch.lastError, "stale");
    ch.ClosePort();
    EXPECT_EQ(ch.IsOpen(), 0);
    EXPECT_EQ(ch.threadHandle, (HANDLE)NULL);
    EXPECT_STREQ(ch.lastError, "") << "the second close's stop clears the text";
    // The port can be taken again: the first close released the device.
    EXPECT_EQ(OpenLine(ch, 3), 1) << ch.lastError;
    ch.ClosePort();
}

// A reader stopped right after its thread was created, before it has raised readerRunning,
// is stopped all the same and its handle released. The thread is made here as StartReader
// makes it, without StartReader's wait for the set-up, to hit that moment every time.
TEST(PortChannel, StopRightAfterCreationEndsTheThread)
{
    PortChannel ch;
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(OpenLine(ch, 4), 1) << ch.lastError;
        ch.threadHandle = CreateThread(NULL, 0, PortChannel::ReaderThread, &ch, 0, NULL);
        ASSERT_NE(ch.threadHandle, (HANDLE)NULL);
        HANDLE thread = NULL;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), ch.threadHandle, GetCurrentProcess(),
                                    &thread, SYNCHRONIZE, FALSE, 0));
        EXPECT_EQ(ch.StopReader(), 1) << ch.lastError;
        EXPECT_EQ(ch.threadHandle, (HANDLE)NULL);
        EXPECT_EQ(ch.readerRunning, 0);
        EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0) << "reader still runs";
        CloseHandle(thread);
        ch.ClosePort();
    }
}

TEST(PortChannel, StartReaderReturnsOnceTheReaderIsSetUp)
{
    PortChannel ch;
    ASSERT_EQ(OpenLine(ch, 4), 1);
    std::strcpy(ch.lastError, "GetCommState() fail");
    ASSERT_EQ(ch.StartReader(), 1);
    EXPECT_STREQ(ch.lastError, "");
    EXPECT_NE(ch.threadHandle, (HANDLE)NULL);
    EXPECT_EQ(ch.readerRunning, 1);
    ch.ClosePort();
}

TEST(PortChannel, StopReaderWithoutReaderOnlyClearsTheText)
{
    PortChannel ch;
    std::strcpy(ch.lastError, "old");
    EXPECT_EQ(ch.StopReader(), 1);
    EXPECT_STREQ(ch.lastError, "");
    EXPECT_EQ(ch.IsOpen(), 0);
}

TEST(PortChannel, QueueSendSetsTheEventEvenWhenFull)
{
    PortChannel ch;
    ASSERT_TRUE(ch.PrepareEvents());
    for (int i = 1; i <= 33; ++i) {
        ResetEvent(ch.sendEvent);
        EXPECT_EQ(ch.QueueSend("[m]", 3), i < 32 ? i : 32);
        EXPECT_EQ(WaitForSingleObject(ch.sendEvent, 0), WAIT_OBJECT_0);
    }
    char buf[16] = {'x'};
    EXPECT_EQ(ch.TakeReceived(buf, sizeof buf), 0);
    EXPECT_EQ(buf[0], 0);
    ch.ReleaseEvents();
}

TEST(DeviceName, EachSpellingOpensOnePathOrIsRefused)
{
    for (const DeviceNameCase& c : DEVICE_NAME_CASES) {
        SCOPED_TRACE(c.name);
        char path[DEVICE_NAME_SIZE];
        std::memset(path, 'x', sizeof path);
        EXPECT_EQ(DevicePathOf(c.name, path), c.refusal);
        EXPECT_STREQ(path, c.path);
        if (c.refusal == 0) {
            char again[DEVICE_NAME_SIZE];
            EXPECT_EQ(DevicePathOf(path, again), 0u) << "the path is a name it takes";
            EXPECT_STREQ(again, path);
        }
    }
    EXPECT_EQ(ComPortNumber("COM4096"), 4096);
    EXPECT_EQ(ComPortNumber("\\\\.\\COM1000"), 1000);
    EXPECT_EQ(ComPortNumber("COM+5"), 0);
    EXPECT_EQ(ComPortNumber("\\\\.\\CNCA0"), 0);
}

}  // namespace
