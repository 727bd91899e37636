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
        // Under the loader lock no thread of the host can start or end: one bound for all.
        if (!PortChannel::StopAll(g_channels, MAX_PORTS)) {
            // The system documents no way to keep the image mapped from here: a reader still
            // running must end before this returns.
            for (int i = 0; i < MAX_PORTS; ++i)
                g_channels[i].EndSurvivor();
        }
        for (int i = 0; i < MAX_PORTS; ++i) {
            if (g_channels[i].IsOpen() && g_channels[i].threadHandle == NULL)
                g_channels[i].ClosePort();
        }
        DestroyChannels();
    }
    return TRUE;
}
