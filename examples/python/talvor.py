"""Talvor.dll for Python's ctypes (on Windows; Python's bitness must match the DLL's).

    import talvor
    dll = talvor.load(r"C:\\path\\to\\Talvor.dll")
    dll.LoadSetDll(hwnd)        # a window of yours whose thread runs a message loop
    dll.TalvorOpen(1)
    # in that window's procedure, on talvor.WM_HOST_MSG_ARRIVED (wParam = port):
    frame = talvor.get_frame(dll, port)   # bytes with brackets, or None
    talvor.send(dll, 1, b"[HELLO]")
    status = talvor.get_status(dll, 1)    # a TalvorStatus: state, counters (None: bad port)
    print(talvor.last_error(dll, 1))      # "" when none

The window can come from any toolkit that gives its native handle and lets you see its
messages (for instance a window made with RegisterClass/CreateWindowEx through ctypes).
"""
import ctypes
from ctypes import wintypes

MAX_PORTS = 9
RECEIVE_BUFFER_SIZE = 8192           # TalvorGetMsg writes up to this many bytes
WM_USER = 0x0400
WM_HOST_MSG_ARRIVED = WM_USER + 101  # 1125: a frame waits; wParam = port number
WM_HOST_AUX_NOTIFY = WM_USER + 102   # 1126; wParam = port number

# Link health (1.2.0).
STATE_CLOSED = 0
STATE_OPEN = 1
STATE_GONE = 2                       # open, but the device has gone away: reopen the port
NEVER = 0xFFFFFFFF                   # ms_since_... when it never happened
ERROR_TEXT_SIZE = 256                # holds any text of TalvorGetLastError
# Reconnection (1.3.0): TalvorSetReconnect's interval bounds; 0 turns it off.
RECONNECT_MIN_MS = 100
RECONNECT_MAX_MS = 60000


class TalvorStatus(ctypes.Structure):
    """TalvorGetStatus's structure: the same 176 bytes on x86 and x64 (no padding)."""
    _fields_ = [
        ("size", ctypes.c_uint32),            # set before the call: ctypes.sizeof(TalvorStatus)
        ("state", ctypes.c_int32),            # STATE_*
        ("lastErrorCode", ctypes.c_uint32),   # Win32 code of the last failure, 0 when none
        ("msSinceLastByte", ctypes.c_uint32),     # NEVER when none
        ("msSinceKeepAlive", ctypes.c_uint32),    # since the last "[1S]" answered
        ("framesWaiting", ctypes.c_uint32),
        ("messagesWaiting", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
        ("bytesReceived", ctypes.c_uint64),
        ("framesStored", ctypes.c_uint64),
        ("framesReplaced", ctypes.c_uint64),      # replaced in a full receive queue
        ("framesTooLong", ctypes.c_uint64),       # dropped: longer than 8191 bytes
        ("bytesOutsideFrames", ctypes.c_uint64),
        ("keepAlivesAnswered", ctypes.c_uint64),
        ("messagesWritten", ctypes.c_uint64),
        ("messagesDropped", ctypes.c_uint64),     # empty, or 64 bytes and longer
        ("messagesReplaced", ctypes.c_uint64),    # replaced in a full send queue
        ("writesFailed", ctypes.c_uint64),
        ("framingErrors", ctypes.c_uint64),
        ("parityErrors", ctypes.c_uint64),
        ("overrunErrors", ctypes.c_uint64),       # CE_OVERRUN and CE_RXOVER
        ("breaks", ctypes.c_uint64),
        ("deviceGone", ctypes.c_uint64),          # times the device went away
        ("messagesCleared", ctypes.c_uint64),     # 1.3.0: emptied unsent by a close or reconnect
        ("reconnects", ctypes.c_uint64),          # 1.3.0: times the library reopened the device
        ("msSinceReconnect", ctypes.c_uint32),    # 1.3.0: NEVER when none
        ("reserved2", ctypes.c_uint32),
    ]


def load(path="Talvor.dll"):
    """Loads the DLL (WinDLL: the standard calling convention) and declares its exports."""
    dll = ctypes.WinDLL(path)
    dll.LoadSetDll.argtypes = [wintypes.HWND]
    dll.LoadSetDll.restype = wintypes.HWND
    for name in ("TalvorOpen", "TalvorClose", "TalvorGetPort"):
        fn = getattr(dll, name)
        fn.argtypes = [ctypes.c_int]
        fn.restype = ctypes.c_int
    dll.TalvorSendMsg.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
    dll.TalvorSendMsg.restype = ctypes.c_int
    dll.TalvorGetMsg.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_char)]
    dll.TalvorGetMsg.restype = ctypes.c_int
    dll.TalvorGetStatus.argtypes = [ctypes.c_int, ctypes.POINTER(TalvorStatus)]
    dll.TalvorGetStatus.restype = ctypes.c_int
    dll.TalvorGetLastError.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
    dll.TalvorGetLastError.restype = ctypes.c_int
    dll.TalvorSetStatusMessage.argtypes = [wintypes.UINT]
    dll.TalvorSetStatusMessage.restype = ctypes.c_int
    dll.TalvorSetReconnect.argtypes = [ctypes.c_int, wintypes.DWORD]
    dll.TalvorSetReconnect.restype = ctypes.c_int
    return dll


def send(dll, port, message):
    """Queues bytes for the port; only 1..63 bytes reach the line. True when queued."""
    return dll.TalvorSendMsg(port, bytes(message), len(message)) == 1


def get_frame(dll, port):
    """The oldest stored frame of the port, brackets included, or None."""
    buffer = ctypes.create_string_buffer(RECEIVE_BUFFER_SIZE)
    n = dll.TalvorGetMsg(port, buffer)
    return buffer.raw[:n] if n > 0 else None


def get_status(dll, port):
    """The port's TalvorStatus (counters kept after a close), or None for a bad port."""
    status = TalvorStatus(size=ctypes.sizeof(TalvorStatus))
    return status if dll.TalvorGetStatus(port, ctypes.byref(status)) == 1 else None


def last_error(dll, port):
    """The port's last failure ("" for none): which step failed, why, and the Win32 code."""
    text = ctypes.create_string_buffer(ERROR_TEXT_SIZE)
    n = dll.TalvorGetLastError(port, text, ERROR_TEXT_SIZE)
    return text.raw[:n].decode("latin-1")
