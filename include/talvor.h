/*
 * talvor.h - host interface of Talvor.dll, a serial link to up to nine bracket-frame devices
 * on COM1..COM9 (4800 baud, 8N1).
 *
 * Use:
 *   1. LoadSetDll(hwnd) with a window of yours whose thread runs a message loop.
 *   2. TalvorOpen(n) for each port n (1..9) you use.
 *   3. On WM_HOST_MSG_ARRIVED (wParam = port) call TalvorGetMsg(port, buf) once: one notice
 *      stands for one stored frame. Frames keep their brackets; buf gets a terminating zero.
 *   4. TalvorSendMsg(n, bytes, len) queues 1..63 bytes, written as given (frame them yourself).
 *   5. TalvorClose(n); unloading the library closes whatever is still open.
 *
 * The library answers the device's "[1S]" with "[1A]" itself; "[1S]" never reaches the host.
 * Each port keeps at most 32 unfetched frames and 32 unsent messages; a 33rd replaces the
 * oldest. All functions may be called from any thread, but TalvorOpen and TalvorClose must not
 * run for the same port in two threads at once.
 */
#ifndef TALVOR_H
#define TALVOR_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Version of this header and of the Talvor.dll it comes with (also in the DLL's VERSIONINFO).
   The build reads its version from these lines. */
#define TALVOR_VERSION_MAJOR 1
#define TALVOR_VERSION_MINOR 1
#define TALVOR_VERSION_PATCH 0
#define TALVOR_VERSION "1.1.0"

/* Ports are numbered 1..TALVOR_MAX_PORTS; port n is COMn. */
#define TALVOR_MAX_PORTS 9

/* The buffer given to TalvorGetMsg must hold at least this many bytes. */
#define TALVOR_RECEIVE_BUFFER_SIZE 8192

/* Messages posted to the window given to LoadSetDll; wParam = port number, lParam = 0. */
#define WM_HOST_MSG_ARRIVED (WM_USER + 101) /* 1125: one frame is waiting on the port */
#define WM_HOST_AUX_NOTIFY  (WM_USER + 102) /* 1126: relay of message 1026 sent to the
                                                    notification window by another program */

#ifndef TALVOR_API
#define TALVOR_API __declspec(dllimport)
#endif

/* Makes hostWindow the receiver of the messages above and returns the library's hidden
   notification window for it, a child of hostWindow: the one an earlier call made for the same
   hostWindow on this thread, while it lives, else a new one; NULL when none can be made (for
   instance hostWindow is NULL). A port announces its frames through the window returned by the
   last call before it was opened (none, or NULL: it stores frames without announcing them);
   every notice, of whichever port, goes to the hostWindow of the latest call. */
TALVOR_API HWND WINAPI LoadSetDll(HWND hostWindow);

/* Opens COMport at 4800 8N1 and starts its reader; reopens it if open (both queues are
   emptied). Returns 1 on success, 0 for a bad port number or when the port cannot be opened. */
TALVOR_API int WINAPI TalvorOpen(int port);

/* Stops the reader and closes the port; waits at most about 1.6 s. Always returns 1. */
TALVOR_API int WINAPI TalvorClose(int port);

/* Queues `length` bytes from `message` (copied) for writing. Returns 1 when queued, 0 for a bad
   or closed port. Only messages of 1 to 63 bytes reach the line; others are dropped later. */
TALVOR_API int WINAPI TalvorSendMsg(int port, const void* message, int length);

/* Moves the oldest received frame into `buffer` (TALVOR_RECEIVE_BUFFER_SIZE bytes at least),
   adds a zero byte behind it and returns its length (at most 8191); returns 0 with buffer[0] = 0
   when there is none or the port is bad or closed. */
TALVOR_API int WINAPI TalvorGetMsg(int port, char* buffer);

/* Returns 1 when the port is open, else 0. */
TALVOR_API int WINAPI TalvorGetPort(int port);

#ifdef __cplusplus
}
#endif

#endif /* TALVOR_H */
