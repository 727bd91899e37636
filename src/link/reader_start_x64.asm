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
    mov rcx, rax                        ; the event
    xor edx, edx                        ; PreviousState = NULL
    ; The epilogue: only the stack adjustment and the jump, or unwinders misread the frame.
    add rsp, 40
    jmp QWORD PTR [__imp_NtSetEvent]
TalvorReaderStart ENDP
END
