// Command line and input lines of talvor-monitor, the monitor host.
#pragma once

#include <string>
#include <vector>

#include "sim_options.h"  // ParseResult

struct MonitorOptions {
    MonitorOptions()
        : sendPort(0),
          durationMs(0),
          dllPath("Talvor.dll"),
          reconnect(false),
          statusEveryMs(0),
          list(false),
          wait(false)
    {
    }
    std::vector<int> ports;  // slots 1..9, each once
    // For each of `ports`: the device name given ("COM17"), opened with TalvorOpenName; ""
    // for a port given by number, opened with TalvorOpen.
    std::vector<std::string> devices;
    int sendPort;         // where lines without a "N:" prefix go
    unsigned durationMs;  // stop after this long; 0 = until end of input or Ctrl+C
    std::string dllPath;
    std::string recordPath;  // write each port's frames as a talvor-sim script; "" = off
    bool reconnect;          // the library reopens a port whose device has gone, every second
    unsigned statusEveryMs;  // print every port's status line this often; 0 = on request only
    bool list;               // print the machine's serial ports and end
    bool wait;               // no window: wait for frames with TalvorWaitMsg
    std::string tracePath;   // print this trace dump and end; "" = off
};

ParseResult ParseMonitorArgs(int argc, const char* const* argv, MonitorOptions* options,
                             std::string* error);

enum InputKind { INPUT_SEND, INPUT_EMPTY, INPUT_ERROR, INPUT_STATUS };

// A line typed by the user: "[text]" goes to `defaultPort`, "N:[text]" to port N. The text
// has the escapes of UnescapeText; the line ending is not sent. The library writes only
// messages of 1 to 63 bytes, so longer ones are refused here. A line that is just "?" asks
// for the status lines (a one-byte "?" is sent as \x3f).
InputKind ParseInputLine(const std::string& line, int defaultPort, int* port, std::string* bytes,
                         std::string* error);

extern const char MONITOR_USAGE[];
