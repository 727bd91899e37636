// Walks argv for both tools: "-x VALUE", "--name VALUE" and "--name=VALUE".
#pragma once

#include <cstring>
#include <string>

#include "text.h"

class OptionReader {
public:
    OptionReader(int argc, const char* const* argv)
        : argc_(argc), argv_(argv), i_(0), hasInline_(false)
    {
    }

    // Moves to the next argument; false at the end.
    bool Next()
    {
        if (++i_ >= argc_)
            return false;
        arg_ = argv_[i_];
        size_t eq = arg_.find('=');
        hasInline_ = arg_.compare(0, 2, "--") == 0 && eq != std::string::npos;
        name_ = hasInline_ ? arg_.substr(0, eq) : arg_;
        inline_ = hasInline_ ? arg_.substr(eq + 1) : std::string();
        return true;
    }
    bool Is(const char* shortName, const char* longName) const
    {
        return (shortName && name_ == shortName) || (longName && name_ == longName);
    }
    bool IsPositional() const { return arg_.empty() || arg_[0] != '-'; }
    const std::string& Arg() const { return arg_; }
    std::string Unknown() const { return "unknown option " + arg_; }

    bool Flag(std::string* error)
    {
        if (hasInline_) {
            *error = name_ + " takes no value";
            return false;
        }
        return true;
    }
    bool Value(std::string* value, std::string* error)
    {
        if (hasInline_) {
            *value = inline_;
            return true;
        }
        if (i_ + 1 >= argc_) {
            *error = name_ + " needs a value";
            return false;
        }
        *value = argv_[++i_];
        return true;
    }
    bool Number(unsigned min, unsigned max, unsigned* value, std::string* error)
    {
        std::string text;
        if (!Value(&text, error))
            return false;
        if (!ParseUnsigned(text, max, value) || *value < min) {
            *error = name_ + " wants a number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not \"" + text + "\"";
            return false;
        }
        return true;
    }
    // A value with escapes, not empty.
    bool Bytes(std::string* bytes, std::string* error)
    {
        std::string text, why;
        if (!Value(&text, error))
            return false;
        if (!UnescapeText(text, bytes, &why)) {
            *error = name_ + " \"" + text + "\": " + why;
            return false;
        }
        if (bytes->empty()) {
            *error = name_ + " needs at least one byte";
            return false;
        }
        return true;
    }

private:
    int argc_;
    const char* const* argv_;
    int i_;
    std::string arg_, name_, inline_;
    bool hasInline_;
};
