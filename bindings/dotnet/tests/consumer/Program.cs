// A program that uses the NuGet package as a user would; consumer_run_test drives it.
//
//   Consumer run PORT MESSAGE   open, print each frame event, send MESSAGE after the first
//                               frame; close at the first line (or end) of standard input
//   Consumer errors PORT        what each misuse throws, PORT being a port with no device
//   Consumer open-fails PORT    the exception of an open that fails
//   Consumer raw                TalvorNative alone, and which Talvor.dll the process loaded
using System;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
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
        return t.ManagedThreadId != mainThread && t.Name == "Talvor window"
            ? "the window thread" : "thread " + t.ManagedThreadId + " (" + t.Name + ")";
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
                                  status.State, status.Raw.framesStored, status.Raw.keepAlivesAnswered,
                                  status.Raw.bytesReceived, port.GetLastError());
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
        Console.Error.WriteLine("usage: Consumer run PORT MESSAGE | errors PORT | open-fails PORT | raw");
        return 2;
    }
}
