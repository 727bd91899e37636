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
            // A reader still runs here, in I/O the driver neither completes nor cancels: the
            // code and that channel must stay for it.
            HMODULE self = NULL;
            GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN |
                                   GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                               reinterpret_cast<LPCSTR>(&DllMain), &self);
        }
        for (int i = 0; i < MAX_PORTS; ++i) {
            if (g_channels[i].IsOpen() && g_channels[i].threadHandle == NULL)
                g_channels[i].ClosePort();
        }
        DestroyChannels();
    }
    return TRUE;
}
