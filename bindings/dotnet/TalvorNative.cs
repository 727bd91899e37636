// TalvorNative.cs - every export of talvor.h as it is, for callers who want the plain API.
// TalvorPort (TalvorPort.cs) is the managed way to use it.
using System;
using System.IO;
using System.Runtime.InteropServices;

namespace Talvor
{
    /// <summary>Result of <see cref="TalvorNative.TalvorGetStatus"/>: one port's link health,
    /// 176 bytes on x86 and x64, fields as in talvor.h. Set <see cref="size"/> to
    /// <see cref="TalvorNative.StatusSize"/> before the call.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct TalvorStatus
    {
        /// <summary>sizeof(TalvorStatus): set to <see cref="TalvorNative.StatusSize"/> before the call.</summary>
        public uint size;
        /// <summary>TalvorNative.StateClosed, StateOpen or StateGone.</summary>
        public int state;
        /// <summary>Win32 code of the port's last failure, 0 when none.</summary>
        public uint lastErrorCode;
        /// <summary>Milliseconds since the last byte; TalvorNative.Never when none since the opening.</summary>
        public uint msSinceLastByte;
        /// <summary>Milliseconds since the last "[1S]" answered; Never when none.</summary>
        public uint msSinceKeepAlive;
        /// <summary>Frames in the receive queue.</summary>
        public uint framesWaiting;
        /// <summary>Messages in the send queue.</summary>
        public uint messagesWaiting;
        /// <summary>Always 0.</summary>
        public uint reserved;
        /// <summary>Bytes read from the device.</summary>
        public ulong bytesReceived;
        /// <summary>Frames stored in the receive queue.</summary>
        public ulong framesStored;
        /// <summary>Frames replaced in a full receive queue.</summary>
        public ulong framesReplaced;
        /// <summary>Frames dropped: longer than 8191 bytes.</summary>
        public ulong framesTooLong;
        /// <summary>Bytes outside any frame.</summary>
        public ulong bytesOutsideFrames;
        /// <summary>Keep-alives answered by the library.</summary>
        public ulong keepAlivesAnswered;
        /// <summary>Messages written to the device.</summary>
        public ulong messagesWritten;
        /// <summary>Messages dropped: empty, or 64 bytes and longer.</summary>
        public ulong messagesDropped;
        /// <summary>Messages replaced in a full send queue.</summary>
        public ulong messagesReplaced;
        /// <summary>Writes that failed.</summary>
        public ulong writesFailed;
        /// <summary>Framing errors.</summary>
        public ulong framingErrors;
        /// <summary>Parity errors.</summary>
        public ulong parityErrors;
        /// <summary>CE_OVERRUN and CE_RXOVER.</summary>
        public ulong overrunErrors;
        /// <summary>Breaks on the line.</summary>
        public ulong breaks;
        /// <summary>Times the device went away.</summary>
        public ulong deviceGone;
        // 1.3.0 (a 1.2.0 DLL leaves them as they were: check the version before reading them)
        /// <summary>Messages emptied out of the send queue unwritten by a close or reconnect (1.3.0).</summary>
        public ulong messagesCleared;
        /// <summary>Times TalvorSetReconnect opened the device again (1.3.0).</summary>
        public ulong reconnects;
        /// <summary>Milliseconds since the last reconnect; Never when none (1.3.0).</summary>
        public uint msSinceReconnect;
        /// <summary>Always 0.</summary>
        public uint reserved2;
    }

