// TalvorHost.cs - a console host of Talvor.dll in C# with a window of its own, made with
// user32 through P/Invoke (no Windows Forms): runs on .NET Core and .NET Framework.
//
//   TalvorHost PORT [MESSAGE]        (on .NET Core: dotnet TalvorHost.dll PORT [MESSAGE])
//
// Opens COM PORT (1..9), prints every frame the device sends and, once the first frame has
// come, sends MESSAGE once (default "[HELLO]"). Runs until its window is closed (WM_CLOSE),
// then prints the port's status (a closed port keeps its counters).
// Compile with Talvor.cs, for the DLL's architecture: csc -platform:x64 Talvor.cs TalvorHost.cs
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace TalvorExample
{
    static class TalvorHost
    {
        delegate IntPtr WindowProc(IntPtr window, uint message, IntPtr wParam, IntPtr lParam);

        [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
        struct WNDCLASS
        {
            public uint style;
            public WindowProc lpfnWndProc;
            public int cbClsExtra, cbWndExtra;
            public IntPtr hInstance, hIcon, hCursor, hbrBackground;
            public string lpszMenuName, lpszClassName;
        }

        [StructLayout(LayoutKind.Sequential)]
        struct MSG
        {
            public IntPtr hwnd;
            public uint message;
            public IntPtr wParam, lParam;
            public uint time;
            public int x, y;
        }

        [DllImport("kernel32.dll", CharSet = CharSet.Ansi)]
        static extern IntPtr GetModuleHandleA(string name);
        [DllImport("user32.dll", CharSet = CharSet.Ansi)]
        static extern ushort RegisterClassA(ref WNDCLASS wc);
        [DllImport("user32.dll", CharSet = CharSet.Ansi)]
        static extern IntPtr CreateWindowExA(uint exStyle, string className, string title,
            uint style, int x, int y, int width, int height, IntPtr parent, IntPtr menu,
            IntPtr instance, IntPtr param);
        [DllImport("user32.dll")]
        static extern IntPtr DefWindowProcA(IntPtr window, uint message, IntPtr wParam, IntPtr lParam);
        [DllImport("user32.dll")]
        static extern bool DestroyWindow(IntPtr window);
        [DllImport("user32.dll")]
        static extern void PostQuitMessage(int code);
        [DllImport("user32.dll")]
        static extern int GetMessageA(out MSG msg, IntPtr window, uint min, uint max);
        [DllImport("user32.dll")]
        static extern bool TranslateMessage(ref MSG msg);
        [DllImport("user32.dll")]
        static extern IntPtr DispatchMessageA(ref MSG msg);

        const uint WM_DESTROY = 0x0002, WM_CLOSE = 0x0010, WS_OVERLAPPEDWINDOW = 0x00CF0000;

        static int port;
        static byte[] message = Encoding.ASCII.GetBytes("[HELLO]");
        static bool sent;
        // Held here for the window's lifetime: the system calls it, the collector must not
        // take it.
        static readonly WindowProc procedure = Procedure;

        // Frames are bytes, not text: the unprintable ones as \xNN.
        static string Printable(byte[] bytes)
        {
            var text = new StringBuilder();
            foreach (byte c in bytes) {
                if (c >= 0x20 && c < 0x7F && c != '\\')
                    text.Append((char)c);
                else
                    text.AppendFormat("\\x{0:X2}", c);
            }
            return text.ToString();
        }

        static void PrintStatus(int port)
        {
            TalvorStatus? got = Talvor.GetStatus(port);
            if (got == null)
                return;
            TalvorStatus s = got.Value;
            string[] states = { "closed", "open", "device gone" };
            string error = Talvor.LastError(port);
            Console.WriteLine("COM{0} status: {1}; {2} frames stored, {3} messages written, " +
                              "{4} keep-alives answered, gone {5} times; last error: {6}",
                              port, s.State >= 0 && s.State <= 2 ? states[s.State] : "?",
                              s.FramesStored, s.MessagesWritten, s.KeepAlivesAnswered,
                              s.DeviceGone, error.Length > 0 ? error : "none");
        }

        static IntPtr Procedure(IntPtr window, uint msg, IntPtr wParam, IntPtr lParam)
        {
            switch (msg) {
            case Talvor.WM_HOST_MSG_ARRIVED:
                int from = wParam.ToInt32();
                byte[] frame = Talvor.GetFrame(from);  // one notice stands for one stored frame
                if (frame != null) {
                    Console.WriteLine("COM{0} frame {1} ({2} bytes)", from, Printable(frame), frame.Length);
                    if (!sent) {
                        // Queued here, written by the library's reader thread.
                        sent = Talvor.Send(from, message);
                        Console.WriteLine("COM{0} {1} {2}", from, sent ? "sent" : "could not send",
                                          Encoding.ASCII.GetString(message));
                    }
                }
                return IntPtr.Zero;
            case WM_CLOSE:
                DestroyWindow(window);
                return IntPtr.Zero;
            case WM_DESTROY:
                // Close while the window exists: the library's notification window is its child.
                Talvor.TalvorClose(port);
                Console.WriteLine("COM{0} closed", port);
                PrintStatus(port);
                PostQuitMessage(0);
                return IntPtr.Zero;
            }
            return DefWindowProcA(window, msg, wParam, lParam);
        }

        static int Main(string[] args)
        {
            if (args.Length < 1 || args.Length > 2 || !int.TryParse(args[0], out port) ||
                port < 1 || port > Talvor.MaxPorts) {
                Console.Error.WriteLine("usage: TalvorHost PORT [MESSAGE]   (PORT 1..9, MESSAGE 1..63 bytes)");
                return 2;
            }
            if (args.Length > 1)
                message = Encoding.ASCII.GetBytes(args[1]);

            var wc = new WNDCLASS {
                lpfnWndProc = procedure,
                hInstance = GetModuleHandleA(null),
                lpszClassName = "TalvorExampleHost",
            };
            RegisterClassA(ref wc);
            // Never shown; the library only needs a window whose thread runs a message loop.
            IntPtr window = CreateWindowExA(0, wc.lpszClassName, "Talvor example host",
                WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, IntPtr.Zero, IntPtr.Zero, wc.hInstance, IntPtr.Zero);
            if (window == IntPtr.Zero || Talvor.LoadSetDll(window) == IntPtr.Zero) {
                Console.Error.WriteLine("TalvorHost: cannot create the windows");
                return 1;
            }
            if (Talvor.TalvorOpen(port) != 1) {
                Console.Error.WriteLine("TalvorHost: cannot open COM{0}: {1}", port,
                                        Talvor.LastError(port));
                DestroyWindow(window);
                return 1;
            }
            Console.WriteLine("COM{0} open", port);

            MSG msg;
            while (GetMessageA(out msg, IntPtr.Zero, 0, 0) > 0) {
                TranslateMessage(ref msg);
                DispatchMessageA(ref msg);
            }
            return 0;
        }
    }
}
