#include "rig_cues.h"

#include <cstdlib>
#include <string>

#include "wait_until.h"

namespace {

// "cue-stop-5" asks; "ack-stop-5" answers.
std::string CueFile(const char* kind, const char* action, int n)
{
    const char* cues = std::getenv("TALVOR_CUES");
    std::string path = std::string("Z:") + (cues != NULL ? cues : "") + "/" + kind + "-" + action +
                       "-" + std::to_string(n);
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '/')
            path[i] = '\\';
    }
    return path;
}

}  // namespace

bool RigCuesAvailable()
{
    return std::getenv("TALVOR_CUES") != NULL;
}

bool AskRig(const char* action, int n)
{
    if (!RigCuesAvailable())
        return false;
    HANDLE f = CreateFileA(CueFile("cue", action, n).c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(f);
    return true;
}

bool RigDone(const char* action, int n)
{
    std::string ack = CueFile("ack", action, n);
    bool done = WaitUntil(
        [&] { return GetFileAttributesA(ack.c_str()) != INVALID_FILE_ATTRIBUTES; }, 30000);
    DeleteFileA(ack.c_str());
    return done;
}

bool Rig(const char* action, int n)
{
    return AskRig(action, n) && RigDone(action, n);
}

ULONGLONG EndPair(int n, SimDevice* dev)
{
    if (!AskRig("stop", n))
        return 0;
    COMSTAT cs;
    DWORD errors = 0;
    bool away = WaitUntil([&] { return !ClearCommError(dev->Handle(), &errors, &cs); }, 30000);
    dev->Close();
    return away ? GetTickCount64() : 0;
}
