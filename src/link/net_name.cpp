#include "net_name.h"

#include <cstring>

namespace {

struct Scheme {
    const char* prefix;  // lower case
    NetKind kind;
};
const Scheme SCHEMES[] = {{"tcp://", NET_TCP}, {"rfc2217://", NET_RFC2217}};
const int PORT_DIGITS_MAX = 5;

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsHex(char c)
{
    return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f');
}

bool IsLetter(char c)
{
    return Lower(c) >= 'a' && Lower(c) <= 'z';
}

// The scheme's length if `name` begins with it, else 0.
size_t SchemeLength(const char* name, const char* prefix)
{
    size_t i = 0;
    for (; prefix[i] != 0; ++i) {
        if (Lower(name[i]) != prefix[i])
            return 0;
    }
    return i;
}

// Four decimal numbers 0..255 with dots between them, no leading zeros (which some resolvers
// read as octal).
bool IsDottedIpv4(const char* host, size_t length)
{
    int parts = 0;
    size_t i = 0;
    while (i < length) {
        size_t start = i;
        int value = 0;
        while (i < length && IsDigit(host[i]) && i - start < 4)
            value = value * 10 + (host[i++] - '0');
        size_t digits = i - start;
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && host[start] == '0'))
            return false;
        ++parts;
        if (i == length)
            break;
        if (host[i] != '.' || parts == 4)
            return false;
        ++i;
        if (i == length)
            return false;  // a trailing dot
    }
    return parts == 4;
}

// Hex digits, colons and, for an embedded IPv4 tail, dots; the lookup checks the rest.
bool IsIpv6Text(const char* host, size_t length)
{
    if (length < 2)
        return false;
    int colons = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = host[i];
        if (c == ':')
            ++colons;
        else if (!IsHex(c) && c != '.')
            return false;
    }
    return colons >= 2 && colons <= 7;
}

// Labels of letters, digits, '-' and '_' between dots; a label neither begins nor ends with
// '-'. The length of a label is left to the resolver, which refuses one of more than 63.
bool IsHostName(const char* host, size_t length)
{
    size_t label = 0;
    bool letter = false;  // a name of digits and dots only is a malformed address
    for (size_t i = 0; i < length; ++i) {
        char c = host[i];
        if (c == '.') {
            if (label == 0 || host[i - 1] == '-')
                return false;
            label = 0;
            continue;
        }
        if (!(IsLetter(c) || IsDigit(c) || c == '-' || c == '_'))
            return false;
        if (c == '-' && label == 0)
            return false;
        letter = letter || !IsDigit(c);
        ++label;
    }
    return label != 0 && host[length - 1] != '-' && letter;
}

FailureStep Refuse(NetName* out, FailureStep step)
{
    out->kind = NET_NONE;
    out->host[0] = 0;
    out->numeric = false;
    out->port = 0;
    return step;
}

}  // namespace

NetKind NetKindOf(const char* name)
{
    if (name == NULL)
        return NET_NONE;
    for (const Scheme& s : SCHEMES) {
        if (SchemeLength(name, s.prefix) != 0)
            return s.kind;
    }
    return NET_NONE;
}

FailureStep ParseNetName(const char* name, NetName* out)
{
    Refuse(out, NO_FAILURE);
    NetKind kind = NetKindOf(name);
    if (kind == NET_NONE)
        return FAIL_NET_NAME_HOST;
    if (std::strlen(name) >= static_cast<size_t>(NET_NAME_SIZE))
        return FAIL_NET_NAME_LONG;
    const char* host = name + SchemeLength(name, kind == NET_TCP ? "tcp://" : "rfc2217://");

    // The host ends at the last ':' outside brackets; an IPv6 address is bracketed.
    const char* end = NULL;
    const char* text = host;
    size_t length = 0;
    bool numeric = false;
    if (*host == '[') {
        const char* close = std::strchr(host, ']');
        if (close == NULL)
            return FAIL_NET_NAME_BAD_HOST;
        text = host + 1;
        length = static_cast<size_t>(close - text);
        if (!IsIpv6Text(text, length))
            return FAIL_NET_NAME_BAD_HOST;
        numeric = true;
        end = close + 1;
    } else {
        end = std::strrchr(host, ':');
        if (end == NULL)
            end = host + std::strlen(host);
        length = static_cast<size_t>(end - host);
        if (length != 0 && IsDigit(host[0]) && !IsHostName(host, length)) {
            if (!IsDottedIpv4(host, length))
                return FAIL_NET_NAME_BAD_HOST;
            numeric = true;
        } else if (length != 0 && !IsHostName(host, length)) {
            return FAIL_NET_NAME_BAD_HOST;
        }
    }
    if (length == 0)
        return FAIL_NET_NAME_HOST;
    if (length > static_cast<size_t>(NET_HOST_MAX))
        return FAIL_NET_NAME_LONG;

    // ":" and 1..65535 in decimal, and nothing after it.
    if (*end != ':' || !IsDigit(end[1]) || end[1] == '0')
        return FAIL_NET_NAME_PORT;
    long port = 0;
    int digits = 0;
    for (const char* p = end + 1; *p != 0; ++p, ++digits) {
        if (!IsDigit(*p) || digits == PORT_DIGITS_MAX)
            return FAIL_NET_NAME_PORT;
        port = port * 10 + (*p - '0');
    }
    if (port > 65535)
        return FAIL_NET_NAME_PORT;

    out->kind = kind;
    std::memcpy(out->host, text, length);
    out->host[length] = 0;
    out->numeric = numeric;
    out->port = static_cast<unsigned short>(port);
    return NO_FAILURE;
}
