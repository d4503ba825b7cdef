// The console line editor and its history.
#pragma once

#include <Uefi.h>

// Reads one edited line from the console input (the console standard
// input's Read); BufferSize is in bytes, in and out.
EFI_STATUS ReadConsoleLine(UINTN *BufferSize, CHAR16 *Buffer);
// The history and the insert mode live for the shell's run.
void FreeCommandHistory();
