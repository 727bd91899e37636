// The Telnet protocol with the COM port option (RFC 854, 855, 856, 858, 2217), as the client
// of a serial server speaks it: a pure function over bytes. The decoder takes the commands,
// negotiations and subnegotiations out of what the server sends, keeps its state across calls
// (an escape split over two reads still decodes), and queues the answers owed to the server;
// it does no I/O.
#pragma once

#include <windows.h>

const unsigned char TELNET_IAC = 255;
const unsigned char TELNET_DONT = 254;
const unsigned char TELNET_DO = 253;
const unsigned char TELNET_WONT = 252;
const unsigned char TELNET_WILL = 251;
const unsigned char TELNET_SB = 250;
const unsigned char TELNET_SE = 240;

const unsigned char OPTION_BINARY = 0;
const unsigned char OPTION_SGA = 3;  // suppress go-ahead
const unsigned char OPTION_COM_PORT = 44;

// COM-PORT-OPTION commands as the client sends them; the server's answer to one, and its
// notices, carry the number plus SERVER_OFFSET.
enum ComPortCommand {
    CPC_SIGNATURE = 0,
    CPC_SET_BAUDRATE = 1,
    CPC_SET_DATASIZE = 2,
    CPC_SET_PARITY = 3,
    CPC_SET_STOPSIZE = 4,
    CPC_SET_CONTROL = 5,
    CPC_NOTIFY_LINESTATE = 6,
    CPC_NOTIFY_MODEMSTATE = 7,
    CPC_FLOWCONTROL_SUSPEND = 8,
    CPC_FLOWCONTROL_RESUME = 9,
    CPC_SET_LINESTATE_MASK = 10,
    CPC_SET_MODEMSTATE_MASK = 11,
    CPC_PURGE_DATA = 12,
    CPC_COMMANDS = 13
};
const unsigned char SERVER_OFFSET = 100;

// Values of the settings the client asks for.
const unsigned char COMPORT_PARITY_NONE = 1;
const unsigned char COMPORT_STOPSIZE_1 = 1;
const unsigned char COMPORT_NO_FLOW = 1;
const unsigned char COMPORT_PURGE_BOTH = 3;
// NOTIFY-LINESTATE bits.
const unsigned char LINESTATE_OVERRUN = 0x02;
const unsigned char LINESTATE_PARITY = 0x04;
const unsigned char LINESTATE_FRAMING = 0x08;
const unsigned char LINESTATE_BREAK = 0x10;
const unsigned char LINESTATE_ERRORS =
    LINESTATE_OVERRUN | LINESTATE_PARITY | LINESTATE_FRAMING | LINESTATE_BREAK;

// One side of an option: off, asked for and not yet answered, on, or refused by the server.
enum OptionState { OPTION_OFF = 0, OPTION_ASKED, OPTION_ON, OPTION_REFUSED };

// The answers owed to the server, sent when the connection takes them; bounded, so that a
// server that floods requests and does not read gets no more than this.
const int TELNET_REPLY_MAX = 160;
// Of a subnegotiation only this much is kept (the COM port option's longest is 6 bytes);
// one that goes on past SB_MAX bytes without its end is abandoned.
const int SB_KEEP = 8;
const int SB_MAX = 1024;

struct TelnetCodec {
    // Decoder: what the bytes so far leave it in.
    enum Mode { DATA, COMMAND, OPTION, SUB, SUB_IAC };
    Mode mode;
    unsigned char verb;  // WILL, WONT, DO or DONT, in OPTION
    unsigned char sub[SB_KEEP];
    int subLength;  // bytes of the subnegotiation so far, also past SB_KEEP
    // Options: ours (we WILL) and the server's (it WILLs), for BINARY, SGA and COM-PORT.
    OptionState local[3];
    OptionState remote[3];
    // The server's answers: a bit per command (CPC_*) answered, and the value it gave.
    unsigned answered;
    unsigned long values[CPC_COMMANDS];
    // Line errors (CE_* bits) reported since the owner last took them.
    DWORD lineErrors;
    // Bytes owed to the server: answers to its negotiation and the client's requests.
    unsigned char reply[TELNET_REPLY_MAX];
    int replyLength;
    // Counters for the owner: subnegotiations abandoned, replies dropped for want of room.
    unsigned long subsAbandoned;
    unsigned long repliesDropped;
};

// A fresh codec, with the client's opening requests queued: WILL and DO BINARY, WILL and DO
// SUPPRESS-GO-AHEAD, WILL COM-PORT-OPTION.
void TelnetStart(TelnetCodec* t);

// Decodes `length` bytes at `in` into the data bytes at `out`, which may be `in` itself
// (never more bytes come out than go in); returns their number.
int TelnetDecode(TelnetCodec* t, const unsigned char* in, int length, unsigned char* out);

// The wire form of data bytes: each 0xFF doubled. `out` holds 2 * length bytes; returns the
// number written.
int TelnetEncode(const unsigned char* in, int length, unsigned char* out);

// Queues the client's COM port settings: baud rate, data bits, no parity, one stop bit, no
// flow control, line-state notices for line errors only, no modem-state notices, and a purge
// of both directions. Only once the server has agreed to the option.
void TelnetAskSettings(TelnetCodec* t, unsigned long baud, int dataBits);

// The settings asked for by TelnetAskSettings that the server has answered.
bool TelnetSettingsAnswered(const TelnetCodec* t);
// Of the answered settings, whether each has the value asked for; the flow-control answer
// counts when it names no flow control of any kind (see telnet_codec.cpp).
bool TelnetSettingsAsAsked(const TelnetCodec* t, unsigned long baud, int dataBits);
