// GetHelpText of the shell protocol: finds a command's manual page and
// returns the sections asked for.
#pragma once

#include <Uefi.h>

// Looks the page up, in this order: the registered command's string
// package, the dynamic command's GetHelp("en"), a .man file (current
// directory and path, then the root of the shell image's device), and the
// manual built into an image of the same name. HelpText receives new text
// the caller frees. EFI_NOT_FOUND when no source has the page and sections.
EFI_STATUS FindHelpText(const CHAR16 *Command, const CHAR16 *Sections, CHAR16 **HelpText);
