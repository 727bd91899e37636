// The Telnet/COM-PORT-OPTION codec: each case decoded whole, split in two at every byte
// boundary and byte by byte must give the same data, answers and state.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/telnet_codec.h"

namespace {

typedef std::vector<unsigned char> Bytes;

const unsigned char IAC = TELNET_IAC, SB = TELNET_SB, SE = TELNET_SE, WILL = TELNET_WILL,
                    WONT = TELNET_WONT, DO = TELNET_DO, DONT = TELNET_DONT, NOP = 241, GA = 249;
const unsigned char COM = OPTION_COM_PORT;

// Takes ints so that a list can mix characters, option constants and values known only at run
// time, such as 100 + command; a braced list of unsigned char would reject those as narrowing.
Bytes B(std::initializer_list<int> values)
{
    Bytes out;
    for (int v : values)
        out.push_back(static_cast<unsigned char>(v));
    return out;
}

// The left side is taken by value and extended, so a chain of + builds up a stream without
// changing its operands.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

struct Outcome {
    Bytes data;
    TelnetCodec codec;
};

// A codec after its opening, its opening requests taken as sent.
TelnetCodec Started()
{
    // Setting replyLength to 0 drops the opening requests, but the option states stay as
    // TelnetStart left them. The codec therefore still knows what it asked for, and reply holds
    // just what decoding adds.
    TelnetCodec t;
    TelnetStart(&t);
    t.replyLength = 0;
    return t;
}

// Feeds the stream to one codec in pieces. The cuts are rising offsets into it and the stream's
// size is added as the last end: no cuts give one call, {3} gives the bytes 0 to 2 and then the
// rest. Whatever a piece leaves unfinished has to survive in the codec until the next call.
Outcome Decode(const Bytes& in, const std::vector<size_t>& cuts)
{
    Outcome o;
    o.codec = Started();
    size_t at = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(in.size());
    for (size_t end : ends) {
        Bytes piece(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(end));
        // The extra byte keeps the buffer from being empty when the piece is. Decoding never
        // yields more bytes than it is given, which the check below holds it to before the output
        // is taken over.
        Bytes out(piece.size() + 1);
        int n = TelnetDecode(&o.codec, piece.data(), static_cast<int>(piece.size()), out.data());
        EXPECT_LE(n, static_cast<int>(piece.size()));
        o.data.insert(o.data.end(), out.begin(), out.begin() + n);
        at = end;
    }
    return o;
}

// Compares the reply up to replyLength, as bytes beyond that are no part of the answer. The label
// names the way of cutting, so a failure tells at which offset the state was lost between two
// calls.
void ExpectSame(const Outcome& a, const Outcome& b, const std::string& how)
{
    EXPECT_EQ(a.data, b.data) << how;
    EXPECT_EQ(a.codec.mode, b.codec.mode) << how;
    EXPECT_EQ(a.codec.answered, b.codec.answered) << how;
    EXPECT_EQ(0, std::memcmp(a.codec.values, b.codec.values, sizeof a.codec.values)) << how;
    EXPECT_EQ(a.codec.lineErrors, b.codec.lineErrors) << how;
    EXPECT_EQ(Bytes(a.codec.reply, a.codec.reply + a.codec.replyLength),
              Bytes(b.codec.reply, b.codec.reply + b.codec.replyLength))
        << how;
    EXPECT_EQ(0, std::memcmp(a.codec.local, b.codec.local, sizeof a.codec.local)) << how;
    EXPECT_EQ(0, std::memcmp(a.codec.remote, b.codec.remote, sizeof a.codec.remote)) << how;
    EXPECT_EQ(a.codec.subsAbandoned, b.codec.subsAbandoned) << how;
}

// Decoded whole, then split at every boundary and byte by byte: all alike.
Outcome DecodeEveryWay(const Bytes& in)
{
    // The whole decoding is the reference and the one returned, so a test checks its expected
    // values once. For IAC DO 99 the cuts fall after IAC and after DO, the two places where a
    // command is incomplete. The work grows with the square of the input, so inputs should stay
    // short.
    Outcome whole = Decode(in, {});
    for (size_t cut = 1; cut < in.size(); ++cut)
        ExpectSame(whole, Decode(in, {cut}), "cut at " + std::to_string(cut));
    std::vector<size_t> each;
    // Starts at 1 because a cut at 0 would only add an empty piece; the end of the input is added
    // by Decode.
    for (size_t i = 1; i < in.size(); ++i)
        each.push_back(i);
    ExpectSame(whole, Decode(in, each), "byte by byte");
    return whole;
}

Bytes Replies(const TelnetCodec& t)
{
    return Bytes(t.reply, t.reply + t.replyLength);
}

// The replies expected here leave out the opening requests, which Started has already dropped.
struct Case {
    const char* what;
    Bytes in;
    Bytes data;
    Bytes replies;
};

TEST(Telnet, DataCommandsAndNegotiation)
{
    // DO for binary and WILL for SGA answer requests from the opening, so they must get no reply;
    // a reply to an answer could go back and forth without end. In the case taken back, WILL is
    // such an answer and stays silent, while the WONT after it is a change and is confirmed with
    // DONT. In the last case IAC WILL inside the subnegotiation ends it, 7 is refused and y is
    // data again.
    const Case cases[] = {
        {"plain data", Text("[ab]"), Text("[ab]"), {}},
        {"an escaped 0xFF", B({'[', IAC, IAC, ']'}), B({'[', 0xFF, ']'}), {}},
        {"two escapes in a row", B({IAC, IAC, IAC, IAC}), B({0xFF, 0xFF}), {}},
        {"commands without data", B({'a', IAC, NOP, 'b', IAC, GA, IAC, SE}), Text("ab"), {}},
        {"the answer to our own request",
         B({IAC, DO, OPTION_BINARY, IAC, WILL, OPTION_SGA}),
         {},
         {}},
        {"an option we do not do", B({IAC, DO, 99}), {}, B({IAC, WONT, 99})},
        {"an option the server may not do", B({IAC, WILL, 1}), {}, B({IAC, DONT, 1})},
        {"DONT or WONT for what is off", B({IAC, DONT, 99, IAC, WONT, 99}), {}, {}},
        {"an option taken back",
         B({IAC, WILL, OPTION_BINARY, IAC, WONT, OPTION_BINARY}),
         {},
         B({IAC, DONT, OPTION_BINARY})},
        {"a COM port notice in the data",
         Text("[a") + B({IAC, SB, COM, 107, 0x30, IAC, SE}) + Text("b]"),
         Text("[ab]"),
         {}},
        {"a subnegotiation of another option",
         B({IAC, SB, 24, 1, IAC, SE}) + Text("x"),
         Text("x"),
         {}},
        {"a command cuts a subnegotiation short",
         B({IAC, SB, COM, 101, 0, IAC, WILL, 7}) + Text("y"), Text("y"), B({IAC, DONT, 7})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = DecodeEveryWay(c.in);
        EXPECT_EQ(o.data, c.data);
        EXPECT_EQ(Replies(o.codec), c.replies);
        // Each input ends outside a command or subnegotiation, so the codec must be back to plain
        // data.
        EXPECT_EQ(o.codec.mode, TelnetCodec::DATA);
    }
}

TEST(Telnet, OptionStates)
{
    // The three slots follow one order in both arrays: 0 is binary, 1 is SGA, 2 is the COM port
    // option. DO and DONT settle the local side, WILL and WONT the remote one.
    Outcome o = DecodeEveryWay(B({IAC, DO, COM, IAC, WILL, OPTION_BINARY, IAC, DONT, OPTION_SGA}));
    EXPECT_EQ(o.codec.local[2], OPTION_ON);
    EXPECT_EQ(o.codec.remote[0], OPTION_ON);
    EXPECT_EQ(o.codec.local[1], OPTION_REFUSED);
    EXPECT_TRUE(Replies(o.codec).empty());  // each was our own request's answer
    Outcome refused = DecodeEveryWay(B({IAC, DONT, COM}));
    EXPECT_EQ(refused.codec.local[2], OPTION_REFUSED);
}

TEST(Telnet, OpeningAndSettingsRequests)
{
    TelnetCodec t;
    TelnetStart(&t);
    // Binary and SGA are requested in both directions, the COM port option only for our own side.
    EXPECT_EQ(Replies(t), B({IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3, IAC, WILL, COM}));
    t.replyLength = 0;
    TelnetAskSettings(&t, 0x12FF, 8);  // a baud byte of 0xFF is doubled
    // The baud rate travels as four bytes, highest first: 0x12FF is 00 00 12 FF, and the last is
    // sent twice because a single 0xFF would start a command. Command 5 goes out three times with
    // different values, and the comparison fixes the order of all ten requests.
    Bytes want = B({IAC, SB, COM, 1, 0, 0, 0x12, 0xFF, 0xFF, IAC, SE}) +
                 B({IAC, SB, COM, 2, 8, IAC, SE}) + B({IAC, SB, COM, 3, 1, IAC, SE}) +
                 B({IAC, SB, COM, 4, 1, IAC, SE}) + B({IAC, SB, COM, 5, 1, IAC, SE}) +
                 B({IAC, SB, COM, 5, 8, IAC, SE}) + B({IAC, SB, COM, 5, 11, IAC, SE}) +
                 B({IAC, SB, COM, 10, 0x1E, IAC, SE}) + B({IAC, SB, COM, 11, 0, IAC, SE}) +
                 B({IAC, SB, COM, 12, 3, IAC, SE});
    EXPECT_EQ(Replies(t), want);
}

// An answer carries the command's number plus 100, so command 1 comes back as 101. The value is
// put in as it is: a caller that wants 0xFF in it must double it.
Bytes Answer(int command, Bytes value)
{
    return B({IAC, SB, COM, 100 + command}) + value + B({IAC, SE});
}

// ser2net 4.3's answers to the settings, as it sends them on a pty with the rig's shim.
Bytes Ser2netAnswers(int baudLow)
{
    // Only the low byte of the baud rate varies: 0xC0 makes 0x12C0, which is 4800, and 0xC1 makes
    // 4801. Two notices, 106 and 107, come ahead of the answers and must not count as settings.
    return Answer(6, B({0})) + Answer(7, B({0})) + Answer(12, B({3})) +
           Answer(1, B({0, 0, 0x12, baudLow})) + Answer(2, B({8})) + Answer(3, B({1})) +
           Answer(4, B({1})) + Answer(5, B({1})) + Answer(5, B({1})) + Answer(5, B({12}));
}

TEST(Telnet, SettingsAnsweredAsAskedOrOtherwise)
{
    Outcome asked = DecodeEveryWay(Ser2netAnswers(0xC0));
    EXPECT_TRUE(TelnetSettingsAnswered(&asked.codec));
    EXPECT_TRUE(TelnetSettingsAsAsked(&asked.codec, 4800, 8));
    EXPECT_EQ(asked.codec.values[CPC_SET_CONTROL], 1u);  // the RTS answer (12) is not the flow's

    // At 4801 each setting has its answer, so the wait for answers is over, yet the result is not
    // what was asked. The two questions must stay separate.
    Outcome other = DecodeEveryWay(Ser2netAnswers(0xC1));
    EXPECT_TRUE(TelnetSettingsAnswered(&other.codec));
    EXPECT_FALSE(TelnetSettingsAsAsked(&other.codec, 4800, 8));

    Outcome part = DecodeEveryWay(Answer(1, B({0, 0, 0x12, 0xC0})) + Answer(2, B({8})));
    EXPECT_FALSE(TelnetSettingsAnswered(&part.codec));

    // A baud rate whose bytes hold 0xFF, escaped inside the subnegotiation.
    Outcome escaped = DecodeEveryWay(Answer(1, B({0, 0, IAC, IAC, IAC, IAC})));
    EXPECT_EQ(escaped.codec.values[CPC_SET_BAUDRATE], 0xFFFFu);
}

TEST(Telnet, LineStateNoticesBecomeLineErrors)
{
    // 0x7E sets all bits from 0x02 to 0x40; the upper two, 0x20 and 0x40, add no error of their
    // own.
    const struct {
        int linestate;
        DWORD errors;
    } cases[] = {
        {0x00, 0},
        {0x01, 0},  // data ready: no error
        {0x02, CE_OVERRUN},
        {0x04, CE_RXPARITY},
        {0x08, CE_FRAME},
        {0x10, CE_BREAK},
        {0x7E, CE_OVERRUN | CE_RXPARITY | CE_FRAME | CE_BREAK},
    };
    for (const auto& c : cases) {
        Outcome o = DecodeEveryWay(Text("a") + Answer(6, B({c.linestate})) + Text("b"));
        EXPECT_EQ(o.codec.lineErrors, c.errors) << c.linestate;
        EXPECT_EQ(o.data, Text("ab"));
    }
}

TEST(Telnet, HostileServerIsBounded)
{
    // An endless subnegotiation is given up after SB_MAX bytes; what follows is data again.
    Bytes endless = B({IAC, SB}) + Bytes(SB_MAX + 100, 'x') + Text("[after]");
    // SB_MAX + 100 filling bytes go in and 99 come out as data, so SB_MAX + 1 of them are
    // swallowed before the codec gives up.
    Outcome o = DecodeEveryWay(endless);
    EXPECT_EQ(o.codec.subsAbandoned, 1u);
    EXPECT_EQ(o.data, Bytes(99, 'x') + Text("[after]"));

    // A flood of requests: the answers owed stay within their bound, the rest are dropped.
    Bytes flood;
    for (int i = 0; i < 1000; ++i)
        flood = flood + B({IAC, DO, 99});
    TelnetCodec t = Started();
    Bytes out(flood.size());
    EXPECT_EQ(TelnetDecode(&t, flood.data(), static_cast<int>(flood.size()), out.data()), 0);
    EXPECT_LE(t.replyLength, TELNET_REPLY_MAX);
    // Each refusal takes three bytes and nothing empties the reply during the call, so
    // TELNET_REPLY_MAX / 3 answers fit. The others are dropped whole and counted, never cut in the
    // middle.
    EXPECT_EQ(t.repliesDropped, 1000u - TELNET_REPLY_MAX / 3);

    // A stream that ends inside an escape leaves the codec waiting for the rest, nothing more.
    TelnetCodec cut = Started();
    Bytes half = B({'[', IAC});
    // Only the bracket is data; the IAC is remembered in the mode until the next call brings its
    // second byte.
    EXPECT_EQ(TelnetDecode(&cut, half.data(), 2, out.data()), 1);
    EXPECT_EQ(cut.mode, TelnetCodec::COMMAND);
}

TEST(Telnet, EncodingDoublesOnlyTheEscape)
{
    Bytes every;
    for (int i = 0; i < 256; ++i)
        every.push_back(static_cast<unsigned char>(i));
    // Twice the input is the worst case, in which every byte is 0xFF.
    Bytes wire(2 * every.size());
    int n = TelnetEncode(every.data(), static_cast<int>(every.size()), wire.data());
    // 256 values with one of them doubled make 257. The values 0 to 254 fill the places 0 to 254,
    // so the pair stands at 255 and 256.
    ASSERT_EQ(n, 257);
    EXPECT_EQ(wire[255], 0xFF);
    EXPECT_EQ(wire[256], 0xFF);
    wire.resize(static_cast<size_t>(n));
    EXPECT_EQ(DecodeEveryWay(wire).data, every);
}

}  // namespace
