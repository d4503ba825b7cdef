// Manual pages as the shell reads them: a title line ".TH <command> ...",
// sections opened by ".SH <name>", "#" comment lines. GetHelpText, help and
// the fuzz targets all parse pages through this one entry.
#pragma once

#include <Uefi.h>

// Lines longer than this many bytes of buffer (the terminator included) are
// cut to what fits and processed as cut.
constexpr UINTN ManualLineBytes = 1024;
// A page's extracted text stops growing at this many characters, so that a
// huge file can neither exhaust the pool nor run the output for ever.
constexpr UINTN ManualTextLimit = 1000000;

// Reads the page of Command from File (from its current position; a page
// at position 0 may begin with the UCS-2 byte-order mark, otherwise it is
// 8-bit text) and collects the content lines of the selected sections, each
// followed by "\r\n", into a new string. Sections is a comma-separated list
// of section names, or null for every section. EFI_NOT_FOUND when the
// file's first title names another command (or there is none) and when no
// line was selected; EFI_INVALID_PARAMETER for null arguments.
EFI_STATUS ParseManualFile(EFI_FILE_PROTOCOL *File, const CHAR16 *Command, const CHAR16 *Sections, CHAR16 **HelpText);
