// A device on the network: a TCP connection to a device server, raw ("tcp://") or speaking
// Telnet with the COM port option ("rfc2217://"). Winsock is loaded the first time such a
// name is opened, so that a host that never opens one makes no socket calls.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "device.h"
#include "net_name.h"
#include "port_channel.h"
#include "telnet_codec.h"

namespace {

// Name resolution and the connect together end within this bound; Windows 7's resolver has
// no time-out of its own, so a lookup runs on a thread of its own that is waited for with it.
const DWORD CONNECT_MS = 3000;
// The server's answers to the RFC 2217 settings are waited for this long after the connect.
const DWORD NEGOTIATE_MS = 1000;
// A connection that carries nothing is probed after 5 s, then every second: a peer gone
// without a word (no FIN, no RST) is found within about 15 s (Windows sends 10 probes).
const ULONG KEEPALIVE_IDLE_MS = 5000;
const ULONG KEEPALIVE_INTERVAL_MS = 1000;
// What a purge at the start of a link drops, at most: what was waiting, not a flood to come.
const int PURGE_MAX = 65536;

struct Winsock {
    int(WSAAPI* startup)(WORD, LPWSADATA);
    SOCKET(WSAAPI* socket)(int, int, int);
    int(WSAAPI* closesocket)(SOCKET);
    int(WSAAPI* connect)(SOCKET, const sockaddr*, int);
    int(WSAAPI* getaddrinfo)(PCSTR, PCSTR, const ADDRINFOA*, PADDRINFOA*);
    void(WSAAPI* freeaddrinfo)(PADDRINFOA);
    int(WSAAPI* setsockopt)(SOCKET, int, int, const char*, int);
    int(WSAAPI* ioctlsocket)(SOCKET, long, u_long*);
    int(WSAAPI* recv)(SOCKET, char*, int, int);
    int(WSAAPI* send)(SOCKET, const char*, int, int);
    int(WSAAPI* wsaSend)(SOCKET, LPWSABUF, DWORD, LPDWORD, DWORD, LPWSAOVERLAPPED,
                         LPWSAOVERLAPPED_COMPLETION_ROUTINE);
    BOOL(WSAAPI* overlappedResult)(SOCKET, LPWSAOVERLAPPED, LPDWORD, BOOL, LPDWORD);
    int(WSAAPI* eventSelect)(SOCKET, WSAEVENT, long);
    int(WSAAPI* enumEvents)(SOCKET, WSAEVENT, LPWSANETWORKEVENTS);
    int(WSAAPI* ioctl)(SOCKET, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPWSAOVERLAPPED,
                       LPWSAOVERLAPPED_COMPLETION_ROUTINE);
    int(WSAAPI* lastError)();
};

Winsock g_ws;
INIT_ONCE g_wsOnce = INIT_ONCE_STATIC_INIT;
DWORD g_wsError = 0;

template <typename T>
bool Find(HMODULE module, const char* name, T* function)
{
    *function = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return *function != NULL;
}

// Loaded from the system folder only, never from the host's folders; kept for the process's
// life (a library is not to be freed from DllMain, where the last port of a host closes).
BOOL CALLBACK LoadWinsock(PINIT_ONCE, PVOID, PVOID*)
{
    char folder[MAX_PATH];
    char path[MAX_PATH + 16];
    UINT n = GetSystemDirectoryA(folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        g_wsError = ERROR_MOD_NOT_FOUND;
        return TRUE;
    }
    std::snprintf(path, sizeof path, "%s\\ws2_32.dll", folder);
    HMODULE m = LoadLibraryA(path);
    if (m == NULL) {
        g_wsError = GetLastError();
        return TRUE;
    }
    Winsock w;
    bool all = Find(m, "WSAStartup", &w.startup) && Find(m, "socket", &w.socket) &&
               Find(m, "closesocket", &w.closesocket) && Find(m, "connect", &w.connect) &&
               Find(m, "getaddrinfo", &w.getaddrinfo) && Find(m, "freeaddrinfo", &w.freeaddrinfo) &&
               Find(m, "setsockopt", &w.setsockopt) && Find(m, "ioctlsocket", &w.ioctlsocket) &&
               Find(m, "recv", &w.recv) && Find(m, "send", &w.send) &&
               Find(m, "WSASend", &w.wsaSend) &&
               Find(m, "WSAGetOverlappedResult", &w.overlappedResult) &&
               Find(m, "WSAEventSelect", &w.eventSelect) &&
               Find(m, "WSAEnumNetworkEvents", &w.enumEvents) && Find(m, "WSAIoctl", &w.ioctl) &&
               Find(m, "WSAGetLastError", &w.lastError);
    WSADATA data;
    if (!all) {
        g_wsError = ERROR_PROC_NOT_FOUND;
    } else if (int e = w.startup(MAKEWORD(2, 2), &data)) {
        g_wsError = static_cast<DWORD>(e);
    } else {
        g_ws = w;
        return TRUE;
    }
    FreeLibrary(m);
    return TRUE;
}

DWORD StartWinsock()
{
    InitOnceExecuteOnce(&g_wsOnce, LoadWinsock, NULL, NULL);
    return g_wsError;
}

// A socket of the system's own provider is a handle, whose I/O CancelIoEx ends.
HANDLE AsHandle(SOCKET s)
{
    return reinterpret_cast<HANDLE>(s);  // NOLINT(performance-no-int-to-ptr): a socket is a handle
}

DWORD MsUntil(ULONGLONG deadline)
{
    ULONGLONG now = GetTickCount64();
    return now < deadline ? static_cast<DWORD>(deadline - now) : 0;
}

// Waits for `event` or `stop` (which stays set) until the deadline: 0 for the event, else
// ERROR_OPERATION_ABORTED or WAIT_TIMEOUT.
DWORD WaitOrStop(HANDLE event, HANDLE stop, ULONGLONG deadline)
{
    HANDLE both[2] = {event, stop};
    DWORD r = WaitForMultipleObjects(stop != NULL ? 2 : 1, both, FALSE, MsUntil(deadline));
    if (r == WAIT_OBJECT_0)
        return 0;
    if (r == WAIT_OBJECT_0 + 1) {
        SetEvent(stop);  // auto-reset: the reader's own wait must see it too
        return ERROR_OPERATION_ABORTED;
    }
    return WAIT_TIMEOUT;
}

// One lookup of a host name, shared by the thread that runs it and the opening that waits for
// it; the last of the two to let go frees it. The thread holds a reference to this module, so
// that an unload waits for the resolver's return rather than unmapping the code it returns to.
struct Lookup {
    LONG refs;
    HANDLE done;
    HMODULE module;
    char host[NET_HOST_SIZE];
    char port[8];
    int result;
    ADDRINFOA* list;
};

void Release(Lookup* lookup)
{
    if (InterlockedDecrement(&lookup->refs) != 0)
        return;
    if (lookup->list != NULL)
        g_ws.freeaddrinfo(lookup->list);
    CloseHandle(lookup->done);
    delete lookup;
}

int Resolve(const char* host, const char* port, bool numeric, ADDRINFOA** list)
{
    ADDRINFOA hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | (numeric ? AI_NUMERICHOST : 0);
    return g_ws.getaddrinfo(host, port, &hints, list);
}

DWORD WINAPI LookupThread(LPVOID parameter)
{
    Lookup* lookup = static_cast<Lookup*>(parameter);
    lookup->result = Resolve(lookup->host, lookup->port, false, &lookup->list);
    SetEvent(lookup->done);
    HMODULE module = lookup->module;
    Release(lookup);
    FreeLibraryAndExitThread(module, 0);
    return 0;
}

// The addresses of `name`. An address is parsed here; a host name is looked up on a thread
// of its own, waited for until the deadline or a stop. Returns 0 or the failure's code.
DWORD Addresses(const NetName& name, HANDLE stop, ULONGLONG deadline, ADDRINFOA** list)
{
    char port[8];
    std::snprintf(port, sizeof port, "%u", static_cast<unsigned>(name.port));
    *list = NULL;
    if (name.numeric)
        return static_cast<DWORD>(Resolve(name.host, port, true, list));

    Lookup* lookup = new (std::nothrow) Lookup;
    if (lookup == NULL)
        return ERROR_NOT_ENOUGH_MEMORY;
    std::memset(lookup, 0, sizeof *lookup);
    lookup->refs = 2;
    std::snprintf(lookup->host, sizeof lookup->host, "%s", name.host);
    std::snprintf(lookup->port, sizeof lookup->port, "%s", port);
    lookup->done = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE thread = NULL;
    if (lookup->done != NULL &&
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCSTR>(&LookupThread), &lookup->module)) {
        thread = CreateThread(NULL, 0, LookupThread, lookup, 0, NULL);
        if (thread == NULL)
            FreeLibrary(lookup->module);
    }
    if (thread == NULL) {
        DWORD error = GetLastError();
        if (lookup->done != NULL)
            CloseHandle(lookup->done);
        delete lookup;
        return error != 0 ? error : ERROR_NOT_ENOUGH_MEMORY;
    }
    CloseHandle(thread);
    DWORD waited = WaitOrStop(lookup->done, stop, deadline);
    DWORD code = waited;
    if (waited == 0) {
        code = static_cast<DWORD>(lookup->result);
        *list = lookup->list;
        lookup->list = NULL;
    }
    Release(lookup);
    return code;
}

