// Network devices (tcp://, rfc2217://) through the library's exports, against servers that no
// one here wrote: socat as a raw TCP peer, ser2net serving a pty as RFC 2217. Run under
// tests/net/net_rig.py, which starts them on loopback ports chosen at run time; the test's own
// end of the device is a TCP connection to the far side of the server.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "talvor.h"
#include "support/net_peer.h"
#include "support/wait_until.h"

namespace {

const DWORD FRAME_MS = NET_FRAME_MS;
const DWORD OPEN_BOUND_MS = 4000;  // resolution and connect (3 s), and the RFC 2217 answers
const DWORD GONE_MS = 5000;

std::string LastError(int slot)
{
    char text[TALVOR_ERROR_TEXT_SIZE];
    TalvorGetLastError(slot, text, sizeof text);
    return text;
}

TalvorStatus StatusOf(int slot)
{
    TalvorStatus s;
    std::memset(&s, 0, sizeof s);
    s.size = sizeof s;
    TalvorGetStatus(slot, &s);
    return s;
}

std::string Name(const char* scheme, int port)
{
    return std::string(scheme) + "127.0.0.1:" + std::to_string(port);
}

std::string WaitFrame(int slot, DWORD ms = FRAME_MS)
{
    char buf[TALVOR_RECEIVE_BUFFER_SIZE];
    int n = TalvorWaitMsg(slot, buf, ms);
    return std::string(buf, static_cast<size_t>(n));
}

// A frame with every byte value but "]" in it, starting at `first` (so that an escape falls
// at every place of a read).
std::string EveryByteFrame(int first)
{
    std::string f = "[";
    for (int i = 0; i < 256; ++i) {
        unsigned char b = static_cast<unsigned char>(first + i);
        if (b != ']')
            f += static_cast<char>(b);
    }
    return f + "]";
}

// 63-byte messages that together hold every byte value, 0xFF often.
std::vector<std::string> EveryByteMessages()
{
    std::vector<std::string> out;
    std::string m;
    for (int i = 0; i < 256; ++i) {
        m += static_cast<char>(i);
        if (i % 5 == 0)
            m += '\xff';
        if (m.size() >= 62) {
            out.push_back(m);
            m.clear();
        }
    }
    out.push_back(m + "\xff\xff");
    return out;
}

class Net : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!control.Open())
            GTEST_SKIP() << "needs tests/net/net_rig.py (TALVOR_NET_CONTROL)";
    }
    void TearDown() override
    {
        for (int slot = 1; slot <= TALVOR_MAX_PORTS; ++slot) {
            TalvorSetReconnect(slot, 0);
            TalvorClose(slot);
        }
    }
    // Sends every byte value both ways between the library and the device end.
    void EveryByteBothWays(int slot, Peer& device)
    {
        for (int first = 0; first < 256; first += 37) {
            std::string frame = EveryByteFrame(first);
            // In two writes, cut at a place that moves with `first`.
            size_t cut = 1 + static_cast<size_t>(first) % (frame.size() - 1);
            ASSERT_TRUE(device.Send(frame.substr(0, cut)));
            Sleep(5);
            ASSERT_TRUE(device.Send(frame.substr(cut)));
            EXPECT_EQ(WaitFrame(slot), frame) << "frame from byte " << first;
        }
        std::string expect;
        for (const std::string& m : EveryByteMessages()) {
            ASSERT_EQ(TalvorSendMsg(slot, m.data(), static_cast<int>(m.size())), 1);
            expect += m;
        }
        EXPECT_EQ(device.Receive(expect.size()), expect);
    }
    void KeepAliveAndBurst(int slot, Peer& device)
    {
        ULONGLONG sent = GetTickCount64();
        ASSERT_TRUE(device.Send("[1S]"));
        EXPECT_EQ(device.Receive(4), "[1A]");
        EXPECT_LT(GetTickCount64() - sent, 1000u) << "keep-alive answered too late";
        std::string burst;
        for (int i = 0; i < 32; ++i)
            burst += "[b" + std::to_string(i) + "]";
        ASSERT_TRUE(device.Send(burst));
        for (int i = 0; i < 32; ++i)
            ASSERT_EQ(WaitFrame(slot), "[b" + std::to_string(i) + "]") << "frame " << i;
    }
    Winsock winsock;
    Control control;
};

// ---- names ---------------------------------------------------------------------------------

struct Refused {
    const char* name;
    const char* why;  // part of the last error's text
};

