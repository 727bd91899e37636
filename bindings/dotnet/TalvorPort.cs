// TalvorPort.cs - one serial port of Talvor.dll as a .NET object: open, send, close, and an
// event per received frame.
using System;
using System.Runtime.ConstrainedExecution;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;
using System.Text;
using System.Collections.Generic;
using System.Threading;
using System.Threading.Tasks;
using Microsoft.Win32.SafeHandles;

namespace Talvor
{
    /// <summary>A port of Talvor.dll: COM1..COM9 at 4800 baud 8N1, bracket frames.</summary>
    /// <remarks>
    /// Events are raised on the library's own event thread ("Talvor events"), one after the
    /// other, never at once; marshal to a UI thread yourself. An exception thrown by a handler
    /// goes to <see cref="HandlerFailed"/>, and the port keeps working; without a handler
    /// there it is an unhandled exception of the event thread: AppDomain.UnhandledException,
    /// then the process ends.
    /// Subscribe before <see cref="Open"/>: a frame that comes while FrameReceived has no
    /// handler stays in the library's queue for <see cref="ReceiveAsync"/>. <see cref="Close"/> and <see cref="Dispose"/> may be
    /// called from any thread, a handler included; from another thread they wait until a
    /// running handler of the port has returned, and no event of the port follows them.
    /// An open TalvorPort stays alive until Close or Dispose, as an open SerialPort does, even
    /// when the program keeps no reference to it.
    /// </remarks>
    public sealed class TalvorPort : IDisposable
    {
        // Holds each open TalvorPort, as SerialPort's event thread holds an open SerialPort:
        // one the program dropped still answers its device until Close or Dispose.
        static readonly PortSlot[] openPorts = new PortSlot[TalvorNative.MaxPorts];
        static readonly object[] portLocks = NewLocks();
        static readonly WaitHandle[] frameEvents = new WaitHandle[TalvorNative.MaxPorts];
        static readonly object statusGate = new object();
        static bool statusMessagesOn;
        static int lastSession;
        // The exit code of a process that an unhandled .NET exception ended.
        const int UnhandledExceptionExitCode = unchecked((int)0xE0434352);
        // One char per byte, both ways; anything above U+00FF is refused, not replaced.
        static readonly Encoding Latin1 =
            Encoding.GetEncoding(28591, EncoderFallback.ExceptionFallback, DecoderFallback.ExceptionFallback);

        // The slot, 1..9; for a port by name 0 until its first Open picks one.
        int port;
        readonly string deviceName;  // null: COM<port>
        readonly byte[] receiveBuffer = new byte[TalvorNative.ReceiveBufferSize];  // event thread only
        // Set while open; both written under portLocks[port - 1].
        PortHandle handle;
        volatile int session;
        bool countsLosses;
        ulong framesReplacedSeen;
        bool disposed;
        EventHandler<TalvorStateChangedEventArgs> stateChanged;
        EventHandler reconnected;
        uint reconnectMs;                                  // 0: off
        int traceBytes;                                    // 0: off, as last set here
        TalvorPortState lastState;                         // event thread
        readonly List<Receive> receives = new List<Receive>();  // under portLocks[port - 1]

        /// <summary>A closed port object for COM<paramref name="port"/> (1..9).</summary>
        /// <exception cref="ArgumentOutOfRangeException">port is not 1..9</exception>
        public TalvorPort(int port)
        {
            if (port < 1 || port > TalvorNative.MaxPorts)
                throw new ArgumentOutOfRangeException(nameof(port), port, "Talvor ports are 1 to 9 (COM1..COM9)");
            this.port = port;
        }

        /// <summary>A closed port object for a serial device by name: "COM17", or
        /// @"\\.\NAME" (Talvor.dll 1.3.0 or later). Open puts it on the lowest free slot
        /// (<see cref="Port"/>); <see cref="GetPorts"/> lists the names.</summary>
        /// <exception cref="ArgumentException">an empty name, or one of 64 characters or
        /// more</exception>
        public TalvorPort(string portName)
        {
            if (portName == null)
                throw new ArgumentNullException(nameof(portName));
            if (portName.Length == 0 || portName.Length >= TalvorNative.DeviceNameSize)
                throw new ArgumentException("a device name has 1 to 63 characters", nameof(portName));
            deviceName = portName;
        }

        /// <summary>The library's slot, 1..9; for a port made by name 0 until it is first
        /// opened.</summary>
        public int Port { get { return port; } }
        /// <summary>"COM1" .. "COM9", or the name given.</summary>
        public string PortName { get { return deviceName ?? "COM" + port; } }
        /// <summary>True from a successful <see cref="Open"/> to <see cref="Close"/>.</summary>
        public bool IsOpen { get { return session != 0; } }

        /// <summary>null (the default): events are raised on the library's event thread. Set
        /// it to a UI thread's context (SynchronizationContext.Current there, before Open) to
        /// have them raised on that thread, posted in their order; the frames are then fetched
        /// there too.</summary>
        public SynchronizationContext SynchronizationContext { get; set; }

