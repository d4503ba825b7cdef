// alias: lists, shows, sets and deletes aliases through the shell protocol's
// alias services (which keep the built-in aliases safe).
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Commands/General/General.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>
#include <Library/Support/Text.h>
#include <Strings/GeneralStrings.h>

namespace {

// How a refusal of SetAlias is reported; every other failure is the store's.
struct SetFailure {
  EFI_STATUS Status;
  EFI_STRING_ID Message;
  SHELL_STATUS Result;
};
constexpr SetFailure SetFailures[] = {
    {EFI_ACCESS_DENIED, MSG_GEN_ACCESS_DENIED, SHELL_ACCESS_DENIED},
    {EFI_NOT_FOUND, MSG_GEN_DOES_NOT_EXIST, SHELL_NOT_FOUND},
};

// Command is the first argument given to SetAlias, which the not-found
// message names.
SHELL_STATUS ReportSet(EFI_STATUS Status, const CHAR16 *Command) {
  // EFI_ERROR holds only for error codes, so a warning status counts as success here.
  if (!EFI_ERROR(Status)) return SHELL_SUCCESS;
  for (const SetFailure &F : SetFailures) {
    if (F.Status != Status) continue;
    PrintMsg(F.Message, GeneralPackage, u"alias", Command);
    return F.Result;
  }
  PrintMsg(MSG_GEN_STATUS, GeneralPackage, u"alias", Status);
  return SHELL_DEVICE_ERROR;
}

SHELL_STATUS ShowAlias(const CHAR16 *Name) {
  BOOLEAN Volatile = FALSE;
  const CHAR16 *Value = gShell->GetAlias(Name, &Volatile);
  if (Value == nullptr) {
    PrintMsg(MSG_GEN_INVALID_ARGUMENT, GeneralPackage, u"alias", Name);
    return SHELL_INVALID_PARAMETER;
  }
  // The shell's own aliases are stored volatile, yet they are always there:
  // only aliases of this session are marked.
  CHAR16 Mark = Volatile && !IsBuiltinAliasWord(Name) ? u'*' : u' ';
  PrintMsg(MSG_ALIAS_LINE, GeneralPackage, Mark, Name, Value);
  return SHELL_SUCCESS;
}

SHELL_STATUS ListAliases() {
  // A null name asks the shell for the names of all aliases, joined by semicolons in one string.
  const CHAR16 *Names = gShell->GetAlias(nullptr, nullptr);
  if (Names == nullptr) return SHELL_OUT_OF_RESOURCES;
  StringView All(Names);
  SHELL_STATUS Result = SHELL_SUCCESS;
  for (UINTN Start = 0; Start < All.Length;) {
    // Without a further semicolon Find gives the text's length, so the last name is still shown
    // and Start then lies past the end. For "ls;cp" the pieces are 0 to 2 and 3 to 5, and Start
    // ends at 6.
    UINTN End = All.Find(u';', Start);
    if (End > Start) {
      PoolPtr<CHAR16> Name(All.Sub(Start, End - Start).Dup());
      if (!Name) return SHELL_OUT_OF_RESOURCES;
      SHELL_STATUS Shown = ShowAlias(Name.Get());
      // The first failure is kept as the result, while the remaining names are still listed.
      if (Result == SHELL_SUCCESS) Result = Shown;
    }
    Start = End + 1;
  }
  return Result;
}

// A value typed with its double quotes kept loses them.
CHAR16 *Unquoted(const CHAR16 *Value) {
  // Exactly one pair of quotes is removed. The length check keeps a lone quote from counting as
  // both the opening and the closing one, and a value of two quotes becomes an empty text.
  StringView Text(Value);
  if (Text.Length >= 2 && Text[0] == u'"' && Text[Text.Length - 1] == u'"') Text = Text.Sub(1, Text.Length - 2);
  return Text.Dup();
}

// Compares the words given with the number wanted and prints which way they differ. DeleteAlias
// passes fixed numbers just to pick the message: 1 against 0 for "too many", 0 against 1 for "too
// few".
SHELL_STATUS ArgumentCount(UINTN Words, UINTN Wanted) {
  if (Words == Wanted) return SHELL_SUCCESS;
  PrintMsg(Words < Wanted ? MSG_GEN_TOO_FEW : MSG_GEN_TOO_MANY, GeneralPackage, u"alias");
  return SHELL_INVALID_PARAMETER;
}

SHELL_STATUS DeleteAlias(const ParsedArgs *Arguments, UINTN Words) {
  if (ArgsHasFlag(Arguments, u"-v") || Words != 0) return ArgumentCount(1, 0);
  const CHAR16 *Name = ArgsGetValue(Arguments, u"-d");
  if (Name == nullptr) return ArgumentCount(0, 1);
  // For a deletion the alias goes in the first argument, where a command normally stands, and the
  // null second argument marks the call as a removal.
  return ReportSet(gShell->SetAlias(Name, nullptr, TRUE, FALSE), Name);
}

SHELL_STATUS DefineAlias(const CHAR16 *Name, const CHAR16 *Value, BOOLEAN Volatile) {
  PoolPtr<CHAR16> Command(Unquoted(Value));
  if (!Command) return SHELL_OUT_OF_RESOURCES;
  // SetAlias wants the command first and the alias second, the reverse of the order typed: alias
  // ll "ls -l" passes ls -l, then ll.
  return ReportSet(gShell->SetAlias(Command.Get(), Name, FALSE, Volatile), Command.Get());
}

}  // namespace

SHELL_STATUS AliasCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const OptionSpec Options[] = {{u"-d", OptionTakesValue}, {u"-v", OptionFlag}, {nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseGeneralArguments(u"alias", Options, FALSE, &Arguments, &Failure)) return Failure;
  const ParsedArgs *Parsed = Arguments.Package;
  if (ArgsHasFlag(Parsed, u"-?")) return SHELL_SUCCESS;
  // Positional 0 is the command's own name, so it is taken off the count.
  UINTN Words = ArgsPositionalCount(Parsed) - 1;
  const CHAR16 *Name = ArgsGetPositional(Parsed, 1);
  const CHAR16 *Value = ArgsGetPositional(Parsed, 2);
  // Tested before -v, so that giving both flags ends in the "too many" answer of DeleteAlias and
  // defines nothing.
  if (ArgsHasFlag(Parsed, u"-d")) return DeleteAlias(Parsed, Words);
  if (ArgsHasFlag(Parsed, u"-v")) {
    // The count is checked before Name and Value are used, as either may be absent until two words
    // are known to be there.
    SHELL_STATUS Count = ArgumentCount(Words, 2);
    return Count != SHELL_SUCCESS ? Count : DefineAlias(Name, Value, TRUE);
  }
  switch (Words) {
    case 0:
      return ListAliases();
    case 1:
      return ShowAlias(Name);
    case 2:
      return DefineAlias(Name, Value, FALSE);
    default:
      // Three or more words arrive here, so this reports "too many".
      return ArgumentCount(Words, 2);
  }
}
