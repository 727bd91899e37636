// Figures of the current process: open handles and live threads for leak checks, CPU time.
#pragma once

#include <windows.h>

// Open handles: GetProcessHandleCount where it works; Wine 8 reports 0 there, so the handle
// values that name an object are counted instead (small multiples of 4 on both).
DWORD HandleCount();

// USER and GDI objects of this process (GetGuiResources); 0 where the platform does not
// answer (Wine 8 does not count them).
DWORD UserObjectCount();
DWORD GdiObjectCount();

// Threads of this process, or -1 when they cannot be listed.
int ThreadCount();

// CPU time of the whole process so far, and of the calling thread, in milliseconds.
double CpuMs();
double ThreadCpuMs();
