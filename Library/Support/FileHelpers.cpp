// File helpers. Finding files needs the mapped file systems, which the
// shell does not have yet: every search finds nothing.
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Text.h>

CHAR16 *FindFileInPath(const CHAR16 *) { return nullptr; }
CHAR16 *FindFileWithExtensions(const CHAR16 *) { return nullptr; }
CHAR16 *QualifyPath(const CHAR16 *Name) { return StrDup(Name); }
EFI_STATUS IsDirectory(const CHAR16 *) { return EFI_NOT_FOUND; }
