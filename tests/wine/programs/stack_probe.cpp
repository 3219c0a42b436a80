// stack_probe.exe (ARM64): calls the run-time support's stack probe the way
// the compiler does, with the frame size divided by 16 in X15, and checks
// that it returned with every register but X16 and X17 as it was, SP
// included. Writes "stack probe: every register kept" and exits with 0, or
// names each register that changed and exits with 1.

#include "windows_programs/program_support.h"

namespace {

// A frame of two pages and a part, as the probe's loop and its last step see it.
constexpr uint64_t frame_bytes = 0x2A10;

}  // namespace

// x0 to x30 and SP after the call, x16, x17 and x30 left unset; X18 (the
// thread's TEB) and SP as they were before it.
extern "C" uint64_t probe_after[32];
extern "C" uint64_t probe_before_x18, probe_before_sp;
uint64_t probe_after[32];
uint64_t probe_before_x18, probe_before_sp;

// Gives every register it may a value of its own (0x5100 + its number),
// X15 the frame, calls the probe and stores what the registers hold then.
extern "C" void call_probe();
__asm__(
    ".text\n"
    ".globl call_probe\n"
    ".p2align 2\n"
    "call_probe:\n"
    "    stp x29, x30, [sp, #-96]!\n"
    "    stp x19, x20, [sp, #16]\n"
    "    stp x21, x22, [sp, #32]\n"
    "    stp x23, x24, [sp, #48]\n"
    "    stp x25, x26, [sp, #64]\n"
    "    stp x27, x28, [sp, #80]\n"
    "    adrp x16, probe_before_x18\n"
    "    str x18, [x16, :lo12:probe_before_x18]\n"
    "    adrp x16, probe_before_sp\n"
    "    mov x17, sp\n"
    "    str x17, [x16, :lo12:probe_before_sp]\n"
    "    mov x0, #0x5100\n"
    "    mov x1, #0x5101\n"
    "    mov x2, #0x5102\n"
    "    mov x3, #0x5103\n"
    "    mov x4, #0x5104\n"
    "    mov x5, #0x5105\n"
    "    mov x6, #0x5106\n"
    "    mov x7, #0x5107\n"
    "    mov x8, #0x5108\n"
    "    mov x9, #0x5109\n"
    "    mov x10, #0x510a\n"
    "    mov x11, #0x510b\n"
    "    mov x12, #0x510c\n"
    "    mov x13, #0x510d\n"
    "    mov x14, #0x510e\n"
    "    mov x15, #(0x2A10 / 16)\n"
    "    mov x19, #0x5113\n"
    "    mov x20, #0x5114\n"
    "    mov x21, #0x5115\n"
    "    mov x22, #0x5116\n"
    "    mov x23, #0x5117\n"
    "    mov x24, #0x5118\n"
    "    mov x25, #0x5119\n"
    "    mov x26, #0x511a\n"
    "    mov x27, #0x511b\n"
    "    mov x28, #0x511c\n"
    "    mov x29, #0x511d\n"
    "    bl __chkstk\n"
    "    adrp x16, probe_after\n"
    "    add x16, x16, :lo12:probe_after\n"
    "    stp x0, x1, [x16, #0]\n"
    "    stp x2, x3, [x16, #16]\n"
    "    stp x4, x5, [x16, #32]\n"
    "    stp x6, x7, [x16, #48]\n"
    "    stp x8, x9, [x16, #64]\n"
    "    stp x10, x11, [x16, #80]\n"
    "    stp x12, x13, [x16, #96]\n"
    "    stp x14, x15, [x16, #112]\n"
    "    str x18, [x16, #144]\n"
    "    stp x19, x20, [x16, #152]\n"
    "    stp x21, x22, [x16, #168]\n"
    "    stp x23, x24, [x16, #184]\n"
    "    stp x25, x26, [x16, #200]\n"
    "    stp x27, x28, [x16, #216]\n"
    "    str x29, [x16, #232]\n"
    "    mov x17, sp\n"
    "    str x17, [x16, #248]\n"
    "    ldp x19, x20, [sp, #16]\n"
    "    ldp x21, x22, [sp, #32]\n"
    "    ldp x23, x24, [sp, #48]\n"
    "    ldp x25, x26, [sp, #64]\n"
    "    ldp x27, x28, [sp, #80]\n"
    "    ldp x29, x30, [sp], #96\n"
    "    ret\n");

extern "C" [[noreturn]] void stack_probe_entry() {
    call_probe();
    Output output;
    bool kept = true;
    for (uint64_t n = 0; n < 32; ++n) {
        uint64_t expected = n == 15   ? frame_bytes / 16
                            : n == 18 ? probe_before_x18
                            : n == 31 ? probe_before_sp
                                      : 0x5100 + n;
        if (n == 16 || n == 17 || n == 30 || probe_after[n] == expected) continue;
        output.text(kept ? "stack probe: changed" : ",");
        output.text(n == 31 ? " sp" : " x");
        if (n != 31) output.decimal(n);
        kept = false;
    }
    output.text(kept ? "stack probe: every register kept\n" : "\n");
    output.write_to(GetStdHandle(STD_OUTPUT_HANDLE));
    ExitProcess(kept ? 0 : 1);
}
