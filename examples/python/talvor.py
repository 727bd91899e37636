"""Talvor.dll for Python's ctypes (on Windows; Python's bitness must match the DLL's).

    import talvor
    dll = talvor.load(r"C:\\path\\to\\Talvor.dll")
    dll.LoadSetDll(hwnd)        # a window of yours whose thread runs a message loop
    dll.TalvorOpen(1)
    # in that window's procedure, on talvor.WM_HOST_MSG_ARRIVED (wParam = port):
    frame = talvor.get_frame(dll, port)   # bytes with brackets, or None
    talvor.send(dll, 1, b"[HELLO]")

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
    return dll


def send(dll, port, message):
    """Queues bytes for the port; only 1..63 bytes reach the line. True when queued."""
    return dll.TalvorSendMsg(port, bytes(message), len(message)) == 1


def get_frame(dll, port):
    """The oldest stored frame of the port, brackets included, or None."""
    buffer = ctypes.create_string_buffer(RECEIVE_BUFFER_SIZE)
    n = dll.TalvorGetMsg(port, buffer)
    return buffer.raw[:n] if n > 0 else None
