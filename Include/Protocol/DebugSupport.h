// The debug support protocol (only what identifies the processor is used).
#pragma once

#include <Uefi/UefiBaseType.h>

// Declares the whole protocol table so that Isa, its first field, can be read through the located
// interface; the callback types exist only to give the registration entries their signatures.
inline EFI_GUID gEfiDebugSupportProtocolGuid = {
    0x2755590C, 0x6F3C, 0x42FA, {0x9E, 0xA4, 0xA3, 0xBA, 0x54, 0x3C, 0xDA, 0x25}};

// Processor types, by their PE machine numbers.
enum EFI_INSTRUCTION_SET_ARCHITECTURE : UINT32 {
  IsaIa32 = 0x014C,
  IsaX64 = 0x8664,
  IsaIpf = 0x0200,
  IsaEbc = 0x0EBC,
  IsaArm = 0x01C2,
  IsaAArch64 = 0xAA64,
  IsaRiscV32 = 0x5032,
  IsaRiscV64 = 0x5064,
  IsaRiscV128 = 0x5128,
};

struct EFI_DEBUG_SUPPORT_PROTOCOL;
// The context is left untyped, so a handler would have to cast it to the register layout that
// matches Isa.
typedef VOID(EFIAPI *EFI_PERIODIC_CALLBACK)(VOID *SystemContext);
typedef VOID(EFIAPI *EFI_EXCEPTION_CALLBACK)(INTN ExceptionType, VOID *SystemContext);

struct EFI_DEBUG_SUPPORT_PROTOCOL {
  // The enum's UINT32 base keeps this at four bytes and lets it hold machine numbers that have no
  // enumerator.
  EFI_INSTRUCTION_SET_ARCHITECTURE Isa;
  EFI_STATUS(EFIAPI *GetMaximumProcessorIndex)(EFI_DEBUG_SUPPORT_PROTOCOL *This, UINTN *MaxProcessorIndex);
  EFI_STATUS(EFIAPI *RegisterPeriodicCallback)
  (EFI_DEBUG_SUPPORT_PROTOCOL *This, UINTN ProcessorIndex, EFI_PERIODIC_CALLBACK PeriodicCallback);
  EFI_STATUS(EFIAPI *RegisterExceptionCallback)
  (EFI_DEBUG_SUPPORT_PROTOCOL *This, UINTN ProcessorIndex, EFI_EXCEPTION_CALLBACK ExceptionCallback,
   INTN ExceptionType);
  EFI_STATUS(EFIAPI *InvalidateInstructionCache)
  (EFI_DEBUG_SUPPORT_PROTOCOL *This, UINTN ProcessorIndex, VOID *Start, UINT64 Length);
};
