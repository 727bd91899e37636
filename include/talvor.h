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
 *   6. Optionally, TalvorGetStatus(n, &status) and TalvorGetLastError(n, text, size) tell how
 *      the link is doing (state, counters, the last failure), and TalvorSetStatusMessage(m)
 *      asks for a notice whenever a port's state changes (device gone, open again, closed).
 *   7. Optionally, TalvorSetReconnect(n, ms) has the library reopen a port whose device has
 *      gone (an adapter unplugged and plugged back) by itself.
 *   8. Optionally, TalvorSetTrace(n, bytes) keeps the last bytes of the port's traffic and
 *      events in memory, and TalvorGetTrace(n, buf, size) hands them out as records.
 *
 * Without a window (a console program, a service, a worker thread): skip LoadSetDll and wait
 * with TalvorWaitMsg(n, buf, timeoutMs), or on TalvorGetMsgEvent(n) together with handles of
 * your own. TalvorOpenName(n, "COM17") opens slot n on any COM port or "\\.\NAME" device;
 * TalvorListPorts tells which ports exist.
 *
 * The library answers the device's "[1S]" with "[1A]" itself; "[1S]" never reaches the host.
 * Each port keeps at most 32 unfetched frames and 32 unsent messages; a 33rd replaces the
 * oldest. All functions may be called from any thread, but TalvorOpen and TalvorClose must not
 * run for the same port in two threads at once.
 */
#ifndef TALVOR_H
#define TALVOR_H

#include <stddef.h>
#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Version of this header and of the Talvor.dll it comes with (also in the DLL's VERSIONINFO).
   The build reads its version from these lines. */
#define TALVOR_VERSION_MAJOR 1
#define TALVOR_VERSION_MINOR 3
#define TALVOR_VERSION_PATCH 0
#define TALVOR_VERSION "1.3.0"

/* Ports (slots) are numbered 1..TALVOR_MAX_PORTS; TalvorOpen(n) opens COMn on slot n,
   TalvorOpenName(n, device) any serial device. */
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
   or closed port and (since 1.3.0) for a port whose device has gone (TALVOR_STATE_GONE).
   Only messages of 1 to 63 bytes reach the line; others are dropped later. */
TALVOR_API int WINAPI TalvorSendMsg(int port, const void* message, int length);

/* Moves the oldest received frame into `buffer` (TALVOR_RECEIVE_BUFFER_SIZE bytes at least),
   adds a zero byte behind it and returns its length (at most 8191); returns 0 with buffer[0] = 0
   when there is none or the port is bad or closed. */
TALVOR_API int WINAPI TalvorGetMsg(int port, char* buffer);

/* Returns 1 when the port is open, else 0. */
TALVOR_API int WINAPI TalvorGetPort(int port);

/* ---- Link health (1.2.0) ---------------------------------------------------------------- */

/* Port states: TalvorStatus.state, and the lParam of the status notice. */
#define TALVOR_STATE_CLOSED 0 /* never opened, or closed (the last session's counters kept) */
#define TALVOR_STATE_OPEN   1
#define TALVOR_STATE_GONE   2 /* open, but the device has gone away: reopen the port, or let
                                 TalvorSetReconnect do it */

/* msSinceLastByte and msSinceKeepAlive when it has not happened since the port was opened. */
#define TALVOR_NEVER 0xFFFFFFFFu

/* sizeof(TalvorStatus) in this version, and in 1.2.0: the least size TalvorGetStatus accepts
   (a caller built for 1.2.0 gets its 152 bytes, up to deviceGone). */
#define TALVOR_STATUS_SIZE 176
#define TALVOR_STATUS_SIZE_1_2 152

/* A buffer of this many bytes holds any text of TalvorGetLastError. */
#define TALVOR_ERROR_TEXT_SIZE 256

/* A port's state and counters. The counters count from the last TalvorOpen that returned 1
   and stay, through TalvorClose, failed TalvorOpen calls and reconnects, until the next one
   that returns 1. Fixed-width fields only: the same layout, 176 bytes, on x86 and x64. */
