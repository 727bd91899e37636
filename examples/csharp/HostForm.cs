// HostForm.cs - a Windows Forms host of Talvor.dll, with the declarations of Talvor.cs.
// Compile: csc /r:System.Windows.Forms.dll Talvor.cs HostForm.cs, or add both to a project.
using System;
using System.Text;
using System.Windows.Forms;

namespace TalvorExample
{
    public class HostForm : Form
    {
        // Our number for the library's state notices (TalvorSetStatusMessage).
        const int WM_PORT_STATE = 0x8000 + 1;  // WM_APP + 1
        readonly int port;
        // After an unplug the port's handle is dead: reopen it every second until it opens.
        readonly Timer reconnect = new Timer { Interval = 1000 };

        public HostForm(int port)
        {
            this.port = port;
            reconnect.Tick += (sender, e) => {
                if (Talvor.TalvorOpen(this.port) == 1)
                    reconnect.Stop();
                else
                    Text = "COM" + this.port + ": " + Talvor.LastError(this.port);
            };
        }

        // The library's notification window is a child of this handle: a recreated handle
        // (some property changes do that) needs LoadSetDll and TalvorOpen again.
        protected override void OnHandleCreated(EventArgs e)
        {
            base.OnHandleCreated(e);
            Talvor.TalvorSetStatusMessage(WM_PORT_STATE);
            if (Talvor.LoadSetDll(Handle) == IntPtr.Zero || Talvor.TalvorOpen(port) != 1)
                Console.WriteLine("COM{0} cannot be opened: {1}", port, Talvor.LastError(port));
        }

        protected override void WndProc(ref Message m)
        {
            if (m.Msg == WM_PORT_STATE) {
                int state = m.LParam.ToInt32();
                Text = "COM" + m.WParam.ToInt32() + (state == Talvor.StateGone ? ": device gone"
                                                    : state == Talvor.StateOpen ? ": open" : ": closed");
                if (state == Talvor.StateGone)
                    reconnect.Start();
                return;
            }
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
            reconnect.Stop();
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

