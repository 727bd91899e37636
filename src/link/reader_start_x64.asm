; The reader thread's entry for MSVC x64 builds; see reader_start.cpp for why the stopped
; signal is a jump into NtSetEvent.
EXTERN TalvorRunReader:PROC
EXTERN __imp_NtSetEvent:QWORD

.code
TalvorReaderStart PROC FRAME
    sub rsp, 40
    .allocstack 40
    .endprolog
    call TalvorRunReader
    add rsp, 40
    mov rcx, rax
    xor edx, edx
    jmp QWORD PTR [__imp_NtSetEvent]
TalvorReaderStart ENDP
END
