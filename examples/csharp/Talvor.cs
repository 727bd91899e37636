// Talvor.cs - Talvor.dll for C#: the P/Invoke declarations, for .NET Framework and .NET Core.
// Build the program for the DLL's architecture (x86 or x64, not AnyCPU: a 64-bit process
// cannot load the 32-bit DLL, BadImageFormatException), and put Talvor.dll beside it.
// Hosts: HostForm.cs (Windows Forms), TalvorHost.cs (console, a window of its own).
using System;
using System.Runtime.InteropServices;

namespace TalvorExample
{
    public static class Talvor
    {
        public const int MaxPorts = 9;
        public const int ReceiveBufferSize = 8192;     // TalvorGetMsg writes up to this many
        public const int WM_USER = 0x0400;
        public const int WM_HOST_MSG_ARRIVED = WM_USER + 101; // 1125: a frame waits; wParam = port
        public const int WM_HOST_AUX_NOTIFY = WM_USER + 102;  // 1126; wParam = port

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
