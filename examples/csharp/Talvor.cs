// Talvor.cs - Talvor.dll for C#: P/Invoke declarations and a Windows Forms host sketch.
// Build the program for the DLL's architecture (x86 or x64, not AnyCPU), and put Talvor.dll
// beside it. Compile: csc /r:System.Windows.Forms.dll Talvor.cs, or add it to a WinForms project.
using System;
using System.Runtime.InteropServices;
using System.Text;
using System.Windows.Forms;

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

    public class HostForm : Form
    {
        readonly int port;

        public HostForm(int port)
        {
            this.port = port;
        }

        // The library's notification window is a child of this handle: a recreated handle
        // (some property changes do that) needs LoadSetDll and TalvorOpen again.
        protected override void OnHandleCreated(EventArgs e)
        {
            base.OnHandleCreated(e);
            if (Talvor.LoadSetDll(Handle) == IntPtr.Zero || Talvor.TalvorOpen(port) != 1)
                Console.WriteLine("COM{0} cannot be opened", port);
        }

        protected override void WndProc(ref Message m)
        {
            if (m.Msg == Talvor.WM_HOST_MSG_ARRIVED) {
                int from = m.WParam.ToInt32();
                byte[] frame = Talvor.GetFrame(from);  // one notice, one frame
                if (frame != null) {
                    Console.WriteLine("COM{0}: {1}", from, Encoding.ASCII.GetString(frame));
                    Talvor.Send(from, Encoding.ASCII.GetBytes("[OK]"));
                }
                return;
            }
            base.WndProc(ref m);
        }

        protected override void OnFormClosed(FormClosedEventArgs e)
        {
            Talvor.TalvorClose(port);
            base.OnFormClosed(e);
        }

        [STAThread]
        static void Main(string[] args)
        {
            Application.Run(new HostForm(args.Length > 0 ? int.Parse(args[0]) : 1));
        }
    }
}
