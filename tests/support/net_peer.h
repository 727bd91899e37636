// The test's own end of a network device, and the control line of tests/net/net_rig.py,
// which starts serial servers on loopback. Test scaffolding.
#pragma once

#include <winsock2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// A frame or an answer on loopback, with a loaded machine's slack.
const DWORD NET_FRAME_MS = 3000;

struct Winsock {
    Winsock()
    {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Winsock() { WSACleanup(); }
};

// A blocking TCP connection of the test's own, with a time-out on every receive.
class Peer {
public:
    Peer() : s(INVALID_SOCKET) {}
    ~Peer() { Close(); }
    bool Connect(int port, DWORD withinMs = 5000, int receiveBuffer = 0)
    {
        ULONGLONG end = GetTickCount64() + withinMs;
        do {
            Close();
            s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            if (receiveBuffer > 0)
                setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
                           sizeof receiveBuffer);
            sockaddr_in a;
            std::memset(&a, 0, sizeof a);
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<u_short>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                DWORD ms = 200;
                setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
                           sizeof ms);
                return true;
            }
            Sleep(20);
        } while (GetTickCount64() < end);
        Close();
        return false;
    }
    bool Send(const std::string& bytes)
    {
        return send(s, bytes.data(), static_cast<int>(bytes.size()), 0) ==
               static_cast<int>(bytes.size());
    }
    // Receives until `want` bytes have come or withinMs has passed.
    std::string Receive(size_t want, DWORD withinMs = NET_FRAME_MS)
    {
        std::string got;
        ULONGLONG end = GetTickCount64() + withinMs;
        char buf[4096];
        while (got.size() < want && GetTickCount64() < end) {
            int n = recv(
                s, buf,
                static_cast<int>(sizeof buf < want - got.size() ? sizeof buf : want - got.size()),
                0);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            else if (n == 0)
                break;
        }
        return got;
    }
    void Close()
    {
        if (s != INVALID_SOCKET)
            closesocket(s);
        s = INVALID_SOCKET;
    }
    SOCKET s;
};

// The rig's control line (net_rig.py).
class Control {
public:
    bool Open()
    {
        const char* port = std::getenv("TALVOR_NET_CONTROL");
        return port != NULL && peer.Connect(std::atoi(port));
    }
    std::string Ask(const std::string& command)
    {
        if (!peer.Send(command + "\n"))
            return "error send";
        std::string answer;
        ULONGLONG end = GetTickCount64() + 20000;
        while (GetTickCount64() < end) {
            std::string c = peer.Receive(1, 500);
            if (c == "\n")
                return answer;
            answer += c;
        }
        return "error time-out";
    }
    Peer peer;
};

inline std::vector<int> Ports(const std::string& answer)
{
    std::vector<int> ports;
    int a = 0, b = 0;
    if (std::sscanf(answer.c_str(), "%d %d", &a, &b) >= 1)
        ports.push_back(a);
    if (b != 0)
        ports.push_back(b);
    return ports;
}
