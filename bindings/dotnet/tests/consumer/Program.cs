// A program that uses the NuGet package as a user would; consumer_run_test drives it.
//
//   Consumer run PORT MESSAGE   open, print each frame event, send MESSAGE after the first
//                               frame; close at the first line (or end) of standard input
//   Consumer errors PORT        what each misuse throws, PORT being a port with no device
//   Consumer open-fails PORT    the exception of an open that fails
//   Consumer raw                TalvorNative alone, and which Talvor.dll the process loaded
//   Consumer throw PORT [report]  a FrameReceived handler that throws at "[boom]"; with
//                               report, a HandlerFailed handler; without, an
//                               AppDomain.UnhandledException handler that prints it
//   Consumer dispose PORT       Dispose inside a handler, and from another thread during one
//   Consumer collect PORT       an open TalvorPort dropped without Dispose, then a collection;
//                               its handler still prints the frames until the first input line
//   Consumer open-kinds NAME... what Open of each port by name throws: type, inner, code, text
//   Consumer slow PORT COUNT    a handler that takes 100 ms a frame; ends once COUNT frames
//                               were received or reported lost
//   Consumer reopen PORT        open, close at the first state event, open a new TalvorPort
//   Consumer context PORT       events on a SynchronizationContext of its own: two frames
//   Consumer unplug PORT OTHER  the state events until the device goes, then Send and Close
//   Consumer reconnect PORT     with ReconnectInterval: gone, back, a message after
//   Consumer receive PORT       ReceiveAsync: a frame, a cancellation, a frame, a Close
//   Consumer named NAME         a port by name on the lowest free slot, and the list
//   Consumer trace PORT         TraceBytes and GetTrace: the kinds of the records at the
//                               first frame, kept after Close, off
using System;
using System.Collections.Generic;
using System.Linq;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using System.Threading.Tasks;
using Talvor;

static class Program
{
    [DllImport("kernel32.dll", CharSet = CharSet.Unicode)]
    static extern IntPtr GetModuleHandleW(string name);
    [DllImport("kernel32.dll", CharSet = CharSet.Unicode)]
    static extern int GetModuleFileNameW(IntPtr module, StringBuilder name, int size);

    static int mainThread;

    static string LoadedDll()
    {
        var name = new StringBuilder(1024);
        GetModuleFileNameW(GetModuleHandleW("Talvor.dll"), name, name.Capacity);
        return name.ToString();
    }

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

    static string ThreadOfEvent()
    {
        Thread t = Thread.CurrentThread;
        return t.ManagedThreadId != mainThread && t.Name == "Talvor events"
            ? "the event thread" : "thread " + t.ManagedThreadId + " (" + t.Name + ")";
    }

    static int Run(int number, string message)
    {
        int frames = 0;
        using (var port = new TalvorPort(number)) {
            port.FrameReceived += (sender, e) => {
                int n = Interlocked.Increment(ref frames);
                Console.WriteLine("{0} frame {1} ({2} bytes) on {3}", port.PortName, Printable(e.Frame),
                                  e.Frame.Length, ThreadOfEvent());
                if (n == 1) {
                    port.Send(message);
                    Console.WriteLine("{0} sent {1}", port.PortName, message);
                }
            };
            // The link-health notices and counters where the DLL has them (1.2.0 and later).
            bool health = TalvorNative.HasExport("TalvorGetStatus");
            if (health)
                port.StateChanged += (sender, e) =>
                    Console.WriteLine("{0} state {1} on {2}", port.PortName, e.State, ThreadOfEvent());
            port.Open();
            Console.WriteLine("{0} open, Talvor.dll from {1}", port.PortName, LoadedDll());
            Console.ReadLine();
            if (health) {
                TalvorPortStatus status = port.GetStatus();
                Console.WriteLine("{0} status: {1}, {2} frames stored, {3} keep-alives answered, " +
                                  "{4} bytes received, last error \"{5}\"", port.PortName,
                                  status.State, status.FramesStored, status.KeepAlivesAnswered,
                                  status.BytesReceived, port.GetLastError());
            }
            port.Close();
            Console.WriteLine("{0} closed after {1} frames, IsOpen {2}", port.PortName,
                              Volatile.Read(ref frames), port.IsOpen);
        }
        return 0;
    }

    static void Case(string what, Action action)
    {
        string result = "ok";
        try {
            action();
        } catch (Exception e) {
            result = e.GetType().Name;
        }
        Console.WriteLine("{0}: {1}", what, result);
    }

