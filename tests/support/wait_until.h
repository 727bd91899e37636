// Waiting for a condition with a deadline, never for a fixed time. Test scaffolding.
#pragma once

#include <windows.h>

// Waits until `condition()` holds or the deadline passes; returns its last value.
template <class F>
bool WaitUntil(F condition, DWORD deadlineMs)
{
    ULONGLONG end = GetTickCount64() + deadlineMs;
    while (!condition()) {
        if (GetTickCount64() >= end)
            return condition();
        Sleep(1);
    }
    return true;
}