typedef struct TalvorStatus {
    UINT32 size;               /* set by the caller: sizeof(TalvorStatus) */
    INT32 state;               /* TALVOR_STATE_* */
    UINT32 lastErrorCode;      /* Win32 code of the last failure on the port, 0 when none */
    UINT32 msSinceLastByte;    /* TALVOR_NEVER when none */
    UINT32 msSinceKeepAlive;   /* since the last "[1S]" answered; TALVOR_NEVER when none */
    UINT32 framesWaiting;      /* in the receive queue */
    UINT32 messagesWaiting;    /* in the send queue */
    UINT32 reserved;           /* 0; keeps the 64-bit counters 8-byte aligned */
    UINT64 bytesReceived;      /* every byte read from the device */
    UINT64 framesStored;       /* frames put into the receive queue (not "[1S]") */
    UINT64 framesReplaced;     /* frames replaced in a full receive queue, never fetched */
    UINT64 framesTooLong;      /* frames dropped: longer than 8191 bytes */
    UINT64 bytesOutsideFrames; /* bytes before, between and after frames, dropped */
    UINT64 keepAlivesAnswered; /* "[1A]" written for a "[1S]" */
    UINT64 messagesWritten;    /* host messages written whole */
    UINT64 messagesDropped;    /* host messages dropped: empty, or 64 bytes and longer */
    UINT64 messagesReplaced;   /* host messages replaced in a full send queue, never written */
    UINT64 writesFailed;       /* host messages whose write failed or was cut short by the
                                  write time-out; failed "[1A]" answers are not counted */
    UINT64 framingErrors;      /* line errors as the driver reports them: CE_FRAME */
    UINT64 parityErrors;       /* CE_RXPARITY */
    UINT64 overrunErrors;      /* CE_OVERRUN and CE_RXOVER */
    UINT64 breaks;             /* CE_BREAK */
    UINT64 deviceGone;         /* times the device went away */
    /* 1.3.0 */
    UINT64 messagesCleared;    /* host messages emptied out of the send queue unwritten, by
                                  TalvorClose, a failed reopen or a reconnect */
    UINT64 reconnects;         /* times TalvorSetReconnect's retrying opened the device again */
    UINT32 msSinceReconnect;   /* since the last of them; TALVOR_NEVER when none */
    UINT32 reserved2;          /* 0 */
} TalvorStatus;

/* The layout is part of the interface: a compiler that lays it out otherwise stops here. */
typedef char TalvorStatusSizeCheck[sizeof(TalvorStatus) == TALVOR_STATUS_SIZE ? 1 : -1];
typedef char TalvorStatusCountersCheck[offsetof(TalvorStatus, bytesReceived) == 32 ? 1 : -1];
typedef char TalvorStatus12Check[offsetof(TalvorStatus, messagesCleared) ==
                                         TALVOR_STATUS_SIZE_1_2 ? 1 : -1];
typedef char TalvorStatusLastCheck[offsetof(TalvorStatus, reserved2) == 172 ? 1 : -1];

/* Fills `status` for the port. Set status->size first; it is never written. Returns 1, or 0
   (and writes nothing) for a null pointer, a size below TALVOR_STATUS_SIZE_1_2 or an invalid
   port. Fills the first min(size, TALVOR_STATUS_SIZE) bytes and leaves the rest alone: a
   caller built against 1.2.0 (152) gets its fields, a newer one this version's. May be called
   from any thread at any time; it takes no lock that the port's reader waits on. */
TALVOR_API int WINAPI TalvorGetStatus(int port, TalvorStatus* status);

/* Copies the port's last failure as text into `text`: which step failed, and why, with the
   Win32 code (after a failed TalvorOpen, the step of the opening that failed). Zero-
   terminated, cut to capacity - 1 bytes. Returns the length copied; 0 when there is none, or
   for an invalid port, a null text or a capacity below 1 (text[0] = 0 whenever text is not
   NULL and capacity is 1 or more). Kept through TalvorClose; each TalvorOpen starts afresh
   (and records its own failure, if any). */
TALVOR_API int WINAPI TalvorGetLastError(int port, char* text, int capacity);

/* Asks for a notice on every change of a port's state: the library then posts `message` to
   the window given to LoadSetDll, wParam = port, lParam = the new TALVOR_STATE_*. 0, the
   default, means no notice. Take a number of your own, e.g. WM_APP + 1. Each notice goes out
   under the number in force when the state changed: notices already posted arrive as they
   were, also after a change or after 0. Returns 1; 0 (nothing changes) for a number above
   0xFFFF, which Windows keeps for itself. */
TALVOR_API int WINAPI TalvorSetStatusMessage(UINT message);

/* ---- Reconnection (1.3.0) --------------------------------------------------------------- */

#define TALVOR_RECONNECT_MIN_MS 100
#define TALVOR_RECONNECT_MAX_MS 60000

/* While the port's device is gone, reopen it every intervalMs (TALVOR_RECONNECT_MIN_MS to
   TALVOR_RECONNECT_MAX_MS) with the same settings, until it opens: the state stays
   TALVOR_STATE_GONE meanwhile (never closed, unless you close the port) and goes back to
   TALVOR_STATE_OPEN by itself, with an empty send queue (what was queued when the device
   went is dropped and counted in messagesCleared). 0, the default, turns it off: a gone
   port waits for your TalvorOpen or TalvorClose. Set before or after TalvorOpen; kept
   across close and reopen until changed. TalvorClose ends the retries at once. Returns 1,
   or 0 (nothing changes) for an invalid port or interval. */