    static int Errors(int number)
    {
        Console.WriteLine("TalvorStatus: {0} bytes, bytesReceived at {1}, deviceGone at {2}",
                          Marshal.SizeOf(typeof(TalvorStatus)), Marshal.OffsetOf(typeof(TalvorStatus), "bytesReceived"),
                          Marshal.OffsetOf(typeof(TalvorStatus), "deviceGone"));
        Case("new TalvorPort(0)", () => new TalvorPort(0));
        Case("new TalvorPort(10)", () => new TalvorPort(10));
        Case("new TalvorPort(-1)", () => new TalvorPort(-1));
        var port = new TalvorPort(number);
        var other = new TalvorPort(number);
        Case("Send to a port not opened", () => port.Send("[x]"));
        Case("Open", () => port.Open());
        Case("Open again", () => port.Open());
        Case("Open in a second TalvorPort", () => other.Open());
        Case("Send of null", () => port.Send((byte[])null));
        Case("Send of 64 bytes", () => port.Send(new byte[64]));
        Case("Send of 0 bytes", () => port.Send(new byte[0]));
        Case("Send of bytes 2..4 of 5", () => port.Send(Encoding.ASCII.GetBytes("xx[y]"), 2, 3));
        Case("Send of 63 bytes", () => port.Send(new byte[63]));
        Case("Send past the end", () => port.Send(new byte[5], 3, 3));
        try {
            port.Send(new byte[5], 3, 3);
        } catch (ArgumentOutOfRangeException e) {
            Console.WriteLine("Send past the end says: " + e.Message.Split('\n')[0].Trim());
        }
        Case("Send of U+0100", () => port.Send("[\u0100]"));
        Case("GetStatus", () => Console.WriteLine("  state " + port.GetStatus().State));
        Case("StateChanged", () => port.StateChanged += (sender, e) => { });
        // A close drops what is not written yet: the test says when the device has it.
        Console.WriteLine("waiting for the device");
        Console.ReadLine();
        Case("Close", () => port.Close());
        Case("Close again", () => port.Close());
        Console.WriteLine("IsOpen after Close: {0}, TalvorGetPort: {1}", port.IsOpen,
                          TalvorNative.TalvorGetPort(number));
        Case("Send after Close", () => port.Send("[x]"));
        Case("Open in the second TalvorPort after Close", () => other.Open());
        other.Dispose();
        Case("Open after Dispose", () => other.Open());
        Console.WriteLine("IsOpen after Dispose: {0}, TalvorGetPort: {1}", other.IsOpen,
                          TalvorNative.TalvorGetPort(number));
        return 0;
    }

    static int OpenFails(int number)
    {
        var port = new TalvorPort(number);
        try {
            port.Open();
        } catch (Exception e) {
            var talvor = e as TalvorException;
            Console.WriteLine("Open of COM{0}: {1}{2}: {3}; IsOpen {4}", number, e.GetType().Name,
                              talvor != null ? " on COM" + talvor.Port : "", e.Message, port.IsOpen);
            return 0;
        }
        Console.WriteLine("COM{0} opened", number);
        return 1;
    }

    static int Raw()
    {
        Console.WriteLine("TalvorGetPort(4) = {0}", TalvorNative.TalvorGetPort(4));
        Console.WriteLine("Talvor.dll from {0}", LoadedDll());
        return 0;
    }

    static int Throw(int number, bool report)
    {
        var port = new TalvorPort(number);
        int frames = 0;
        port.FrameReceived += (sender, e) => {
            Console.WriteLine("handler: frame {0}", ++frames);
            if (e.Text == "[boom]")
                throw new InvalidOperationException("a handler's fault on " + e.Text);
        };
        if (report)
            port.HandlerFailed += (sender, e) => Console.WriteLine("HandlerFailed on COM{0}: {1}: {2}", e.Port,
                                                                   e.Exception.GetType().Name, e.Exception.Message);
        else
            AppDomain.CurrentDomain.UnhandledException += (sender, e) => {
                var failure = (Exception)e.ExceptionObject;
                Console.WriteLine("UnhandledException on {0}: {1}: {2}, IsTerminating {3}",
                                  Thread.CurrentThread.Name, failure.GetType().Name, failure.Message, e.IsTerminating);
                Console.Out.Flush();
            };
        port.Open();
        Console.WriteLine("{0} open", port.PortName);
        Console.ReadLine();
        Console.WriteLine("still running, {0} frames", frames);
        port.Close();
        return 0;
    }

