#include "link_health.h"

#include <cstdio>
#include <cstring>

namespace {

struct StepText {
    const char* text;     // the channel's lastError text for the step
    const char* call;     // the Win32 call that failed, when there is one
    const char* netCall;  // the call on a network device (a Winsock code says which)
};

const StepText STEP_TEXTS[FAILURE_STEPS] = {
    {"", NULL, NULL},
    {"Cannot create events", "CreateEvent", NULL},
    {"Cannot kill Input Thread", "the old reader did not stop", NULL},
    {"Port is not found", "CreateFile", NULL},
    {"Cannot set Timeouts", "SetCommTimeouts", NULL},
    {"Cannot set Comm events", "SetCommMask", NULL},
    {"GetCommState() fail", "GetCommState", NULL},
    {"BuildCommDCB fail", "BuildCommDCB", NULL},
    {"SetCommState fail", "SetCommState", NULL},
    {"Cannot create Input Thread", "CreateThread", NULL},
    {"Port-event wait failed", "WaitCommEvent", "WSAEnumNetworkEvents"},
    {"Device status request failed", "ClearCommError", "ioctlsocket"},
    {"Read failed", "ReadFile", "recv"},
    {"Write failed", "WriteFile", "WSASend"},
    {"Write cut short by the write time-out", "WriteFile", NULL},
    {"Device gone", NULL, NULL},
    {"Not a serial device name (COM1..COM4096, \\\\.\\COMn or \\\\.\\NAME)", NULL, NULL},
    {"Write never ended, not even when cancelled", "WriteFile", NULL},
    {"Network device name without a host (tcp://HOST:PORT or rfc2217://HOST:PORT)", NULL, NULL},
    {"Network device name without a port from 1 to 65535 at its end (tcp://HOST:PORT)", NULL, NULL},
    {"Network device name's host is not a dotted IPv4 address, a bracketed IPv6 address or a "
     "host name",
     NULL, NULL},
    {"Network device name too long (a host of at most 253 characters)", NULL, NULL},
    {"Cannot start Winsock", "ws2_32.dll", NULL},
    {"Host not found", "getaddrinfo", NULL},
    {"Cannot connect to the server", "connect", NULL},
    {"Cannot set up the connection", "socket", NULL},
    {"Server refused the COM port option (RFC 2217): the line settings are the server's own", NULL,
     NULL},
    {"Server did not confirm every line setting in time (RFC 2217)", NULL, NULL},
    {"Server confirmed a line setting with another value (RFC 2217)", NULL, NULL},
};

const DWORD WINSOCK_CODES_FIRST = 10000;  // WSABASEERR
const DWORD WINSOCK_CODES_LAST = 11999;

const DWORD NEVER = 0xFFFFFFFFu;

void Append(char* text, int capacity, int* length, const char* more)
{
    if (*length >= capacity - 1)
        return;
    std::snprintf(text + *length, static_cast<size_t>(capacity - *length), "%s", more);
    *length += static_cast<int>(std::strlen(text + *length));
}

// The step and its call: "Read failed (ReadFile)", "Read failed (recv)" for a socket's code.
void AppendStep(char* text, int capacity, int* length, FailureStep step, DWORD code)
{
    Append(text, capacity, length, STEP_TEXTS[step].text);
    const char* call = STEP_TEXTS[step].call;
    if (STEP_TEXTS[step].netCall != NULL && code >= WINSOCK_CODES_FIRST &&
        code <= WINSOCK_CODES_LAST)
        call = STEP_TEXTS[step].netCall;
    if (call != NULL) {
        Append(text, capacity, length, " (");
        Append(text, capacity, length, call);
        Append(text, capacity, length, ")");
    }
}

}  // namespace

const char* FailureText(FailureStep step)
{
    return step > NO_FAILURE && step < FAILURE_STEPS ? STEP_TEXTS[step].text : "";
}

void LinkHealth::ResetCounters()
{
    Counter* all[] = {&bytesReceived,      &framesStored,    &framesTooLong, &bytesOutsideFrames,
                      &keepAlivesAnswered, &messagesWritten, &writesFailed,  &framingErrors,
                      &parityErrors,       &overrunErrors,   &breaks,        &deviceGone,
                      &messagesCleared,    &reconnects,      &lastByteAt,    &lastKeepAliveAt,
                      &lastReconnectAt};
    for (Counter* c : all)
        c->store(0, std::memory_order_relaxed);
}

void LinkHealth::CountLineErrors(DWORD errors)
{
    if (errors & CE_FRAME)
        Add(framingErrors);
    if (errors & CE_RXPARITY)
        Add(parityErrors);
    if (errors & (CE_OVERRUN | CE_RXOVER))
        Add(overrunErrors);
    if (errors & CE_BREAK)
        Add(breaks);
}

DWORD MsSince(unsigned long long at, unsigned long long now)
{
    if (at == 0)
        return NEVER;
    if (now <= at)
        return 0;
    unsigned long long ms = now - at;
    return ms >= NEVER ? NEVER - 1 : static_cast<DWORD>(ms);
}

int DescribeFailure(unsigned long long failure, char* text, int capacity)
{
    text[0] = 0;
    FailureStep step = static_cast<FailureStep>(failure >> 48);
    FailureStep cause = static_cast<FailureStep>((failure >> 32) & 0xFFFF);
    DWORD code = static_cast<DWORD>(failure);
    if (step <= NO_FAILURE || step >= FAILURE_STEPS)
        return 0;
    if (cause >= FAILURE_STEPS)
        cause = NO_FAILURE;

    int length = 0;
    AppendStep(text, capacity, &length, step, code);
    if (step == FAIL_DEVICE_GONE) {
        Append(text, capacity, &length, ": ");
        if (cause != NO_FAILURE)
            AppendStep(text, capacity, &length, cause, code);
        else
            Append(text, capacity, &length, "its port-event waits keep ending with no event");
    }
    if (code != 0) {
        char number[40];
        std::snprintf(number, sizeof number, ": error %lu", static_cast<unsigned long>(code));
        Append(text, capacity, &length, number);
        char system[160];
        DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                                 code, 0, system, sizeof system, NULL);
        while (n > 0 && (system[n - 1] == '\r' || system[n - 1] == '\n' || system[n - 1] == ' '))
            system[--n] = 0;
        if (n > 0) {
            Append(text, capacity, &length, ", ");
            Append(text, capacity, &length, system);
        }
    }
    return length;
}
