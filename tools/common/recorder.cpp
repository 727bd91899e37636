#include "recorder.h"

#include <cmath>

#include "sim_options.h"

namespace {
const unsigned MAX_DELAY_MS = 3600000;  // what ParseScript takes
}

std::string ScriptRecorder::Frame(double arrivalMs, const std::string& bytes)
{
    double lineMs = (double)bytes.size() * LINE_BYTE_MS;
    double quietMs = arrivalMs - lineMs - replayEndMs_;
    std::string out;
    unsigned delayMs = 0;
    if (quietMs >= MAX_DELAY_MS) {
        out = "# " + std::to_string(std::llround(quietMs / 1000)) + " s of quiet shortened to " +
              std::to_string(MAX_DELAY_MS / 1000) + " s\n";
        delayMs = MAX_DELAY_MS;
        replayEndMs_ = arrivalMs;  // the replay runs early from here; later gaps stay right
    } else {
        // Closer together than the line allows (a device faster than 4800 baud, or frames
        // read in one go): back to back, and the replay catches up on the next quiet time.
        if (quietMs > 0)
            delayMs = (unsigned)std::lround(quietMs);
        replayEndMs_ += delayMs + lineMs;
    }
    return out + FormatScriptLine(delayMs, bytes);
}

std::string RecordingPath(const std::string& file, int port, bool severalPorts)
{
    if (!severalPorts)
        return file;
    size_t name = file.find_last_of("\\/:");
    name = name == std::string::npos ? 0 : name + 1;
    size_t dot = file.rfind('.');
    // A leading dot names a hidden file, not an extension.
    if (dot == std::string::npos || dot <= name)
        dot = file.size();
    return file.substr(0, dot) + "-COM" + std::to_string(port) + file.substr(dot);
}