    static int DisposeCases(int number)
    {
        var inside = new TalvorPort(number);
        var done = new ManualResetEvent(false);
        inside.FrameReceived += (sender, e) => {
            inside.Dispose();
            Case("Send after Dispose in the handler", () => inside.Send("[x]"));
            Console.WriteLine("IsOpen after Dispose in the handler: {0}", inside.IsOpen);
            done.Set();
        };
        inside.Open();
        Console.WriteLine("{0} open for Dispose in a handler", inside.PortName);
        if (!done.WaitOne(60000))
            return 1;

        // Dispose from this thread while a handler runs: it waits for the handler, whose Send
        // goes through, and nothing is raised after it.
        var outside = new TalvorPort(number);
        var running = new ManualResetEvent(false);
        int handlers = 0, finished = 0;
        outside.FrameReceived += (sender, e) => {
            if (Interlocked.Increment(ref handlers) > 1)
                return;
            running.Set();
            Thread.Sleep(500);
            Case("Send in a handler while Dispose waits", () => outside.Send("[late]"));
            Volatile.Write(ref finished, 1);
        };
        outside.Open();
        Console.WriteLine("{0} open for Dispose during a handler", outside.PortName);
        if (!running.WaitOne(60000))
            return 1;
        outside.Dispose();
        Console.WriteLine("Dispose returned after the handler: {0}", Volatile.Read(ref finished) == 1);
        Console.WriteLine("disposed, {0} handlers", Volatile.Read(ref handlers));
        Console.ReadLine();
        Console.WriteLine("handlers after Dispose: {0}", Volatile.Read(ref handlers) - 1);
        return 0;
    }

    [System.Runtime.CompilerServices.MethodImpl(System.Runtime.CompilerServices.MethodImplOptions.NoInlining)]
    static void OpenAndDrop(int number)
    {
        var port = new TalvorPort(number);
        port.FrameReceived += (sender, e) => Console.WriteLine("frame of a dropped port: " + e.Text);
        port.Open();
    }

    static int Collect(int number)
    {
        OpenAndDrop(number);
        Case("Open while the first is held", () => new TalvorPort(number).Open());
        GC.Collect();
        GC.WaitForPendingFinalizers();
        GC.Collect();
        Console.WriteLine("TalvorGetPort after the collection: {0}", TalvorNative.TalvorGetPort(number));
        Console.ReadLine();
        return 0;
    }

    // Open of each name; a success is closed at once.
    static int OpenKinds(string[] names)
    {
        foreach (string name in names) {
            using (var port = new TalvorPort(name)) {
                try {
                    port.Open();
                    Console.WriteLine("{0}: opened", name);
                } catch (Exception e) {
                    var inner = e.InnerException as TalvorException;
                    var talvor = e as TalvorException ?? inner;
                    Console.WriteLine("{0}: {1}, inner {2}, code {3}, IOException {4}: {5}", name, e.GetType().Name,
                                      inner != null ? inner.GetType().Name : "none",
                                      talvor != null ? talvor.NativeErrorCode : -1, e is System.IO.IOException,
                                      e.Message.Split('\n')[0].Trim());
                }
            }
        }
        return 0;
    }

    static int Slow(int number, int count)
    {
        int frames = 0, lost = 0;
        var done = new ManualResetEvent(false);
        using (var port = new TalvorPort(number)) {
            port.FrameReceived += (sender, e) => {
                frames++;
                Thread.Sleep(100);
                if (frames + lost >= count)
                    done.Set();
            };
            port.FramesLost += (sender, e) => {
                lost += (int)e.Count;
                Console.WriteLine("lost {0}", e.Count);
                if (frames + lost >= count)
                    done.Set();
            };
            port.Open();
            Console.WriteLine("{0} open", port.PortName);
            if (!done.WaitOne(60000))
                Console.WriteLine("not all accounted for");
            port.Close();
            Console.WriteLine("closed: {0} frames, {1} lost; status {2} replaced", frames, lost,
                              port.GetStatus().FramesReplaced);
        }
        return 0;
    }

    // A UI thread as far as the port can tell: one thread that runs what is posted to it.
    sealed class OneThreadContext : SynchronizationContext
    {
        readonly System.Collections.Concurrent.BlockingCollection<Action> work =
            new System.Collections.Concurrent.BlockingCollection<Action>();

        public OneThreadContext()
        {
            new Thread(() => { foreach (Action a in work.GetConsumingEnumerable()) a(); }) {
                IsBackground = true, Name = "ui",
            }.Start();
        }

        public override void Post(SendOrPostCallback d, object state)
        {
            work.Add(() => d(state));
        }
    }