// Options of a connected socket: no delay for small frames (an answer must not wait for the
// acknowledgement of the last write), and the keep-alive probes.
void SetOptions(SOCKET s)
{
    BOOL on = TRUE;
    g_ws.setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    g_ws.setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
    tcp_keepalive alive;
    alive.onoff = 1;
    alive.keepalivetime = KEEPALIVE_IDLE_MS;
    alive.keepaliveinterval = KEEPALIVE_INTERVAL_MS;
    DWORD ignored = 0;
    g_ws.ioctl(s, SIO_KEEPALIVE_VALS, &alive, sizeof alive, NULL, 0, &ignored, NULL, NULL);
}

// Connects to the first address that takes it, each connect waited for until the deadline
// or a stop. Returns the socket (non-blocking), or INVALID_SOCKET with the last code.
SOCKET Connect(ADDRINFOA* list, HANDLE stop, ULONGLONG deadline, FailureStep* step, DWORD* code)
{
    *step = FAIL_NET_CONNECT;
    *code = WSAHOST_NOT_FOUND;
    HANDLE connected = CreateEventA(NULL, FALSE, FALSE, NULL);
    if (connected == NULL) {
        *step = FAIL_NET_SOCKET;
        *code = GetLastError();
        return INVALID_SOCKET;
    }
    SOCKET s = INVALID_SOCKET;
    for (ADDRINFOA* a = list; a != NULL && s == INVALID_SOCKET; a = a->ai_next) {
        s = g_ws.socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) {
            *step = FAIL_NET_SOCKET;
            *code = static_cast<DWORD>(g_ws.lastError());
            continue;
        }
        *step = FAIL_NET_CONNECT;
        DWORD error = 0;
        if (g_ws.eventSelect(s, connected, FD_CONNECT) != 0) {
            error = static_cast<DWORD>(g_ws.lastError());
        } else if (g_ws.connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
            error = static_cast<DWORD>(g_ws.lastError());
            if (error == WSAEWOULDBLOCK) {
                error = WaitOrStop(connected, stop, deadline);
                WSANETWORKEVENTS events;
                if (error == WAIT_TIMEOUT)
                    error = WSAETIMEDOUT;
                else if (error == 0 && g_ws.enumEvents(s, NULL, &events) != 0)
                    error = static_cast<DWORD>(g_ws.lastError());
                else if (error == 0 && (events.lNetworkEvents & FD_CONNECT))
                    error = static_cast<DWORD>(events.iErrorCode[FD_CONNECT_BIT]);
            }
        }
        g_ws.eventSelect(s, NULL, 0);
        if (error != 0) {
            g_ws.closesocket(s);
            s = INVALID_SOCKET;
            *code = error;
            if (error == ERROR_OPERATION_ABORTED || MsUntil(deadline) == 0)
                break;
        }
    }
    CloseHandle(connected);
    if (s != INVALID_SOCKET) {
        SetOptions(s);
        *step = NO_FAILURE;
        *code = 0;
    }
    return s;
}