        /// <summary>One stored frame, brackets included, per event.</summary>
        public event EventHandler<TalvorFrameEventArgs> FrameReceived;

        /// <summary>Frames the library replaced in its full receive queue (it keeps 32) because
        /// the handlers were slower than the device: raised before the next frame, with the
        /// count (Talvor.dll 1.2.0 or later).</summary>
        public event EventHandler<TalvorFramesLostEventArgs> FramesLost;

        /// <summary>A handler of this port threw: the exception, which the port survives (the
        /// event thread goes on with the next notice). Without a handler here the exception
        /// is left unhandled on the thread that raised the event: the runtime raises
        /// AppDomain.UnhandledException and ends the process (on .NET Core: its text and stack
        /// trace on standard error, exit code 0xE0434352). An exception of this event's own
        /// handler does the same.</summary>
        public event EventHandler<TalvorHandlerFailedEventArgs> HandlerFailed;

        /// <summary>Message 1026 was sent to the library's notification window for this port
        /// (by another program).</summary>
        public event EventHandler AuxNotifyReceived;

        /// <summary>The port's link state changed while this object has it open: Open (also
        /// for its own <see cref="Open"/>, to a handler added before it), or Gone (the device
        /// went away: close and open the port again, or set ReconnectInterval). Its own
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

        /// <summary>While the device is gone, the library reopens it this often until it is
        /// back (<see cref="Reconnected"/>); TimeSpan.Zero, the default, is off: a gone port
        /// then waits for Close and Open. 100 ms to 60 s (Talvor.dll 1.3.0 or later). Set
        /// before or after Open. While gone, Send throws TalvorException.</summary>
        /// <exception cref="ArgumentOutOfRangeException">neither zero nor 100 ms to 60 s</exception>
        /// <exception cref="NotSupportedException">not zero, and the DLL has no TalvorSetReconnect</exception>
        public TimeSpan ReconnectInterval
        {
            get { return TimeSpan.FromMilliseconds(reconnectMs); }
            set {
                double ms = value.TotalMilliseconds;
                if (ms != 0 && (ms < TalvorNative.ReconnectMinMs || ms > TalvorNative.ReconnectMaxMs))
                    throw new ArgumentOutOfRangeException(nameof(value), value, "zero, or 100 ms to 60 s");
                if (ms != 0)
                    RequireExport("TalvorSetReconnect");
                lock (portLocks[Math.Max(port, 1) - 1]) {
                    reconnectMs = (uint)ms;
                    if (IsOpen)
                        TalvorNative.TalvorSetReconnect(port, reconnectMs);
                }
            }
        }

        /// <summary>Has the library keep the last this many bytes of the port's traffic and
        /// events in memory (<see cref="GetTrace"/>): 16384 to 16777216, or 0, the default, for
        /// off. Set before or after Open; the library keeps it for the slot across Close and
        /// Open, with what it recorded.</summary>
        /// <exception cref="ArgumentOutOfRangeException">neither zero nor 16384 to 16777216</exception>
        /// <exception cref="NotSupportedException">the DLL has no TalvorSetTrace</exception>
        /// <exception cref="TalvorException">the library cannot allocate the ring</exception>
        public int TraceBytes
        {
            get { return traceBytes; }
            set {
                if (value != 0 && (value < TalvorNative.TraceMinBytes || value > TalvorNative.TraceMaxBytes))
                    throw new ArgumentOutOfRangeException(nameof(value), value, "zero, or 16384 to 16777216 bytes");
                RequireExport("TalvorSetTrace");
                lock (portLocks[Math.Max(port, 1) - 1]) {
                    // A port by name has no slot before its first Open, which sets it then.
                    if (port >= 1 && TalvorNative.TalvorSetTrace(port, (uint)value) != 1)
                        throw new TalvorException(port, "TalvorSetTrace cannot keep " + value + " bytes for " + PortName);
                    traceBytes = value;
                }
            }
        }

        /// <summary>The trace's records, oldest first (talvor.h's TalvorTraceRecord, back to
        /// back): write them to a file for talvor-monitor --trace-file and talvor-sim
        /// --replay-trace. Empty while off.</summary>
        /// <exception cref="NotSupportedException">the DLL has no TalvorGetTrace</exception>
        public byte[] GetTrace()
        {
            RequireExport("TalvorGetTrace");
            if (port < 1)
                return new byte[0];
            int needed = TalvorNative.TalvorGetTrace(port, null, 0);
            // The ring's size holds every record; what was needed may have grown meanwhile.
            var records = new byte[Math.Max(needed + 65536, traceBytes)];
            int length = TalvorNative.TalvorGetTrace(port, records, records.Length);
            Array.Resize(ref records, Math.Max(length, 0));
            return records;
        }

