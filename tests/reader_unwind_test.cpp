// The reader thread's entry is laid out by hand (src/link/reader_start.cpp, and
// reader_start_x64.asm for MSVC), so its unwind data holds only while the code keeps to the x64
// epilogue rules. A profiler, debugger or hang dump may stop the thread at any instruction of
// it; the system's unwinder must then find the caller's return address and stack pointer at
// every one. x64 only: 32-bit Windows has no unwind tables to get wrong.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "link/port_channel.h"

extern "C" {
#ifdef TALVOR_MASM_ENTRY
// reader_start_x64.asm as assembled by llvm-ml, renamed so as not to clash with the GNU form.
DWORD WINAPI MasmReaderStart(LPVOID);
#endif

// A textbook tail call, never run: tells whether this system's unwinder takes a jump out of
// the function for the end of an epilogue, as the x64 rules allow (Wine 8's does not).
void TailJumpProbe();
__asm__("    .text\n"
        "    .seh_proc TailJumpProbe\n"
        "TailJumpProbe:\n"
        "    subq $40, %rsp\n"
        "    .seh_stackalloc 40\n"
        "    .seh_endprologue\n"
        "    nop\n"
        "    addq $40, %rsp\n"
        "    jmp *__imp_GetTickCount(%rip)\n"
        "    .seh_endproc\n");
}

namespace {

enum Kind { Alloc, Release, Other, Exit };

struct Instruction {
    DWORD offset;
    DWORD length;
    DWORD depth;  // bytes held below the stack pointer the function was entered with
    Kind kind;
};

// Decodes the few instructions such an entry is made of. Anything else is an error, so that a
// changed entry gets this decoder (and its stack depths) looked at again.
bool Decode(const BYTE* code, DWORD size, std::vector<Instruction>* out, std::string* error)
{
    DWORD at = 0;
    long depth = 0;
    while (at < size) {
        Instruction in = {at, 0, static_cast<DWORD>(depth), Other};
        BYTE prefix = (code[at] & 0xF0) == 0x40 ? code[at] : 0;  // REX
        DWORD rex = prefix ? 1 : 0;
        const BYTE* p = code + at + rex;
        BYTE modrm = p[1];
        bool registerForm = (modrm >> 6) == 3;
        if (prefix == 0x48 && (p[0] == 0x83 || p[0] == 0x81) && (modrm == 0xEC || modrm == 0xC4)) {
            // sub/add rsp, imm8 or imm32
            long imm = p[0] == 0x83 ? static_cast<signed char>(p[2])
                                    : *reinterpret_cast<const LONG*>(p + 2);
            in.length = rex + (p[0] == 0x83 ? 3 : 6);
            in.kind = modrm == 0xEC ? Alloc : Release;
            depth += modrm == 0xEC ? imm : -imm;
        } else if (p[0] >= 0x50 && p[0] <= 0x57) {  // push
            in.length = rex + 1;
            in.kind = Alloc;
            depth += 8;
        } else if (p[0] >= 0x58 && p[0] <= 0x5F) {  // pop
            in.length = rex + 1;
            in.kind = Release;
            depth -= 8;
        } else if ((p[0] == 0x89 || p[0] == 0x8B || p[0] == 0x31 || p[0] == 0x33) &&
                   registerForm) {  // mov or xor between registers
            in.length = rex + 2;
        } else if (p[0] == 0x90 && !rex) {  // nop
            in.length = 1;
        } else if (p[0] == 0xE8 && !rex) {  // call: the stack is as before once it returns
            in.length = 5;
        } else if (p[0] == 0xE9 && !rex) {  // jmp rel32
            in.length = 5;
            in.kind = Exit;
        } else if (p[0] == 0xFF && modrm == 0x25) {  // jmp [rip + disp32]
            in.length = rex + 6;
            in.kind = Exit;
        } else if (p[0] == 0xC3 && !rex) {  // ret
            in.length = 1;
            in.kind = Exit;
        } else {
            char text[80];
            std::snprintf(text, sizeof text, "no decoding for the byte %02x at offset %lu",
                          code[at], static_cast<unsigned long>(at));
            *error = text;
            return false;
        }
        if (depth < 0) {
            *error = "the stack pointer rises above its value at entry";
            return false;
        }
        out->push_back(in);
        at += in.length;
        if (in.kind == Exit)
            break;
    }
    if (at != size || out->empty() || out->back().kind != Exit) {
        *error = "the unwind data's range does not end with the function's last jump";
        return false;
    }
    return true;
}

// A hand-made function as the unwinder sees it: its unwind data and its instructions.
struct Function {
    DWORD64 start = 0;
    DWORD64 base = 0;
    PRUNTIME_FUNCTION entry = NULL;
    std::vector<Instruction> code;

    std::string Describe(const Instruction& in) const
    {
        std::string text = "offset " + std::to_string(in.offset) + ":";
        for (DWORD i = 0; i < in.length; ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02x",
                          reinterpret_cast<const BYTE*>(start)[in.offset + i]);
            text += hex;
        }
        return text;
    }
};

