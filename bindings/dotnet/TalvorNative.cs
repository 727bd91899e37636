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
