/*
 * Holds the prefix's desktop open while the rig runs. Wine closes a desktop one second after
 * its last program ends and its explorer.exe then takes a second or two to quit; a program that
 * starts in that gap can fail to create a window (CreateWindowEx returns NULL, error 0). With
 * this program on the desktop, the desktop and its explorer.exe stay up between tests.
 *
 *   desktop_keeper READY-FILE   creates READY-FILE once it has its window, then waits
 */
#include <windows.h>

#include <stdio.h>

int main(int argc, char** argv)
{
    WNDCLASSA wc;
    HWND window;
    MSG msg;
    FILE* ready;

    if (argc != 2) {
        fprintf(stderr, "usage: desktop_keeper READY-FILE\n");
        return 2;
    }
    ZeroMemory(&wc, sizeof wc);
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "TalvorRigDesktopKeeper";
    RegisterClassA(&wc);
    window = CreateWindowExA(0, wc.lpszClassName, "", WS_OVERLAPPED, 0, 0, 10, 10, NULL, NULL,
                             wc.hInstance, NULL);
    if (window == NULL) {
        fprintf(stderr, "desktop_keeper: no window (error %lu)\n", GetLastError());
        return 1;
    }
    ready = fopen(argv[1], "w");
    if (ready == NULL) {
        fprintf(stderr, "desktop_keeper: cannot write %s\n", argv[1]);
        return 1;
    }
    fclose(ready);
    /* The rig ends this process (and the prefix's server) when it stops. */
    while (GetMessageA(&msg, NULL, 0, 0) > 0)
        DispatchMessageA(&msg);
    return 0;
}