    static int Context(int number)
    {
        var done = new ManualResetEvent(false);
        int frames = 0;
        using (var port = new TalvorPort(number) { SynchronizationContext = new OneThreadContext() }) {
            port.FrameReceived += (sender, e) => {
                Console.WriteLine("frame {0} on {1}", e.Text, Thread.CurrentThread.Name);
                if (++frames == 2)
                    done.Set();
            };
            port.Open();
            Console.WriteLine("{0} open", port.PortName);
            if (!done.WaitOne(60000))
                return 1;
        }
        return 0;
    }

    // Until the device goes; then Send and Close, and a state event of another port to be
    // sure that every notice of the first has been raised.
    static int Unplug(int number, int other)
    {
        var gone = new ManualResetEvent(false);
        var port = new TalvorPort(number);
        port.StateChanged += (sender, e) => {
            Console.WriteLine("{0} state {1}", port.PortName, e.State);
            if (e.State == TalvorPortState.Gone)
                gone.Set();
        };
        port.Open();
        Console.WriteLine("{0} open", port.PortName);
        if (!gone.WaitOne(60000))
            return 1;
        Case("Send while gone", () => port.Send("[x]"));
        port.Close();
        Console.WriteLine("closed, IsOpen {0}", port.IsOpen);
        var opened = new ManualResetEvent(false);
        using (var fence = new TalvorPort(other)) {
            fence.StateChanged += (sender, e) => opened.Set();
            fence.Open();
            if (!opened.WaitOne(60000))
                return 1;
        }
        Console.WriteLine("every notice raised");
        return 0;
    }

    // With ReconnectInterval: Gone, a Send refused while gone, Reconnected, a Send that goes.
    static int Reconnect(int number)
    {
        var gone = new ManualResetEvent(false);
        var back = new ManualResetEvent(false);
        using (var port = new TalvorPort(number) { ReconnectInterval = TimeSpan.FromMilliseconds(200) }) {
            port.StateChanged += (sender, e) => {
                Console.WriteLine("{0} state {1}", port.PortName, e.State);
                if (e.State == TalvorPortState.Gone)
                    gone.Set();
            };
            port.Reconnected += (sender, e) => {
                Console.WriteLine("{0} reconnected", port.PortName);
                back.Set();
            };
            port.Open();
            Console.WriteLine("{0} open, reconnecting every {1} ms", port.PortName,
                              port.ReconnectInterval.TotalMilliseconds);
            if (!gone.WaitOne(60000))
                return 1;
            Case("Send while gone", () => port.Send("[x]"));
            Console.WriteLine("IsOpen while gone: {0}", port.IsOpen);
            if (!back.WaitOne(60000))
                return 1;
            Case("Send after the reconnect", () => port.Send("[back]"));
            Console.WriteLine("reconnects: {0}", port.GetStatus().Reconnects);
            Console.ReadLine();
        }
        return 0;
    }

    static string Outcome(Task task)
    {
        try {
            task.Wait(60000);
        } catch (AggregateException e) {
            return e.InnerException.GetType().Name;
        }
        return task.IsCompleted ? "completed" : "still waiting";
    }

    // ReceiveAsync: a frame, a cancellation, a frame again, a Close while one waits.
    static int ReceiveCases(int number)
    {
        using (var port = new TalvorPort(number)) {
            port.Open();
            Console.WriteLine("{0} open", port.PortName);
            Console.WriteLine("received {0}", Printable(port.ReceiveAsync().Result));
            using (var cancel = new CancellationTokenSource()) {
                Task<byte[]> waiting = port.ReceiveAsync(cancel.Token);
                Console.WriteLine("waiting, IsCompleted {0}", waiting.IsCompleted);
                Console.ReadLine();
                cancel.Cancel();
                Console.WriteLine("canceled: {0}, IsCanceled {1}", Outcome(waiting), waiting.IsCanceled);
            }
            Task<byte[]> again = port.ReceiveAsync();
            Console.WriteLine("waiting again");
            Console.WriteLine("received {0}", Printable(again.Result));
            Task<byte[]> pending = port.ReceiveAsync();
            new Thread(() => port.Close()).Start();
            Console.WriteLine("pending at Close: {0}", Outcome(pending));
            Case("ReceiveAsync after Close", () => port.ReceiveAsync());
            port.FrameReceived += (sender, e) => { };
            port.Open();
            Case("ReceiveAsync with a FrameReceived handler", () => port.ReceiveAsync());
        }
        return 0;
    }

