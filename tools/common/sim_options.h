// Command line and script of talvor-sim, the device simulator.
#pragma once

#include <string>
#include <vector>

// One byte on the line at 4800 8N1: start bit, 8 data bits, stop bit.
const double LINE_BYTE_MS = 10000.0 / 4800.0;

// Keep the line quiet for delayMs, then send bytes; do that `repeat` times. The quiet time
// counts from where the previous frame ends on the line, so a paced replay keeps the gaps
// between frame ends that a recording measured.
struct ScriptStep {
    unsigned delayMs;
    unsigned repeat;
    std::string bytes;
};

struct SimOptions {
    SimOptions()
        : port(0),
          keepAliveMs(0),
          replyTimeoutMs(1000),
          count(0),
          durationMs(0),
          lingerMs(1000),
          frameGapMs(500),
          paced(true),
          waitLink(false)
    {
    }
    int port;                          // COM number of the device end
    unsigned keepAliveMs;              // "[1S]" period; 0 = no keep-alives
    unsigned replyTimeoutMs;           // a keep-alive without "[1A]" by then is unanswered
    unsigned count;                    // keep-alives to send before stopping; 0 = no limit
    unsigned durationMs;               // stop after this long; 0 = no limit
    unsigned lingerMs;                 // time left for late bytes once everything is sent
    unsigned frameGapMs;               // delay before each --frame
    bool paced;                        // one byte per 2.08 ms, as at 4800 8N1
    bool waitLink;                     // hold everything until the first "[1A]"
    std::vector<ScriptStep> steps;     // from --frame, in order
    std::string scriptPath;            // steps appended after those of --frame
    std::string tracePath;             // a trace dump whose reads are appended as steps
    std::vector<std::string> expects;  // byte runs that must arrive
};

enum ParseResult { PARSE_RUN, PARSE_HELP, PARSE_ERROR };

ParseResult ParseSimArgs(int argc, const char* const* argv, SimOptions* options,
                         std::string* error);

// Script text: one step a line, "DELAY_MS REPEAT TEXT" (TEXT is the rest of the line, with
// the escapes of UnescapeText); blank lines and lines starting with '#' are skipped.
// Errors name the line.
bool ParseScript(const std::string& text, std::vector<ScriptStep>* steps, std::string* error);

// The script line that ParseScript reads back as one step of `bytes` (not empty): the
// escapes of EscapeBytes, and a space at either end of the text as \x20, because the reader
// skips the blanks before the text and editors drop those behind it.
std::string FormatScriptLine(unsigned delayMs, const std::string& bytes);

extern const char SIM_USAGE[];
