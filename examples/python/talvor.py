"""Talvor.dll for Python's ctypes (on Windows; Python's bitness must match the DLL's).

No window is needed (Talvor.dll 1.3.0): open a port and wait for its frames.

    import talvor
    dll = talvor.load(r"C:\\path\\to\\Talvor.dll")
    for info in talvor.list_ports():          # name, description, hardwareId, slot
        print(info.name.decode(), info.description.decode())
    talvor.open_port(1, "COM17")              # slot 1 on COM17; talvor.open_port(1) is COM1
    frame = talvor.wait_frame(1, 2.0)         # bytes with brackets, or None after 2 s
    talvor.send(dll, 1, b"[HELLO]")
    status = talvor.get_status(dll, 1)        # a TalvorStatus: state, counters (None: bad port)
    print(talvor.last_error(dll, 1))          # "" when none
    talvor.close_port(1)                      # from another thread too: it ends a wait at once

open_port, close_port, wait_frame and list_ports use the DLL loaded last unless given one as
`dll`. A host with a window may call dll.LoadSetDll(hwnd) instead and, on
talvor.WM_HOST_MSG_ARRIVED (wParam = port), fetch with get_frame(dll, port).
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

# Hosts without a window, any port, the list of ports (1.3.0).
INFINITE = 0xFFFFFFFF                # TalvorWaitMsg: no time-out
DEVICE_NAME_SIZE = 64                # TalvorOpenName takes shorter names
PORT_INFO_SIZE = 592                 # sizeof(TalvorPortInfo)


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


class TalvorPortInfo(ctypes.Structure):
    """TalvorListPorts's record: the same 592 bytes on x86 and x64."""
    _fields_ = [
        ("size", ctypes.c_uint32),        # set in the first record: ctypes.sizeof(TalvorPortInfo)
        ("slot", ctypes.c_int32),         # the slot that has the port open, 0 when none
        ("vendorId", ctypes.c_uint32),    # USB numbers from the hardware id, 0 when unknown
        ("productId", ctypes.c_uint32),
        ("name", ctypes.c_char * 64),     # "COM17"
        ("description", ctypes.c_char * 256),  # "USB Serial Port (COM17)"
        ("hardwareId", ctypes.c_char * 256),   # "USB\\VID_0403&PID_6001&REV_0600"
    ]


_loaded = None


def _dll(dll):
    if dll is not None:
        return dll
    if _loaded is None:
        raise RuntimeError("talvor: call talvor.load() first")
    return _loaded


def load(path="Talvor.dll"):
    """Loads the DLL (WinDLL: the standard calling convention) and declares its exports;
    the other functions use it unless given another."""
    global _loaded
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
    # 1.3.0: an older DLL lacks these, and ctypes then says so at the first use.
    if hasattr(dll, "TalvorWaitMsg"):
        dll.TalvorOpenName.argtypes = [ctypes.c_int, ctypes.c_char_p]
        dll.TalvorOpenName.restype = ctypes.c_int
        dll.TalvorWaitMsg.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_char), wintypes.DWORD]
        dll.TalvorWaitMsg.restype = ctypes.c_int
        dll.TalvorGetMsgEvent.argtypes = [ctypes.c_int]
        dll.TalvorGetMsgEvent.restype = wintypes.HANDLE
        dll.TalvorListPorts.argtypes = [ctypes.POINTER(TalvorPortInfo), ctypes.c_int]
        dll.TalvorListPorts.restype = ctypes.c_int
    _loaded = dll
    return dll


def open_port(port, device=None, dll=None):
    """Opens slot `port` (1..9) on COM<port>, or on `device` ("COM17", r"\\.\COM17"). True when
    open; otherwise last_error(port) says why."""
    dll = _dll(dll)
    if device is None:
        return dll.TalvorOpen(port) == 1
    return dll.TalvorOpenName(port, device.encode("ascii")) == 1


def close_port(port, dll=None):
    """Closes the port; a wait_frame of another thread returns None at once."""
    _dll(dll).TalvorClose(port)


def wait_frame(port, timeout=None, dll=None):
    """Waits up to `timeout` seconds (None: no limit, 0: no wait) for the port's oldest frame
    and returns it, brackets included; None at the time-out, for a bad or closed port, and when
    another thread closes or reopens the port meanwhile. Needs no window."""
    ms = INFINITE if timeout is None else max(0, min(int(timeout * 1000), INFINITE - 1))
    buffer = ctypes.create_string_buffer(RECEIVE_BUFFER_SIZE)
    n = _dll(dll).TalvorWaitMsg(port, buffer, ms)
    return buffer.raw[:n] if n > 0 else None


def list_ports(dll=None):
    """The machine's serial ports as TalvorPortInfo records (COM ports by number first)."""
    dll = _dll(dll)
    n = dll.TalvorListPorts(None, 0)
    if n <= 0:
        return []
    ports = (TalvorPortInfo * n)()
    ports[0].size = ctypes.sizeof(TalvorPortInfo)
    n = dll.TalvorListPorts(ports, n)
    return list(ports[:max(0, min(n, len(ports)))])


def send(dll, port, message):
    """Queues bytes for the port; only 1..63 bytes reach the line. True when queued."""
    return dll.TalvorSendMsg(port, bytes(message), len(message)) == 1


def get_frame(dll, port):
    """The oldest stored frame of the port, brackets included, or None (no wait)."""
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
