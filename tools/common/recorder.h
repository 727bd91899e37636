// What talvor-monitor --record writes: the frames of one port as a talvor-sim script.
#pragma once

#include <string>

// Turns the arrival times of a port's frames into script lines. A frame arrives when its
// last byte does, so the quiet time before it is the time since the previous arrival less
// its own line time at 4800 8N1. The delays are rounded against the replay's running
// clock, so rounding never adds up over a long session.
class ScriptRecorder {
public:
    // `startMs`: when the port was opened, on the clock of the arrival times.
    explicit ScriptRecorder(double startMs) : replayEndMs_(startMs) {}

    // The script text for a frame (not empty) that arrived at `arrivalMs`, with a comment
    // line before it when the quiet time had to be cut to what a script can hold.
    std::string Frame(double arrivalMs, const std::string& bytes);

private:
    double replayEndMs_;  // where the replay of the frames so far ends
};

// The file that records `port`: `file` itself for a single port, otherwise `file` with
// "-COMn" before its extension ("s.txt" -> "s-COM3.txt", "s" -> "s-COM3").
std::string RecordingPath(const std::string& file, int port, bool severalPorts);
