#include "monitor_options.h"

#include <algorithm>
#include <cctype>

#include "option_reader.h"
#include "text.h"

const char MONITOR_USAGE[] =
    "usage: talvor-monitor [options] PORT...   or   talvor-monitor --list   or\n"
    "       talvor-monitor --trace-file FILE\n"
    "Loads Talvor.dll, opens each PORT and prints every frame announced. A PORT is a number\n"
    "N (1..9: COMN on slot N) or a device name (COM17, \\\\.\\COM17, \\\\.\\NAME), which takes "
    "the\n"
    "lowest slot left. Each line typed on standard input is sent as it is (no line ending) to\n"
    "the first PORT, or to slot N when it starts with \"N:\"; escapes \\xNN \\n \\r \\t \\0 \\\\;\n"
    "1 to 63 bytes.\n"
    "A line \"?\" prints a status line per port (state, counters, last error); so does the\n"
    "end. Each change of a port's state is printed (\"COM1 device gone\", \"COM1 open again\").\n"
    "  -t, --to PORT       send lines without a prefix to PORT (one of PORT...)\n"
    "  -d, --duration MS   stop after MS ms (default: at end of input or Ctrl+C)\n"
    "  -r, --record FILE   write the frames each device sent as a script for talvor-sim -s,\n"
    "                      one \"DELAY_MS 1 TEXT\" line a frame: DELAY_MS is the quiet time\n"
    "                      on the line before it (the gap since the previous frame's arrival\n"
    "                      less its 2.08 ms a byte at 4800 baud); with several PORTs one file\n"
    "                      each, FILE with -COMn before the extension (rec-COM1.txt). The\n"
    "                      library answers keep-alives \"[1S]\" itself, so none are in it.\n"
    "      --reconnect     have the library reopen a port whose device has gone away, every\n"
    "                      second until it is back (TalvorSetReconnect; 1.3.0 or later)\n"
    "  -s, --status MS     print the status lines every MS ms as well\n"
    "  -w, --wait          no window: a thread per port waits for frames (TalvorWaitMsg); state\n"
    "                      changes are seen from the status, once a second\n"
    "  -l, --list          print the machine's serial ports (name, description, hardware id)\n"
    "                      and end; opens none\n"
    "      --trace-file FILE  print the records of a trace dump (what a host wrote to FILE\n"
    "                      from TalvorGetTrace) with their times from the first, and end;\n"
    "                      loads no library and opens no port\n"
    "      --dll PATH      the library to load (default Talvor.dll)\n"
    "  -h, --help          this text\n"
    "Exit status: 0 all well, 1 a recording could not be written or a trace dump is cut\n"
    "short, 2 bad usage, 3 library, port, recording or trace file cannot be opened.\n";

namespace {

bool IsDeviceName(const std::string& arg)
{
    return (arg.size() > 3 && (arg[0] == 'C' || arg[0] == 'c') &&
            (arg[1] == 'O' || arg[1] == 'o') && (arg[2] == 'M' || arg[2] == 'm')) ||
           arg.compare(0, 4, "\\\\.\\") == 0;
}

bool SameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The slot of a PORT as given (a number, or one of the names), 0 when none.
int SlotOf(const MonitorOptions& o, const std::string& port)
{
    for (size_t i = 0; i < o.ports.size(); ++i) {
        if (o.devices[i].empty() ? port == std::to_string(o.ports[i])
                                 : SameName(port, o.devices[i]))
            return o.ports[i];
    }
    return 0;
}

}  // namespace

