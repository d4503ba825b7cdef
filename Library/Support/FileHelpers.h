// File and prompt helpers shared by the core and the commands.
#pragma once

#include <Uefi.h>

// The full name of the first file found for Name: as given, under cwd,
// then along path; each form tried with ".NSH" and ".EFI" appended too.
CHAR16 *FindFileWithExtensions(const CHAR16 *Name);
CHAR16 *FindFileInPath(const CHAR16 *Name);
// Name as a full path from its mapping's root.
CHAR16 *QualifyPath(const CHAR16 *Name);
// EFI_SUCCESS for a directory or a mapping root; EFI_NOT_FOUND for a file.
EFI_STATUS IsDirectory(const CHAR16 *Name);
