// Talvor.cs - Talvor.dll for C#: the P/Invoke declarations, for .NET Framework and .NET Core.
// Build the program for the DLL's architecture (x86 or x64, not AnyCPU: a 64-bit process
// cannot load the 32-bit DLL, BadImageFormatException), and put Talvor.dll beside it.
// Hosts: HostForm.cs (Windows Forms), TalvorHost.cs (console, a window of its own).
using System;
using System.Runtime.InteropServices;

namespace TalvorExample
{
    // TalvorGetStatus fills it; Size must be set first (Talvor.NewStatus does). The same
    // 176 bytes on x86 and x64: every field at its natural alignment, no padding.
    [StructLayout(LayoutKind.Sequential)]
    public struct TalvorStatus
    {
        public uint Size;              // sizeof: 176 (152 before 1.3.0)
        public int State;              // Talvor.StateClosed, StateOpen, StateGone
        public uint LastErrorCode;     // Win32 code of the last failure, 0 when none
        public uint MsSinceLastByte;   // Talvor.Never when none
        public uint MsSinceKeepAlive;  // since the last "[1S]" answered; Talvor.Never when none
        public uint FramesWaiting;     // in the receive queue
        public uint MessagesWaiting;   // in the send queue
        public uint Reserved;
        public ulong BytesReceived;
        public ulong FramesStored;
        public ulong FramesReplaced;   // replaced in a full receive queue
        public ulong FramesTooLong;    // dropped: longer than 8191 bytes
        public ulong BytesOutsideFrames;
        public ulong KeepAlivesAnswered;
        public ulong MessagesWritten;
        public ulong MessagesDropped;  // empty, or 64 bytes and longer
        public ulong MessagesReplaced; // replaced in a full send queue
        public ulong WritesFailed;
        public ulong FramingErrors;
        public ulong ParityErrors;
        public ulong OverrunErrors;
        public ulong Breaks;
        public ulong DeviceGone;       // times the device went away
        public ulong MessagesCleared;  // 1.3.0: emptied out of the send queue by a close or reconnect
        public ulong Reconnects;       // 1.3.0: times TalvorSetReconnect opened the device again
        public uint MsSinceReconnect;  // 1.3.0: Talvor.Never when none
        public uint Reserved2;
    }

