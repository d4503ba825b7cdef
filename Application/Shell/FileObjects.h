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


// A file in memory (pipes): UCS-2 ones begin with the byte-order mark.
EFI_FILE_PROTOCOL *CreateMemoryFile(BOOLEAN Unicode);
// A file on an environment variable (redirection to and from variables);
// null when the name is null, its volatility cannot be read, or no memory.
EFI_FILE_PROTOCOL *CreateVariableFile(const CHAR16 *Name);
// UCS-2 to and from 8-bit text over another file; Close closes both.
EFI_FILE_PROTOCOL *CreateAsciiView(EFI_FILE_PROTOCOL *Wrapped);

// A file that remembers the first write or flush that failed;
// CloseWatchedFile closes it (and what it wraps) and gives that failure,
// else the close's own status.
EFI_FILE_PROTOCOL *CreateWatchedFile(EFI_FILE_PROTOCOL *Wrapped);
EFI_STATUS CloseWatchedFile(EFI_FILE_PROTOCOL *File);

// A console output that writes to a file, installed on a handle of its own
// (stored in HandleSlot) so it can stand in the system table.
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *CreateTextOutOnFile(SHELL_FILE_HANDLE File, EFI_HANDLE *HandleSlot,
                                                     EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Replaced);
void CloseTextOutOnFile(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Output);
// A console input whose keys are the characters of a file.
EFI_SIMPLE_TEXT_INPUT_PROTOCOL *CreateTextInOnFile(SHELL_FILE_HANDLE File, EFI_HANDLE *HandleSlot);
void CloseTextInOnFile(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *Input);

// Set while standard input comes from a file opened with "<a": keys from
// it are one byte each.
extern BOOLEAN AsciiStdIn;
