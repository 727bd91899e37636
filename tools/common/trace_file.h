// Trace dumps: the records of TalvorGetTrace as a host writes them to a file, read back for
// talvor-monitor --trace-file and talvor-sim --replay-trace.
#pragma once

#include <string>
#include <vector>

#include "sim_options.h"  // ScriptStep

struct TraceEntry {
    unsigned kind;  // TALVOR_TRACE_*
    unsigned long long timeUs;
    unsigned value;
    unsigned code;
    std::string data;
};

// Splits a dump into its records. Returns false, with the offset and the reason in `error`,
// for one that does not hold together (cut short, or not a trace at all); `entries` then has
// the records before that point.
bool ParseTrace(const std::string& dump, std::vector<TraceEntry>* entries, std::string* error);

// What the monitor prints of a record, after its time: "read      [ab]  (4 bytes)".
std::string DescribeTraceEntry(const TraceEntry& e);

// "00:01:02.345": `us` microseconds as hours, minutes, seconds and milliseconds.
std::string ElapsedText(unsigned long long us);

// The device's side of a trace, the bytes read from it, as script steps that send each read
// with the quiet time before it that the trace shows (at 4800 baud, as talvor-sim paces).
std::vector<ScriptStep> ReplaySteps(const std::vector<TraceEntry>& entries);
