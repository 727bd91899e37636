#include "rig_cues.h"

#include <cstdlib>
#include <string>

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

template <class F>
bool Within(DWORD ms, F condition)
{
    ULONGLONG end = GetTickCount64() + ms;
    while (!condition()) {
        if (GetTickCount64() >= end)
            return condition();
        Sleep(2);
    }
    return true;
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
    bool done =
        Within(30000, [&] { return GetFileAttributesA(ack.c_str()) != INVALID_FILE_ATTRIBUTES; });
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
    bool away = Within(30000, [&] { return !ClearCommError(dev->Handle(), &errors, &cs); });
    dev->Close();
    return away ? GetTickCount64() : 0;
}
