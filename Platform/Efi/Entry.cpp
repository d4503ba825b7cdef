// The entry point of every image this project builds for UEFI: record the
// firmware tables, move to a stack of our own, run global constructors,
// call the image's main, then run the destructors.
#include <Library/Support/Globals.h>
#include <Platform/Efi/ImageMain.h>

extern "C" void RunExitHandlers();

// The linker brackets the constructor table: {-1, constructors..., 0}.
typedef void (*Constructor)();
extern "C" Constructor __CTOR_LIST__[];

// Calls Function(First, Second) with the stack pointer at StackTop.
extern "C" EFI_STATUS EFIAPI CallOnStack(EFI_STATUS(EFIAPI *Function)(EFI_HANDLE, EFI_SYSTEM_TABLE *),
                                         EFI_HANDLE First, EFI_SYSTEM_TABLE *Second, void *StackTop);
asm(R"(
    .text
    .globl CallOnStack
CallOnStack:
    pushq %rbp
    movq %rsp, %rbp
    movq %r9, %rsp
    subq $32, %rsp
    movq %rcx, %rax
    movq %rdx, %rcx
    movq %r8, %rdx
    callq *%rax
    movq %rbp, %rsp
    popq %rbp
    retq
)");

namespace {

// Firmware gives an application little stack (about 52 KiB under U-Boot);
// the shell's recursion (scripts, pipes, nested commands) needs more. The
// stack is the image's own uninitialised data, so it goes with the image
// however the image ends: one that calls Exit never comes back here to free
// a stack it had allocated.
constexpr UINTN StackBytes = 1 << 20;
alignas(16) UINT8 Stack[StackBytes];

void RunConstructors() {
  UINTN Count = 0;
  while (__CTOR_LIST__[Count + 1] != nullptr) ++Count;
  for (UINTN I = Count; I != 0; --I) __CTOR_LIST__[I]();
}

EFI_STATUS EFIAPI RunImage(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RunConstructors();
  EFI_STATUS Status = ImageMain(ImageHandle, SystemTable);
  RunExitHandlers();
  return Status;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  SetFirmwareTables(ImageHandle, SystemTable);
  return CallOnStack(RunImage, ImageHandle, SystemTable, Stack + StackBytes);
}