        /// <summary>The device is back after it had gone, reopened by the library
        /// (<see cref="ReconnectInterval"/>); raised after StateChanged(Open). Its first
        /// handler asks the DLL for state notices, as StateChanged does.</summary>
        public event EventHandler Reconnected
        {
            add {
                EnableStatusMessages();
                lock (statusGate)
                    reconnected += value;
            }
            remove {
                lock (statusGate)
                    reconnected -= value;
            }
        }

        /// <summary>Opens the port at 4800 8N1 and starts the library's reader.</summary>
        /// <remarks>A refused Open changes nothing: an open object stays open on its slot.</remarks>
        /// <exception cref="InvalidOperationException">open already, here or in another
        /// TalvorPort; for a port by name, no slot free</exception>
        /// <exception cref="UnauthorizedAccessException">the port is held by another program, or
        /// access to it is denied (Win32 error 5 or 32); InnerException is the TalvorException
        /// with the library's text and code</exception>
        /// <exception cref="ArgumentException">for a port by name, the library takes the name
        /// for no serial device (error 123 or 206); InnerException as above</exception>
        /// <exception cref="TalvorException">any other failure of the library to open the port:
        /// no such port (error 2 or 3), or a device that takes no line settings</exception>
        /// <exception cref="ObjectDisposedException">after Dispose</exception>
        /// <exception cref="NotSupportedException">a port by name, and a Talvor.dll before
        /// 1.3.0</exception>
        public void Open()
        {
            int slot = port;
            if (deviceName != null) {
                RequireExport("TalvorOpenName");
                // Before a slot is picked: an open object must stay on its own.
                if (slot != 0) {
                    lock (portLocks[slot - 1])
                        ThrowIfOpen();
                }
                slot = FreeSlot(slot);
                if (slot == 0)
                    throw new InvalidOperationException("all " + TalvorNative.MaxPorts + " slots are open");
            }
            lock (portLocks[slot - 1]) {
                ThrowIfOpen();
                port = slot;
                // Before the first TalvorOpen: a port announces frames to the window that was
                // current when it was opened.
                HostWindow host = HostWindow.Get(Deliver);
                var entry = new PortSlot(this);
                lock (openPorts) {
                    if (openPorts[port - 1] != null)
                        throw new InvalidOperationException(PortName + " is already open in another TalvorPort");
                    openPorts[port - 1] = entry;
                }
                // Before TalvorOpen: a frame may be announced before it returns.
                int mine = Interlocked.Increment(ref lastSession);
                host.StartSession(port, mine);
                // The library keeps a slot's interval across closes: every opening sets its own.
                if (reconnectMs != 0 || TalvorNative.HasExport("TalvorSetReconnect"))
                    TalvorNative.TalvorSetReconnect(port, reconnectMs);
                // A trace asked for before the slot was known (a port by name).
                if (traceBytes != 0)
                    TalvorNative.TalvorSetTrace(port, (uint)traceBytes);
                lastState = TalvorPortState.Closed;
                bool opened = false;
                try {
                    opened = (deviceName == null ? TalvorNative.TalvorOpen(port)
                                                 : TalvorNative.TalvorOpenName(port, deviceName)) == 1;
                    if (opened)
                        handle = new PortHandle(port, entry);
                } finally {
                    if (!opened) {
                        host.StartSession(port, 0);
                        lock (openPorts)
                            openPorts[port - 1] = null;
                    }
                }
                if (!opened)
                    throw OpenFailure();
                countsLosses = TalvorNative.HasExport("TalvorGetStatus");
                framesReplacedSeen = countsLosses ? RawStatus().framesReplaced : 0;
                session = mine;
            }
        }

        void ThrowIfOpen()
        {
            ThrowIfDisposed();
            if (IsOpen)
                throw new InvalidOperationException(PortName + " is already open");
        }

        // The slot a port by name takes: its last one while that is free, else the lowest free.
        static int FreeSlot(int last)
        {
            lock (openPorts) {
                if (last != 0 && openPorts[last - 1] == null && TalvorNative.TalvorGetPort(last) == 0)
                    return last;
                for (int slot = 1; slot <= TalvorNative.MaxPorts; ++slot) {
                    if (openPorts[slot - 1] == null && TalvorNative.TalvorGetPort(slot) == 0)
                        return slot;
                }
            }
            return 0;
        }

        /// <summary>The machine's serial ports as the library lists them (Talvor.dll 1.3.0 or
        /// later): names for <see cref="TalvorPort(string)"/>, with what Windows says of each.</summary>
        /// <exception cref="NotSupportedException">the DLL has no TalvorListPorts</exception>
        public static TalvorPortDescription[] GetPorts()
        {
            RequireExport("TalvorListPorts");
            for (int capacity = 16; ; capacity *= 2) {
                var records = new TalvorPortInfo[capacity];
                records[0].size = (uint)TalvorNative.PortInfoSize;
                int count = TalvorNative.TalvorListPorts(records, capacity);
                if (count < 0)
                    throw new TalvorException(0, "TalvorListPorts refused the records");
                if (count > capacity)
                    continue;  // more ports than records: again, with room for all
                var ports = new TalvorPortDescription[count];
                for (int i = 0; i < count; ++i)
                    ports[i] = new TalvorPortDescription(records[i]);
                return ports;
            }
        }