void Load(const void* start, Function* f)
{
    f->start = reinterpret_cast<DWORD64>(start);
    f->entry = RtlLookupFunctionEntry(f->start, &f->base, NULL);
    ASSERT_NE(f->entry, nullptr) << "no unwind data";
    ASSERT_EQ(f->base + f->entry->BeginAddress, f->start) << "the unwind data starts elsewhere";
    std::string error;
    ASSERT_TRUE(Decode(reinterpret_cast<const BYTE*>(f->start),
                       f->entry->EndAddress - f->entry->BeginAddress, &f->code, &error))
        << error;
}

const DWORD64 kReturnAddress = 0x00007FF612345678ULL;

// Unwinds `f` stopped at `in`, with the stack as the instructions before it left it. True when
// the caller's frame comes out: the return address, and the stack pointer just above it.
bool UnwindsToCaller(const Function& f, const Instruction& in, std::string* got)
{
    // Each slot but the return address holds a value that no correct unwind returns.
    DWORD64 stack[64];
    for (int i = 0; i < 64; ++i)
        stack[i] = 0xBAD0000000000000ULL + i;
    DWORD64* atEntry = &stack[24];  // the stack pointer the function was called with
    *atEntry = kReturnAddress;

    CONTEXT context = {};
    context.Rip = f.start + in.offset;
    context.Rsp = reinterpret_cast<DWORD64>(atEntry) - in.depth;
    PVOID handlerData = NULL;
    DWORD64 establisherFrame = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, f.base, context.Rip, f.entry, &context, &handlerData,
                     &establisherFrame, NULL);

    char text[160];
    std::snprintf(text, sizeof text, "return address %#llx, stack pointer entry%+lld",
                  static_cast<unsigned long long>(context.Rip),
                  static_cast<long long>(context.Rsp - reinterpret_cast<DWORD64>(atEntry)));
    *got = text;
    return context.Rip == kReturnAddress && context.Rsp == reinterpret_cast<DWORD64>(atEntry + 1);
}

bool SystemUnwindsTailJumps()
{
    Function probe;
    Load(reinterpret_cast<const void*>(TailJumpProbe), &probe);
    std::string got;
    return !probe.code.empty() && UnwindsToCaller(probe, probe.code.back(), &got);
}

struct Entry {
    const char* name;
    LPTHREAD_START_ROUTINE start;
};

void PrintTo(const Entry& entry, std::ostream* os)
{
    *os << entry.name;
}

class ReaderEntry : public ::testing::TestWithParam<Entry> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(Load(reinterpret_cast<const void*>(GetParam().start), &f));
    }
    Function f;
};

TEST_P(ReaderEntry, UnwindsToItsCallerAtEveryInstruction)
{
    bool tailJumps = SystemUnwindsTailJumps();
    for (const Instruction& in : f.code) {
        if (in.kind == Exit && !tailJumps) {
            std::printf("SKIP: this system's unwinder takes no jump out of a function for the end "
                        "of an epilogue; EpilogueIsTheStackReleaseThenTheJump covers %s\n",
                        f.Describe(in).c_str());
            continue;
        }
        std::string got;
        EXPECT_TRUE(UnwindsToCaller(f, in, &got)) << f.Describe(in) << ": " << got;
    }
}

// The x64 rules: an epilogue is the stack adjustment, pops, and the final jump or return, with
// nothing in between; an unwinder recognises it by exactly that code.
TEST_P(ReaderEntry, EpilogueIsTheStackReleaseThenTheJump)
{
    // NtSetEvent must be entered with the stack exactly as the thread's start-up code left it.
    EXPECT_EQ(f.code.back().depth, 0u) << "the last jump leaves with the stack unbalanced";
    size_t first = 0;
    while (first < f.code.size() && f.code[first].kind != Release)
        ++first;
    ASSERT_LT(first, f.code.size() - 1) << "no stack release before the last jump";
    for (size_t i = first; i + 1 < f.code.size(); ++i)
        EXPECT_EQ(f.code[i].kind, Release) << f.Describe(f.code[i]) << " is inside the epilogue";
}

const Entry kEntries[] = {
    {"GnuForm", PortChannel::ReaderThread},
#ifdef TALVOR_MASM_ENTRY
    {"MasmForm", MasmReaderStart},
#endif
};

INSTANTIATE_TEST_SUITE_P(, ReaderEntry, ::testing::ValuesIn(kEntries),
                         [](const ::testing::TestParamInfo<Entry>& info) {
                             return std::string(info.param.name);
                         });

#ifndef TALVOR_MASM_ENTRY
TEST(ReaderEntryMasm, NotAssembled)
{
    std::printf("SKIP: no llvm-ml to assemble reader_start_x64.asm; its entry is not checked\n");
    GTEST_SKIP();
}
#endif

}  // namespace