TEST(NetNames, RefusedNamesSayWhyAndOpenNothing)
{
    std::string longHost(254, 'a');
    std::string longName = "tcp://" + longHost + ":7001";
    const Refused cases[] = {
        {"tcp://", "without a host"},
        {"tcp://:7001", "without a host"},
        {"rfc2217://[]:7001", "not a dotted IPv4"},
        {"tcp://localhost", "without a port"},
        {"tcp://localhost:", "without a port"},
        {"TCP://localhost:0", "without a port"},
        {"tcp://localhost:65536", "without a port"},
        {"tcp://localhost:070", "without a port"},
        {"tcp://localhost:+70", "without a port"},
        {"tcp://localhost:7001/", "without a port"},
        {"tcp://localhost:7001?x", "without a port"},
        {"tcp://[::1]", "without a port"},
        {"tcp://[::1]7001", "without a port"},
        {"tcp://[::1:7001", "not a dotted IPv4"},
        {"tcp://::1:7001", "not a dotted IPv4"},
        {"tcp://[fe80::1%25eth0]:7001", "not a dotted IPv4"},
        {"tcp://1.2.3:7001", "not a dotted IPv4"},
        {"tcp://256.1.1.1:7001", "not a dotted IPv4"},
        {"tcp://01.2.3.4:7001", "not a dotted IPv4"},
        {"tcp://1.2.3.4.:7001", "not a dotted IPv4"},
        {"tcp://user@localhost:7001", "not a dotted IPv4"},
        {"tcp://a b:7001", "not a dotted IPv4"},
        {"tcp://-a.b:7001", "not a dotted IPv4"},
        {"tcp://a..b:7001", "not a dotted IPv4"},
        {longName.c_str(), "too long"},
    };
    // A refusal leaves the slot as it was: closed here.
    for (const Refused& c : cases) {
        EXPECT_EQ(TalvorOpenName(3, c.name), 0) << c.name;
        EXPECT_NE(LastError(3).find(c.why), std::string::npos) << c.name << ": " << LastError(3);
        EXPECT_EQ(TalvorGetPort(3), 0) << c.name;
    }
}

// Well-formed names that nothing listens behind: refused at the connect, not at the name, and
// within the bound. None leaves the machine: the host name is "localhost", and a label of more
// than 63 characters fails inside the resolver without a query.
TEST_F(Net, OpeningFailuresSayWhyWithinTheBound)
{
    int free = std::atoi(control.Ask("free").c_str());
    ASSERT_GT(free, 0);
    std::string port = ":" + std::to_string(free);
    std::string longLabel(64, 'a');
    const std::pair<std::string, const char*> cases[] = {
        {"tcp://127.0.0.1" + port, "Cannot connect to the server (connect): error 10061"},
        {"RFC2217://127.0.0.1" + port, "error 10061"},
        {"tcp://[::1]" + port, "error 10061"},
        {"tcp://localhost" + port, "error 10061"},
        {"tcp://" + longLabel + port, "Host not found (getaddrinfo)"},
        {"tcp://255.255.255.255:7", "Cannot connect to the server (connect)"},
    };
    for (const auto& c : cases) {
        ULONGLONG start = GetTickCount64();
        EXPECT_EQ(TalvorOpenName(2, c.first.c_str()), 0) << c.first;
        EXPECT_LT(GetTickCount64() - start, OPEN_BOUND_MS) << c.first;
        EXPECT_NE(LastError(2).find(c.second), std::string::npos)
            << c.first << ": " << LastError(2);
        EXPECT_EQ(TalvorGetPort(2), 0);
    }
}