TALVOR_API int WINAPI TalvorSetReconnect(int port, DWORD intervalMs);

/* ---- Hosts without a window, any port, the list of ports (1.3.0) --------------------------- */

/* Opens slot `port` (1..TALVOR_MAX_PORTS) on the serial device `device` with the settings and
   behaviour of TalvorOpen: "COM1".."COM4096" (any case), "\\.\COM17", or another "\\.\NAME"
   device (letters, digits, '_', '-', '.'; a virtual port's name, say); trailing dots, which
   Windows drops, are dropped. The other exports and the notices keep naming the slot. Anything
   else (a file path, a drive, a disk, a parallel port, AUX, CON, PRN, NUL, an empty name or
   one of TALVOR_DEVICE_NAME_SIZE characters or more) returns 0 with a text for
   TalvorGetLastError; nothing is opened then, and a port open on the slot stays as it is.
   Otherwise as TalvorOpen: 1 when open, 0 (with the reason) when the device cannot be opened. */
#define TALVOR_DEVICE_NAME_SIZE 64
TALVOR_API int WINAPI TalvorOpenName(int port, const char* device);

/* Waits up to timeoutMs (INFINITE: no limit; 0: no wait) for a frame of the port and moves it
   into `buffer` as TalvorGetMsg does. Returns its length; 0 at the time-out, for a bad or
   closed port, and at once when another thread closes or reopens the port meanwhile (buffer[0]
   = 0 then). Any thread, and any number of threads; needs no window and no LoadSetDll. */
TALVOR_API int WINAPI TalvorWaitMsg(int port, char* buffer, DWORD timeoutMs);

/* The port's frame event: a manual-reset event, owned by the library, signalled exactly while
   the port's receive queue holds a frame, to wait on together with other handles
   (WaitForMultipleObjects, MsgWaitForMultipleObjects). After a wake-up call TalvorGetMsg until
   it returns 0. The same handle for the slot, across closes and reopens, until the library is
   unloaded; NULL for an invalid port (or when no event can be made). Never close it. */
TALVOR_API HANDLE WINAPI TalvorGetMsgEvent(int port);

/* sizeof(TalvorPortInfo) in this version: the least size TalvorListPorts accepts. */
#define TALVOR_PORT_INFO_SIZE 592

/* One serial port of the machine. Fixed-width fields only: the same layout, 592 bytes, on x86
   and x64. Texts are zero-terminated (ANSI), cut to fit. */
typedef struct TalvorPortInfo {
    UINT32 size;          /* set by the caller in ports[0]: sizeof(TalvorPortInfo) */
    INT32 slot;           /* the slot of this library that has the port open; 0 when none */
    UINT32 vendorId;      /* USB vendor and product number from the hardware id; 0: unknown */
    UINT32 productId;
    char name[64];        /* "COM17" or "\\.\NAME": what TalvorOpenName takes */
    char description[256]; /* as Windows shows it: "USB Serial Port (COM17)"; for a port that
                              only the registry's SERIALCOMM list has, its kernel device name */
    char hardwareId[256]; /* "USB\VID_0403&PID_6001&REV_0600"; "" when unknown */
} TalvorPortInfo;

typedef char TalvorPortInfoSizeCheck[sizeof(TalvorPortInfo) == TALVOR_PORT_INFO_SIZE ? 1 : -1];
typedef char TalvorPortInfoNameCheck[offsetof(TalvorPortInfo, name) == 16 ? 1 : -1];
typedef char TalvorPortInfoLastCheck[offsetof(TalvorPortInfo, hardwareId) == 336 ? 1 : -1];

/* Lists the machine's serial ports (SetupAPI's Ports class and COM port interface, then the
   registry's SERIALCOMM list for ports they lack), COM1, COM2 .. COM10 in number order, then
   other names. Fills up to `capacity` records and returns how many ports there are, so that
   a first call with capacity 0 (ports may then be NULL) tells how many to make room for.
   ports[0].size must be set to sizeof(TalvorPortInfo) when capacity > 0: it is the stride of
   the array, and bytes past this version's record are left alone. Returns -1 (and writes
   nothing) for a negative capacity, a null array or a size below TALVOR_PORT_INFO_SIZE.
   Opens no port. Any thread. */
TALVOR_API int WINAPI TalvorListPorts(TalvorPortInfo* ports, int capacity);

/* ---- Trace (1.4.0) ---------------------------------------------------------------------- */

