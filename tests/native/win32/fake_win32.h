// What native tests can see of the stand-in platform layer (windows.h next to this file).
#pragma once

#include <windows.h>

#include <string>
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

// While on, CreateThread fails.
void FakeFailThreads(bool fail);

// CreateFileA calls so far.
int FakeOpenAttempts();

// A window handle that PostMessageA accepts; no window exists behind it.
inline HWND FakeWindow(uintptr_t id) { return reinterpret_cast<HWND>(id << 4); }

// The fake serial device: once attached, CreateFileA opens it (any name) until detached.
// It answers like a driver: port-event waits pend until bytes come, status requests tell the
// bytes waiting and the line errors since the last request, reads take what is waiting, and
// writes are kept. Attach also resets it.
void FakeDeviceAttach();
void FakeDeviceDetach();
// Bytes arrive; a pending wait ends with EV_RXCHAR.
void FakeDeviceFeed(const std::string& bytes);
// From now on `chunk` bytes of `pattern`, repeated without end, are always waiting; an empty
// pattern ends the flood.
void FakeDeviceFlood(const std::string& pattern, size_t chunk);
// Line errors (CE_*) that the next status request reports.
void FakeDeviceLineErrors(DWORD errors);
// The device goes away (a pending wait ends with nothing and fails; every call fails from
// then on, and CreateFileA finds no device), or comes back.
void FakeDeviceGone(bool gone);
bool FakeDeviceWaitPending();
unsigned long long FakeDeviceDelivered();
std::string FakeDeviceWritten();
