#include "telnet_codec.h"

#include <cstring>

namespace {

// The options the client takes part in, and on which side.
const unsigned char OPTIONS[3] = {OPTION_BINARY, OPTION_SGA, OPTION_COM_PORT};
const bool LOCAL_SUPPORTED[3] = {true, true, true};    // we WILL all three
const bool REMOTE_SUPPORTED[3] = {true, true, false};  // the server may WILL binary and SGA

// The settings the client asks for and waits to see answered.
const unsigned SETTINGS_ASKED = 1u << CPC_SET_BAUDRATE | 1u << CPC_SET_DATASIZE |
                                1u << CPC_SET_PARITY | 1u << CPC_SET_STOPSIZE |
                                1u << CPC_SET_CONTROL | 1u << CPC_PURGE_DATA;
// SET-CONTROL values: 0..3 are outbound flow control (1: none), 8 raises DTR, 11 raises RTS.
// Answers to the DTR and RTS requests are not looked at: servers answer them with values of
// another group, or with the lines' state that a pty behind them does not have.
const unsigned char CONTROL_FLOW_LAST = 3;
const unsigned char CONTROL_DTR_ON = 8;
const unsigned char CONTROL_RTS_ON = 11;
const unsigned char LINESTATE_MASK_ERRORS = LINESTATE_ERRORS;
const unsigned char MODEMSTATE_MASK_NONE = 0;

int IndexOf(unsigned char option)
{
    for (int i = 0; i < 3; ++i) {
        if (OPTIONS[i] == option)
            return i;
    }
    return -1;
}

void Queue(TelnetCodec* t, const unsigned char* bytes, int length)
{
    if (t->replyLength + length > TELNET_REPLY_MAX) {
        ++t->repliesDropped;
        return;
    }
    std::memcpy(t->reply + t->replyLength, bytes, static_cast<size_t>(length));
    t->replyLength += length;
}

void QueueVerb(TelnetCodec* t, unsigned char verb, unsigned char option)
{
    unsigned char bytes[3] = {TELNET_IAC, verb, option};
    Queue(t, bytes, 3);
}

// A COM-PORT-OPTION request with a value of `size` bytes, most significant first, each 0xFF
// doubled as inside any subnegotiation.
void QueueRequest(TelnetCodec* t, unsigned char command, unsigned long value, int size)
{
    unsigned char bytes[4 + 2 * 4 + 2];
    int n = 0;
    bytes[n++] = TELNET_IAC;
    bytes[n++] = TELNET_SB;
    bytes[n++] = OPTION_COM_PORT;
    bytes[n++] = command;
    for (int i = size - 1; i >= 0; --i) {
        unsigned char b = static_cast<unsigned char>(value >> (8 * i));
        bytes[n++] = b;
        if (b == TELNET_IAC)
            bytes[n++] = b;
    }
    bytes[n++] = TELNET_IAC;
    bytes[n++] = TELNET_SE;
    Queue(t, bytes, n);
}

// The server's WILL, WONT, DO or DONT for `option`. An answer is sent only when our state
// changes, so that two sides that each answer cannot loop (RFC 854's rule).
void Negotiate(TelnetCodec* t, unsigned char verb, unsigned char option)
{
    int i = IndexOf(option);
    bool toUs = verb == TELNET_DO || verb == TELNET_DONT;
    bool yes = verb == TELNET_DO || verb == TELNET_WILL;
    bool supported = i >= 0 && (toUs ? LOCAL_SUPPORTED[i] : REMOTE_SUPPORTED[i]);
    unsigned char agree = toUs ? TELNET_WILL : TELNET_DO;
    unsigned char refuse = toUs ? TELNET_WONT : TELNET_DONT;
    if (!supported) {
        if (yes)
            QueueVerb(t, refuse, option);
        return;
    }
    OptionState* state = toUs ? &t->local[i] : &t->remote[i];
    if (yes) {
        if (*state != OPTION_ASKED && *state != OPTION_ON)
            QueueVerb(t, agree, option);
        *state = OPTION_ON;
    } else {
        if (*state == OPTION_ON)
            QueueVerb(t, refuse, option);
        if (*state != OPTION_OFF)
            *state = OPTION_REFUSED;
    }
}

DWORD LineErrorsOf(unsigned long linestate)
{
    DWORD errors = 0;
    if (linestate & LINESTATE_OVERRUN)
        errors |= CE_OVERRUN;
    if (linestate & LINESTATE_PARITY)
        errors |= CE_RXPARITY;
    if (linestate & LINESTATE_FRAMING)
        errors |= CE_FRAME;
    if (linestate & LINESTATE_BREAK)
        errors |= CE_BREAK;
    return errors;
}

// A whole subnegotiation: only the COM port option's answers and notices mean anything.
void Subnegotiation(TelnetCodec* t)
{
    int kept = t->subLength < SB_KEEP ? t->subLength : SB_KEEP;
    if (kept < 3 || t->sub[0] != OPTION_COM_PORT || t->sub[1] < SERVER_OFFSET ||
        t->sub[1] >= SERVER_OFFSET + CPC_COMMANDS)
        return;
    int command = t->sub[1] - SERVER_OFFSET;
    int size = command == CPC_SET_BAUDRATE ? 4 : 1;
    if (command == CPC_SIGNATURE || kept < 2 + size)
        return;
    unsigned long value = 0;
    for (int i = 0; i < size; ++i)
        value = value << 8 | t->sub[2 + i];
    if (command == CPC_NOTIFY_LINESTATE) {
        t->lineErrors |= LineErrorsOf(value);
        return;
    }
    if (command == CPC_SET_CONTROL && value > CONTROL_FLOW_LAST)
        return;  // an answer about DTR, RTS or break
    t->answered |= 1u << command;
    t->values[command] = value;
}

void SubByte(TelnetCodec* t, unsigned char b)
{
    if (t->subLength < SB_KEEP)
        t->sub[t->subLength] = b;
    if (++t->subLength > SB_MAX) {
        t->mode = TelnetCodec::DATA;  // endless: given up, and the bytes after it are data
        ++t->subsAbandoned;
    }
}

}  // namespace

