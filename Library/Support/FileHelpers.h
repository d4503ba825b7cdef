// File and prompt helpers shared by the core and the commands. They work
// through the shell protocol and the system console only.
#pragma once

#include <Uefi.h>

// --- Questions to the user ------------------------------------------------------
enum PromptKind : UINT32 {
  PromptYesNo = 0,
  PromptYesNoCancel = 1,
  PromptFreeform = 2,
  PromptQuitContinue = 3,
  PromptYesNoAllCancel = 4,
  PromptEnterContinue = 5,
};
enum PromptAnswer : UINT32 {
  AnswerYes = 0,
  AnswerNo = 1,
  AnswerCancel = 2,
  AnswerQuit = 3,
  AnswerContinue = 4,
  AnswerAll = 5,
  AnswerNone = 6,
};
// Asks and waits for an answer. Answer receives a new PromptAnswer cell (a
// new UCS-2 string for PromptFreeform); EFI_ABORTED when the user breaks.
EFI_STATUS PromptForResponse(PromptKind Kind, const CHAR16 *PromptText, VOID **Answer);
EFI_STATUS PromptForMessage(PromptKind Kind, EFI_STRING_ID Token, EFI_HII_HANDLE Package, VOID **Answer);

// --- Reading lines ---------------------------------------------------------------
// Reads the next line (without its line end) of a UCS-2 (with byte-order
// mark) or 8-bit text file; Ascii is decided at position 0 and kept by the
// caller. Size is in bytes; EFI_BUFFER_TOO_SMALL gives the size needed.
EFI_STATUS ReadFileLine(SHELL_FILE_HANDLE Handle, CHAR16 *Buffer, UINTN *Size, BOOLEAN Truncate, BOOLEAN *Ascii);
// The next line as a new string; null at the end of the file or on failure.
CHAR16 *ReadFileLineAlloc(SHELL_FILE_HANDLE Handle, BOOLEAN *Ascii);

// --- Files by name ----------------------------------------------------------------
EFI_STATUS OpenOrCreateFile(const CHAR16 *Name, SHELL_FILE_HANDLE *Handle, UINT64 OpenMode, UINT64 Attributes);
EFI_STATUS CreateDirectoryByName(const CHAR16 *Name, SHELL_FILE_HANDLE *Handle);
EFI_STATUS IsFile(const CHAR16 *Name);
// EFI_SUCCESS for a directory or a mapping root; EFI_NOT_FOUND for a file.
EFI_STATUS IsDirectory(const CHAR16 *Name);
EFI_STATUS HandleIsDirectory(SHELL_FILE_HANDLE Handle);
EFI_STATUS OpenFilesByPattern(const CHAR16 *Pattern, UINT64 OpenMode, EFI_SHELL_FILE_INFO **FileList);
EFI_STATUS FileExists(const CHAR16 *Pattern);
void DeleteFileIfExists(const CHAR16 *Name);
EFI_STATUS RemoveQuoteChars(const CHAR16 *Text, CHAR16 **Copy);
// The full name of the first file found for Name: as given, under cwd, then
// along path.
CHAR16 *FindFileInPath(const CHAR16 *Name);
// As FindFileInPath, then with ".NSH" and ".EFI" appended.
CHAR16 *FindFileWithExtensions(const CHAR16 *Name);
// Name as a full path from its mapping's root.
CHAR16 *QualifyPath(const CHAR16 *Name);

// --- Directories ---------------------------------------------------------------------
// The first entry of an open directory, in a new buffer (grown for long
// names); EFI_NOT_FOUND for an empty one.
EFI_STATUS DirFirstEntry(SHELL_FILE_HANDLE Directory, EFI_FILE_INFO **Info);
// The next entry into the same buffer; at the end the buffer is freed and
// Done set.
EFI_STATUS DirNextEntry(SHELL_FILE_HANDLE Directory, EFI_FILE_INFO **Info, BOOLEAN *Done);

// --- Strings -------------------------------------------------------------------------
// Appends Count characters of Source (all when 0) to a growing string.
CHAR16 *AppendGrowing(CHAR16 **Destination, UINTN *Capacity, const CHAR16 *Source, UINTN Count);
