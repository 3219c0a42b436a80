// The few routines the compiler may call on its own in a freestanding image.

#include <stddef.h>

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