class NetDevice : public Device {
public:
    NetDevice(SOCKET s, TelnetCodec* codec)
        : sock(s),
          waitEvent(NULL),
          selected(false),
          closed(false),
          closeError(0),
          readGot(0),
          dataLength(0),
          wireLength(0),
          telnet(codec)
    {
    }
    ~NetDevice() override
    {
        g_ws.closesocket(sock);
        delete telnet;
    }
    void Purge() override;
    BOOL StartWait(PortIo* io) override;
    DWORD WaitEvents(PortIo* io) override;
    void EndWait() override;
    BOOL Status(DWORD* errors, DWORD* waiting) override;
    BOOL StartRead(PortIo* io, DWORD want) override;
    BOOL StartWrite(PortIo* io, DWORD length) override;
    BOOL Result(PortIo* io, OVERLAPPED* record, DWORD* bytes) override;
    void Cancel(OVERLAPPED* record) override;
    void Abort() override;

    FailureStep Negotiate(const LineSettings& line, HANDLE stop, DWORD* code);

private:
    NetDevice(const NetDevice&);
    NetDevice& operator=(const NetDevice&);

    // Reads what is waiting into `buffer` without blocking; returns the data bytes (after the
    // codec), and marks the connection closed when the server has closed or reset it.
    int Receive(unsigned char* buffer, int capacity, bool* more);
    void Closed(DWORD error);
    void SendReplies();

