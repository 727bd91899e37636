// A stand-in for <windows.h> for native (Linux) builds of the queue and link sources, so that
// their logic runs under the host's sanitizers. Only what those sources use. Synchronisation
// is real (pthreads); windows and serial devices are recorders and stubs (fake_win32.h).
#pragma once

#include <cstddef>
#include <cstdint>

#define WINAPI
#define CALLBACK
#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

typedef int BOOL;
typedef unsigned int UINT;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint64_t ULONGLONG;
typedef unsigned char BYTE;
typedef void* LPVOID;
typedef void* HANDLE;
typedef HANDLE* LPHANDLE;
typedef struct FakeWindow* HWND;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LONG_PTR;
typedef intptr_t LRESULT;
typedef uintptr_t ULONG_PTR;
typedef size_t SIZE_T;
typedef const char* LPCSTR;
typedef DWORD* LPDWORD;

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_IO_INCOMPLETE 996u
#define ERROR_IO_PENDING 997u
#define WM_USER 0x0400u
#define ERROR_SUCCESS 0u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_BAD_COMMAND 22u
#define ERROR_OPERATION_ABORTED 995u
#define ERROR_TIMEOUT 1460u
#define ERROR_INVALID_NAME 123u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define CE_RXOVER 0x0001u
#define CE_OVERRUN 0x0002u
#define CE_RXPARITY 0x0004u
#define CE_FRAME 0x0008u
#define CE_BREAK 0x0010u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define OPEN_EXISTING 3u
#define FILE_FLAG_OVERLAPPED 0x40000000u

#define EV_RXCHAR 0x0001u
#define EV_TXEMPTY 0x0004u
#define PURGE_TXABORT 0x0001u
#define PURGE_RXABORT 0x0002u
#define PURGE_TXCLEAR 0x0004u
#define PURGE_RXCLEAR 0x0008u
#define RTS_CONTROL_ENABLE 1u
#define NOPARITY 0
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u
#define STATUS_PENDING 0x103u
#define HasOverlappedIoCompleted(o) ((o)->Internal != STATUS_PENDING)
#define DTR_CONTROL_ENABLE 1u

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
} COMMTIMEOUTS;

typedef struct _COMSTAT {
    DWORD flags;
    DWORD cbInQue;
    DWORD cbOutQue;
} COMSTAT;

typedef struct _DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
} DCB;

// The lock is a real mutex; its storage is allocated by InitializeCriticalSection.
typedef struct _CRITICAL_SECTION {
    void* impl;
} CRITICAL_SECTION;

typedef union _LARGE_INTEGER {
    long long QuadPart;
} LARGE_INTEGER;

// Waiters sleep on the stand-in's one condition until `wakes` moves.
typedef struct _CONDITION_VARIABLE {
    unsigned long long wakes;
} CONDITION_VARIABLE;

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID);

void InitializeCriticalSection(CRITICAL_SECTION* cs);
void DeleteCriticalSection(CRITICAL_SECTION* cs);
void EnterCriticalSection(CRITICAL_SECTION* cs);
void LeaveCriticalSection(CRITICAL_SECTION* cs);
void InitializeConditionVariable(CONDITION_VARIABLE* cv);
BOOL SleepConditionVariableCS(CONDITION_VARIABLE* cv, CRITICAL_SECTION* cs, DWORD milliseconds);
void WakeAllConditionVariable(CONDITION_VARIABLE* cv);

HANDLE CreateEventA(void* security, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
BOOL CloseHandle(HANDLE handle);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Not available natively (no thread can be ended from outside): fails, as for a bad handle.
BOOL TerminateThread(HANDLE thread, DWORD exitCode);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
HANDLE CreateThread(void* security, size_t stackSize, LPTHREAD_START_ROUTINE start, LPVOID param,
                    DWORD flags, LPDWORD threadId);
void Sleep(DWORD milliseconds);
ULONGLONG GetTickCount64();
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
BOOL SwitchToThread();
DWORD GetLastError();
DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId, DWORD languageId,
                     char* buffer, DWORD size, void* arguments);

BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, void* security, DWORD disposition,
                   DWORD flags, HANDLE templateFile);
BOOL SetCommTimeouts(HANDLE device, COMMTIMEOUTS* timeouts);
BOOL SetCommMask(HANDLE device, DWORD mask);
BOOL GetCommState(HANDLE device, DCB* dcb);
BOOL BuildCommDCBA(LPCSTR settings, DCB* dcb);
BOOL SetCommState(HANDLE device, DCB* dcb);
BOOL PurgeComm(HANDLE device, DWORD flags);
BOOL ClearCommError(HANDLE device, LPDWORD errors, COMSTAT* status);
BOOL WaitCommEvent(HANDLE device, LPDWORD mask, LPOVERLAPPED overlapped);
BOOL ReadFile(HANDLE device, void* buffer, DWORD length, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE device, const void* buffer, DWORD length, LPDWORD written,
               LPOVERLAPPED overlapped);
BOOL GetOverlappedResult(HANDLE device, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait);
BOOL CancelIoEx(HANDLE device, LPOVERLAPPED overlapped);