        /// <summary>The next frame, for a port without a FrameReceived handler (Talvor.dll 1.3.0
        /// or later): waits on the library's frame event, no thread held meanwhile, and
        /// completes with the frame's bytes, "[" and "]" included. Calls may overlap; each
        /// gets a frame of its own, in the order the frames came to them.</summary>
        /// <exception cref="InvalidOperationException">the port is not open, or has a
        /// FrameReceived handler (which takes the frames); the task faults with it when the
        /// port is closed before a frame comes</exception>
        /// <exception cref="OperationCanceledException">the task, when cancellationToken is
        /// canceled first</exception>
        /// <exception cref="NotSupportedException">the DLL has no TalvorGetMsgEvent</exception>
        public Task<byte[]> ReceiveAsync(CancellationToken cancellationToken = default(CancellationToken))
        {
            RequireExport("TalvorGetMsgEvent");
            lock (portLocks[Math.Max(port, 1) - 1]) {
                ThrowIfDisposed();
                if (!IsOpen)
                    throw new InvalidOperationException(PortName + " is not open");
                if (FrameReceived != null)
                    throw new InvalidOperationException("FrameReceived takes the frames of " + PortName +
                                                        ": ReceiveAsync is for a port without a handler");
                var receive = new Receive(this, session);
                receives.Add(receive);
                receive.Start(cancellationToken);
                return receive.Task;
            }
        }

        // The library's frame event of the slot: the same handle as long as the DLL is loaded.
        static WaitHandle FrameEvent(int port)
        {
            lock (frameEvents) {
                if (frameEvents[port - 1] == null)
                    frameEvents[port - 1] = new ManualResetEvent(false) {
                        SafeWaitHandle = new SafeWaitHandle(TalvorNative.TalvorGetMsgEvent(port), false),
                    };
                return frameEvents[port - 1];
            }
        }

        // One ReceiveAsync: a wait on the frame event in the thread pool, taken up again when
        // another took the frame first.
        sealed class Receive
        {
            readonly TalvorPort owner;
            readonly int session;
            readonly TaskCompletionSource<byte[]> done =
                new TaskCompletionSource<byte[]>(TaskCreationOptions.RunContinuationsAsynchronously);
            RegisteredWaitHandle wait;
            CancellationTokenRegistration cancel;

            internal Receive(TalvorPort owner, int session)
            {
                this.owner = owner;
                this.session = session;
            }

            internal Task<byte[]> Task { get { return done.Task; } }

            internal void Start(CancellationToken token)
            {
                Arm();
                cancel = token.Register(() => End(task => task.TrySetCanceled(token)));
            }

            void Arm()
            {
                RegisteredWaitHandle armed = ThreadPool.RegisterWaitForSingleObject(
                    FrameEvent(owner.port), (state, timedOut) => Take(), null, Timeout.Infinite, true);
                lock (this) {
                    if (done.Task.IsCompleted)
                        armed.Unregister(null);
                    else
                        wait = armed;
                }
            }

            void Take()
            {
                lock (portLocks[owner.port - 1]) {
                    if (done.Task.IsCompleted || owner.session != session)
                        return;  // Close ends it
                    int length = TalvorNative.TalvorGetMsg(owner.port, owner.receiveBuffer);
                    if (length <= 0) {
                        Arm();  // another took it
                        return;
                    }
                    var frame = new byte[length];
                    Buffer.BlockCopy(owner.receiveBuffer, 0, frame, 0, length);
                    End(task => task.TrySetResult(frame));
                }
            }

            internal void End(Action<TaskCompletionSource<byte[]>> how)
            {
                lock (this) {
                    wait?.Unregister(null);
                    wait = null;
                }
                cancel.Dispose();
                lock (portLocks[owner.port - 1])
                    owner.receives.Remove(this);
                how(done);
            }
        }

        /// <summary>Stops the reader and closes the port (at most about 1.6 s); frames and
        /// messages still waiting are dropped. Does nothing when closed. From any thread, a
        /// handler included; from another thread it first waits for a running handler of the
        /// port to return (so a handler must not wait for a thread that is closing its port).
        /// No event of this port is raised after it.</summary>
        public void Close()
        {
            if (port == 0)
                return;  // a port by name, never opened
            lock (portLocks[port - 1]) {
                if (handle == null)
                    return;
                session = 0;
                HostWindow.Get(Deliver).StartSession(port, 0);
                handle.Dispose();  // TalvorClose
                handle = null;
                foreach (Receive receive in receives.ToArray())
                    receive.End(done => done.TrySetException(new InvalidOperationException(PortName + " was closed")));
            }
        }

