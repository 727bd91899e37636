#include "boundary.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        g_instance = instance;
        RegisterNotifyClass(instance);
    } else if (reason == DLL_PROCESS_DETACH && reserved == NULL) {
        // FreeLibrary. At process exit (reserved not null) nothing is cleaned up: the other
        // threads are gone already, perhaps inside a queue's lock or the heap's, and the
        // system releases handles and memory itself.
        ReleaseNotifyWindows();
        // All readers wind down at once; each may take a while to see its port wait end.
        for (int i = 0; i < MAX_PORTS; ++i)
            g_channels[i].RequestStop();
        for (int i = 0; i < MAX_PORTS; ++i) {
            if (g_channels[i].IsOpen())
                g_channels[i].ClosePort();
        }
        DestroyChannels();
    }
    return TRUE;
}
