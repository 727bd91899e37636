// Ending and restoring the rig's null-modem pairs from a test, as an unplugged and replugged
// adapter would: the test runs under `tests/rig/rig.sh cues`, which acts on cue files.
// Test scaffolding.
#pragma once

#include <windows.h>

#include "sim_device.h"

// Whether the program runs under `rig.sh cues` (TALVOR_CUES is set).
bool RigCuesAvailable();

// Asks the rig to end ("stop") or restore ("start") pair n; Done waits until it has.
bool AskRig(const char* action, int n);
bool RigDone(const char* action, int n);
bool Rig(const char* action, int n);

// Asks for the end of pair n and returns when its device end `dev` stops answering, the
// moment the library's end goes too (0 if it does not); `dev` is closed. The rig's wait for
// the pair's process, after which it acknowledges (RigDone("stop", n)), can take a second or
// two more.
ULONGLONG EndPair(int n, SimDevice* dev);
