// Text helpers shared by the tools: escaping bytes for display, reading escapes typed by a
// user, parsing numbers.
#pragma once

#include <string>

// Printable ASCII stays as it is; a backslash becomes "\\", and other bytes "\n", "\r",
// "\t" or "\xNN", so a frame's bytes can be read back from the text without loss.
std::string EscapeBytes(const std::string& bytes);

// The reverse of EscapeBytes: "\\", "\n", "\r", "\t", "\0" and "\xNN" (two hex digits).
// Returns false with a reason in `error` for an unknown or cut-off escape.
bool UnescapeText(const std::string& text, std::string* bytes, std::string* error);

// The C library's text for an errno value, safe to call from any thread.
std::string ErrnoText(int code);

// Decimal digits only, no sign, at most `max`. Returns false otherwise.
bool ParseUnsigned(const std::string& text, unsigned max, unsigned* value);
