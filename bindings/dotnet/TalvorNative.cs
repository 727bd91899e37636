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
        public uint size;
        public int state;                 // TalvorNative.StateClosed, StateOpen, StateGone
        public uint lastErrorCode;        // Win32 code of the port's last failure, 0 when none
        public uint msSinceLastByte;      // TalvorNative.Never when none since the opening
        public uint msSinceKeepAlive;     // since the last "[1S]" answered; Never when none
        public uint framesWaiting;        // in the receive queue
        public uint messagesWaiting;      // in the send queue
        public uint reserved;
        public ulong bytesReceived, framesStored;
        public ulong framesReplaced;      // in a full receive queue
        public ulong framesTooLong;       // dropped: longer than 8191 bytes
        public ulong bytesOutsideFrames, keepAlivesAnswered, messagesWritten;
        public ulong messagesDropped;     // empty, or 64 bytes and longer
        public ulong messagesReplaced;    // in a full send queue
        public ulong writesFailed, framingErrors, parityErrors;
        public ulong overrunErrors;       // CE_OVERRUN and CE_RXOVER
        public ulong breaks;
        public ulong deviceGone;          // times the device went away
        // 1.3.0 (a 1.2.0 DLL leaves them as they were: check the version before reading them)
        public ulong messagesCleared;     // emptied out of the send queue by a close or reconnect
        public ulong reconnects;          // times TalvorSetReconnect opened the device again
        public uint msSinceReconnect;     // since the last of them; Never when none
        public uint reserved2;
    }

    /// <summary>One record of <see cref="TalvorNative.TalvorListPorts"/>: 592 bytes on x86 and
    /// x64, fields as in talvor.h (ANSI texts). Set <see cref="size"/> of the first record to
    /// <see cref="TalvorNative.PortInfoSize"/> before the call.</summary>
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

    /// <summary>The P/Invoke declarations of Talvor.dll (standard calling convention,
    /// undecorated names, also on x86).</summary>
    public static class TalvorNative
    {
        public const string DllName = "Talvor.dll";
        public const int MaxPorts = 9;
        /// <summary>The buffer given to TalvorGetMsg must hold at least this many bytes.</summary>
        public const int ReceiveBufferSize = 8192;
        /// <summary>Only messages of 1 to this many bytes reach the line.</summary>
        public const int MaxMessageLength = 63;
        public const int WM_USER = 0x0400;
        /// <summary>1125: one frame waits on the port; wParam = port.</summary>
        public const int WM_HOST_MSG_ARRIVED = WM_USER + 101;
        /// <summary>1126: relay of message 1026 sent to the notification window; wParam = port.</summary>
        public const int WM_HOST_AUX_NOTIFY = WM_USER + 102;
        public const int StateClosed = 0;
        public const int StateOpen = 1;
        public const int StateGone = 2;
        public const uint Never = 0xFFFFFFFFu;
        /// <summary>sizeof(TalvorStatus) in 1.3.0.</summary>
        public const int StatusSize = 176;
        /// <summary>1.2.0's size: the least size TalvorGetStatus accepts.</summary>
        public const int StatusSize12 = 152;
        /// <summary>TalvorSetReconnect's interval bounds (0: off).</summary>
        public const uint ReconnectMinMs = 100;
        public const uint ReconnectMaxMs = 60000;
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

        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern IntPtr LoadSetDll(IntPtr hostWindow);

        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorOpen(int port);

        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorClose(int port);

        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorSendMsg(int port, byte[] message, int length);

        /// <summary>buffer: at least <see cref="ReceiveBufferSize"/> bytes; returns the frame's
        /// length, 0 when none.</summary>
        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int TalvorGetMsg(int port, [Out] byte[] buffer);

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
