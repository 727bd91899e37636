// State and entry points of the library boundary, shared by its translation units.
#pragma once

#include <windows.h>

#include <atomic>

#include "../link/port_channel.h"

const int MAX_PORTS = 9;

// Sent to the notification window by programs outside the library; relayed to the host.
const UINT WM_AUX_NOTIFY = WM_USER + 2;

// The nine channels, entry n - 1 for port n. Built when the library loads; torn down only
// by DestroyChannels, which the unload calls, and never at process exit; a channel whose
// reader is still running is left as it is.
extern PortChannel (&g_channels)[MAX_PORTS];
void DestroyChannels();
extern HINSTANCE g_instance;
extern HWND g_dllWindow;
extern HWND g_hostWindow;

// The channel of port n, or null when n is not 1..MAX_PORTS.
PortChannel* ChannelOf(int port);

// Registers the notification window's class for this module's instance; false when
// LoadSetDll cannot make windows of a class of its own (LoadSetDll then returns NULL).
bool RegisterNotifyClass(HINSTANCE instance);
LRESULT CALLBACK NotifyWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Destroys every notification window still alive (or, where that is refused, points it at
// the default procedure) and unregisters the class (or points it at the default procedure),
// so that nothing refers to our code.
void ReleaseNotifyWindows();