/* Sizes TalvorSetTrace accepts besides 0. Any record fits in the least. */
#define TALVOR_TRACE_MIN_BYTES 16384
#define TALVOR_TRACE_MAX_BYTES 16777216

/* Record kinds: TalvorTraceRecord.kind. value and code are 0 where nothing is said. */
#define TALVOR_TRACE_READ           1  /* bytes read from the device, as read, before assembly */
#define TALVOR_TRACE_WRITE_ANSWER   2  /* "[1A]" written for a keep-alive; value: bytes the
                                          driver took, code: Win32 error (0: none) */
#define TALVOR_TRACE_WRITE_MESSAGE  3  /* a host message written, its bytes; value, code: as 2 */
#define TALVOR_TRACE_KEEP_ALIVE     4  /* "[1S]" received (never stored): an answer is owed */
#define TALVOR_TRACE_FRAME_STORED   5  /* a frame put into the receive queue, brackets included;
                                          value: frames waiting in it then (1..32) */
#define TALVOR_TRACE_FRAME_REPLACED 6  /* no data: the queue held 32 unfetched frames and its
                                          oldest made room for the frame stored next */
#define TALVOR_TRACE_FRAME_TOO_LONG 7  /* a frame dropped at 8191 bytes without its "]";
                                          value: bytes dropped, data: the first 32 of them */
#define TALVOR_TRACE_OUTSIDE_FRAMES 8  /* bytes before, between or after frames, dropped */
#define TALVOR_TRACE_STATE          9  /* value: the port's new TALVOR_STATE_* */
#define TALVOR_TRACE_FAILURE       10  /* a failure as TalvorGetLastError tells it; data: the
                                          step's text, value: a number for the step, code: the
                                          Win32 code */

/* The fixed part of a trace record; `length` bytes of data follow it, then zero bytes up to
   `size`. Records lie back to back: the next begins `size` bytes after this one. Fixed-width
   fields only: the same layout, 24 bytes, on x86 and x64, little-endian. */
typedef struct TalvorTraceRecord {
    UINT32 size;   /* bytes of the whole record, this header included: 24 + length rounded up
                      to a multiple of 8 */
    UINT16 kind;   /* TALVOR_TRACE_* */
    UINT16 length; /* bytes of data */
    UINT64 timeUs; /* when it happened: QueryPerformanceCounter's count in microseconds
                      (count / frequency * 1000000), the clock of the machine since it started;
                      monotonic: a record is never older than the one before it */
    UINT32 value;  /* see the kinds */
    UINT32 code;
} TalvorTraceRecord;

#define TALVOR_TRACE_HEADER_SIZE 24
typedef char TalvorTraceRecordSizeCheck[sizeof(TalvorTraceRecord) == TALVOR_TRACE_HEADER_SIZE ? 1 : -1];
typedef char TalvorTraceRecordTimeCheck[offsetof(TalvorTraceRecord, timeUs) == 8 ? 1 : -1];

/* Keeps the last `bytes` (TALVOR_TRACE_MIN_BYTES to TALVOR_TRACE_MAX_BYTES, rounded down to a
   multiple of 8) of the port's traffic and events in a ring owned by the library: what was
   read, written, stored and dropped, the state changes and the failures, each a record with
   its time; a record that does not fit pushes the oldest out whole. 0, the default, turns it
   off and frees the ring. A new size starts an empty ring; the size in force leaves it as it
   is. Set before or after TalvorOpen; the setting and the records are kept across close and
   reopen until changed, and go when the library unloads. Returns 1, or 0 (nothing changes)
   for an invalid port, a size out of bounds or a ring that cannot be allocated. Any thread.
   The reader never waits for TalvorGetTrace, and allocates nothing for the trace. */
TALVOR_API int WINAPI TalvorSetTrace(int port, DWORD bytes);

/* Copies the port's trace records into `buffer`, oldest first, back to back: the newest whole
   records that fit in `capacity` bytes (a buffer of the size given to TalvorSetTrace takes
   them all). Returns the bytes written; with capacity 0 (buffer may be NULL) the bytes the
   records take now, which may grow before the next call. 0 while tracing is off or nothing
   was recorded. -1 (nothing written) for an invalid port, a negative capacity or a NULL
   buffer with capacity > 0. Any thread, at any time; a copy is never torn by the records
   written meanwhile. Write the bytes to a file as they are: talvor-monitor --trace-file
   shows such a dump, talvor-sim --replay-trace plays its device side back. */
TALVOR_API int WINAPI TalvorGetTrace(int port, void* buffer, int capacity);

#ifdef __cplusplus
}
#endif

#endif /* TALVOR_H */