    /// <summary>One record of <see cref="TalvorNative.TalvorListPorts"/>: 592 bytes on x86 and
    /// x64, fields as in talvor.h (ANSI texts). Set <see cref="size"/> of the first record to
    /// <see cref="TalvorNative.PortInfoSize"/> before the call.</summary>
    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
    public struct TalvorPortInfo
    {
        /// <summary>sizeof(TalvorPortInfo), set in the first record.</summary>
        public uint size;
        /// <summary>The slot that has the port open, 0 when none.</summary>
        public int slot;
        /// <summary>The USB vendor number from the hardware id, 0 when unknown.</summary>
        public uint vendorId;
        /// <summary>The USB product number from the hardware id, 0 when unknown.</summary>
        public uint productId;
        /// <summary>"COM17": what TalvorOpenName takes.</summary>
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 64)] public string name;
        /// <summary>As Windows shows it: "USB Serial Port (COM17)".</summary>
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 256)] public string description;
        /// <summary>"USB\VID_0403&amp;PID_6001&amp;REV_0600"; "" when unknown.</summary>
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 256)] public string hardwareId;
    }

    /// <summary>The P/Invoke declarations of Talvor.dll (standard calling convention,
    /// undecorated names, also on x86).</summary>
    public static class TalvorNative
    {
        /// <summary>The native DLL's file name.</summary>
        public const string DllName = "Talvor.dll";
        /// <summary>Ports are 1..MaxPorts; port n is COMn.</summary>
        public const int MaxPorts = 9;
        /// <summary>The buffer given to TalvorGetMsg must hold at least this many bytes.</summary>
        public const int ReceiveBufferSize = 8192;
        /// <summary>Only messages of 1 to this many bytes reach the line.</summary>
        public const int MaxMessageLength = 63;
        /// <summary>The first message number of a window class's own.</summary>
        public const int WM_USER = 0x0400;
        /// <summary>1125: one frame waits on the port; wParam = port.</summary>
        public const int WM_HOST_MSG_ARRIVED = WM_USER + 101;
        /// <summary>1126: relay of message 1026 sent to the notification window; wParam = port.</summary>
        public const int WM_HOST_AUX_NOTIFY = WM_USER + 102;
        /// <summary>TalvorStatus.state: never opened, or closed.</summary>
        public const int StateClosed = 0;
        /// <summary>TalvorStatus.state: open.</summary>
        public const int StateOpen = 1;
        /// <summary>TalvorStatus.state: open, but the device went away.</summary>
        public const int StateGone = 2;
        /// <summary>msSinceLastByte and msSinceKeepAlive: nothing since the opening.</summary>
        public const uint Never = 0xFFFFFFFFu;
        /// <summary>sizeof(TalvorStatus) in 1.3.0.</summary>
        public const int StatusSize = 176;
        /// <summary>1.2.0's size: the least size TalvorGetStatus accepts.</summary>
        public const int StatusSize12 = 152;
        /// <summary>TalvorSetReconnect's least interval (0: off).</summary>
        public const uint ReconnectMinMs = 100;
        /// <summary>TalvorSetReconnect's greatest interval.</summary>
        public const uint ReconnectMaxMs = 60000;
        /// <summary>TalvorSetTrace's least size (0: off).</summary>
        public const int TraceMinBytes = 16384;
        /// <summary>TalvorSetTrace's greatest size.</summary>
        public const int TraceMaxBytes = 16777216;
        /// <summary>A buffer of this many bytes holds any text of TalvorGetLastError.</summary>
        public const int ErrorTextSize = 256;
        /// <summary>TalvorWaitMsg's time-out that never ends.</summary>
        public const uint Infinite = 0xFFFFFFFFu;
        /// <summary>TalvorOpenName takes names shorter than this.</summary>
        public const int DeviceNameSize = 64;
        /// <summary>sizeof(TalvorPortInfo): the least size TalvorListPorts accepts.</summary>
        public const int PortInfoSize = 592;

        // Runs before the first call of any export below.
        static TalvorNative()
        {
            NativeLibrary.LoadForThisProcess();
        }

        /// <summary>Creates the library's notification window as a child of hostWindow, which then gets the notices; IntPtr.Zero when it cannot.</summary>
        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern IntPtr LoadSetDll(IntPtr hostWindow);

        /// <summary>Opens COMport at 4800 8N1 and starts its reader: 1, or 0.</summary>
        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorOpen(int port);

        /// <summary>Stops the reader and closes the port; always 1.</summary>
        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorClose(int port);

        /// <summary>Queues length bytes (1..63 reach the line): 1 when queued, 0 for a bad or closed port.</summary>
        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorSendMsg(int port, byte[] message, int length);

        /// <summary>buffer: at least <see cref="ReceiveBufferSize"/> bytes; returns the frame's
        /// length, 0 when none.</summary>
        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorGetMsg(int port, [Out] byte[] buffer);

        /// <summary>1 when the port is open, else 0.</summary>
        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorGetPort(int port);

        // Link health: only in Talvor.dll 1.2.0 and later (EntryPointNotFoundException before).

        /// <summary>1 when filled; 0 for size below <see cref="StatusSize12"/> or a bad port.</summary>
        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorGetStatus(int port, ref TalvorStatus status);

        /// <summary>The port's last failure as zero-terminated ANSI text in capacity bytes;
        /// returns its length, 0 when none.</summary>
        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorGetLastError(int port, [Out] byte[] text, int capacity);

        /// <summary>0 (the default): no notice; otherwise the message posted to the host window
        /// whenever a port's state changes, wParam = port, lParam = the new state. Returns 1.</summary>
        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorSetStatusMessage(uint message);

        /// <summary>1.3.0: while the port's device is gone, reopen it every intervalMs
        /// (<see cref="ReconnectMinMs"/>..<see cref="ReconnectMaxMs"/>; 0: off, the default).
        /// Returns 1, or 0 for a bad port or interval.</summary>
        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorSetReconnect(int port, uint intervalMs);

        // Hosts without a window, any port, the list: Talvor.dll 1.3.0 and later.

        /// <summary>Opens slot port (1..9) on a COM port ("COM17", @"\\.\COM17") or another
        /// @"\\.\NAME" device; 1 when open, 0 otherwise (TalvorGetLastError says why).</summary>
        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true, CharSet = CharSet.Ansi)]
        public static extern int TalvorOpenName(int port, string device);

        /// <summary>Waits up to timeoutMs (<see cref="Infinite"/>: no limit) for a frame and
        /// moves it into buffer (<see cref="ReceiveBufferSize"/> bytes); its length, or 0 at the
        /// time-out, for a bad or closed port and when another thread closes the port.</summary>
        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorWaitMsg(int port, [Out] byte[] buffer, uint timeoutMs);

        /// <summary>The port's manual-reset event, signalled while a frame waits; owned by the
        /// DLL (never close it), the same for the slot until the DLL unloads.</summary>
        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern IntPtr TalvorGetMsgEvent(int port);

        /// <summary>Fills up to capacity records (ports may be null with capacity 0) and
        /// returns how many ports there are; -1 for bad arguments.</summary>
        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorListPorts([In, Out] TalvorPortInfo[] ports, int capacity);

        // The trace: Talvor.dll 1.4.0 and later.

        /// <summary>Keeps the port's last bytes (<see cref="TraceMinBytes"/>..<see
        /// cref="TraceMaxBytes"/>; 0: off, the default) of traffic and events in the DLL's
        /// memory, across closes and reopens. Returns 1, or 0 for a bad port or size or a ring
        /// that cannot be allocated.</summary>
        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorSetTrace(int port, uint bytes);

        /// <summary>Copies the trace's records, oldest first, into records (capacity bytes;
        /// null with capacity 0 gives the bytes needed); the bytes copied, 0 while off, -1 for
        /// bad arguments.</summary>
        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorGetTrace(int port, [Out] byte[] records, int capacity);

        /// <summary>Whether Talvor.dll has the export (loads the DLL if need be).</summary>
        public static bool HasExport(string name)
        {
            TalvorGetPort(0);  // port 0 is invalid and touches nothing; the DLL is loaded now
            IntPtr module = NativeLibrary.GetModuleHandleW(DllName);
            return module != IntPtr.Zero && NativeLibrary.GetProcAddress(module, name) != IntPtr.Zero;
        }
    }

    // .NET Core finds the DLL through the package's runtimes/ folders. A .NET Framework program
    // built for x86 or x64 has it beside itself (the package's .targets); one built for AnyCPU
    // has both, in x86\ and x64\, and the one for this process is loaded here by its full path,
    // so that DllImport then finds it loaded.
    static class NativeLibrary
    {
        [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
        static extern IntPtr LoadLibraryW(string path);

        [DllImport("kernel32.dll", CharSet = CharSet.Unicode)]
        internal static extern IntPtr GetModuleHandleW(string name);

        [DllImport("kernel32.dll", CharSet = CharSet.Ansi, ExactSpelling = true)]
        internal static extern IntPtr GetProcAddress(IntPtr module, string name);

        internal static void LoadForThisProcess()
        {
            string folder = AppDomain.CurrentDomain.BaseDirectory;
            if (string.IsNullOrEmpty(folder) || File.Exists(Path.Combine(folder, TalvorNative.DllName)))
                return;
            string mine = Path.Combine(Path.Combine(folder, IntPtr.Size == 8 ? "x64" : "x86"),
                                       TalvorNative.DllName);
            if (File.Exists(mine))
                LoadLibraryW(mine);  // on failure DllImport reports it at the first call
        }
    }
}
