// The registry of built-in commands and aliases, command dispatch, commands
// offered by other images, and the one collation instance through which
// every case-insensitive comparison of the shell goes.
#pragma once

#include <Library/Support/List.h>
#include <Uefi.h>

typedef SHELL_STATUS (*CommandHandler)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
typedef const CHAR16 *(*ManualNameFunction)();

struct CommandEntry {
  LIST_ENTRY Link;
  CHAR16 *Name;
  ManualNameFunction ManualName;
  CommandHandler Handler;
  BOOLEAN MayChangeLastError;
  EFI_HII_HANDLE StringPackage;
  EFI_STRING_ID HelpToken;
};

struct BuiltinAlias {
  LIST_ENTRY Link;
  CHAR16 *Command;
  CHAR16 *Alias;
};

extern LIST_ENTRY CommandList;       // CommandEntry, ascending by StriColl of Name
extern LIST_ENTRY BuiltinAliasList;  // BuiltinAlias, ascending by StriColl of Alias
extern CHAR16 *ProfilesText;         // ";Driver1;Debug1;" or null
extern EFI_UNICODE_COLLATION_PROTOCOL *Collation;

EFI_STATUS RegisterBuiltinCommand(const CHAR16 *Name, CommandHandler Handler, ManualNameFunction ManualName,
                                  UINT32 RequiredLevel, const CHAR16 *Profile, BOOLEAN MayChangeLastError,
                                  EFI_HII_HANDLE StringPackage, EFI_STRING_ID HelpToken);
EFI_STATUS RegisterBuiltinAlias(const CHAR16 *Command, const CHAR16 *Alias);
bool IsCommandRegistered(const CHAR16 *Word);
EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *FindDynamicCommand(const CHAR16 *Word);
bool IsBuiltinAliasWord(const CHAR16 *Word);
CommandEntry *FindCommandEntry(const CHAR16 *Name);
// Frees both lists and the profile text (at the very end of the image).
void FreeCommandRegistry();

// Chooses Collation by PlatformLang among the collation-2 instances;
// EFI_UNSUPPORTED when there is none.
EFI_STATUS SelectCollation();
// Comparisons through Collation (chosen on first use). Without any
// collation instance they fall back to folding the ASCII letters.
INTN StriColl(const CHAR16 *A, const CHAR16 *B);
bool MetaiMatch(const CHAR16 *Text, const CHAR16 *Pattern);
void StrLwr(CHAR16 *Text);
void StrUpr(CHAR16 *Text);

// Runs the command named by Argv[0] of the shell's parameters. Result
// receives the command's status and MayChangeLastError whether it is
// recorded in lasterror; EFI_NOT_FOUND when no such command exists.
EFI_STATUS DispatchCommand(const CHAR16 *Word, SHELL_STATUS *Result, BOOLEAN *MayChangeLastError);
