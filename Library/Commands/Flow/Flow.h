// The script-flow command group: for, endfor, goto, shift, exit, stall, if,
// else, endif, and the line searches and loop variables they share.
#pragma once

#include <Application/Shell/Script.h>
#include <Library/Support/Options.h>
#include <Library/Support/Text.h>
#include <Uefi.h>

extern EFI_HII_HANDLE FlowPackage;

// Set-up of the group: its string package and its commands.
EFI_HII_HANDLE SetupFlowCommands(EFI_HANDLE ImageHandle);

SHELL_STATUS ForCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EndForCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS GotoCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS ShiftCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS ExitCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS StallCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS IfCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS ElseCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EndIfCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// --- Loop variables (names such as %a compare exactly) ---------------------------
// Replaces the value of the pair with this name, or appends a new pair.
EFI_STATUS SetLoopVariable(const CHAR16 *Name, const CHAR16 *Value, LIST_ENTRY *List);
bool IsLoopVariableDefined(const CHAR16 *Name, LIST_ENTRY *List);
// Removes and frees the first pair with this name; true when one was removed.
bool RemoveLoopVariable(const CHAR16 *Name, LIST_ENTRY *List);

// --- Lines of the running script ---------------------------------------------------
// The first word of a line: leading spaces and tabs skipped, ended by the
// first space (a tab does not end it). Points into the line's text.
StringView FirstWordOf(const ScriptLine *Line);
// Whole-word, case-insensitive comparison through the shell's collation.
bool WordIs(StringView Word, const CHAR16 *Keyword);
// The current line's number, 0 when there is none (for messages).
UINTN CurrentLineNumber(const RunningScript *Script);
ScriptLine *LineAfter(RunningScript *Script, ScriptLine *Line);
ScriptLine *LineBefore(RunningScript *Script, ScriptLine *Line);

enum class SearchDirection : UINT8 { Forward, Backward };

// One way of looking for the line that closes a block or carries a label.
struct LineSearch {
  SearchDirection Direction;
  const CHAR16 *ClosingWord;
  const CHAR16 *OpeningWord;
  BOOLEAN MovePast;  // the current line becomes the line after the match
  BOOLEAN FindOnly;  // nothing moves
  BOOLEAN Wrap;      // after the end, go on from the top up to the current line
};

// Looks from the line next to CurrentLine for the line that closes the
// block (Label null) or for the label at depth 0; true when one matched.
bool FindMatchingLine(const LineSearch &Search, const CHAR16 *Label, RunningScript *Script);

// --- What the commands share -------------------------------------------------------
// The running script, or null after printing that Command only works in a
// script.
RunningScript *ScriptOrComplain(const CHAR16 *Command);
// Parses the running command's arguments with the option parser. On an
// unknown flag it reports it with the command's name and Failure is
// SHELL_INVALID_PARAMETER; any other parser failure ends the command
// quietly with SHELL_SUCCESS.
bool ParseFlowArguments(const CHAR16 *Command, const OptionSpec *Table, ParsedArgsOwner *Arguments,
                        SHELL_STATUS *Failure);
// The command's only positional word: none gives "too few", a second one
// "too many" (both SHELL_INVALID_PARAMETER in Failure).
const CHAR16 *SinglePositional(const CHAR16 *Command, const ParsedArgs *Arguments, SHELL_STATUS *Failure);
