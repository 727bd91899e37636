// HostWindow.cs - the window that Talvor.dll posts its notices to: a message-only window on
// a thread of its own, so that console programs, services and UI programs alike get events
// without a window or a message loop of theirs. One per process: the DLL has one host window.
using System;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;
using System.Threading;

namespace Talvor
{
    sealed class HostWindow
    {
        // Ours to choose: the range private to a window class.
        internal const uint WM_STATUS_CHANGED = 0x8000 + 1;  // WM_APP + 1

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

        static readonly IntPtr HWND_MESSAGE = new IntPtr(-3);
        static readonly object creation = new object();
        static HostWindow instance;

        // Held for the life of the window: the system calls it, the collector must not take it.
        readonly WindowProc procedure;
        readonly Func<int, TalvorPort> findPort;
        IntPtr window;
        Exception startFailure;
        ExceptionDispatchInfo handlerFailure;

        internal static HostWindow Get(Func<int, TalvorPort> findPort)
        {
            lock (creation) {
                if (instance == null)
                    instance = new HostWindow(findPort);
                return instance;
            }
        }

        internal IntPtr Handle { get { return window; } }
        internal int ThreadId { get; private set; }

        HostWindow(Func<int, TalvorPort> findPort)
        {
            this.findPort = findPort;
            procedure = Procedure;
            using (var ready = new ManualResetEvent(false)) {
                var thread = new Thread(() => Run(ready)) { IsBackground = true, Name = "Talvor window" };
                thread.Start();
                ready.WaitOne();
            }
            if (startFailure != null)
                throw startFailure;
        }

        void Run(ManualResetEvent ready)
        {
            ThreadId = Thread.CurrentThread.ManagedThreadId;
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
                // A handler's exception must not cross the system's frames; out here it ends
                // the thread like any unhandled exception, with its own stack trace.
                if (handlerFailure != null)
                    handlerFailure.Throw();
            }
        }

        IntPtr Procedure(IntPtr hwnd, uint message, IntPtr wParam, IntPtr lParam)
        {
            if (message != TalvorNative.WM_HOST_MSG_ARRIVED && message != TalvorNative.WM_HOST_AUX_NOTIFY &&
                message != WM_STATUS_CHANGED)
                return DefWindowProcW(hwnd, message, wParam, lParam);
            try {
                long port = wParam.ToInt64();
                TalvorPort target = port >= 1 && port <= TalvorNative.MaxPorts ? findPort((int)port) : null;
                if (target != null) {
                    if (message == TalvorNative.WM_HOST_MSG_ARRIVED)
                        target.OnFrameNotice();
                    else if (message == TalvorNative.WM_HOST_AUX_NOTIFY)
                        target.OnAuxNotice();
                    else
                        target.OnStateNotice((int)lParam.ToInt64());
                }
            } catch (Exception e) {
                handlerFailure = ExceptionDispatchInfo.Capture(e);
            }
            return IntPtr.Zero;
        }
    }
}
