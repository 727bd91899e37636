// A port's health (TalvorGetStatus, TalvorGetLastError) as one line of text for the tools.
#pragma once

#include <string>

#include "talvor.h"

// "open", "closed", "device gone", or the number for a state this version does not know.
std::string StateName(int state);

// "COM1 status  open; in: 1234 bytes, 12 frames ..." with every field of `status`.
std::string StatusLine(const std::string& port, const TalvorStatus& status,
                       const std::string& lastError);
