// What a freestanding C++ image must supply itself on UEFI: the memory
// primitives the compiler calls, operator new and delete on the pool, atexit
// for global destructors, the stack probe and the pure-virtual trap.
#include <Library/Support/Globals.h>
#include <Library/Support/Memory.h>

#include <new>

extern "C" {

// Implemented with string instructions: a plain loop here could be turned
// back into a call to the very function being defined.
void *memcpy(void *Destination, const void *Source, size_t Count) {
  void *D = Destination;
  asm volatile("rep movsb" : "+D"(D), "+S"(Source), "+c"(Count) : : "memory");
  return Destination;
}

void *memmove(void *Destination, const void *Source, size_t Count) {
  if (Destination <= Source || (const char *)Destination >= (const char *)Source + Count)
    return memcpy(Destination, Source, Count);
  char *D = (char *)Destination + Count - 1;
  const char *S = (const char *)Source + Count - 1;
  asm volatile("std\n\trep movsb\n\tcld" : "+D"(D), "+S"(S), "+c"(Count) : : "memory");
  return Destination;
}

void *memset(void *Destination, int Value, size_t Count) {
  void *D = Destination;
  asm volatile("rep stosb" : "+D"(D), "+c"(Count) : "a"(Value) : "memory");
  return Destination;
}

__attribute__((no_builtin)) int memcmp(const void *A, const void *B, size_t Count) {
  const unsigned char *P = (const unsigned char *)A;
  const unsigned char *Q = (const unsigned char *)B;
  for (size_t I = 0; I < Count; ++I)
    if (P[I] != Q[I]) return P[I] < Q[I] ? -1 : 1;
  return 0;
}

// Global destructors register here; they run when the image's main returns.
static void (*ExitHandlers[64])(void);
static unsigned ExitHandlerCount;

int atexit(void (*Handler)(void)) {
  if (ExitHandlerCount == sizeof(ExitHandlers) / sizeof(ExitHandlers[0])) return -1;
  ExitHandlers[ExitHandlerCount++] = Handler;
  return 0;
}

void RunExitHandlers() {
  while (ExitHandlerCount != 0) ExitHandlers[--ExitHandlerCount]();
}

void __cxa_pure_virtual() {
  for (;;) asm volatile("hlt");
}

// Frames over a page touch each page in order, so that a guard page below
// the stack is hit rather than skipped. RAX holds the frame size.
asm(R"(
    .text
    .globl ___chkstk_ms
___chkstk_ms:
    pushq %rcx
    pushq %rax
    cmpq $0x1000, %rax
    leaq 24(%rsp), %rcx
    jb 2f
1:
    subq $0x1000, %rcx
    orq $0, (%rcx)
    subq $0x1000, %rax
    cmpq $0x1000, %rax
    ja 1b
2:
    subq %rax, %rcx
    orq $0, (%rcx)
    popq %rax
    popq %rcx
    ret
)");

}  // extern "C"

void *operator new(size_t Size) { return AllocatePool(Size); }
void *operator new[](size_t Size) { return AllocatePool(Size); }
void *operator new(size_t Size, const std::nothrow_t &) noexcept { return AllocatePool(Size); }
void *operator new[](size_t Size, const std::nothrow_t &) noexcept { return AllocatePool(Size); }
void operator delete(void *Pointer) noexcept { FreePool(Pointer); }
void operator delete[](void *Pointer) noexcept { FreePool(Pointer); }
void operator delete(void *Pointer, size_t) noexcept { FreePool(Pointer); }
void operator delete[](void *Pointer, size_t) noexcept { FreePool(Pointer); }
