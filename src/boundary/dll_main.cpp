#include "boundary.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        g_instance = instance;
        RegisterNotifyClass(instance);
    } else if (reason == DLL_PROCESS_DETACH) {
        ReleaseNotifyWindows();
        for (int i = 0; i < MAX_PORTS; ++i) {
            if (g_channels[i].IsOpen())
                g_channels[i].ClosePort();
        }
    }
    return TRUE;
}
