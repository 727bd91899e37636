// Compiled against the package's netstandard2.0 assembly from .NET Framework 4.6.1.
using Talvor;

static class Program
{
    static void Main()
    {
        using (var port = new TalvorPort(1)) {
            port.FrameReceived += (sender, e) => System.Console.WriteLine(e.Text);
            port.Open();
        }
    }
}
