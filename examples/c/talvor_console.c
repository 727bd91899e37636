/*
 * talvor_console.c - a host of Talvor.dll in C with no window at all: a console program
 * that waits for frames with TalvorWaitMsg (no LoadSetDll, no message loop).
 *
 *   talvor_console DEVICE [MESSAGE]
 *   talvor_console --list
 *
 * Opens DEVICE ("COM4", "COM17", "\\.\COM17") on slot 1, prints every frame the device sends
 * and, once the first frame has come, sends MESSAGE once (default "[HELLO]"). Runs until its
 * standard input ends or Ctrl+C, then prints the port's status. --list prints the machine's
 * serial ports. Build: see CMakeLists.txt beside this file.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "talvor.h"

#define SLOT 1

static const char* g_device;
static char g_frame[TALVOR_RECEIVE_BUFFER_SIZE]; /* TalvorWaitMsg needs 8192 bytes */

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

static void PrintStatus(void)
{
    static const char* const states[] = {"closed", "open", "device gone"};
    TalvorStatus status;
    char error[TALVOR_ERROR_TEXT_SIZE];
    status.size = sizeof status;
    if (!TalvorGetStatus(SLOT, &status))
        return;
    TalvorGetLastError(SLOT, error, sizeof error);
    printf("%s status: %s; %lu frames stored, %lu messages written, %lu keep-alives answered, "
           "gone %lu times; last error: %s\n",
           g_device, status.state >= 0 && status.state <= 2 ? states[status.state] : "?",
           (unsigned long)status.framesStored, (unsigned long)status.messagesWritten,
           (unsigned long)status.keepAlivesAnswered, (unsigned long)status.deviceGone,
           error[0] != 0 ? error : "none");
}

static int ListPorts(void)
{
    int i, n = TalvorListPorts(NULL, 0); /* how many, first */
    TalvorPortInfo* ports;
    if (n <= 0) {
        printf("no serial ports\n");
        return 0;
    }
    ports = (TalvorPortInfo*)calloc((size_t)n, sizeof *ports);
    if (ports == NULL)
        return 1;
    ports[0].size = sizeof *ports;
    n = TalvorListPorts(ports, n);
    for (i = 0; i < n; ++i)
        printf("%-8s %s%s%s\n", ports[i].name, ports[i].description,
               ports[i].hardwareId[0] != 0 ? "  " : "", ports[i].hardwareId);
    free(ports);
    return 0;
}

/* A close from another thread ends the main thread's wait at once. */
static void Stop(void)
{
    TalvorClose(SLOT);
}

static BOOL WINAPI OnCtrl(DWORD type)
{
    (void)type;
    Stop();
    return TRUE;
}

static DWORD WINAPI ReadInput(LPVOID unused)
{
    char line[256];
    (void)unused;
    while (fgets(line, sizeof line, stdin) != NULL) {
    }
    Stop();
    return 0;
}

int main(int argc, char** argv)
{
    const char* message = "[HELLO]";
    int sent = 0;
    HANDLE input;

    if (argc == 2 && strcmp(argv[1], "--list") == 0)
        return ListPorts();
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: talvor_console DEVICE [MESSAGE]   (DEVICE COM1..COM4096, MESSAGE "
                        "1..63 bytes) | talvor_console --list\n");
        return 2;
    }
    g_device = argv[1];
    if (argc > 2)
        message = argv[2];
    if (!TalvorOpenName(SLOT, g_device)) {
        char why[TALVOR_ERROR_TEXT_SIZE];
        TalvorGetLastError(SLOT, why, sizeof why);
        fprintf(stderr, "talvor_console: cannot open %s: %s\n", g_device, why);
        return 1;
    }
    printf("%s open\n", g_device);
    fflush(stdout);
    SetConsoleCtrlHandler(OnCtrl, TRUE);
    input = CreateThread(NULL, 0, ReadInput, NULL, 0, NULL);

    /* 0 means a time-out or the port closed: only the latter ends the loop. */
    while (TalvorGetPort(SLOT)) {
        int n = TalvorWaitMsg(SLOT, g_frame, 1000);
        if (n == 0)
            continue;
        printf("%s frame ", g_device);
        PrintBytes(g_frame, n);
        printf(" (%d bytes)\n", n);
        if (!sent) {
            sent = TalvorSendMsg(SLOT, message, (int)strlen(message));
            printf("%s %s %s\n", g_device, sent ? "sent" : "could not send", message);
        }
        fflush(stdout);
    }
    printf("%s closed\n", g_device);
    PrintStatus();
    fflush(stdout);
    if (input != NULL)
        CloseHandle(input);
    return 0;
}
