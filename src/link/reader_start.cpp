// The reader thread's entry and exit. StopReader takes stoppedEvent as the sign that the
// reader is done, and at unload the library may be unmapped as soon as it sees it. A reader
// that signalled from C++ would still return through our code afterwards, and on two cores
// it did, into unmapped pages. Waiting for the thread handle instead is no way out: the
// detach step holds the loader lock, which a thread needs to end.
//
// So the signal is the reader's last act, made as a jump into the system: NtSetEvent is
// entered with the stack as the thread's start routine received it, and returns straight to
// the system's thread start-up code, which ends the thread with NtSetEvent's result,
// STATUS_SUCCESS (0). From the signal on, no instruction of this library runs on the thread.
// (Its exit notifications run under the loader lock, so they come before the unload or never
// reach this module.)
#include "port_channel.h"

extern "C" {

DWORD WINAPI TalvorReaderStart(LPVOID channel);

// The instructions are laid out by hand.
// clang-format off
#if (defined(__GNUC__) || defined(__clang__)) && defined(__i386__)
// stdcall, one argument: [esp] return address, [esp+4] channel. NtSetEvent takes two, so the
// return address moves down one slot; its "ret 8" then leaves the stack as "ret 4" would.
__asm__(
    "    .text\n"
    "    .globl _TalvorReaderStart@4\n"
    "    .def _TalvorReaderStart@4; .scl 2; .type 32; .endef\n"
    "_TalvorReaderStart@4:\n"
    "    pushl 4(%esp)\n"
    "    call _TalvorRunReader\n"
    "    addl $4, %esp\n"
    "    popl %ecx\n"                 // the system's return address
    "    movl $0, (%esp)\n"           // PreviousState = NULL, in the channel's slot
    "    pushl %eax\n"                // the event
    "    pushl %ecx\n"
    "    jmp *__imp__NtSetEvent@8\n");
#elif (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
__asm__(
    "    .text\n"
    "    .globl TalvorReaderStart\n"
    "    .def TalvorReaderStart; .scl 2; .type 32; .endef\n"
    "    .seh_proc TalvorReaderStart\n"
    "TalvorReaderStart:\n"
    "    subq $40, %rsp\n"            // home space for the callee, 16-byte alignment
    "    .seh_stackalloc 40\n"
    "    .seh_endprologue\n"
    "    call TalvorRunReader\n"      // rcx still holds the channel
    "    movq %rax, %rcx\n"           // the event
    "    xorl %edx, %edx\n"           // PreviousState = NULL
    // The epilogue: only the stack adjustment and the jump, or unwinders misread the frame.
    "    addq $40, %rsp\n"
    "    jmp *__imp_NtSetEvent(%rip)\n"
    "    .seh_endproc\n");
#elif defined(_MSC_VER) && defined(_M_IX86)
__declspec(dllimport) LONG WINAPI NtSetEvent(HANDLE event, LONG* previousState);
HANDLE TalvorRunReader(void* channel);
static LONG(WINAPI* const g_setEvent)(HANDLE, LONG*) = NtSetEvent;

// The same steps as the GNU form above (not built here: no MSVC on the build machines).
__declspec(naked) DWORD WINAPI TalvorReaderStart(LPVOID)
{
    __asm {
        push dword ptr [esp + 4]
        call TalvorRunReader
        add esp, 4
        pop ecx
        mov dword ptr [esp], 0
        push eax
        push ecx
        jmp dword ptr [g_setEvent]
    }
}
#elif defined(_MSC_VER) && defined(_M_X64)
// reader_start_x64.asm (MASM; not built here: no MSVC on the build machines)
#else
#error "the reader's exit needs this compiler's form of the jump into NtSetEvent"
#endif
// clang-format on

}  // extern "C"

const LPTHREAD_START_ROUTINE PortChannel::ReaderThread = TalvorReaderStart;