    /// <summary>One record of <see cref="Talvor.TalvorListPorts"/>: 592 bytes on x86 and
    /// x64, fields as in talvor.h (ANSI texts). Set <see cref="size"/> of the first record to
    /// <see cref="Talvor.PortInfoSize"/> before the call.</summary>
    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
    public struct TalvorPortInfo
    {
        public uint size;
        public int slot;                  // the slot that has the port open, 0 when none
        public uint vendorId, productId;  // USB numbers from the hardware id, 0 when unknown
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 64)] public string name;          // "COM17"
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 256)] public string description;  // "USB Serial Port (COM17)"
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 256)] public string hardwareId;
    }

    public static class Talvor
    {
        public const int MaxPorts = 9;
        public const int ReceiveBufferSize = 8192;     // TalvorGetMsg writes up to this many
        public const int WM_USER = 0x0400;
        public const int WM_HOST_MSG_ARRIVED = WM_USER + 101; // 1125: a frame waits; wParam = port
        public const int WM_HOST_AUX_NOTIFY = WM_USER + 102;  // 1126; wParam = port

        // Link health (1.2.0).
        public const int StateClosed = 0;
        public const int StateOpen = 1;
        public const int StateGone = 2;                // open, but the device has gone away
        public const uint Never = 0xFFFFFFFF;          // MsSinceLastByte, MsSinceKeepAlive
        public const int StatusSize = 176;
        public const int StatusSize12 = 152;           // the least size TalvorGetStatus takes
        public const int ErrorTextSize = 256;

        // Hosts without a window, any port, the list of ports (1.3.0).
        public const uint Infinite = 0xFFFFFFFF;       // TalvorWaitMsg without a time-out
        public const int PortInfoSize = 592;

        const string Dll = "Talvor.dll";

        [DllImport(Dll, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern IntPtr LoadSetDll(IntPtr hostWindow);

        [DllImport(Dll, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorOpen(int port);

        [DllImport(Dll, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorClose(int port);

        [DllImport(Dll, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorSendMsg(int port, byte[] message, int length);

        // buffer: at least ReceiveBufferSize bytes; the result is the frame's length.
        [DllImport(Dll, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorGetMsg(int port, [Out] byte[] buffer);

        [DllImport(Dll, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorGetPort(int port);

        // 1, or 0 for a bad port or a Size below StatusSize12.
        [DllImport(Dll, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorGetStatus(int port, ref TalvorStatus status);

        // The text's length; text: at least capacity bytes (ErrorTextSize holds any text).
        [DllImport(Dll, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorGetLastError(int port, [Out] byte[] text, int capacity);

        // Posts `message` to the LoadSetDll window on every change of a port's state: wParam
        // the port, lParam the new state. 0 (the default): none.
        [DllImport(Dll, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorSetStatusMessage(uint message);

        // 1.3.0: while the port's device is gone, reopen it every intervalMs (100..60000; 0,
        // the default: off). 1, or 0 for a bad port or interval.
        [DllImport(Dll, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorSetReconnect(int port, uint intervalMs);

        // Slot port on "COM17", @"\\.\COM17" or another @"\\.\NAME" device; 1 when open.
        [DllImport(Dll, CallingConvention = CallingConvention.StdCall, ExactSpelling = true, CharSet = CharSet.Ansi)]
        public static extern int TalvorOpenName(int port, string device);

        // Waits up to timeoutMs (Infinite: no limit) for a frame; its length, 0 at the time-out,
        // for a closed port and when another thread closes the port. Needs no window.
        [DllImport(Dll, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorWaitMsg(int port, [Out] byte[] buffer, uint timeoutMs);

        // Signalled while a frame waits; the DLL's own (never close it).
        [DllImport(Dll, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern IntPtr TalvorGetMsgEvent(int port);

        // Fills up to capacity records and returns how many ports exist (ports: null for 0).
        [DllImport(Dll, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorListPorts([In, Out] TalvorPortInfo[] ports, int capacity);

        // The oldest frame within timeoutMs, or null.
        public static byte[] WaitFrame(int port, uint timeoutMs)
        {
            var buffer = new byte[ReceiveBufferSize];
            int n = TalvorWaitMsg(port, buffer, timeoutMs);
            if (n <= 0)
                return null;
            Array.Resize(ref buffer, n);
            return buffer;
        }

        // The machine's serial ports.
        public static TalvorPortInfo[] ListPorts()
        {
            int n = TalvorListPorts(null, 0);
            if (n <= 0)
                return new TalvorPortInfo[0];
            var ports = new TalvorPortInfo[n];
            ports[0].size = (uint)Marshal.SizeOf(typeof(TalvorPortInfo));
            n = TalvorListPorts(ports, n);
            if (n >= 0 && n < ports.Length)
                Array.Resize(ref ports, n);
            return ports;
        }

        // The port's status, or null for a bad port.
        public static TalvorStatus? GetStatus(int port)
        {
            var status = new TalvorStatus { Size = (uint)Marshal.SizeOf(typeof(TalvorStatus)) };
            return TalvorGetStatus(port, ref status) == 1 ? status : (TalvorStatus?)null;
        }

        // The port's last failure ("" for none): which step failed, why, and the Win32 code.
        public static string LastError(int port)
        {
            var text = new byte[ErrorTextSize];
            int n = TalvorGetLastError(port, text, text.Length);
            return System.Text.Encoding.ASCII.GetString(text, 0, n);
        }

        // The oldest stored frame of the port, brackets included, or null when there is none.
        public static byte[] GetFrame(int port)
        {
            var buffer = new byte[ReceiveBufferSize];
            int n = TalvorGetMsg(port, buffer);
            if (n <= 0)
                return null;
            Array.Resize(ref buffer, n);
            return buffer;
        }

        // Queues 1..63 bytes; longer or empty messages are accepted but never written.
        public static bool Send(int port, byte[] message)
        {
            return TalvorSendMsg(port, message, message.Length) == 1;
        }
    }
}
