// help: the command list, manual pages by name, pattern or alias, their
// sections, and the table of special characters. Pages come from the shell
// protocol's GetHelpText, so help sees every source it knows.
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Commands/General/General.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>
#include <Library/Support/Text.h>
#include <Strings/GeneralStrings.h>

namespace {

const OptionSpec HelpOptions[] = {
    {u"-usage", OptionFlag}, {u"-section", OptionTakesRest}, {u"-verbose", OptionFlag},
    {u"-v", OptionFlag},     {nullptr, OptionTableEnd},
};

// What to show: the pattern of command names, the sections (null: all)
// and whether each page is one line after the command's name.
struct Request {
  const CHAR16 *Pattern;
  const CHAR16 *Sections;
  bool ListForm;
};

// A page longer than what one formatted print holds goes out in pieces that
// end at line ends, so that nothing of it is cut.
constexpr UINTN PrintPieceCharacters = 3000;

EFI_STATUS PrintLongText(StringView Text) {
  TRY(PrintMarked(-1, -1, u"%N"));
  for (UINTN Start = 0; Start < Text.Length;) {
    UINTN End = Start + PrintPieceCharacters;
    if (End >= Text.Length) {
      End = Text.Length;
    } else {
      UINTN LineEnd = End;
      while (LineEnd > Start && Text[LineEnd - 1] != u'\n') --LineEnd;
      if (LineEnd > Start) End = LineEnd;
    }
    PoolPtr<CHAR16> Piece(Text.Sub(Start, End - Start).Dup());
    if (!Piece) return EFI_OUT_OF_RESOURCES;
    TRY(PrintMarked(-1, -1, u"%s", Piece.Get()));
    Start = End;
  }
  return PrintMarked(-1, -1, u"\r\n");
}

// Prints one command's page or list line.
EFI_STATUS PrintHelpText(const CHAR16 *Name, CHAR16 *Text, bool ListForm) {
  UINTN Length = StrLen(Text);
  while (Length != 0 && (Text[Length - 1] == u'\r' || Text[Length - 1] == u'\n' || Text[Length - 1] == u' '))
    Text[--Length] = 0;
  if (ListForm) return PrintMsg(MSG_HELP_LIST_LINE, GeneralPackage, Name, Text);
  if (Length < PrintPieceCharacters) return PrintMsg(MSG_HELP_TEXT, GeneralPackage, Text);
  return PrintLongText(StringView(Text, Length));
}

// Prints one command's help; the help-text service's failure comes back
// unchanged (EFI_DEVICE_ERROR: a page exists in a form it cannot read). A
// page that was found counts as found whatever the console did with it:
// with console output switched off every write is refused, and "no help"
// would then be said of every command.
EFI_STATUS PrintCommandHelp(const CHAR16 *Name, const CHAR16 *Sections, bool ListForm) {
  CHAR16 *Raw = nullptr;
  EFI_STATUS Status = gShell->GetHelpText(Name, Sections, &Raw);
  PoolPtr<CHAR16> Text(Raw);
  if (EFI_ERROR(Status)) return Status;
  if (!Text || Text[0] == 0) return EFI_NOT_FOUND;
  (void)PrintHelpText(Name, Text.Get(), ListForm);
  return EFI_SUCCESS;
}

// The dynamic commands, as the firmware lists them now.
struct DynamicCommands {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  DynamicCommands() {
    if (gBS->LocateHandleBuffer(ByProtocol, &gEfiShellDynamicCommandProtocolGuid, nullptr, &Count, &Handles) !=
        EFI_SUCCESS) {
      Handles = nullptr;
      Count = 0;
    }
  }
  ~DynamicCommands() { FreePool(Handles); }
  const CHAR16 *Name(UINTN Index) const {
    void *Interface = nullptr;
    if (gBS->HandleProtocol(Handles[Index], &gEfiShellDynamicCommandProtocolGuid, &Interface) != EFI_SUCCESS ||
        Interface == nullptr)
      return nullptr;
    return static_cast<EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *>(Interface)->CommandName;
  }
};

// Tries the dynamic commands of that name one after the other; the last
// one's result counts.
EFI_STATUS PrintDynamicCommandHelp(const CHAR16 *Name, const Request &R) {
  DynamicCommands Dynamic;
  EFI_STATUS Status = EFI_NOT_FOUND;
  for (UINTN I = 0; I < Dynamic.Count; ++I) {
    const CHAR16 *Command = Dynamic.Name(I);
    if (Command == nullptr || StriColl(Command, Name) != 0) continue;
    Status = PrintCommandHelp(Command, R.Sections, R.ListForm);
    if (!EFI_ERROR(Status)) return Status;
  }
  return Status;
}

void ReportFailure(EFI_STATUS Status, const CHAR16 *Name) {
  PrintMsg(Status == EFI_DEVICE_ERROR ? MSG_HELP_BAD_FORMAT : MSG_HELP_NO_HELP, GeneralPackage, Name);
}

// Every command name, registered and dynamic, in ascending collation order;
// equal names keep the order they were found in. Names point into the
// registry and into the dynamic commands' protocols.
struct NameList {
  const CHAR16 **Names = nullptr;
  UINTN Count = 0;
  ~NameList() { FreePool(Names); }

