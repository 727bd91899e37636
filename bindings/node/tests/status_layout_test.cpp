// TalvorStatus as the bindings lay it out, against talvor.h as this compiler lays it out: the
// size, every field's offset, and the value each field reads from one image of the structure
// (so that a field's width and signedness count too), for the Pascal unit (a program built
// with it, PASCAL_LAYOUT) and the npm package (NODE_EXE running a script in CONSUMER_DIR).
// Paths are relative to this test's folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "talvor.h"

namespace {

#ifdef TALVOR_STATUS_SIZE
const DWORD DEADLINE_MS = 60000;

bool Exists(const std::string& relative)
{
    return GetFileAttributesA((ProgramFolder() + WindowsPath(relative)).c_str()) !=
           INVALID_FILE_ATTRIBUTES;
}

// Pascal spells the fields with a capital; the comparison ignores case and line ends.
std::string Normalised(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c != '\r')
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

struct Field {
    const char* name;
    size_t offset, size;
    std::string (*value)(const TalvorStatus& s);
};

#define TALVOR_FIELD(f)                                                              \
    {#f, offsetof(TalvorStatus, f), sizeof(static_cast<TalvorStatus*>(0)->f),        \
     [](const TalvorStatus& s) { return std::to_string(s.f); }}
const Field FIELDS[] = {
    TALVOR_FIELD(size),             TALVOR_FIELD(state),           TALVOR_FIELD(lastErrorCode),
    TALVOR_FIELD(msSinceLastByte),  TALVOR_FIELD(msSinceKeepAlive), TALVOR_FIELD(framesWaiting),
    TALVOR_FIELD(messagesWaiting),  TALVOR_FIELD(reserved),        TALVOR_FIELD(bytesReceived),
    TALVOR_FIELD(framesStored),     TALVOR_FIELD(framesReplaced),  TALVOR_FIELD(framesTooLong),
    TALVOR_FIELD(bytesOutsideFrames), TALVOR_FIELD(keepAlivesAnswered),
    TALVOR_FIELD(messagesWritten),  TALVOR_FIELD(messagesDropped), TALVOR_FIELD(messagesReplaced),
    TALVOR_FIELD(writesFailed),     TALVOR_FIELD(framingErrors),   TALVOR_FIELD(parityErrors),
    TALVOR_FIELD(overrunErrors),    TALVOR_FIELD(breaks),          TALVOR_FIELD(deviceGone),
    TALVOR_FIELD(messagesCleared),  TALVOR_FIELD(reconnects),      TALVOR_FIELD(msSinceReconnect),
    TALVOR_FIELD(reserved2),
};
#undef TALVOR_FIELD
static_assert(sizeof(TalvorStatus) == TALVOR_STATUS_SIZE, "TALVOR_STATUS_SIZE");

// No two bytes alike within a field, and the top bit set in some: a field read too narrow,
// too wide or with the wrong sign reads another value.
TalvorStatus Image()
{
    unsigned char bytes[sizeof(TalvorStatus)];
    for (size_t i = 0; i < sizeof bytes; ++i)
        bytes[i] = static_cast<unsigned char>(i * 37 + 0x91);
    TalvorStatus s;
    std::memcpy(&s, bytes, sizeof s);
    return s;
}

std::string Hex(const TalvorStatus& s)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&s);
    std::string text;
    char two[3];
    for (size_t i = 0; i < sizeof s; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        text += two;
    }
    return text;
}

std::string Expected()
{
    TalvorStatus s = Image();
    std::string text = "sizeof " + std::to_string(sizeof(TalvorStatus)) + "\n";
    size_t covered = 0;
    for (const Field& f : FIELDS) {
        text += std::string(f.name) + " " + std::to_string(f.offset) + " " + f.value(s) + "\n";
        covered += f.size;
    }
    // The list must name every field (the structure has no padding).
    EXPECT_EQ(covered, sizeof(TalvorStatus)) << "a field of TalvorStatus is not listed";
    return Normalised(text);
}

std::string Printed(const std::string& program, const std::vector<std::string>& args)
{
    ChildProcess child;
    if (!child.Start(WindowsPath(program), args))
        return "(cannot start " + program + ")";
    DWORD code = 99;
    if (!child.WaitForExit(DEADLINE_MS, &code))
        return "(" + program + " did not end)\n" + child.Output();
    return code == 0 ? Normalised(child.Output())
                     : "(" + program + " exit " + std::to_string(code) + ")\n" + child.Output();
}

TEST(StatusLayout, PascalUnit)
{
    if (!Exists(PASCAL_LAYOUT))
        GTEST_SKIP() << PASCAL_LAYOUT << " not built (example_pascal_build was skipped)";
    EXPECT_EQ(Printed(PASCAL_LAYOUT, {Hex(Image())}), Expected());
}

TEST(StatusLayout, NodePackage)
{
    std::string script = std::string(CONSUMER_DIR) + "/node_status_layout.js";
    if (!Exists(NODE_EXE) || !Exists(script))
        GTEST_SKIP() << "Node.js for Windows or the installed package not found";
    std::vector<std::string> args = {ProgramFolder() + WindowsPath(script), Hex(Image())};
    for (const Field& f : FIELDS)
        args.push_back(f.name);
    EXPECT_EQ(Printed(NODE_EXE, args), Expected());
}
#else
TEST(StatusLayout, NeedsTheLinkHealthHeader)
{
    GTEST_SKIP() << "talvor.h has no TalvorStatus yet";
}
#endif

}  // namespace
