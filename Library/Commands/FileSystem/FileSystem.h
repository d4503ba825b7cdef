// The file-and-system command group: ls, cp, mv, rm, mkdir, cd, attrib,
// vol and map, and the pieces they share (the standard-format writer, file
// times in the local zone, the identity of a file behind its mapping
// names, the copy engine and the recursive delete).
#pragma once

#include <Library/Support/FileHelpers.h>
#include <Library/Support/Options.h>
#include <Library/Support/Text.h>
#include <Uefi.h>

extern EFI_HII_HANDLE FileSystemPackage;

// Set-up of the group: its string package, its commands and its aliases.
EFI_HII_HANDLE SetupFileSystemCommands(EFI_HANDLE ImageHandle);

SHELL_STATUS LsCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS CpCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS MvCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS RmCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS MkdirCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS CdCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS AttribCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS VolCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS MapCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS SetCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS DateCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS TimeCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS TimeZoneCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS ResetCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS LoadCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS ParseCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// --- What the commands share -------------------------------------------------------

// Parses the running command's arguments. An unknown option is reported
// with the command's name (Failure = SHELL_INVALID_PARAMETER); any other
// parser failure ends the command silently (Failure = SHELL_SUCCESS).
// NumbersAreValues lets a value such as -60 or -5:30 follow an option.
bool ParseFileSystemArguments(const CHAR16 *Command, const OptionSpec *Table, ParsedArgsOwner *Arguments,
                              SHELL_STATUS *Failure, BOOLEAN NumbersAreValues = FALSE);

// The break key, as a command sees it: checking the shell's execution-break
// event resets it, so the first press is remembered for the rest of the
// command (cp and mv end aborted whenever it was pressed).
class BreakWatch {
 public:
  bool Pressed();
  bool Seen() const { return Seen_; }

 private:
  bool Seen_ = false;
};

// The current directory (cwd) as a new string, or null when there is none.
CHAR16 *CurrentDirectoryCopy();
// The text up to and including the first ':' (new), or null without one.
CHAR16 *MappingNameOf(const CHAR16 *Path);
// A file's information read through its handle (new), or null.
EFI_FILE_INFO *FileInfoOf(SHELL_FILE_HANDLE Handle);
// The volume information of the file system a handle lives on (new), or null.
EFI_FILE_SYSTEM_INFO *FileSystemInfoOf(SHELL_FILE_HANDLE Handle, UINTN *Size = nullptr);
// Yes/no/all/cancel for an existing target; a remembered All or Cancel is
// applied without asking. AnswerNone when the question was abandoned.
PromptAnswer AskOverwrite(PromptAnswer *Remembered);

// --- Standard-format output ----------------------------------------------------------
// The header record every standard-format listing starts with.
void PrintStandardFormatHeader(const CHAR16 *Command);

// --- File times ------------------------------------------------------------------------
// Moves a time with a specified zone into Zone (minutes, EFI_TIME meaning:
// local = universal - zone), carrying minutes, hours, days, months and years
// with floor division so that any offset lands on the right date. Times
// whose own zone is unspecified, or whose month is out of range, are left.
void ConvertTimeToZone(EFI_TIME *Time, INT16 Zone);
// Days of a month (1-12) of the Gregorian calendar.
INT32 DaysInMonth(INT32 Year, INT32 Month);

// --- Dates and times typed by the user (date, time, timezone) ------------------------------
// Text that may be a date or a time: after one leading '-' (only when
// MinusAllowed) it begins with a digit and holds nothing but digits and
// Separator, which occurs MinSeparators to MaxSeparators times.
bool IsTimeLikeText(const CHAR16 *Text, CHAR16 Separator, UINTN MinSeparators, UINTN MaxSeparators, bool MinusAllowed);
// The numbers between the separators of time-like text (a leading '-' is
// skipped), at most Capacity of them. False for an empty part ("10:",
// "1//2020"), more parts than Capacity, or a number beyond 64 bits.
bool SplitTimeFields(const CHAR16 *Text, CHAR16 Separator, UINT64 *Fields, UINTN Capacity, UINTN *Count);
// Reads the real-time clock; a failure is reported with the command's name
// ("UEFI function 'gRT->GetTime' returned: ...") and gives false.
bool ReadClock(const CHAR16 *Command, EFI_TIME *Time);
// The sign and the hours and minutes of a stored zone as the shell shows it
// (UTC+hh:mm): the stored value is the negated offset.
struct ZoneOffset {
  const CHAR16 *Sign;
  UINT32 Hours;
  UINT32 Minutes;
};
ZoneOffset ZoneOffsetOf(INT16 TimeZone);

// --- The identity of a file -------------------------------------------------------------
// One file is reachable under several names: every mapping of its device
// (FS0:, a consistent name, names given with map) and relative names. Its
// identity is the file-system handle and the cleaned path from the root.
struct FileIdentity {
  EFI_HANDLE Device = nullptr;
  CHAR16 *Path = nullptr;  // "\" for the root, else "\a\b" without a trailing '\'
  ~FileIdentity() { FreePool(Path); }
};
// Resolves a shell name (absolute or relative); false when it names no volume.
bool ResolveIdentity(const CHAR16 *Name, FileIdentity *Identity);
// Both names reach the same file or directory.
bool SameFile(const CHAR16 *A, const CHAR16 *B);
// Inner lies strictly inside the directory Outer (on the same volume).
bool LiesInside(const CHAR16 *Inner, const CHAR16 *Outer);
// Both names live on one volume.
bool SameVolume(const CHAR16 *A, const CHAR16 *B);

// --- The copy engine (cp, mv) ------------------------------------------------------------
struct CopyRequest {
  const CHAR16 *Command;  // for messages
  bool Silent;
  bool Recursive;
  BreakWatch *Break;
};
// Copies one file or directory tree from Source to Target. Answer is the
// remembered overwrite answer of the calling level.
SHELL_STATUS CopySingleItem(const CopyRequest &Request, const CHAR16 *Source, const CHAR16 *Target,
                            PromptAnswer *Answer);
// Validates a list against its destination and copies every entry into it;
// TopLevel prints the closing "- [ok]".
SHELL_STATUS CopyListInto(const CopyRequest &Request, EFI_SHELL_FILE_INFO *List, const CHAR16 *Destination,
                          PromptAnswer Answer, bool TopLevel);

// --- The recursive delete (rm, mv) ---------------------------------------------------------
// Deletes an open entry of a file list and, for a directory, everything in
// it (children first). Quiet asks nothing and prints nothing.
SHELL_STATUS DeleteTree(EFI_SHELL_FILE_INFO *Entry, bool Quiet, BreakWatch *Break);