  EFI_STATUS Build(const DynamicCommands &Dynamic) {
    UINTN Registered = 0;
    for (CommandEntry *E : RECORDS(&CommandList, CommandEntry, Link)) {
      (void)E;
      ++Registered;
    }
    Names = AllocateArray<const CHAR16 *>(Registered + Dynamic.Count);
    if (Names == nullptr) return EFI_OUT_OF_RESOURCES;
    for (CommandEntry *E : RECORDS(&CommandList, CommandEntry, Link)) Insert(E->Name);
    for (UINTN I = 0; I < Dynamic.Count; ++I)
      if (const CHAR16 *Name = Dynamic.Name(I)) Insert(Name);
    return EFI_SUCCESS;
  }

 private:
  void Insert(const CHAR16 *Name) {
    UINTN At = 0;
    while (At < Count && StriColl(Names[At], Name) <= 0) ++At;
    for (UINTN I = Count; I > At; --I) Names[I] = Names[I - 1];
    Names[At] = Name;
    ++Count;
  }
};

SHELL_STATUS ShowMatches(const Request &R) {
  DynamicCommands Dynamic;
  NameList List;
  if (List.Build(Dynamic) != EFI_SUCCESS) return SHELL_OUT_OF_RESOURCES;
  // "help dir" shows what dir stands for.
  const CHAR16 *Alias = gShell->GetAlias(R.Pattern, nullptr);
  bool Found = false;
  bool Stopped = false;
  for (UINTN I = 0; I < List.Count; ++I) {
    if (ExecutionBreakRequested()) {
      Stopped = true;
      break;
    }
    const CHAR16 *Name = List.Names[I];
    if (!MetaiMatch(Name, R.Pattern) && (Alias == nullptr || !MetaiMatch(Name, Alias))) continue;
    EFI_STATUS Status = PrintCommandHelp(Name, R.Sections, R.ListForm);
    if (EFI_ERROR(Status)) Status = PrintDynamicCommandHelp(Name, R);
    if (EFI_ERROR(Status))
      ReportFailure(Status, Name);
    else
      Found = true;
  }
  SHELL_STATUS Result = SHELL_SUCCESS;
  if (!Found && !Stopped) {
    // A program outside the registry may still have a page along the path.
    EFI_STATUS Status = PrintCommandHelp(R.Pattern, R.Sections, R.ListForm);
    if (EFI_ERROR(Status)) {
      ReportFailure(Status, R.Pattern);
      Result = SHELL_NOT_FOUND;
    }
  }
  if (StrEq(R.Pattern, u"*")) PrintMsg(MSG_HELP_USAGE, GeneralPackage);
  return Result;
}

}  // namespace

SHELL_STATUS HelpCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseGeneralArguments(u"help", HelpOptions, FALSE, &Arguments, &Failure)) return Failure;
  const ParsedArgs *P = Arguments.Package;
  bool Usage = ArgsHasFlag(P, u"-usage");
  bool Verbose = ArgsHasFlag(P, u"-verbose") || ArgsHasFlag(P, u"-v");
  bool HasSection = ArgsHasFlag(P, u"-section");
  if (Usage && HasSection && Verbose) {
    PrintMsg(MSG_GEN_PARAM_CONFLICT, GeneralPackage, u"help");
    return SHELL_INVALID_PARAMETER;
  }
  if (ArgsGetPositional(P, 2) != nullptr) {
    PrintMsg(MSG_GEN_TOO_MANY, GeneralPackage, u"help");
    return SHELL_INVALID_PARAMETER;
  }

  const CHAR16 *Word = ArgsGetPositional(P, 1);
  Request R{};
  if (Word == nullptr && !ArgsHasFlag(P, u"-?")) {
    R = {u"*", u"NAME", true};
  } else {
    R.Pattern = Word != nullptr ? Word : u"help";
    if (HasSection)
      R.Sections = ArgsGetValue(P, u"-section");
    else if (Usage)
      R.Sections = u"NAME,SYNOPSIS";
    else if (Verbose)
      R.Sections = nullptr;
    else
      R.Sections = u"NAME,SYNOPSIS,OPTIONS,DESCRIPTION,EXAMPLES";
  }
  if (StriColl(R.Pattern, u"special") == 0) {
    PrintMsg(MSG_HELP_SPECIAL_HEADER, GeneralPackage);
    PrintMsg(MSG_HELP_SPECIAL, GeneralPackage);
    return SHELL_SUCCESS;
  }
  return ShowMatches(R);
}