    SOCKET sock;
    HANDLE waitEvent;  // io->wait's event, which the socket's network events set
    bool selected;
    bool closed;
    DWORD closeError;
    DWORD readGot;
    DWORD dataLength;  // the write in flight: the host's bytes and the wire's
    DWORD wireLength;
    TelnetCodec* telnet;  // RFC 2217; null for a raw connection
};

void NetDevice::Closed(DWORD error)
{
    if (!closed) {
        closed = true;
        closeError = error;
    }
}

int NetDevice::Receive(unsigned char* buffer, int capacity, bool* more)
{
    *more = false;
    int got = g_ws.recv(sock, reinterpret_cast<char*>(buffer), capacity, 0);
    if (got == 0) {
        Closed(WSAEDISCON);  // the server closed the connection
        return 0;
    }
    if (got < 0) {
        DWORD error = static_cast<DWORD>(g_ws.lastError());
        if (error != WSAEWOULDBLOCK)
            Closed(error);
        return 0;
    }
    *more = true;
    if (telnet == NULL)
        return got;
    got = TelnetDecode(telnet, buffer, got, buffer);
    SendReplies();
    return got;
}

// Answers to the server go when the connection takes them at once: a server that does not
// read is owed none (and a write of the host's may be waiting in the same queue).
void NetDevice::SendReplies()
{
    if (telnet == NULL || telnet->replyLength == 0)
        return;
    int sent =
        g_ws.send(sock, reinterpret_cast<const char*>(telnet->reply), telnet->replyLength, 0);
    if (sent < 0) {
        telnet->repliesDropped++;
        sent = telnet->replyLength;
    }
    telnet->replyLength -= sent;
    std::memmove(telnet->reply, telnet->reply + sent, static_cast<size_t>(telnet->replyLength));
}

void NetDevice::Purge()
{
    unsigned char dropped[1024];
    bool more = true;
    for (int total = 0; more && total < PURGE_MAX; total += static_cast<int>(sizeof dropped))
        Receive(dropped, sizeof dropped, &more);
}

