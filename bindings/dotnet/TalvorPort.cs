// TalvorPort.cs - one serial port of Talvor.dll as a .NET object: open, send, close, and an
// event per received frame.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Talvor
{
    /// <summary>A port of Talvor.dll: COM1..COM9 at 4800 baud 8N1, bracket frames.</summary>
    /// <remarks>
    /// Events are raised on the library's own window thread ("Talvor window"), one after the
    /// other, never at once; marshal to a UI thread yourself. An exception thrown by a handler
    /// is not caught: it ends the process, as an unhandled exception on any thread does.
    /// Subscribe before <see cref="Open"/>: a frame that comes while FrameReceived has no
    /// handler is fetched and dropped. An open port is held by the library until it is closed
    /// (or the process ends), also when the program drops its last reference.
    /// </remarks>
    public sealed class TalvorPort : IDisposable
    {
        static readonly TalvorPort[] openPorts = new TalvorPort[TalvorNative.MaxPorts];
        static readonly object[] portLocks = NewLocks();
        static readonly object statusGate = new object();
        static bool statusMessagesOn;
        // One char per byte, both ways; anything above U+00FF is refused, not replaced.
        static readonly Encoding Latin1 =
            Encoding.GetEncoding(28591, EncoderFallback.ExceptionFallback, DecoderFallback.ExceptionFallback);

        readonly int port;
        readonly byte[] receiveBuffer = new byte[TalvorNative.ReceiveBufferSize];  // window thread only
        volatile bool open;
        bool disposed;
        EventHandler<TalvorStateChangedEventArgs> stateChanged;

        /// <summary>A closed port object for COM<paramref name="port"/> (1..9).</summary>
        public TalvorPort(int port)
        {
            if (port < 1 || port > TalvorNative.MaxPorts)
                throw new ArgumentOutOfRangeException(nameof(port), port, "Talvor ports are 1 to 9 (COM1..COM9)");
            this.port = port;
        }

        public int Port { get { return port; } }
        public string PortName { get { return "COM" + port; } }
        public bool IsOpen { get { return open; } }

        /// <summary>One stored frame, brackets included, per event.</summary>
        public event EventHandler<TalvorFrameEventArgs> FrameReceived;

        /// <summary>Message 1026 was sent to the library's notification window for this port
        /// (by another program).</summary>
        public event EventHandler AuxNotifyReceived;

        /// <summary>The port's link state changed while this object has it open: Open, or
        /// Gone (the device went away: close and open the port again). Its own
        /// <see cref="Close"/> raises none. The
        /// first handler of the process asks Talvor.dll for these notices, which needs
        /// Talvor.dll 1.2.0 or later: NotSupportedException before.</summary>
        public event EventHandler<TalvorStateChangedEventArgs> StateChanged
        {
            add {
                EnableStatusMessages();
                lock (statusGate)
                    stateChanged += value;
            }
            remove {
                lock (statusGate)
                    stateChanged -= value;
            }
        }

        /// <summary>Opens COMn at 4800 8N1 and starts the library's reader.</summary>
        /// <exception cref="InvalidOperationException">open already, here or in another TalvorPort</exception>
        /// <exception cref="TalvorException">the library could not open the port</exception>
        public void Open()
        {
            lock (portLocks[port - 1]) {
                ThrowIfDisposed();
                if (open)
                    throw new InvalidOperationException(PortName + " is already open");
                // Before the first TalvorOpen: a port announces frames to the window that was
                // current when it was opened.
                HostWindow.Get(Find);
                lock (openPorts) {
                    if (openPorts[port - 1] != null)
                        throw new InvalidOperationException(PortName + " is already open in another TalvorPort");
                    // Listed first: a frame may be announced before TalvorOpen returns.
                    openPorts[port - 1] = this;
                }
                open = true;
                bool opened = false;
                try {
                    opened = TalvorNative.TalvorOpen(port) == 1;
                } finally {
                    if (!opened) {
                        open = false;
                        lock (openPorts)
                            openPorts[port - 1] = null;
                    }
                }
                if (!opened)
                    throw new TalvorException(port, PortName + " could not be opened" + Reason());
            }
        }

        /// <summary>Stops the reader and closes the port (at most about 1.6 s); frames and
        /// messages still waiting are dropped. Does nothing when closed.</summary>
        public void Close()
        {
            lock (portLocks[port - 1]) {
                if (!open)
                    return;
                TalvorNative.TalvorClose(port);
                open = false;
                lock (openPorts)
                    openPorts[port - 1] = null;
            }
        }

        public void Dispose()
        {
            lock (portLocks[port - 1]) {
                Close();
                disposed = true;
            }
        }

        /// <summary>Queues a message of 1 to 63 bytes, written as given (frame it yourself).</summary>
        /// <exception cref="ArgumentOutOfRangeException">empty, or more than 63 bytes: the
        /// library would drop it</exception>
        /// <exception cref="InvalidOperationException">the port is not open</exception>
        public void Send(byte[] message)
        {
            if (message == null)
                throw new ArgumentNullException(nameof(message));
            Send(message, 0, message.Length);
        }

        public void Send(byte[] buffer, int offset, int count)
        {
            if (buffer == null)
                throw new ArgumentNullException(nameof(buffer));
            if (offset < 0 || offset > buffer.Length)
                throw new ArgumentOutOfRangeException(nameof(offset));
            if (count < 1 || count > TalvorNative.MaxMessageLength || count > buffer.Length - offset)
                throw new ArgumentOutOfRangeException(nameof(count), count,
                    "a message is 1 to 63 bytes; the library drops any other");
            ThrowIfDisposed();
            if (!open)
                throw new InvalidOperationException(PortName + " is not open");
            byte[] message = buffer;
            if (offset != 0 || count != buffer.Length) {
                message = new byte[count];
                Buffer.BlockCopy(buffer, offset, message, 0, count);
            }
            if (TalvorNative.TalvorSendMsg(port, message, count) != 1)
                throw new TalvorException(port, PortName + " did not take the message: the library has it closed");
        }

        /// <summary>Sends the text with one byte per character (ISO-8859-1), as "[HELLO]".</summary>
        public void Send(string text)
        {
            if (text == null)
                throw new ArgumentNullException(nameof(text));
            Send(Latin1.GetBytes(text));
        }

        /// <summary>Counters and state of the link (Talvor.dll 1.2.0 or later).</summary>
        /// <exception cref="NotSupportedException">the DLL has no TalvorGetStatus</exception>
        public TalvorPortStatus GetStatus()
        {
            RequireExport("TalvorGetStatus");
            var status = new TalvorStatus { size = (uint)Marshal.SizeOf(typeof(TalvorStatus)) };
            // 0 only for a size below the DLL's or a bad port: neither can be the case here.
            if (TalvorNative.TalvorGetStatus(port, ref status) != 1)
                throw new TalvorException(port, "TalvorGetStatus failed for " + PortName);
            return new TalvorPortStatus(status);
        }

        /// <summary>The library's text for the port's last failure, "" when none (Talvor.dll
        /// 1.2.0 or later).</summary>
        /// <exception cref="NotSupportedException">the DLL has no TalvorGetLastError</exception>
        public string GetLastError()
        {
            RequireExport("TalvorGetLastError");
            return LastErrorText();
        }

        string LastErrorText()
        {
            var text = new byte[TalvorNative.ErrorTextSize];
            TalvorNative.TalvorGetLastError(port, text, text.Length);
            int end = Array.IndexOf(text, (byte)0);
            return Latin1.GetString(text, 0, end < 0 ? text.Length : end);
        }

        // Why an open failed, where the DLL can say.
        string Reason()
        {
            if (!TalvorNative.HasExport("TalvorGetLastError"))
                return " (no such device, or it does not take the line settings)";
            string text = LastErrorText();
            return text.Length > 0 ? ": " + text : "";
        }

        static void RequireExport(string name)
        {
            if (!TalvorNative.HasExport(name))
                throw new NotSupportedException("this Talvor.dll has no " + name + " (Talvor.dll 1.2.0 or later has)");
        }

        static void EnableStatusMessages()
        {
            lock (statusGate) {
                if (statusMessagesOn)
                    return;
                RequireExport("TalvorSetStatusMessage");
                if (TalvorNative.TalvorSetStatusMessage(HostWindow.WM_STATUS_CHANGED) != 1)
                    throw new TalvorException(0, "TalvorSetStatusMessage refused the message number");
                statusMessagesOn = true;
            }
        }

        void ThrowIfDisposed()
        {
            if (disposed)
                throw new ObjectDisposedException(PortName);
        }

        static TalvorPort Find(int port)
        {
            lock (openPorts)
                return openPorts[port - 1];
        }

        static object[] NewLocks()
        {
            var locks = new object[TalvorNative.MaxPorts];
            for (int i = 0; i < locks.Length; ++i)
                locks[i] = new object();
            return locks;
        }

        // The notices, on the window thread. One notice stands for one stored frame.
        internal void OnFrameNotice()
        {
            int length = TalvorNative.TalvorGetMsg(port, receiveBuffer);
            if (length <= 0)
                return;
            var frame = new byte[length];
            Buffer.BlockCopy(receiveBuffer, 0, frame, 0, length);
            FrameReceived?.Invoke(this, new TalvorFrameEventArgs(port, frame));
        }

        internal void OnAuxNotice()
        {
            AuxNotifyReceived?.Invoke(this, EventArgs.Empty);
        }

        internal void OnStateNotice(int state)
        {
            EventHandler<TalvorStateChangedEventArgs> handlers;
            lock (statusGate)
                handlers = stateChanged;
            handlers?.Invoke(this, new TalvorStateChangedEventArgs(port, (TalvorPortState)state));
        }

        internal static string Text(byte[] bytes)
        {
            return Latin1.GetString(bytes);
        }
    }

    public sealed class TalvorFrameEventArgs : EventArgs
    {
        internal TalvorFrameEventArgs(int port, byte[] frame)
        {
            Port = port;
            Frame = frame;
        }

        public int Port { get; }
        /// <summary>The frame's bytes, "[" and "]" included.</summary>
        public byte[] Frame { get; }
        /// <summary>The frame with one character per byte (ISO-8859-1).</summary>
        public string Text { get { return TalvorPort.Text(Frame); } }
    }

    public enum TalvorPortState
    {
        Closed = TalvorNative.StateClosed,
        Open = TalvorNative.StateOpen,
        /// <summary>The device went away (a USB adapter pulled); the port stays open until
        /// closed, and takes a new opening to work again.</summary>
        Gone = TalvorNative.StateGone,
    }

    public sealed class TalvorStateChangedEventArgs : EventArgs
    {
        internal TalvorStateChangedEventArgs(int port, TalvorPortState state)
        {
            Port = port;
            State = state;
        }

        public int Port { get; }
        public TalvorPortState State { get; }
    }

    /// <summary>A port's link health at one moment (see talvor.h, TalvorStatus).</summary>
    public sealed class TalvorPortStatus
    {
        internal TalvorPortStatus(TalvorStatus raw)
        {
            Raw = raw;
        }

        /// <summary>The fields as the DLL filled them.</summary>
        public TalvorStatus Raw { get; }
        public TalvorPortState State { get { return (TalvorPortState)Raw.state; } }
        public uint LastErrorCode { get { return Raw.lastErrorCode; } }
        /// <summary>null when no byte has come.</summary>
        public TimeSpan? SinceLastByte { get { return Span(Raw.msSinceLastByte); } }
        /// <summary>null when no keep-alive has come.</summary>
        public TimeSpan? SinceKeepAlive { get { return Span(Raw.msSinceKeepAlive); } }
        public int FramesWaiting { get { return (int)Raw.framesWaiting; } }
        public int MessagesWaiting { get { return (int)Raw.messagesWaiting; } }

        static TimeSpan? Span(uint ms)
        {
            return ms == TalvorNative.Never ? (TimeSpan?)null : TimeSpan.FromMilliseconds(ms);
        }
    }

    /// <summary>Talvor.dll refused or failed an operation.</summary>
    public class TalvorException : System.IO.IOException
    {
        public TalvorException(int port, string message) : base(message)
        {
            Port = port;
        }

        /// <summary>The port concerned, 0 for none.</summary>
        public int Port { get; }
    }
}