        /// <summary><see cref="Close"/>, and the object cannot be opened again: Open and Send
        /// throw ObjectDisposedException.</summary>
        public void Dispose()
        {
            lock (portLocks[Math.Max(port, 1) - 1]) {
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

        /// <summary>Queues bytes offset..offset+count-1 of buffer as one message (1 to 63 bytes).</summary>
        /// <exception cref="ArgumentOutOfRangeException">count is not 1..63, or the range
        /// leaves buffer</exception>
        /// <exception cref="InvalidOperationException">the port is not open</exception>
        /// <exception cref="ObjectDisposedException">after Dispose</exception>
        /// <exception cref="TalvorException">the device has gone (Talvor.dll 1.3.0 or later)</exception>
        public void Send(byte[] buffer, int offset, int count)
        {
            if (buffer == null)
                throw new ArgumentNullException(nameof(buffer));
            if (offset < 0 || offset > buffer.Length)
                throw new ArgumentOutOfRangeException(nameof(offset), offset,
                    "offset is outside the buffer of " + buffer.Length + " bytes");
            if (count > buffer.Length - offset && count >= 0)
                throw new ArgumentOutOfRangeException(nameof(count), count,
                    "offset " + offset + " and count " + count + " run past the end of the buffer of " +
                    buffer.Length + " bytes");
            if (count < 1 || count > TalvorNative.MaxMessageLength)
                throw new ArgumentOutOfRangeException(nameof(count), count,
                    "a message is 1 to 63 bytes; the library drops any other");
            ThrowIfDisposed();
            if (!IsOpen)
                throw new InvalidOperationException(PortName + " is not open");
            byte[] message = buffer;
            if (offset != 0 || count != buffer.Length) {
                message = new byte[count];
                Buffer.BlockCopy(buffer, offset, message, 0, count);
            }
            if (TalvorNative.TalvorSendMsg(port, message, count) != 1) {
                // Since 1.3.0 a port whose device has gone takes no message.
                bool gone = TalvorNative.HasExport("TalvorGetStatus") &&
                            RawStatus().state == TalvorNative.StateGone;
                throw new TalvorException(port, gone ? PortName + "'s device has gone: the message was not queued"
                                                     : PortName + " did not take the message: the library has it closed");
            }
        }

        /// <summary>Sends the text with one byte per character (ISO-8859-1), as "[HELLO]".</summary>
        /// <exception cref="EncoderFallbackException">a character above U+00FF</exception>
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
            return new TalvorPortStatus(RawStatus());
        }

        TalvorStatus RawStatus()
        {
            var status = new TalvorStatus { size = (uint)Marshal.SizeOf(typeof(TalvorStatus)) };
            // 0 only for a size below the DLL's or a bad port: neither can be the case here.
            if (TalvorNative.TalvorGetStatus(port, ref status) != 1)
                throw new TalvorException(port, "TalvorGetStatus failed for " + PortName);
            return status;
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

        // Win32 codes of a failed CreateFile, as SerialPort and FileStream sort them.
        const int ERROR_ACCESS_DENIED = 5, ERROR_SHARING_VIOLATION = 32, ERROR_INVALID_NAME = 123,
                  ERROR_FILENAME_EXCED_RANGE = 206, ERROR_FILE_NOT_FOUND = 2, ERROR_PATH_NOT_FOUND = 3;

        // The exception .NET users catch for an open the library refused, with its text and
        // code: access denied and a bad name as the framework's own kinds, the rest as IOException.
        Exception OpenFailure()
        {
            if (!TalvorNative.HasExport("TalvorGetLastError"))
                return new TalvorException(port, PortName + " could not be opened (no such device, or it does not take the line settings)");
            int code = TalvorNative.HasExport("TalvorGetStatus") ? (int)RawStatus().lastErrorCode : 0;
            string text = LastErrorText();
            string prefix = "Port is not found (CreateFile)";
            // The library names every failed CreateFile so; only 2 and 3 mean that.
            if (text.StartsWith(prefix, StringComparison.Ordinal) && code != ERROR_FILE_NOT_FOUND &&
                code != ERROR_PATH_NOT_FOUND)
                text = "CreateFile failed" + text.Substring(prefix.Length);
            string why = text.Length > 0 ? ": " + text : "";
            switch (code) {
            case ERROR_ACCESS_DENIED:
            case ERROR_SHARING_VIOLATION:
                string message = PortName + " could not be opened: access is denied (another program may have it open)" + why;
                return new UnauthorizedAccessException(message, new TalvorException(port, message, code));
            case ERROR_INVALID_NAME:
            case ERROR_FILENAME_EXCED_RANGE:
                message = PortName + " could not be opened: no serial device has that name" + why;
                return new ArgumentException(message, "portName", new TalvorException(port, message, code));
            default:
                return new TalvorException(port, PortName + " could not be opened" + why, code);
            }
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

        static object[] NewLocks()
        {
            var locks = new object[TalvorNative.MaxPorts];
            for (int i = 0; i < locks.Length; ++i)
                locks[i] = new object();
            return locks;
        }

        // On the event thread, one notice at a time; or posted to the port's context.
        static void Deliver(HostWindow.Notice notice)
        {
            TalvorPort target;
            lock (openPorts) {
                PortSlot slot = openPorts[notice.Port - 1];
                if (slot == null)
                    return;
                target = slot.Owner;
            }
            SynchronizationContext context = target.SynchronizationContext;
            if (context != null)
                context.Post(state => target.Raise((HostWindow.Notice)state), notice);
            else
                target.Raise(notice);
        }

        // The port's lock is held while its handlers run, so that a Close on another thread
        // waits for them.
        void Raise(HostWindow.Notice notice)
        {
            lock (portLocks[port - 1]) {
                if (session != notice.Session)
                    return;  // closed since, or a notice of an earlier session
                try {
                    if (notice.Message == TalvorNative.WM_HOST_MSG_ARRIVED)
                        OnFrameNotice();
                    else if (notice.Message == TalvorNative.WM_HOST_AUX_NOTIFY)
                        AuxNotifyReceived?.Invoke(this, EventArgs.Empty);
                    else
                        OnStateNotice(notice.State);
                } catch (Exception e) {
                    OnHandlerFailed(e);
                }
            }
        }

        // Without a HandlerFailed handler the exception leaves the thread that raised the
        // event, with its own stack: the runtime raises AppDomain.UnhandledException (a
        // SynchronizationContext's thread gets it as any exception of its own).
        void OnHandlerFailed(Exception failure)
        {
            EventHandler<TalvorHandlerFailedEventArgs> report = HandlerFailed;
            if (report != null) {
                try {
                    report(this, new TalvorHandlerFailedEventArgs(port, failure));
                    return;
                } catch (Exception e) {
                    failure = e;
                }
            }
            // The last handler, after the program's own: it reports and ends the process as
            // the runtime would. The runtime's report reads the stack's line numbers, which
            // under Wine was seen to hang the whole process, the library's threads included.
            AppDomain.CurrentDomain.UnhandledException += (sender, e) => {
                if (e.ExceptionObject != failure)
                    return;
                Console.Error.WriteLine("Unhandled Exception: " + Describe(failure));
                Console.Error.Flush();
                Environment.Exit(UnhandledExceptionExitCode);
            };
            ExceptionDispatchInfo.Capture(failure).Throw();
        }

        // As Exception.ToString, without file names and lines (see above).
        static string Describe(Exception e)
        {
            var text = new StringBuilder();
            for (string prefix = ""; e != null; e = e.InnerException, prefix = " ---> ") {
                text.Append(prefix).Append(e.GetType().FullName).Append(": ").Append(e.Message);
                text.AppendLine().Append(new System.Diagnostics.StackTrace(e, false));
            }
            return text.ToString();
        }

        // One notice stands for one stored frame; after frames were replaced it may find none.
        void OnFrameNotice()
        {
            // Without a handler the frame stays for ReceiveAsync.
            int length = FrameReceived != null ? TalvorNative.TalvorGetMsg(port, receiveBuffer) : 0;
            if (countsLosses) {
                ulong replaced = RawStatus().framesReplaced;
                if (replaced > framesReplacedSeen) {
                    long lost = (long)(replaced - framesReplacedSeen);
                    framesReplacedSeen = replaced;
                    FramesLost?.Invoke(this, new TalvorFramesLostEventArgs(port, lost));
                }
            }
            if (length <= 0 || session == 0)
                return;
            var frame = new byte[length];
            Buffer.BlockCopy(receiveBuffer, 0, frame, 0, length);
            FrameReceived?.Invoke(this, new TalvorFrameEventArgs(port, frame));
        }

        void OnStateNotice(int state)
        {
            EventHandler<TalvorStateChangedEventArgs> handlers;
            lock (statusGate)
                handlers = stateChanged;
            var now = (TalvorPortState)state;
            bool back = lastState == TalvorPortState.Gone && now == TalvorPortState.Open;
            lastState = now;
            handlers?.Invoke(this, new TalvorStateChangedEventArgs(port, now));
            if (back) {
                EventHandler backHandlers;
                lock (statusGate)
                    backHandlers = reconnected;
                backHandlers?.Invoke(this, EventArgs.Empty);
            }
        }

        // Released by Close, or by the finalizer of a port the program dropped.
        internal static void Released(int port, PortSlot slot)
        {
            lock (openPorts) {
                if (openPorts[port - 1] == slot)
                    openPorts[port - 1] = null;
            }
        }

        internal static string Text(byte[] bytes)
        {
            return Latin1.GetString(bytes);
        }
    }

    // A port's entry in the table of open ports.
    sealed class PortSlot
    {
        internal PortSlot(TalvorPort owner)
        {
            Owner = owner;
        }

        internal TalvorPort Owner { get; }
    }

    // An open port of the library, closed by Close or Dispose (and by the runtime's release of
    // handles should it ever collect the open TalvorPort).
    sealed class PortHandle : SafeHandle
    {
        readonly PortSlot slot;

        internal PortHandle(int port, PortSlot slot) : base(IntPtr.Zero, true)
        {
            this.slot = slot;
            SetHandle(new IntPtr(port));
        }

        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }

        [ReliabilityContract(Consistency.WillNotCorruptState, Cer.Success)]
        protected override bool ReleaseHandle()
        {
            int port = handle.ToInt32();
            TalvorNative.TalvorClose(port);
            TalvorPort.Released(port, slot);
            return true;
        }
    }

    /// <summary>A received frame: <see cref="TalvorPort.FrameReceived"/>.</summary>
    public sealed class TalvorFrameEventArgs : EventArgs
    {
        /// <summary>A frame of COM<paramref name="port"/> (for tests of handlers, too).</summary>
        public TalvorFrameEventArgs(int port, byte[] frame)
        {
            Port = port;
            Frame = frame ?? throw new ArgumentNullException(nameof(frame));
        }

        /// <summary>The port number, 1..9.</summary>
        public int Port { get; }
        /// <summary>The frame's bytes, "[" and "]" included.</summary>
        public byte[] Frame { get; }
        /// <summary>The frame with one character per byte (ISO-8859-1).</summary>
        public string Text { get { return TalvorPort.Text(Frame); } }
    }

    /// <summary>A handler's exception: <see cref="TalvorPort.HandlerFailed"/>.</summary>
    public sealed class TalvorHandlerFailedEventArgs : EventArgs
    {
        /// <summary>A handler of COM<paramref name="port"/> threw <paramref name="exception"/>.</summary>
        public TalvorHandlerFailedEventArgs(int port, Exception exception)
        {
            Port = port;
            Exception = exception ?? throw new ArgumentNullException(nameof(exception));
        }

        /// <summary>The port number, 1..9.</summary>
        public int Port { get; }
        /// <summary>What the handler threw.</summary>
        public Exception Exception { get; }
    }

    /// <summary>Frames lost to slow handlers: <see cref="TalvorPort.FramesLost"/>.</summary>
    public sealed class TalvorFramesLostEventArgs : EventArgs
    {
        /// <summary>Count frames of COM<paramref name="port"/> lost.</summary>
        public TalvorFramesLostEventArgs(int port, long count)
        {
            Port = port;
            Count = count;
        }

        /// <summary>The port number, 1..9.</summary>
        public int Port { get; }
        /// <summary>Frames replaced in the full receive queue since the last event.</summary>
        public long Count { get; }
    }

    /// <summary>A serial port of the machine: <see cref="TalvorPort.GetPorts"/>.</summary>
    public sealed class TalvorPortDescription
    {
        /// <summary>A description of the record as the DLL filled it.</summary>
        public TalvorPortDescription(TalvorPortInfo info)
        {
            Name = info.name ?? "";
            Description = info.description ?? "";
            HardwareId = info.hardwareId ?? "";
            VendorId = (int)info.vendorId;
            ProductId = (int)info.productId;
            Slot = info.slot;
        }

        /// <summary>"COM17": what <see cref="TalvorPort(string)"/> takes.</summary>
        public string Name { get; }
        /// <summary>As Windows shows it: "USB Serial Port (COM17)".</summary>
        public string Description { get; }
        /// <summary>"USB\VID_0403&amp;PID_6001..."; "" when unknown.</summary>
        public string HardwareId { get; }
        /// <summary>The USB vendor number, 0 when unknown.</summary>
        public int VendorId { get; }
        /// <summary>The USB product number, 0 when unknown.</summary>
        public int ProductId { get; }
        /// <summary>The slot of this library that has it open, 0 when none.</summary>
        public int Slot { get; }
    }

    /// <summary>A port's link state (talvor.h's TALVOR_STATE_*).</summary>
    public enum TalvorPortState
    {
        /// <summary>Never opened, or closed.</summary>
        Closed = TalvorNative.StateClosed,
        /// <summary>Open, the device there as far as the library knows.</summary>
        Open = TalvorNative.StateOpen,
        /// <summary>The device went away (a USB adapter pulled); the port stays open until
        /// closed, and takes a new opening to work again.</summary>
        Gone = TalvorNative.StateGone,
    }

    /// <summary>A change of a port's link state: <see cref="TalvorPort.StateChanged"/>.</summary>
    public sealed class TalvorStateChangedEventArgs : EventArgs
    {
        /// <summary>COM<paramref name="port"/> is now in <paramref name="state"/>.</summary>
        public TalvorStateChangedEventArgs(int port, TalvorPortState state)
        {
            Port = port;
            State = state;
        }

        /// <summary>The port number, 1..9.</summary>
        public int Port { get; }
        /// <summary>The new state.</summary>
        public TalvorPortState State { get; }
    }

    /// <summary>A port's link health at one moment (see talvor.h, TalvorStatus).</summary>
    public sealed class TalvorPortStatus
    {
        /// <summary>The status of the fields as the DLL filled them.</summary>
        public TalvorPortStatus(TalvorStatus raw)
        {
            Raw = raw;
        }

        /// <summary>The fields as the DLL filled them.</summary>
        public TalvorStatus Raw { get; }
        /// <summary>The link state.</summary>
        public TalvorPortState State { get { return (TalvorPortState)Raw.state; } }
        /// <summary>Win32 code of the port's last failure, 0 when none.</summary>
        public uint LastErrorCode { get { return Raw.lastErrorCode; } }
        /// <summary>null when no byte has come.</summary>
        public TimeSpan? SinceLastByte { get { return Span(Raw.msSinceLastByte); } }
        /// <summary>null when no keep-alive has come.</summary>
        public TimeSpan? SinceKeepAlive { get { return Span(Raw.msSinceKeepAlive); } }
        /// <summary>Frames in the receive queue.</summary>
        public int FramesWaiting { get { return (int)Raw.framesWaiting; } }
        /// <summary>Messages in the send queue.</summary>
        public int MessagesWaiting { get { return (int)Raw.messagesWaiting; } }
        /// <summary>Bytes read from the device.</summary>
        public long BytesReceived { get { return (long)Raw.bytesReceived; } }
        /// <summary>Frames stored in the receive queue.</summary>
        public long FramesStored { get { return (long)Raw.framesStored; } }
        /// <summary>Frames replaced in a full receive queue (lost).</summary>
        public long FramesReplaced { get { return (long)Raw.framesReplaced; } }
        /// <summary>Frames dropped for being longer than 8191 bytes.</summary>
        public long FramesTooLong { get { return (long)Raw.framesTooLong; } }
        /// <summary>Bytes that came outside any frame.</summary>
        public long BytesOutsideFrames { get { return (long)Raw.bytesOutsideFrames; } }
        /// <summary>Keep-alives the library answered.</summary>
        public long KeepAlivesAnswered { get { return (long)Raw.keepAlivesAnswered; } }
        /// <summary>Messages written to the device.</summary>
        public long MessagesWritten { get { return (long)Raw.messagesWritten; } }
        /// <summary>Messages dropped: empty, or 64 bytes and longer.</summary>
        public long MessagesDropped { get { return (long)Raw.messagesDropped; } }
        /// <summary>Messages replaced in a full send queue.</summary>
        public long MessagesReplaced { get { return (long)Raw.messagesReplaced; } }
        /// <summary>Writes that failed.</summary>
        public long WritesFailed { get { return (long)Raw.writesFailed; } }
        /// <summary>Framing errors the line reported.</summary>
        public long FramingErrors { get { return (long)Raw.framingErrors; } }
        /// <summary>Parity errors the line reported.</summary>
        public long ParityErrors { get { return (long)Raw.parityErrors; } }
        /// <summary>Overruns (CE_OVERRUN and CE_RXOVER).</summary>
        public long OverrunErrors { get { return (long)Raw.overrunErrors; } }
        /// <summary>Breaks on the line.</summary>
        public long Breaks { get { return (long)Raw.breaks; } }
        /// <summary>Times the device went away.</summary>
        public long DeviceGone { get { return (long)Raw.deviceGone; } }
        /// <summary>Messages emptied out of the send queue unwritten, by a close or a
        /// reconnect (Talvor.dll 1.3.0; 0 before).</summary>
        public long MessagesCleared { get { return (long)Raw.messagesCleared; } }
        /// <summary>Times the library reopened the gone device (Talvor.dll 1.3.0; 0 before).</summary>
        public long Reconnects { get { return (long)Raw.reconnects; } }
        /// <summary>Since the last reconnect; null when none.</summary>
        public TimeSpan? SinceReconnect { get { return Raw.reconnects == 0 ? null : Span(Raw.msSinceReconnect); } }

        static TimeSpan? Span(uint ms)
        {
            return ms == TalvorNative.Never ? (TimeSpan?)null : TimeSpan.FromMilliseconds(ms);
        }
    }

    /// <summary>Talvor.dll refused or failed an operation.</summary>
    public class TalvorException : System.IO.IOException
    {
        /// <summary>A failure on COM<paramref name="port"/> (0 for none).</summary>
        public TalvorException(int port, string message) : this(port, message, 0)
        {
        }

        /// <summary>A failure on COM<paramref name="port"/> (0 for none) with the Win32 code
        /// the library recorded (0 for none); HResult is then that code's HRESULT.</summary>
        public TalvorException(int port, string message, int nativeErrorCode) : base(message)
        {
            Port = port;
            NativeErrorCode = nativeErrorCode;
            if (nativeErrorCode > 0)
                HResult = unchecked((int)0x80070000) | (nativeErrorCode & 0xFFFF);
        }

        /// <summary>The port concerned, 0 for none.</summary>
        public int Port { get; }
        /// <summary>The Win32 code of the library's last failure on the port (its
        /// LastErrorCode: 2 no such port, 5 access denied ...), 0 when none.</summary>
        public int NativeErrorCode { get; }
    }
}
