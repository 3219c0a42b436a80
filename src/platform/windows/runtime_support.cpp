// The few routines the compiler may call on its own in a freestanding image,
// for each of the two machines the image is built for.

#include <stddef.h>

#if defined(__x86_64__)

// Stack probe, called before a frame larger than one page is allocated, with
// the frame's size in RAX. The stack grows through a guard page, one page at a
// time, so every page between the caller's stack pointer and the new bottom
// is touched in order, top down. All registers are kept.
__asm__(
    ".text\n"
    ".globl __chkstk\n"
    ".def __chkstk; .scl 2; .type 32; .endef\n"
    "__chkstk:\n"
    "    pushq %rcx\n"
    "    pushq %rax\n"
    "    leaq 24(%rsp), %rcx\n"  // the caller's stack pointer
    "1:\n"
    "    cmpq $0x1000, %rax\n"
    "    jb 2f\n"
    "    subq $0x1000, %rcx\n"
    "    testq %rcx, (%rcx)\n"
    "    subq $0x1000, %rax\n"
    "    jmp 1b\n"
    "2:\n"
    "    subq %rax, %rcx\n"
    "    testq %rcx, (%rcx)\n"
    "    popq %rax\n"
    "    popq %rcx\n"
    "    retq\n");

// Written with string instructions so the compiler cannot turn them back into
// calls to themselves.
extern "C" void* memset(void* destination, int value, size_t count) {
    void* start = destination;
    __asm__ volatile("rep stosb" : "+D"(destination), "+c"(count) : "a"(value) : "memory");
    return start;
}

extern "C" void* memcpy(void* destination, const void* source, size_t count) {
    void* start = destination;
    __asm__ volatile("rep movsb" : "+D"(destination), "+S"(source), "+c"(count) : : "memory");
    return start;
}

#elif defined(__aarch64__)

// Stack probe, called before a frame larger than one page is allocated, with
// the frame's size divided by 16 in X15; the caller lowers SP by X15 * 16
// afterwards. Every page between SP and the new bottom is touched in order,
// top down, so the stack grows through its guard page one page at a time.
// Only X16, X17 and the flags change.
__asm__(
    ".text\n"
    ".globl __chkstk\n"
    ".def __chkstk; .scl 2; .type 32; .endef\n"
    ".p2align 2\n"
    "__chkstk:\n"
    "    lsl x16, x15, #4\n"  // the frame's size in bytes
    "    mov x17, sp\n"
    "1:\n"
    "    cmp x16, #0x1000\n"
    "    b.lo 2f\n"
    "    sub x17, x17, #0x1000\n"
    "    ldr xzr, [x17]\n"
    "    sub x16, x16, #0x1000\n"
    "    b 1b\n"
    "2:\n"
    "    sub x17, x17, x16\n"
    "    ldr xzr, [x17]\n"
    "    ret\n");

// Loops written in assembly so the compiler cannot turn them back into calls
// to themselves. The shim copies and clears little, so a byte at a time does.
extern "C" void* memset(void* destination, int value, size_t count) {
    void* start = destination;
    __asm__ volatile(
        "    cbz %[count], 2f\n"
        "1:  strb %w[value], [%[to]], #1\n"
        "    subs %[count], %[count], #1\n"
        "    b.ne 1b\n"
        "2:\n"
        : [to] "+r"(destination), [count] "+r"(count)
        : [value] "r"(value)
        : "memory", "cc");
    return start;
}

extern "C" void* memcpy(void* destination, const void* source, size_t count) {
    void* start = destination;
    unsigned byte;
    __asm__ volatile(
        "    cbz %[count], 2f\n"
        "1:  ldrb %w[byte], [%[from]], #1\n"
        "    strb %w[byte], [%[to]], #1\n"
        "    subs %[count], %[count], #1\n"
        "    b.ne 1b\n"
        "2:\n"
        : [to] "+r"(destination), [from] "+r"(source), [count] "+r"(count), [byte] "=&r"(byte)
        :
        : "memory", "cc");
    return start;
}

#else
#error "the Windows image is built for x86-64 or ARM64"
#endif
