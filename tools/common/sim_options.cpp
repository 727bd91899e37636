#include "sim_options.h"

#include <sstream>

#include "option_reader.h"
#include "text.h"

const char SIM_USAGE[] =
    "usage: talvor-sim --port N [options]\n"
    "Acts as a device on COM N (the device end of a null-modem pair): 4800 8N1 frames \"[...]\".\n"
    "  -p, --port N            COM port number to open (1..255), required\n"
    "  -k, --keepalive MS      send \"[1S]\" every MS ms and time the \"[1A]\" answer (0 = off)\n"
    "  -t, --reply-timeout MS  a keep-alive not answered within MS ms fails (default 1000)\n"
    "  -n, --count N           stop after N keep-alives (default: no limit)\n"
    "      --wait-link         hold keep-alive counting and frames until the first \"[1A]\"\n"
    "  -f, --frame TEXT        send TEXT (repeatable; escapes \\xNN \\n \\r \\t \\0 \\\\)\n"
    "  -g, --gap MS            delay before each --frame (default 500)\n"
    "  -s, --script FILE       send the steps of FILE, lines \"DELAY_MS REPEAT TEXT\": REPEAT\n"
    "                          times DELAY_MS of quiet after the previous frame, then TEXT;\n"
    "                          paced, it replays a talvor-monitor --record file in time\n"
    "      --replay-trace FILE send the bytes a host's trace dump (TalvorGetTrace written to\n"
    "                          FILE) shows read from the device, each read with the quiet\n"
    "                          time before it, after the other steps\n"
    "  -e, --expect TEXT       wait for TEXT from the host; fail if it never comes (repeatable)\n"
    "  -d, --duration MS       stop after MS ms (default: when everything is sent)\n"
    "  -l, --linger MS         wait MS ms for late bytes before stopping (default 1000)\n"
    "  -u, --unpaced           write each frame at once instead of at 4800 baud\n"
    "  -h, --help              this text\n"
    "Every byte received is printed with its time. Ctrl+C stops. Exit status: 0 all well,\n"
    "1 a keep-alive unanswered or an expected text missing, 2 bad usage, 3 port, script or\n"
    "trace cannot be opened.\n";

ParseResult ParseSimArgs(int argc, const char* const* argv, SimOptions* options, std::string* error)
{
    SimOptions o;
    bool havePort = false, haveCount = false;
    OptionReader r(argc, argv);
    while (r.Next()) {
        unsigned v = 0;
        std::string text;
        if (r.Is("-h", "--help")) {
            return PARSE_HELP;
        } else if (r.Is("-p", "--port")) {
            if (!r.Number(1, 255, &v, error))
                return PARSE_ERROR;
            o.port = static_cast<int>(v);
            havePort = true;
        } else if (r.Is("-k", "--keepalive")) {
            if (!r.Number(0, 3600000, &v, error))
                return PARSE_ERROR;
            o.keepAliveMs = v;
        } else if (r.Is("-t", "--reply-timeout")) {
            if (!r.Number(1, 3600000, &v, error))
                return PARSE_ERROR;
            o.replyTimeoutMs = v;
        } else if (r.Is("-n", "--count")) {
            if (!r.Number(1, 100000000, &v, error))
                return PARSE_ERROR;
            o.count = v;
            haveCount = true;
        } else if (r.Is(NULL, "--wait-link")) {
            if (!r.Flag(error))
                return PARSE_ERROR;
            o.waitLink = true;
        } else if (r.Is("-f", "--frame")) {
            if (!r.Bytes(&text, error))
                return PARSE_ERROR;
            ScriptStep s = {0, 1, text};
            o.steps.push_back(s);
        } else if (r.Is("-g", "--gap")) {
            if (!r.Number(0, 3600000, &v, error))
                return PARSE_ERROR;
            o.frameGapMs = v;
        } else if (r.Is("-s", "--script")) {
            if (!r.Value(&o.scriptPath, error))
                return PARSE_ERROR;
        } else if (r.Is(NULL, "--replay-trace")) {
            if (!r.Value(&o.tracePath, error))
                return PARSE_ERROR;
            if (o.tracePath.empty()) {
                *error = "--replay-trace needs a file name";
                return PARSE_ERROR;
            }
        } else if (r.Is("-e", "--expect")) {
            if (!r.Bytes(&text, error))
                return PARSE_ERROR;
            o.expects.push_back(text);
        } else if (r.Is("-d", "--duration")) {
            if (!r.Number(1, 86400000, &v, error))
                return PARSE_ERROR;
            o.durationMs = v;
        } else if (r.Is("-l", "--linger")) {
            if (!r.Number(0, 3600000, &v, error))
                return PARSE_ERROR;
            o.lingerMs = v;
        } else if (r.Is("-u", "--unpaced")) {
            if (!r.Flag(error))
                return PARSE_ERROR;
            o.paced = false;
        } else {
            *error = r.Unknown();
            return PARSE_ERROR;
        }
    }
    if (!havePort) {
        *error = "--port is required";
        return PARSE_ERROR;
    }
    if ((haveCount || o.waitLink) && o.keepAliveMs == 0) {
        *error = haveCount ? "--count needs --keepalive" : "--wait-link needs --keepalive";
        return PARSE_ERROR;
    }
    for (size_t i = 0; i < o.steps.size(); ++i)
        o.steps[i].delayMs = o.frameGapMs;  // the last --gap applies to every --frame
    *options = o;
    return PARSE_RUN;
}

bool ParseScript(const std::string& text, std::vector<ScriptStep>* steps, std::string* error)
{
    std::vector<ScriptStep> out;
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line[line.size() - 1] == '\r')
            line.erase(line.size() - 1);
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        std::istringstream fields(line);
        std::string delay, repeat;
        fields >> delay >> repeat;
        std::string rest;
        std::getline(fields, rest);
        size_t textStart = rest.find_first_not_of(" \t");
        std::ostringstream where;
        where << "line " << number << ": ";
        ScriptStep s;
        if (!ParseUnsigned(delay, 3600000, &s.delayMs)) {
            *error = where.str() + "delay \"" + delay + "\" is not a number of ms (0..3600000)";
            return false;
        }
        if (!ParseUnsigned(repeat, 1000000, &s.repeat) || s.repeat == 0) {
            *error = where.str() + "repeat \"" + repeat + "\" is not a count (1..1000000)";
            return false;
        }
        if (textStart == std::string::npos) {
            *error = where.str() + "no text to send (expected \"DELAY_MS REPEAT TEXT\")";
            return false;
        }
        std::string why;
        if (!UnescapeText(rest.substr(textStart), &s.bytes, &why)) {
            *error = where.str() + why;
            return false;
        }
        out.push_back(s);
    }
    *steps = out;
    return true;
}

std::string FormatScriptLine(unsigned delayMs, const std::string& bytes)
{
    std::string text = EscapeBytes(bytes);
    if (!text.empty() && text[text.size() - 1] == ' ')
        text.replace(text.size() - 1, 1, "\\x20");
    if (!text.empty() && text[0] == ' ')
        text.replace(0, 1, "\\x20");
    return std::to_string(delayMs) + " 1 " + text + "\n";
}
