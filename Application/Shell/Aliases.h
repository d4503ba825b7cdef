// Aliases, kept as variables under the alias GUID: the name is the alias in
// lower case, the data the command text it stands for.
#pragma once

#include <Uefi.h>

// A new copy of the alias's command (Volatile: whether it is volatile), or
// null. With a null alias: every alias name, each followed by ';'.
CHAR16 *GetAliasCopy(const CHAR16 *Alias, BOOLEAN *Volatile);
// The public setter, which refuses to touch the built-in aliases.
EFI_STATUS SetAliasPublic(const CHAR16 *Command, const CHAR16 *Alias, BOOLEAN Replace, BOOLEAN Volatile);
// Installs a built-in alias at start-up (volatile, replacing any other).
EFI_STATUS InstallBuiltinAlias(const CHAR16 *Command, const CHAR16 *Alias);