// The socket's arrivals and its close set the wait's event from now on (its network events
// are tied to it); the wait is pending until they do, and ends at once on a closed connection.
BOOL NetDevice::StartWait(PortIo* io)
{
    if (!selected) {
        if (g_ws.eventSelect(sock, io->wait.hEvent, FD_READ | FD_CLOSE) != 0) {
            SetLastError(static_cast<DWORD>(g_ws.lastError()));
            return FALSE;
        }
        waitEvent = io->wait.hEvent;
        selected = true;
    }
    if (closed)
        return TRUE;
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

// Input, or a close just seen (what came before it is still read); nothing once closed.
DWORD NetDevice::WaitEvents(PortIo*)
{
    if (closed)
        return 0;
    WSANETWORKEVENTS events;
    if (g_ws.enumEvents(sock, NULL, &events) == 0 && (events.lNetworkEvents & FD_CLOSE)) {
        int error = events.iErrorCode[FD_CLOSE_BIT];
        Closed(error != 0 ? static_cast<DWORD>(error) : WSAEDISCON);
    }
    return EV_RXCHAR;
}

void NetDevice::EndWait()
{
    if (selected) {
        g_ws.eventSelect(sock, NULL, 0);
        selected = false;
    }
    if (waitEvent != NULL)
        SetEvent(waitEvent);
}

BOOL NetDevice::Status(DWORD* errors, DWORD* waiting)
{
    *errors = 0;
    *waiting = 0;
    u_long n = 0;
    if (g_ws.ioctlsocket(sock, FIONREAD, &n) != 0) {
        SetLastError(static_cast<DWORD>(g_ws.lastError()));
        return FALSE;
    }
    if (telnet != NULL) {
        *errors = telnet->lineErrors;
        telnet->lineErrors = 0;
    }
    if (n == 0 && closed) {
        SetLastError(closeError);
        return FALSE;
    }
    *waiting = static_cast<DWORD>(n);
    return TRUE;
}

// What is waiting is there: the read ends at once.
BOOL NetDevice::StartRead(PortIo* io, DWORD want)
{
    bool more = false;
    readGot = static_cast<DWORD>(Receive(io->readBytes, static_cast<int>(want), &more));
    if (!more && closed && closeError != WSAEDISCON) {
        SetLastError(closeError);
        return FALSE;
    }
    return TRUE;
}

BOOL NetDevice::StartWrite(PortIo* io, DWORD length)
{
    unsigned char* bytes = io->writeBytes;
    dataLength = length;
    wireLength = length;
    if (telnet != NULL) {
        wireLength = static_cast<DWORD>(
            TelnetEncode(io->writeBytes, static_cast<int>(length), io->wireBytes));
        bytes = io->wireBytes;
    }
    WSABUF buffer;
    buffer.len = wireLength;
    buffer.buf = reinterpret_cast<char*>(bytes);
    if (g_ws.wsaSend(sock, &buffer, 1, NULL, 0, &io->write, NULL) == 0)
        return TRUE;
    SetLastError(static_cast<DWORD>(g_ws.lastError()));  // WSA_IO_PENDING is ERROR_IO_PENDING
    return FALSE;
}

BOOL NetDevice::Result(PortIo* io, OVERLAPPED* record, DWORD* bytes)
{
    *bytes = 0;
    if (record == &io->read) {
        *bytes = readGot;
        return TRUE;
    }
    if (record == &io->wait) {
        if (!closed)
            return TRUE;
        SetLastError(closeError);
        return FALSE;
    }
    DWORD sent = 0;
    DWORD flags = 0;
    if (!g_ws.overlappedResult(sock, record, &sent, FALSE, &flags)) {
        SetLastError(static_cast<DWORD>(g_ws.lastError()));
        return FALSE;
    }
    // The host's bytes: all of them once the whole wire form is sent, fewer otherwise.
    *bytes = sent >= wireLength ? dataLength : (sent < dataLength ? sent : dataLength - 1);
    return TRUE;
}

void NetDevice::Cancel(OVERLAPPED* record)
{
    CancelIoEx(AsHandle(sock), record);
}

void NetDevice::Abort()
{
    CancelIoEx(AsHandle(sock), NULL);
}

// The RFC 2217 opening: the options, then the line's settings and a purge once the server
// has taken the COM port option, and its answers, each waited for until NEGOTIATE_MS. Only a
// close or a stop fails the opening; the server's refusal, silence or other values leave a
// working link, and say so.
FailureStep NetDevice::Negotiate(const LineSettings& line, HANDLE stop, DWORD* code)
{
    HANDLE arrived = CreateEventA(NULL, FALSE, FALSE, NULL);
    if (arrived == NULL || g_ws.eventSelect(sock, arrived, FD_READ | FD_CLOSE) != 0) {
        *code = arrived == NULL ? GetLastError() : static_cast<DWORD>(g_ws.lastError());
        if (arrived != NULL)
            CloseHandle(arrived);
        return FAIL_NET_SOCKET;
    }
    ULONGLONG deadline = GetTickCount64() + NEGOTIATE_MS;
    unsigned long baud = static_cast<unsigned long>(line.baud);
    TelnetStart(telnet);
    SendReplies();
    bool asked = false;
    FailureStep result = FAIL_RFC2217_UNANSWERED;
    const int COM_PORT = 2;  // the option's place in TelnetCodec::local
    for (;;) {
        if (!asked && telnet->local[COM_PORT] == OPTION_ON) {
            TelnetAskSettings(telnet, baud, line.dataBits);
            SendReplies();
            asked = true;
        }
        if (telnet->local[COM_PORT] == OPTION_REFUSED) {
            result = FAIL_RFC2217_REFUSED;
            break;
        }
        if (asked && TelnetSettingsAnswered(telnet)) {
            result = TelnetSettingsAsAsked(telnet, baud, line.dataBits) ? NO_FAILURE
                                                                        : FAIL_RFC2217_OTHER_VALUE;
            break;
        }
        DWORD waited = WaitOrStop(arrived, stop, deadline);
        if (waited == WAIT_TIMEOUT)
            break;
        if (waited != 0) {
            *code = waited;
            result = FAIL_NET_CONNECT;
            break;
        }
        // Data before the purge is dropped, as a COM port's opening drops it.
        unsigned char bytes[512];
        bool more = true;
        while (more && !closed)
            Receive(bytes, sizeof bytes, &more);
        if (closed) {
            *code = closeError;
            result = FAIL_NET_CONNECT;
            break;
        }
    }
    g_ws.eventSelect(sock, NULL, 0);
    CloseHandle(arrived);
    return result;
}

}  // namespace

