// The shell's own file objects: everything that looks like an open file to
// a command but is not on a file system (the console's standard files and
// the NUL file; memory, variable and ASCII-view files join them).
#pragma once

#include <Uefi.h>

extern EFI_FILE_PROTOCOL ConsoleStdIn;
extern EFI_FILE_PROTOCOL ConsoleStdOut;
extern EFI_FILE_PROTOCOL ConsoleStdErr;
extern EFI_FILE_PROTOCOL NulFile;

// A text input whose keys come from the NUL file: it never has a key.
EFI_SIMPLE_TEXT_INPUT_PROTOCOL *CreateNulTextInput();
void DestroyNulTextInput(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *Input);

// The console line editor behind ConsoleStdIn's Read.
EFI_STATUS ReadConsoleLine(UINTN *BufferSize, CHAR16 *Buffer);
