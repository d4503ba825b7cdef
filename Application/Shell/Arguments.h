// Cutting command lines into words, the small scanners the core uses on
// command lines, and the parameters protocol around commands and images.
#pragma once

#include <Uefi.h>

// Removes leading and trailing blanks and tabs in place.
void TrimBlanks(CHAR16 *Text);
// The first character of Text that is in Set, a character equal to Escape
// skipping the one after it (0: no escaping); the terminator when none.
CHAR16 *FindUnescapedChar(CHAR16 *Text, const CHAR16 *Set, CHAR16 Escape);
const CHAR16 *FindUnescapedChar(const CHAR16 *Text, const CHAR16 *Set, CHAR16 Escape);
// The first occurrence of Pattern not preceded by '^'; null when none.
const CHAR16 *FindUnescapedText(const CHAR16 *Text, const CHAR16 *Pattern);
// Copies the next word into Buffer (Capacity in bytes) and advances Walker.
EFI_STATUS TakeNextWord(CHAR16 **Walker, CHAR16 *Buffer, UINTN Capacity, BOOLEAN StripQuotes);
// Builds a new argument vector; see the failure rules in Arguments.cpp.
EFI_STATUS SplitArguments(const CHAR16 *Line, BOOLEAN StripQuotes, CHAR16 ***Argv, UINTN *Argc);
// Frees a vector made by SplitArguments.
void FreeArguments(CHAR16 **Argv, UINTN Argc);
// Frees the instance's current vector and puts the saved one back; the
// saved slots are cleared.
void RestoreArguments(EFI_SHELL_PARAMETERS_PROTOCOL *Parameters, CHAR16 ***SavedArgv, UINTN *SavedArgc);
// A copy of Line without the '^' of every "^#".
CHAR16 *CopyWithoutCommentEscapes(const CHAR16 *Line);

// Runs a built-in command line against the shell's parameters instance:
// saves the vector, splits the line into it, dispatches by its first word
// and restores the vector, whatever the command returned.
EFI_STATUS RunBuiltinWithArguments(const CHAR16 *Line, SHELL_STATUS *Result, BOOLEAN *MayChangeLastError);

// The text of the file-path nodes of a device path, joined by backslashes (the
// path an image knows when no mapping names its device); null when there is
// no memory or a node is malformed.
CHAR16 *FilePathNodesText(const EFI_DEVICE_PATH_PROTOCOL *Path);

// Loads and starts an image with a parameters instance of its own (standard
// files copied from the shell's, so this line's redirections apply).
// ExitStatus receives the image's own status; the result is that of loading
// and starting it.
EFI_STATUS StartImageWithParameters(EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                    const CHAR16 *CommandLine, CHAR16 **Environment, EFI_STATUS *ExitStatus);
