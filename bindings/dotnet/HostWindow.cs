// HostWindow.cs - the window that Talvor.dll posts its notices to: a message-only window on
// a thread of its own, so that console programs, services and UI programs alike get events
// without a window or a message loop of theirs. One per process: the DLL has one host window.
//
// No user code runs on the window thread: it tags each notice with the port's session and
// hands it to the event thread ("Talvor events"), which fetches the frame and raises the
// events. A handler's exception is then met on a thread whose stack holds no system frames
// (a stack walk through the window procedure does not end under Wine).
using System;
using System.Collections.Concurrent;
using System.Runtime.InteropServices;
using System.Threading;

namespace Talvor
{
    sealed class HostWindow
    {
        // Ours to choose: the range private to a window class.
        internal const uint WM_STATUS_CHANGED = 0x8000 + 1;  // WM_APP + 1
        const uint WM_FENCE = 0x8000 + 2;                      // wParam: 1 first pass, 2 second

        delegate IntPtr WindowProc(IntPtr window, uint message, IntPtr wParam, IntPtr lParam);

        [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Unicode)]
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

        [DllImport("kernel32.dll", CharSet = CharSet.Unicode)]
        static extern IntPtr GetModuleHandleW(string name);
        [DllImport("user32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
        static extern ushort RegisterClassW(ref WNDCLASS wc);
        [DllImport("user32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
        static extern IntPtr CreateWindowExW(uint exStyle, string className, string title,
            uint style, int x, int y, int width, int height, IntPtr parent, IntPtr menu,
            IntPtr instance, IntPtr param);
        [DllImport("user32.dll")]
        static extern IntPtr DefWindowProcW(IntPtr window, uint message, IntPtr wParam, IntPtr lParam);
        [DllImport("user32.dll")]
        static extern int GetMessageW(out MSG msg, IntPtr window, uint min, uint max);
        [DllImport("user32.dll")]
        static extern bool TranslateMessage(ref MSG msg);
        [DllImport("user32.dll")]
        static extern IntPtr DispatchMessageW(ref MSG msg);
        [DllImport("user32.dll", SetLastError = true)]
        static extern bool PostMessageW(IntPtr window, uint message, IntPtr wParam, IntPtr lParam);

        static readonly IntPtr HWND_MESSAGE = new IntPtr(-3);
        static readonly object creation = new object();
        static HostWindow instance;

        // Held for the life of the window: the system calls it, the collector must not take it.
        readonly WindowProc procedure;
        readonly Action<Notice> deliver;
        // The session each port's notices belong to, 0 for none: written by Open and Close,
        // read by the window thread as it tags.
        readonly int[] sessions = new int[TalvorNative.MaxPorts + 1];
        readonly BlockingCollection<Notice> notices = new BlockingCollection<Notice>();
        readonly object fenceGate = new object();
        readonly AutoResetEvent fencePassed = new AutoResetEvent(false);
        IntPtr window;
        Exception startFailure;

        internal struct Notice
        {
            internal uint Message;
            internal int Port, Session, State;
        }

        internal static HostWindow Get(Action<Notice> deliver)
        {
            lock (creation) {
                if (instance == null)
                    instance = new HostWindow(deliver);
                return instance;
            }
        }

        HostWindow(Action<Notice> deliver)
        {
            this.deliver = deliver;
            procedure = Procedure;
            using (var ready = new ManualResetEvent(false)) {
                var thread = new Thread(() => Run(ready)) { IsBackground = true, Name = "Talvor window" };
                thread.Start();
                ready.WaitOne();
            }
            if (startFailure != null)
                throw startFailure;
            new Thread(RaiseEvents) { IsBackground = true, Name = "Talvor events" }.Start();
        }

        // From now on the port's notices carry `session`, 0 to drop them. Those the library
        // posted before are dropped: the fence passes the window thread twice, since the
        // library's own window relays each notice with one more post to ours.
        internal void StartSession(int port, int session)
        {
            lock (fenceGate) {
                Volatile.Write(ref sessions[port], 0);
                if (session == 0)
                    return;
                PostMessageW(window, WM_FENCE, new IntPtr(1), IntPtr.Zero);
                fencePassed.WaitOne();
                Volatile.Write(ref sessions[port], session);
            }
        }

        void Run(ManualResetEvent ready)
        {
            // LoadSetDll makes the DLL's notification window, whose procedure runs on the
            // thread that calls it: this one, which runs the message loop below.
            var wc = new WNDCLASS {
                lpfnWndProc = procedure,
                hInstance = GetModuleHandleW(null),
                lpszClassName = "TalvorNetHost-" + Guid.NewGuid().ToString("N"),
            };
            if (RegisterClassW(ref wc) != 0)
                window = CreateWindowExW(0, wc.lpszClassName, "Talvor", 0, 0, 0, 0, 0,
                                         HWND_MESSAGE, IntPtr.Zero, wc.hInstance, IntPtr.Zero);
            try {
                if (window == IntPtr.Zero)
                    startFailure = new TalvorException(0, "cannot create a message-only window (error " +
                                                       Marshal.GetLastWin32Error() + ")");
                else if (TalvorNative.LoadSetDll(window) == IntPtr.Zero)
                    startFailure = new TalvorException(0, "LoadSetDll could not create the notification window");
            } catch (Exception e) {
                startFailure = e;  // no Talvor.dll, or one of the other bitness: the caller's to see
            }
            ready.Set();
            if (startFailure != null)
                return;

            MSG msg;
            while (GetMessageW(out msg, IntPtr.Zero, 0, 0) > 0) {
                TranslateMessage(ref msg);
                DispatchMessageW(ref msg);
            }
        }

        IntPtr Procedure(IntPtr hwnd, uint message, IntPtr wParam, IntPtr lParam)
        {
            if (message == WM_FENCE) {
                if (wParam.ToInt64() == 1)
                    PostMessageW(hwnd, WM_FENCE, new IntPtr(2), IntPtr.Zero);
                else
                    fencePassed.Set();
                return IntPtr.Zero;
            }
            if (message != TalvorNative.WM_HOST_MSG_ARRIVED && message != TalvorNative.WM_HOST_AUX_NOTIFY &&
                message != WM_STATUS_CHANGED)
                return DefWindowProcW(hwnd, message, wParam, lParam);
            long port = wParam.ToInt64();
            if (port >= 1 && port <= TalvorNative.MaxPorts) {
                int session = Volatile.Read(ref sessions[port]);
                if (session != 0)
                    notices.Add(new Notice {
                        Message = message, Port = (int)port, Session = session, State = (int)lParam.ToInt64(),
                    });
            }
            return IntPtr.Zero;
        }

        // The event thread; TalvorPort deals with its handlers' exceptions.
        void RaiseEvents()
        {
            foreach (Notice notice in notices.GetConsumingEnumerable())
                deliver(notice);
        }
    }
}
