// Device names on the network: "tcp://HOST:PORT" (a raw TCP byte stream) and
// "rfc2217://HOST:PORT" (a Telnet COM port server). Parsing only; no lookup.
#pragma once

#include "link_health.h"

// A name with its terminator: a scheme, a host of up to 253 characters, a port.
const int NET_NAME_SIZE = 280;
const int NET_HOST_SIZE = 256;
const int NET_HOST_MAX = 253;

enum NetKind { NET_NONE = 0, NET_TCP, NET_RFC2217 };

struct NetName {
    NetKind kind;
    char host[NET_HOST_SIZE];  // without the brackets of an IPv6 address
    bool numeric;              // an IPv4 or IPv6 address: no lookup
    unsigned short port;
};

// The kind that `name`'s scheme names (any case); NET_NONE for a name of another kind.
NetKind NetKindOf(const char* name);

// Parses a name of a network kind into *out. Returns NO_FAILURE, or the step whose text says
// why the name is refused (out is then of kind NET_NONE).
FailureStep ParseNetName(const char* name, NetName* out);