// A connect that the server never completes (its listener's queue is full) ends within the
// opening's bound, timed out.
TEST_F(Net, AConnectThatHangsEndsWithinTheBound)
{
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    SOCKET fill[3];
    for (SOCKET& f : fill) {
        f = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        u_long nonBlocking = 1;
        ioctlsocket(f, FIONBIO, &nonBlocking);
        connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    Sleep(200);
    std::string name = Name("tcp://", ntohs(a.sin_port));
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(TalvorOpenName(7, name.c_str()), 0);
    ULONGLONG took = GetTickCount64() - start;
    EXPECT_LT(took, OPEN_BOUND_MS);
    EXPECT_NE(LastError(7).find("error 10060"), std::string::npos) << LastError(7);
    std::printf("the hanging connect ended after %llu ms\n", static_cast<unsigned long long>(took));
    for (SOCKET f : fill)
        closesocket(f);
    closesocket(listener);
}

// ---- raw TCP through socat -----------------------------------------------------------------

TEST_F(Net, RawTcpCarriesEveryByteKeepAlivesAndBursts)
{
    std::vector<int> p = Ports(control.Ask("raw"));
    ASSERT_EQ(p.size(), 2u);
    ASSERT_EQ(TalvorOpenName(1, Name("tcp://", p[0]).c_str()), 1) << LastError(1);
    EXPECT_EQ(TalvorGetPort(1), 1);
    EXPECT_EQ(LastError(1), "");
    Peer device;
    ASSERT_TRUE(device.Connect(p[1]));
    EveryByteBothWays(1, device);
    KeepAliveAndBurst(1, device);
    EXPECT_EQ(control.Ask("keepalive " + std::to_string(p[0])), "yes");
    EXPECT_EQ(StatusOf(1).state, TALVOR_STATE_OPEN);
}

TEST_F(Net, RawTcpServerGoneThenBackByItself)
{
    std::vector<int> p = Ports(control.Ask("raw"));
    ASSERT_EQ(p.size(), 2u);
    ASSERT_EQ(TalvorSetReconnect(1, 200), 1);
    ASSERT_EQ(TalvorOpenName(1, Name("tcp://", p[0]).c_str()), 1) << LastError(1);
    Peer device;
    ASSERT_TRUE(device.Connect(p[1]));
    ASSERT_TRUE(device.Send("[one]"));
    ASSERT_EQ(WaitFrame(1), "[one]");

    ASSERT_EQ(control.Ask("kill raw"), "ok");
    ASSERT_TRUE(WaitUntil([] { return StatusOf(1).state == TALVOR_STATE_GONE; }, GONE_MS));
    EXPECT_EQ(StatusOf(1).deviceGone, 1u);
    EXPECT_NE(LastError(1).find("Device gone"), std::string::npos) << LastError(1);
    EXPECT_EQ(TalvorGetPort(1), 1);

    ASSERT_EQ(control.Ask("start raw"), "ok");
    ASSERT_TRUE(WaitUntil([] { return StatusOf(1).state == TALVOR_STATE_OPEN; }, GONE_MS));
    EXPECT_EQ(StatusOf(1).reconnects, 1u);
    ASSERT_TRUE(device.Connect(p[1]));
    ASSERT_TRUE(device.Send("[two]"));
    EXPECT_EQ(WaitFrame(1), "[two]");
    const char msg[] = "[back]";
    ASSERT_EQ(TalvorSendMsg(1, msg, 6), 1);
    EXPECT_EQ(device.Receive(6), "[back]");
}

// A device end that stops reading fills the TCP window: the write in flight stays in flight,
// frames keep coming in, and a close still ends within its bound.
TEST_F(Net, StalledWritesHoldNeitherReadingNorTheClose)
{
    std::vector<int> p = Ports(control.Ask("raw"));
    ASSERT_EQ(p.size(), 2u);
    ASSERT_EQ(TalvorOpenName(1, Name("tcp://", p[0]).c_str()), 1) << LastError(1);
    Peer device;
    ASSERT_TRUE(device.Connect(p[1], 5000, 4096));
    std::string m(63, 'x');
    unsigned long long written = 0;
    ULONGLONG stillSince = GetTickCount64();
    ULONGLONG end = GetTickCount64() + 60000;
    // Until the writes stop going out for half a second.
    while (GetTickCount64() - stillSince < 500 && GetTickCount64() < end) {
        for (int i = 0; i < 32; ++i)
            TalvorSendMsg(1, m.data(), 63);
        Sleep(1);
        unsigned long long now = StatusOf(1).messagesWritten;
        if (now != written) {
            written = now;
            stillSince = GetTickCount64();
        }
    }
    ASSERT_LT(GetTickCount64(), end) << "the writes never stalled";
    // Held in flight, not refused: a full window is no failure of the line.
    EXPECT_EQ(StatusOf(1).writesFailed, 0u) << LastError(1);
    for (int i = 0; i < 5; ++i) {
        std::string f = "[while" + std::to_string(i) + "]";
        ASSERT_TRUE(device.Send(f));
        EXPECT_EQ(WaitFrame(1), f);
    }
    ULONGLONG start = GetTickCount64();
    TalvorClose(1);
    EXPECT_LT(GetTickCount64() - start, 1700u);
    EXPECT_EQ(TalvorGetPort(1), 0);
}

// The reconnection's connect hangs on a listener whose queue is full: the close ends it.
TEST_F(Net, CloseDuringTheReconnectionsConnect)
{
    std::vector<int> p = Ports(control.Ask("raw"));
    ASSERT_EQ(p.size(), 2u);
    ASSERT_EQ(TalvorSetReconnect(1, 100), 1);
    ASSERT_EQ(TalvorOpenName(1, Name("tcp://", p[0]).c_str()), 1) << LastError(1);
    Peer device;
    ASSERT_TRUE(device.Connect(p[1]));
    ASSERT_EQ(control.Ask("kill raw"), "ok");
    ASSERT_TRUE(WaitUntil([] { return StatusOf(1).state == TALVOR_STATE_GONE; }, GONE_MS));

    // A listener of the test's own on the server's port that never accepts, its queue full.
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(p[0]));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    // Connects that are not waited for fill the queue.
    SOCKET fill[3];
    for (SOCKET& f : fill) {
        f = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        u_long nonBlocking = 1;
        ioctlsocket(f, FIONBIO, &nonBlocking);
        connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    Sleep(600);  // a few reconnection tries, one of them in its connect now
    ULONGLONG start = GetTickCount64();
    TalvorClose(1);
    EXPECT_LT(GetTickCount64() - start, 1700u);
    EXPECT_EQ(StatusOf(1).state, TALVOR_STATE_CLOSED);
    for (SOCKET f : fill)
        closesocket(f);
    closesocket(listener);
}

// ---- RFC 2217 through ser2net --------------------------------------------------------------

TEST_F(Net, Rfc2217CarriesEveryByteAndSetsTheLine)
{
    std::vector<int> p = Ports(control.Ask("rfc2217"));
    ASSERT_EQ(p.size(), 2u) << control.Ask("rfc2217");
    Peer device;
    ASSERT_TRUE(device.Connect(p[1]));
    ASSERT_EQ(TalvorOpenName(4, Name("rfc2217://", p[0]).c_str()), 1) << LastError(4);
    // Every setting confirmed as asked: no failure recorded.
    EXPECT_EQ(LastError(4), "");
    EXPECT_EQ(control.Ask("tty"), "4800 8 N 1");
    EveryByteBothWays(4, device);
    KeepAliveAndBurst(4, device);
    EXPECT_EQ(control.Ask("keepalive " + std::to_string(p[0])), "yes");
    // Nothing of the protocol reached the frames' counters.
    EXPECT_EQ(StatusOf(4).framesTooLong, 0u);
}

TEST_F(Net, Rfc2217ServerKilledThenBackByItself)
{
    std::vector<int> p = Ports(control.Ask("rfc2217"));
    ASSERT_EQ(p.size(), 2u);
    Peer device;
    ASSERT_TRUE(device.Connect(p[1]));
    ASSERT_EQ(TalvorSetReconnect(4, 200), 1);
    ASSERT_EQ(TalvorOpenName(4, Name("rfc2217://", p[0]).c_str()), 1) << LastError(4);
    ASSERT_TRUE(device.Send("[one]"));
    ASSERT_EQ(WaitFrame(4), "[one]");

    ASSERT_EQ(control.Ask("kill ser2net"), "ok");
    ASSERT_TRUE(WaitUntil([] { return StatusOf(4).state == TALVOR_STATE_GONE; }, GONE_MS));
    EXPECT_NE(LastError(4).find("Device gone"), std::string::npos) << LastError(4);
    ASSERT_EQ(control.Ask("start ser2net"), "ok");
    ASSERT_TRUE(WaitUntil([] { return StatusOf(4).state == TALVOR_STATE_OPEN; }, GONE_MS));
    EXPECT_EQ(StatusOf(4).reconnects, 1u);
    EXPECT_EQ(control.Ask("tty"), "4800 8 N 1");
    ASSERT_TRUE(device.Send("[two]"));
    EXPECT_EQ(WaitFrame(4), "[two]");
    ASSERT_EQ(TalvorSendMsg(4, "[\xff]", 3), 1);
    EXPECT_EQ(device.Receive(3), "[\xff]");
}

// ---- RFC 2217 against a server of the test's own making, through the socat relay ------------

const std::string OPENING("\xff\xfb\x00\xff\xfd\x00\xff\xfb\x03\xff\xfd\x03\xff\xfb\x2c", 15);

std::string Sub(int command, const std::string& value)
{
    return "\xff\xfa\x2c" + std::string(1, static_cast<char>(100 + command)) + value + "\xff\xf0";
}

// How the server answers the opening: not at all, by refusing the option, or by taking it and
// confirming each setting with another value than asked.
struct Outcome {
    const char* what;
    std::string answer;     // to the opening
    std::string settings;   // to the settings, once asked
    const char* lastError;  // part of it; "" for none
};

TEST_F(Net, Rfc2217ServerAnswersAreAcceptedOrSaidSo)
{
    std::string otherBaud = Sub(1, std::string("\x00\x00\x25\x80", 4)) + Sub(2, "\x08") +
                            Sub(3, "\x01") + Sub(4, "\x01") + Sub(5, "\x01") + Sub(12, "\x03");
    const Outcome cases[] = {
        {"silent", "", "", "did not confirm every line setting in time"},
        {"refuses", std::string("\xff\xfe\x2c\xff\xfc\x00", 6), "", "refused the COM port option"},
        {"another baud rate", "\xff\xfd\x2c", otherBaud, "with another value"},
    };
    for (const Outcome& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> p = Ports(control.Ask("raw"));
        ASSERT_EQ(p.size(), 2u);
        Peer server;
        std::string opening, asked;
        std::thread serve([&] {
            if (!server.Connect(p[1]))
                return;
            opening = server.Receive(OPENING.size());
            server.Send(c.answer);
            if (!c.settings.empty()) {
                asked = server.Receive(73);  // ten requests, one with a 4-byte value
                server.Send(c.settings);
            }
        });
        ULONGLONG start = GetTickCount64();
        int opened = TalvorOpenName(5, Name("rfc2217://", p[0]).c_str());
        ULONGLONG took = GetTickCount64() - start;
        serve.join();
        ASSERT_EQ(opened, 1) << LastError(5);
        EXPECT_LT(took, OPEN_BOUND_MS);
        EXPECT_EQ(opening, OPENING);
        EXPECT_EQ(asked.size(), c.settings.empty() ? 0u : 73u);
        EXPECT_NE(LastError(5).find(c.lastError), std::string::npos) << LastError(5);
        EXPECT_EQ(StatusOf(5).state, TALVOR_STATE_OPEN);
        // The link carries frames all the same, 0xFF escaped both ways.
        ASSERT_TRUE(server.Send("[a\xff\xff]"));
        EXPECT_EQ(WaitFrame(5), "[a\xff]");
        ASSERT_EQ(TalvorSendMsg(5, "[\xff]", 3), 1);
        EXPECT_EQ(server.Receive(4), "[\xff\xff]");
        TalvorClose(5);
        control.Ask("kill raw");
    }
}

// What a hostile or broken server sends is bounded: an endless subnegotiation, a flood of
// commands, megabytes without a "]", a close in the middle of an escape.
TEST_F(Net, Rfc2217HostileServerIsBounded)
{
    std::vector<int> p = Ports(control.Ask("raw"));
    ASSERT_EQ(p.size(), 2u);
    Peer server;
    std::thread serve([&] {
        if (server.Connect(p[1]))
            server.Send("\xff\xfe\x2c");  // refused: the open is quick
    });
    ASSERT_EQ(TalvorOpenName(6, Name("rfc2217://", p[0]).c_str()), 1) << LastError(6);
    serve.join();
    server.Receive(OPENING.size());

    // Line-state notices count as a COM port's line errors do.
    ASSERT_TRUE(server.Send("[l\xff\xfa\x2c\x6a\x1e\xff\xf0"
                            "e]"));
    EXPECT_EQ(WaitFrame(6), "[le]");
    ASSERT_TRUE(WaitUntil([] { return StatusOf(6).breaks == 1; }, FRAME_MS));
    TalvorStatus st = StatusOf(6);
    EXPECT_EQ(st.overrunErrors, 1u);
    EXPECT_EQ(st.parityErrors, 1u);
    EXPECT_EQ(st.framingErrors, 1u);

    ASSERT_TRUE(server.Send("\xff\xfa\x2c" + std::string(100000, 'x') + "[after]"));
    EXPECT_EQ(WaitFrame(6), "[after]");
    std::string flood;
    for (int i = 0; i < 100000; ++i)
        flood += i % 2 ? "\xff\xf1" : "\xff\xfd\x63";  // NOP, and DO for an unknown option
    ASSERT_TRUE(server.Send(flood + "[flood]"));
    EXPECT_EQ(WaitFrame(6, 10000), "[flood]");
    ASSERT_TRUE(server.Send("[" + std::string(2000000, 'z') + "][ok]"));
    EXPECT_EQ(WaitFrame(6, 20000), "[ok]");
    EXPECT_EQ(StatusOf(6).framesTooLong, 1u);

    ASSERT_TRUE(server.Send("[half\xff"));
    Sleep(100);
    server.Close();
    ASSERT_TRUE(WaitUntil([] { return StatusOf(6).state == TALVOR_STATE_GONE; }, GONE_MS));
    EXPECT_EQ(WaitFrame(6, 0), "");
}

}  // namespace