void TelnetStart(TelnetCodec* t)
{
    std::memset(t, 0, sizeof *t);
    t->mode = TelnetCodec::DATA;
    for (int i = 0; i < 3; ++i) {
        QueueVerb(t, TELNET_WILL, OPTIONS[i]);
        t->local[i] = OPTION_ASKED;
        if (REMOTE_SUPPORTED[i]) {
            QueueVerb(t, TELNET_DO, OPTIONS[i]);
            t->remote[i] = OPTION_ASKED;
        }
    }
}

int TelnetDecode(TelnetCodec* t, const unsigned char* in, int length, unsigned char* out)
{
    int n = 0;
    for (int i = 0; i < length; ++i) {
        unsigned char b = in[i];
        switch (t->mode) {
        case TelnetCodec::DATA:
            if (b == TELNET_IAC)
                t->mode = TelnetCodec::COMMAND;
            else
                out[n++] = b;
            break;
        case TelnetCodec::COMMAND:
            t->mode = TelnetCodec::DATA;
            if (b == TELNET_IAC) {
                out[n++] = b;  // an escaped 0xFF
            } else if (b >= TELNET_WILL) {
                t->verb = b;
                t->mode = TelnetCodec::OPTION;
            } else if (b == TELNET_SB) {
                t->subLength = 0;
                t->mode = TelnetCodec::SUB;
            }
            break;  // any other command (NOP, GA, a stray SE, ...) is dropped
        case TelnetCodec::OPTION:
            t->mode = TelnetCodec::DATA;
            Negotiate(t, t->verb, b);
            break;
        case TelnetCodec::SUB:
            if (b == TELNET_IAC)
                t->mode = TelnetCodec::SUB_IAC;
            else
                SubByte(t, b);
            break;
        case TelnetCodec::SUB_IAC:
            if (b == TELNET_SE) {
                t->mode = TelnetCodec::DATA;
                Subnegotiation(t);
            } else if (b == TELNET_IAC) {
                t->mode = TelnetCodec::SUB;
                SubByte(t, b);
            } else {
                // A command inside: the subnegotiation was cut off, and this is the command.
                ++t->subsAbandoned;
                t->mode = TelnetCodec::COMMAND;
                --i;
            }
            break;
        }
    }
    return n;
}

int TelnetEncode(const unsigned char* in, int length, unsigned char* out)
{
    int n = 0;
    for (int i = 0; i < length; ++i) {
        out[n++] = in[i];
        if (in[i] == TELNET_IAC)
            out[n++] = TELNET_IAC;
    }
    return n;
}

void TelnetAskSettings(TelnetCodec* t, unsigned long baud, int dataBits)
{
    QueueRequest(t, CPC_SET_BAUDRATE, baud, 4);
    QueueRequest(t, CPC_SET_DATASIZE, static_cast<unsigned long>(dataBits), 1);
    QueueRequest(t, CPC_SET_PARITY, COMPORT_PARITY_NONE, 1);
    QueueRequest(t, CPC_SET_STOPSIZE, COMPORT_STOPSIZE_1, 1);
    QueueRequest(t, CPC_SET_CONTROL, COMPORT_NO_FLOW, 1);
    QueueRequest(t, CPC_SET_CONTROL, CONTROL_DTR_ON, 1);
    QueueRequest(t, CPC_SET_CONTROL, CONTROL_RTS_ON, 1);
    QueueRequest(t, CPC_SET_LINESTATE_MASK, LINESTATE_MASK_ERRORS, 1);
    QueueRequest(t, CPC_SET_MODEMSTATE_MASK, MODEMSTATE_MASK_NONE, 1);
    QueueRequest(t, CPC_PURGE_DATA, COMPORT_PURGE_BOTH, 1);
}

bool TelnetSettingsAnswered(const TelnetCodec* t)
{
    return (t->answered & SETTINGS_ASKED) == SETTINGS_ASKED;
}

bool TelnetSettingsAsAsked(const TelnetCodec* t, unsigned long baud, int dataBits)
{
    return t->values[CPC_SET_BAUDRATE] == baud &&
           t->values[CPC_SET_DATASIZE] == static_cast<unsigned long>(dataBits) &&
           t->values[CPC_SET_PARITY] == COMPORT_PARITY_NONE &&
           t->values[CPC_SET_STOPSIZE] == COMPORT_STOPSIZE_1 &&
           t->values[CPC_SET_CONTROL] == COMPORT_NO_FLOW;
}
