/*
 * Reads a trace dump into entries, which can then be described as text or turned into script
 * steps. ParseTrace walks the records by their own sizes and checks each before moving on.
 * ReplaySteps keeps only the reads and passes them through ScriptRecorder and ParseScript, so a
 * replayed trace is timed by the same rules as a recorded session.
 */
#include "trace_file.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "recorder.h"
#include "talvor.h"
#include "text.h"

namespace {

// Leaves the parenthesis open: the caller may add details and has to close it.
std::string Bytes(const std::string& data)
{
    return EscapeBytes(data) + "  (" + std::to_string(data.size()) + " bytes";
}

const char* StateName(unsigned state)
{
    switch (state) {
    case TALVOR_STATE_CLOSED:
        return "closed";
    case TALVOR_STATE_OPEN:
        return "open";
    case TALVOR_STATE_GONE:
        return "device gone";
    default:
        return "unknown";
    }
}

// The outcome is shown only when it is not a plain success: 4 bytes with 2 written and code 5 end
// in "(4 bytes; 2 written, error 5)".
std::string Written(const TraceEntry& e, const char* what)
{
    std::string s = std::string(what) + Bytes(e.data);
    if (e.code != 0 || e.value != e.data.size())
        s += "; " + std::to_string(e.value) + " written, error " + std::to_string(e.code);
    return s + ")";
}

}  // namespace

// An empty dump is valid and gives no entries. After a failure the entries already read stay, and
// the monitor's ShowTrace prints them before the reason.
bool ParseTrace(const std::string& dump, std::vector<TraceEntry>* entries, std::string* error)
{
    entries->clear();
    size_t at = 0;
    while (at < dump.size()) {
        TalvorTraceRecord r;
        if (dump.size() - at < sizeof r) {
            *error = "cut short at byte " + std::to_string(at) + ": no whole record header";
            return false;
        }
        std::memcpy(&r, dump.data() + at, sizeof r);
        // Records are padded to a multiple of 8: a header and data of 37 bytes together take (37 +
        // 7) / 8 * 8 = 40. A kind added beyond TALVOR_TRACE_FAILURE must widen the check below, or
        // its dumps are refused.
        const size_t want = (TALVOR_TRACE_HEADER_SIZE + (size_t)r.length + 7) / 8 * 8;
        if (r.size != want || r.kind < TALVOR_TRACE_READ || r.kind > TALVOR_TRACE_FAILURE) {
            *error = "byte " + std::to_string(at) + ": not a trace record (size " +
                     std::to_string(r.size) + ", kind " + std::to_string(r.kind) + ")";
            return false;
        }
        if (dump.size() - at < r.size) {
            *error = "cut short at byte " + std::to_string(at) + ": a record of " +
                     std::to_string(r.size) + " bytes";
            return false;
        }
        TraceEntry e;
        e.kind = r.kind;
        e.timeUs = r.timeUs;
        e.value = r.value;
        e.code = r.code;
        e.data = dump.substr(at + TALVOR_TRACE_HEADER_SIZE, r.length);
        entries->push_back(e);
        at += r.size;
    }
    return true;
}

std::string DescribeTraceEntry(const TraceEntry& e)
{
    switch (e.kind) {
    case TALVOR_TRACE_READ:
        return "read      " + Bytes(e.data) + ")";
    case TALVOR_TRACE_WRITE_ANSWER:
        return Written(e, "answered  ");
    case TALVOR_TRACE_WRITE_MESSAGE:
        return Written(e, "sent      ");
    case TALVOR_TRACE_KEEP_ALIVE:
        return "keep-alive " + EscapeBytes(e.data);
    case TALVOR_TRACE_FRAME_STORED:
        return "frame     " + Bytes(e.data) + "; " + std::to_string(e.value) + " waiting)";
    case TALVOR_TRACE_FRAME_REPLACED:
        return "replaced  the oldest unfetched frame, to make room";
    case TALVOR_TRACE_FRAME_TOO_LONG:
        // The data is only the start of the frame, hence the dots; the value holds the number of
        // bytes dropped.
        return "too long  " + EscapeBytes(e.data) + "...  (" + std::to_string(e.value) +
               " bytes dropped)";
    case TALVOR_TRACE_OUTSIDE_FRAMES:
        return "outside   " + Bytes(e.data) + " outside frames, dropped)";
    case TALVOR_TRACE_STATE:
        return std::string("state     ") + StateName(e.value);
    case TALVOR_TRACE_FAILURE:
        return "failure   " + e.data + (e.code != 0 ? ": error " + std::to_string(e.code) : "");
    default:
        return "kind " + std::to_string(e.kind);
    }
}

// Fractions of a millisecond are cut off: 62345678 us is 62345 ms, "00:01:02.345". Hours do not
// wrap into days.
std::string ElapsedText(unsigned long long us)
{
    unsigned long long ms = us / 1000;
    char text[40];
    std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu.%03llu", ms / 3600000, ms / 60000 % 60,
                  ms / 1000 % 60, ms % 1000);
    return text;
}

std::vector<ScriptStep> ReplaySteps(const std::vector<TraceEntry>& entries)
{
    std::vector<ScriptStep> steps;
    size_t first = 0;
    // Other kinds and empty reads are passed over, since the clock has to start at the first byte
    // the device sent.
    while (first < entries.size() &&
           (entries[first].kind != TALVOR_TRACE_READ || entries[first].data.empty()))
        ++first;
    if (first == entries.size())
        return steps;
    // A read ends when its last byte came; the first one's first byte starts the clock.
    const TraceEntry& start = entries[first];
    // This makes the first step's delay 0. With 4 bytes (8.33 ms) read at 1000 ms the clock starts
    // at 991.67; 4 more at 1100 ms then get 1100 - 8.33 - 1000, rounded to 92 ms.
    ScriptRecorder recorder((double)start.timeUs / 1000.0 -
                            (double)start.data.size() * LINE_BYTE_MS);
    for (size_t i = first; i < entries.size(); ++i) {
        const TraceEntry& e = entries[i];
        // An empty read would give a script line without text, which ParseScript refuses.
        if (e.kind != TALVOR_TRACE_READ || e.data.empty())
            continue;
        // The recorder writes script text; read back, it is the step (and no comment).
        std::vector<ScriptStep> one;
        std::string ignored;
        // After more than an hour of quiet the recorder puts a comment line first; ParseScript
        // skips it, so each read still gives one step.
        ParseScript(recorder.Frame((double)e.timeUs / 1000.0, e.data), &one, &ignored);
        steps.insert(steps.end(), one.begin(), one.end());
    }
    return steps;
}
