#include "link_health.h"

#include <cstdio>
#include <cstring>

namespace {

struct StepText {
    const char* text;  // the channel's lastError text for the step
    const char* call;  // the Win32 call that failed, when there is one
};

const StepText STEP_TEXTS[FAILURE_STEPS] = {
    {"", NULL},
    {"Cannot create events", "CreateEvent"},
    {"Cannot kill Input Thread", "the old reader did not stop"},
    {"Port is not found", "CreateFile"},
    {"Cannot set Timeouts", "SetCommTimeouts"},
    {"Cannot set Comm events", "SetCommMask"},
    {"GetCommState() fail", "GetCommState"},
    {"BuildCommDCB fail", "BuildCommDCB"},
    {"SetCommState fail", "SetCommState"},
    {"Cannot create Input Thread", "CreateThread"},
    {"Port-event wait failed", "WaitCommEvent"},
    {"Device status request failed", "ClearCommError"},
    {"Read failed", "ReadFile"},
    {"Write failed", "WriteFile"},
    {"Write cut short by the write time-out", "WriteFile"},
    {"Device gone", NULL},
    {"Not a serial device name (COM1..COM4096, \\\\.\\COMn or \\\\.\\NAME)", NULL},
    {"Write never ended, not even when cancelled", "WriteFile"},
};

const DWORD NEVER = 0xFFFFFFFFu;

void Append(char* text, int capacity, int* length, const char* more)
{
    if (*length >= capacity - 1)
        return;
    std::snprintf(text + *length, static_cast<size_t>(capacity - *length), "%s", more);
    *length += static_cast<int>(std::strlen(text + *length));
}

// The step and its call: "Read failed (ReadFile)".
void AppendStep(char* text, int capacity, int* length, FailureStep step)
{
    Append(text, capacity, length, STEP_TEXTS[step].text);
    if (STEP_TEXTS[step].call != NULL) {
        Append(text, capacity, length, " (");
        Append(text, capacity, length, STEP_TEXTS[step].call);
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
    AppendStep(text, capacity, &length, step);
    if (step == FAIL_DEVICE_GONE) {
        Append(text, capacity, &length, ": ");
        if (cause != NO_FAILURE)
            AppendStep(text, capacity, &length, cause);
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
