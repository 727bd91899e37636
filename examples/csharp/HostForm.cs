// HostForm.cs - a Windows Forms host of Talvor.dll, with the declarations of Talvor.cs.
// Compile: csc /r:System.Windows.Forms.dll Talvor.cs HostForm.cs, or add both to a project.
using System;
using System.Text;
using System.Windows.Forms;

namespace TalvorExample
{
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

