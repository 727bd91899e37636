/*
 * talvor_host.c - a minimal host of Talvor.dll in C: a window with a message loop.
 *
 *   talvor_host PORT [MESSAGE]
 *
 * Opens COM PORT (1..9), prints every frame the device sends and, once the first frame has
 * come (so the device is known to listen), sends MESSAGE once (default "[HELLO]"). Runs until
 * its window is closed (WM_CLOSE) or Ctrl+C, and then prints the port's status (a closed port
 * keeps its counters). Build: see CMakeLists.txt beside this file.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "talvor.h"

static int g_port;
static const char* g_message = "[HELLO]";
static int g_sent;
static HWND g_window;
static char g_frame[TALVOR_RECEIVE_BUFFER_SIZE]; /* TalvorGetMsg needs 8192 bytes */

/* Frames are bytes, not text: show the unprintable ones as \xNN. */
static void PrintBytes(const char* bytes, int length)
{
    int i;
    for (i = 0; i < length; ++i) {
        unsigned char c = (unsigned char)bytes[i];
        if (c >= 0x20 && c < 0x7F && c != '\\')
            putchar(c);
        else
            printf("\\x%02X", c);
    }
}

/* Some of the port's counters and its last failure (TalvorGetStatus, TalvorGetLastError). */
static void PrintStatus(int port)
{
    static const char* const states[] = {"closed", "open", "device gone"};
    TalvorStatus status;
    char error[TALVOR_ERROR_TEXT_SIZE];
    status.size = sizeof status;
    if (!TalvorGetStatus(port, &status))
        return;
    TalvorGetLastError(port, error, sizeof error);
    printf("COM%d status: %s; %lu frames stored, %lu messages written, %lu keep-alives answered, "
           "gone %lu times; last error: %s\n",
           port, status.state >= 0 && status.state <= 2 ? states[status.state] : "?",
           (unsigned long)status.framesStored, (unsigned long)status.messagesWritten,
           (unsigned long)status.keepAlivesAnswered, (unsigned long)status.deviceGone,
           error[0] != 0 ? error : "none");
}

static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_HOST_MSG_ARRIVED: {
        int port = (int)wParam;
        int n = TalvorGetMsg(port, g_frame); /* one notice stands for one stored frame */
        if (n > 0) {
            printf("COM%d frame ", port);
            PrintBytes(g_frame, n);
            printf(" (%d bytes)\n", n);
            if (!g_sent) {
                /* Queued here, written by the library's reader thread. */
                g_sent = TalvorSendMsg(port, g_message, (int)strlen(g_message));
                printf("COM%d %s %s\n", port, g_sent ? "sent" : "could not send", g_message);
            }
            fflush(stdout);
        }
        return 0;
    }
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        /* Close while the window exists: the library's notification window is its child. */
        TalvorClose(g_port);
        printf("COM%d closed\n", g_port);
        PrintStatus(g_port);
        fflush(stdout);
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

/* Runs on a thread of its own: hand the stop to the window's thread. */
static BOOL WINAPI OnCtrl(DWORD type)
{
    (void)type;
    PostMessageA(g_window, WM_CLOSE, 0, 0);
    return TRUE;
}

int main(int argc, char** argv)
{
    WNDCLASSA wc;
    MSG msg;

    g_port = argc > 1 ? atoi(argv[1]) : 0;
    if (g_port < 1 || g_port > TALVOR_MAX_PORTS || argc > 3) {
        fprintf(stderr, "usage: talvor_host PORT [MESSAGE]   (PORT 1..9, MESSAGE 1..63 bytes)\n");
        return 2;
    }
    if (argc > 2)
        g_message = argv[2];

    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "TalvorExampleHost";
    RegisterClassA(&wc);
    /* Never shown; the library only needs a window whose thread runs a message loop. */
    g_window = CreateWindowExA(0, wc.lpszClassName, "Talvor example host", WS_OVERLAPPEDWINDOW,
                               0, 0, 300, 200, NULL, NULL, wc.hInstance, NULL);
    if (g_window == NULL) {
        fprintf(stderr, "talvor_host: cannot create its window (error %lu)\n",
                (unsigned long)GetLastError());
        return 1;
    }
    if (LoadSetDll(g_window) == NULL) {
        fprintf(stderr, "talvor_host: LoadSetDll failed (error %lu)\n",
                (unsigned long)GetLastError());
        return 1;
    }
    if (!TalvorOpen(g_port)) {
        char why[TALVOR_ERROR_TEXT_SIZE];
        TalvorGetLastError(g_port, why, sizeof why);
        fprintf(stderr, "talvor_host: cannot open COM%d: %s\n", g_port, why);
        DestroyWindow(g_window);
        return 1;
    }
    printf("COM%d open\n", g_port);
    fflush(stdout);
    SetConsoleCtrlHandler(OnCtrl, TRUE);

    while (GetMessageA(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return 0;
}