ParseResult ParseMonitorArgs(int argc, const char* const* argv, MonitorOptions* options,
                             std::string* error)
{
    MonitorOptions o;
    OptionReader r(argc, argv);
    std::vector<std::string> names;
    std::string to;
    while (r.Next()) {
        unsigned v = 0;
        if (r.IsPositional()) {
            if (IsDeviceName(r.Arg())) {
                for (const std::string& n : names) {
                    if (SameName(n, r.Arg())) {
                        *error = "port " + r.Arg() + " named twice";
                        return PARSE_ERROR;
                    }
                }
                names.push_back(r.Arg());
                continue;
            }
            if (!ParseUnsigned(r.Arg(), 9, &v) || v < 1) {
                *error =
                    "port \"" + r.Arg() +
                    "\" is neither a number from 1 to 9 nor a device name (COM17, \\\\.\\NAME)";
                return PARSE_ERROR;
            }
            if (std::find(o.ports.begin(), o.ports.end(), (int)v) != o.ports.end()) {
                *error = "port " + r.Arg() + " named twice";
                return PARSE_ERROR;
            }
            o.ports.push_back(static_cast<int>(v));
            o.devices.push_back("");
        } else if (r.Is("-h", "--help")) {
            return PARSE_HELP;
        } else if (r.Is("-t", "--to")) {
            if (!r.Value(&to, error))
                return PARSE_ERROR;
        } else if (r.Is("-d", "--duration")) {
            if (!r.Number(1, 86400000, &v, error))
                return PARSE_ERROR;
            o.durationMs = v;
        } else if (r.Is("-r", "--record")) {
            if (!r.Value(&o.recordPath, error))
                return PARSE_ERROR;
            if (o.recordPath.empty()) {
                *error = "--record needs a file name";
                return PARSE_ERROR;
            }
        } else if (r.Is(NULL, "--reconnect")) {
            if (!r.Flag(error))
                return PARSE_ERROR;
            o.reconnect = true;
        } else if (r.Is("-s", "--status")) {
            if (!r.Number(1, 86400000, &v, error))
                return PARSE_ERROR;
            o.statusEveryMs = v;
        } else if (r.Is("-w", "--wait")) {
            if (!r.Flag(error))
                return PARSE_ERROR;
            o.wait = true;
        } else if (r.Is("-l", "--list")) {
            if (!r.Flag(error))
                return PARSE_ERROR;
            o.list = true;
        } else if (r.Is(NULL, "--trace-file")) {
            if (!r.Value(&o.tracePath, error))
                return PARSE_ERROR;
            if (o.tracePath.empty()) {
                *error = "--trace-file needs a file name";
                return PARSE_ERROR;
            }
        } else if (r.Is(NULL, "--dll")) {
            if (!r.Value(&o.dllPath, error))
                return PARSE_ERROR;
            if (o.dllPath.empty()) {
                *error = "--dll needs a path";
                return PARSE_ERROR;
            }
        } else {
            *error = r.Unknown();
            return PARSE_ERROR;
        }
    }
    if (o.list || !o.tracePath.empty()) {
        if (o.list && !o.tracePath.empty()) {
            *error = "--list and --trace-file: one at a time";
            return PARSE_ERROR;
        }
        if (!o.ports.empty() || !names.empty()) {
            *error = std::string(o.list ? "--list" : "--trace-file") + " opens no port: name none";
            return PARSE_ERROR;
        }
        *options = o;
        return PARSE_RUN;
    }
    // Names take the lowest slots that no number took, in the order given.
    for (const std::string& name : names) {
        int slot = 1;
        while (slot <= 9 && std::find(o.ports.begin(), o.ports.end(), slot) != o.ports.end())
            ++slot;
        if (slot > 9) {
            *error = "more than 9 ports: the library has 9 slots";
            return PARSE_ERROR;
        }
        o.ports.push_back(slot);
        o.devices.push_back(name);
    }
    if (o.ports.empty()) {
        *error = "name at least one port (1..9 or a device name)";
        return PARSE_ERROR;
    }
    o.sendPort = to.empty() ? o.ports[0] : SlotOf(o, to);
    if (o.sendPort == 0) {
        *error = "--to " + to + " is not one of the ports opened";
        return PARSE_ERROR;
    }
    *options = o;
    return PARSE_RUN;
}

InputKind ParseInputLine(const std::string& line, int defaultPort, int* port, std::string* bytes,
                         std::string* error)
{
    std::string text = line;
    while (!text.empty() && (text[text.size() - 1] == '\n' || text[text.size() - 1] == '\r'))
        text.erase(text.size() - 1);
    if (text.empty())
        return INPUT_EMPTY;
    if (text == "?")
        return INPUT_STATUS;
    *port = defaultPort;
    if (text.size() >= 2 && text[0] >= '1' && text[0] <= '9' && text[1] == ':') {
        *port = text[0] - '0';
        text = text.substr(2);
    }
    std::string why;
    if (!UnescapeText(text, bytes, &why)) {
        *error = why;
        return INPUT_ERROR;
    }
    if (bytes->empty()) {
        *error = "nothing to send after the port prefix";
        return INPUT_ERROR;
    }
    if (bytes->size() > 63) {
        *error = std::to_string(bytes->size()) +
                 " bytes: the library writes only messages of 1 to 63 bytes";
        return INPUT_ERROR;
    }
    return INPUT_SEND;
}