    // A port by name on the lowest free slot, and the list.
    static int Named(string name)
    {
        using (var first = new TalvorPort(1))
        using (var port = new TalvorPort(name)) {
            first.Open();
            Console.WriteLine("{0} before Open: slot {1}", port.PortName, port.Port);
            port.Open();
            Console.WriteLine("{0} open on slot {1}, TalvorGetPort {2}", port.PortName, port.Port,
                              TalvorNative.TalvorGetPort(port.Port));
            // A "Connect" clicked twice: refused, and the port stays where it is.
            Case("Open again by name", () => port.Open());
            Console.WriteLine("after the refused Open: slot {0}, IsOpen {1}", port.Port, port.IsOpen);
            Case("Send after the refused Open", () => port.Send("[x]"));
            foreach (TalvorPortDescription d in TalvorPort.GetPorts()) {
                if (d.Name == name)
                    Console.WriteLine("listed {0}, slot {1}", d.Name, d.Slot);
            }
            port.Close();
            Case("Open by a name that is no device", () => new TalvorPort("COM99").Open());
        }
        return 0;
    }

    static int Reopen(int number)
    {
        var opened = new ManualResetEvent(false);
        var first = new TalvorPort(number);
        first.StateChanged += (sender, e) => opened.Set();
        first.Open();
        if (!opened.WaitOne(60000))
            return 1;
        first.Close();
        var states = new System.Collections.Concurrent.BlockingCollection<TalvorPortState>();
        using (var second = new TalvorPort(number)) {
            second.StateChanged += (sender, e) => states.Add(e.State);
            second.Open();
            TalvorPortState state;
            do {
                if (!states.TryTake(out state, 60000))
                    return 1;
                Console.WriteLine("second port: state {0}", state);
            } while (state != TalvorPortState.Open);
        }
        return 0;
    }

    // TraceBytes before Open, and GetTrace at the first frame: the kinds of its records in
    // order, reads joined; then off.
    static int Trace(int number)
    {
        var frame = new ManualResetEvent(false);
        using (var port = new TalvorPort(number)) {
            Case("TraceBytes = 1", () => port.TraceBytes = 1);
            Case("TraceBytes = 16777217", () => port.TraceBytes = 16777217);
            port.TraceBytes = 65536;
            port.FrameReceived += (sender, e) => frame.Set();
            port.Open();
            Console.WriteLine("{0} open", port.PortName);
            if (!frame.WaitOne(60000))
                return 1;
            byte[] records = port.GetTrace();
            var kinds = new List<int>();
            for (int at = 0; at < records.Length; at += BitConverter.ToInt32(records, at)) {
                int kind = BitConverter.ToUInt16(records, at + 4);
                if (kind != 1 || kinds.Count == 0 || kinds[kinds.Count - 1] != 1)
                    kinds.Add(kind);
            }
            Console.WriteLine("trace kinds {0}", string.Join(" ", kinds));
            port.Close();
            Console.WriteLine("kept after Close: {0}", port.GetTrace().Length > records.Length);
            port.TraceBytes = 0;
            Console.WriteLine("off: {0}", port.GetTrace().Length);
        }
        return 0;
    }

    static int Main(string[] args)
    {
        mainThread = Thread.CurrentThread.ManagedThreadId;
        int port = 0;
        if (args.Length >= 2)
            int.TryParse(args[1], out port);
        if (args.Length == 3 && args[0] == "run")
            return Run(port, args[2]);
        if (args.Length == 2 && args[0] == "errors")
            return Errors(port);
        if (args.Length == 2 && args[0] == "open-fails")
            return OpenFails(port);
        if (args.Length == 1 && args[0] == "raw")
            return Raw();
        if (args.Length == 2 && args[0] == "throw")
            return Throw(port, false);
        if (args.Length == 3 && args[0] == "throw" && args[2] == "report")
            return Throw(port, true);
        if (args.Length == 2 && args[0] == "dispose")
            return DisposeCases(port);
        if (args.Length == 2 && args[0] == "collect")
            return Collect(port);
        if (args.Length == 3 && args[0] == "slow")
            return Slow(port, int.Parse(args[2]));
        if (args.Length == 3 && args[0] == "unplug")
            return Unplug(port, int.Parse(args[2]));
        if (args.Length == 2 && args[0] == "reconnect")
            return Reconnect(port);
        if (args.Length == 2 && args[0] == "receive")
            return ReceiveCases(port);
        if (args.Length >= 2 && args[0] == "open-kinds")
            return OpenKinds(args.Skip(1).ToArray());
        if (args.Length == 2 && args[0] == "named")
            return Named(args[1]);
        if (args.Length == 2 && args[0] == "context")
            return Context(port);
        if (args.Length == 2 && args[0] == "reopen")
            return Reopen(port);
        if (args.Length == 2 && args[0] == "trace")
            return Trace(port);
        Console.Error.WriteLine("usage: Consumer run PORT MESSAGE | errors PORT | open-fails PORT | raw");
        return 2;
    }
}
