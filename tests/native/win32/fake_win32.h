// What native tests can see of the stand-in platform layer (windows.h next to this file).
#pragma once

#include <windows.h>

#include <vector>

struct PostedMessage {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// Every PostMessageA so far, oldest first; FakeTakePosted empties the record.
std::vector<PostedMessage> FakeTakePosted();

// Whether an event is signalled, without changing it (WaitForSingleObject would reset an
// auto-reset event).
bool FakeEventIsSet(HANDLE event);

// Events and threads created and not yet closed.
int FakeLiveHandles();

// From now on, the next `events` CreateEventA calls succeed and the one after fails; -1 lets
// all succeed again.
void FakeFailEventAfter(int events);

// CreateFileA calls so far.
int FakeOpenAttempts();

// A window handle that PostMessageA accepts; no window exists behind it.
inline HWND FakeWindow(uintptr_t id) { return reinterpret_cast<HWND>(id << 4); }
