#include "boundary.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        g_instance = instance;
        RegisterNotifyClass(instance);
    } else if (reason == DLL_PROCESS_DETACH) {
        ReleaseNotifyWindows();
        // All readers wind down at once; each may take a while to see its port wait end.
        for (int i = 0; i < MAX_PORTS; ++i)
            g_channels[i].RequestStop();
        for (int i = 0; i < MAX_PORTS; ++i) {
            if (g_channels[i].IsOpen())
                g_channels[i].ClosePort();
        }
    }
    return TRUE;
}