FailureStep OpenNetDevice(const char* name, const LineSettings& line, HANDLE stop, Device** device,
                          DWORD* code)
{
    *device = NULL;
    *code = 0;
    NetName net;
    FailureStep refused = ParseNetName(name, &net);
    if (refused != NO_FAILURE)
        return refused;
    *code = StartWinsock();
    if (*code != 0)
        return FAIL_NET_START;

    ULONGLONG deadline = GetTickCount64() + CONNECT_MS;
    ADDRINFOA* list = NULL;
    *code = Addresses(net, stop, deadline, &list);
    if (*code != 0)
        return FAIL_NET_RESOLVE;
    FailureStep failed = NO_FAILURE;
    SOCKET s = Connect(list, stop, deadline, &failed, code);
    g_ws.freeaddrinfo(list);
    if (s == INVALID_SOCKET)
        return failed;

    TelnetCodec* telnet = NULL;
    if (net.kind == NET_RFC2217) {
        telnet = new (std::nothrow) TelnetCodec;
        if (telnet == NULL) {
            g_ws.closesocket(s);
            *code = ERROR_NOT_ENOUGH_MEMORY;
            return FAIL_NET_SOCKET;
        }
    }
    NetDevice* opened = new (std::nothrow) NetDevice(s, telnet);
    if (opened == NULL) {
        delete telnet;
        g_ws.closesocket(s);
        *code = ERROR_NOT_ENOUGH_MEMORY;
        return FAIL_NET_SOCKET;
    }
    if (telnet != NULL) {
        failed = opened->Negotiate(line, stop, code);
        if (OpenFailed(failed)) {
            delete opened;
            return failed;
        }
    }
    *device = opened;
    return failed;
}
