// Running one command line: comments, expansion, pipes, classification of
// the first word, redirection, the command itself, and its status.
#include <Application/Shell/Arguments.h>
#include <Application/Shell/Environment.h>
#include <Application/Shell/ExecuteLine.h>
#include <Application/Shell/FileServices.h>
#include <Application/Shell/Pipes.h>
#include <Application/Shell/Redirection.h>
#include <Application/Shell/Script.h>
#include <Application/Shell/Shell.h>
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>
#include <Strings/ShellStrings.h>

namespace {

bool IsNameChar(CHAR16 C) {
  return (C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z') || (C >= u'0' && C <= u'9') || C == u'_';
}

// Replaces every occurrence of Pattern not preceded by '^' by Value (an
// occurrence at the very start is always replaced). A result longer than
// any text may be is EFI_INVALID_PARAMETER, memory running out
// EFI_OUT_OF_RESOURCES.
EFI_STATUS ReplaceUnescaped(const CHAR16 *Text, StringView Pattern, StringView Value, CHAR16 **Result) {
  StringBuilder Out;
  StringView In(Text);
  UINTN Position = 0;
  while (Position < In.Length) {
    UINTN Found = In.Find(Pattern, Position);
    if (Found == In.Length) break;
    if (Found > 0 && In[Found - 1] == u'^') {
      Out.Append(In.Sub(Position, Found + 1 - Position));
      Position = Found + 1;
      continue;
    }
    if (Out.Length() + (Found - Position) + Value.Length > MaxTextLength) return EFI_INVALID_PARAMETER;
    Out.Append(In.Sub(Position, Found - Position)).Append(Value);
    Position = Found + Pattern.Length;
  }
  if (Out.Length() + (In.Length - Position) > MaxTextLength) return EFI_INVALID_PARAMETER;
  Out.Append(In.Sub(Position));
  *Result = Out.Take();
  return *Result != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

// Applies one replacement to the line in place of the old one. A failure
// leaves the line as it was and is handed back: the line must not run, as
// the removal of undefined variables would take the pattern out of it.
EFI_STATUS ReplaceInLine(CHAR16 **Line, StringView Pattern, StringView Value) {
  if (StringView(*Line).Find(Pattern) == StrLen(*Line)) return EFI_SUCCESS;
  CHAR16 *Replaced = nullptr;
  TRY(ReplaceUnescaped(*Line, Pattern, Value, &Replaced));
  FreePool(*Line);
  *Line = Replaced;
  return EFI_SUCCESS;
}

EFI_STATUS ExpandVariables(CHAR16 **Line) {
  PoolPtr<CHAR16> Names(GetEnvNames());
  if (!Names) return EFI_OUT_OF_RESOURCES;
  StringBuilder Pattern;
  for (const CHAR16 *Name = Names.Get(); *Name != 0; Name += StrLen(Name) + 1) {
    Pattern.Truncate(0);
    Pattern.Append(u'%').Append(Name).Append(u'%');
    if (Pattern.Failed()) return EFI_OUT_OF_RESOURCES;
    if (StringView(*Line).Find(Pattern.View()) == StrLen(*Line)) continue;
    PoolPtr<CHAR16> Value(GetEnvCopy(Name, nullptr));
    if (!Value) return EFI_OUT_OF_RESOURCES;
    TRY(ReplaceInLine(Line, Pattern.View(), Value.Get()));
  }
  return EFI_SUCCESS;
}

EFI_STATUS ExpandLoopVariables(CHAR16 **Line) {
  RunningScript *Script = GetRunningScript();
  if (Script == nullptr) return EFI_SUCCESS;
  for (LoopVariable *V : RECORDS(&Script->LoopVariables, LoopVariable, Link))
    TRY(ReplaceInLine(Line, V->Name, V->Value));
  return EFI_SUCCESS;
}

bool UnescapedAt(const CHAR16 *Text, UINTN Index) { return Index == 0 || Text[Index - 1] != u'^'; }

// Deletes %name% of variables that do not exist (what is left after the
// expansion), never inside double quotes.
void RemoveUndefinedVariables(CHAR16 *Text) {
  UINTN Position = 0;
  for (;;) {
    // The next unescaped '%', skipping quoted stretches before it.
    UINTN First = Position;
    for (;; ++First) {
      if (Text[First] == 0) return;
      if (Text[First] == u'"' && UnescapedAt(Text, First)) {
        UINTN Closing = First + 1;
        while (Text[Closing] != 0 && !(Text[Closing] == u'"' && UnescapedAt(Text, Closing))) ++Closing;
        if (Text[Closing] == 0) return;
        First = Closing;
        continue;
      }
      if (Text[First] == u'%' && UnescapedAt(Text, First)) break;
    }
    UINTN Second = First + 1;
    bool Quoted = false;
    while (Text[Second] != 0 && !(Text[Second] == u'%' && UnescapedAt(Text, Second))) {
      if (Text[Second] == u'"' && UnescapedAt(Text, Second)) {
        Quoted = true;
        break;
      }
      ++Second;
    }
    if (Quoted) {
      Position = Second;
      continue;
    }
    if (Text[Second] == 0) return;
    bool Name = Second > First + 1 && !(Text[First + 1] >= u'0' && Text[First + 1] <= u'9');
    for (UINTN I = First + 1; I < Second && Name; ++I) Name = IsNameChar(Text[I]);
    if (Name) {
      UINTN Tail = StrLen(Text + Second + 1);
      CopyMem(Text + First, Text + Second + 1, (Tail + 1) * sizeof(CHAR16));
      Position = First;
    } else {
      Position = Second + 1;
    }
  }
}

// "^%" becomes "%", unless the caret is itself escaped.
void ResolvePercentEscapes(CHAR16 *Text) {
  UINTN Out = 0;
  for (UINTN In = 0; Text[In] != 0; ++In) {
    if (Text[In] == u'^' && Text[In + 1] == u'%' && (In == 0 || Text[In - 1] != u'^')) continue;
    Text[Out++] = Text[In];
  }
  Text[Out] = 0;
}

// A line with "-?" among its words becomes "help <line>".
void ConvertHelpRequest(CHAR16 **Line) {
  if (StrChr(*Line, u'?') == nullptr) return;
  UINTN Size = StrSize(*Line);
  PoolPtr<CHAR16> Word(static_cast<CHAR16 *>(AllocateZeroPool(Size)));
  if (!Word) return;
  for (CHAR16 *Walker = *Line; TakeNextWord(&Walker, Word.Get(), Size, TRUE) == EFI_SUCCESS;) {
    if (StrStartsWith(Word.Get(), u"-?")) {
      CHAR16 *Help = FormatNew(u"help %s", *Line);
      if (Help == nullptr) return;
      FreePool(*Line);
      *Line = Help;
      return;
    }
  }
}

void PrintUnknownCommand(const CHAR16 *Word) {
  PrintMsg(MSG_UNKNOWN_COMMAND, ShellCore.StringPackage, Word);
  RecordLastError(SHELL_NOT_FOUND);
}

// Checks the first word of every stage of a pipeline before any runs.
EFI_STATUS CheckPipelineStages(const CHAR16 *Line) {
  for (const CHAR16 *Stage = Line; Stage != nullptr;) {
    const CHAR16 *Bar = FindUnquotedPipe(Stage);
    PoolPtr<CHAR16> Text(Bar ? StrnDup(Stage, (UINTN)(Bar - Stage)) : StrDup(Stage));
    if (!Text) return EFI_OUT_OF_RESOURCES;
    CHAR16 *Expanded = Text.Release();
    EFI_STATUS Status = ExpandLine(&Expanded);
    Text.Reset(Expanded);
    if (EFI_ERROR(Status)) return Status;
    UINTN Size = StrSize(Text.Get());
    PoolPtr<CHAR16> Word(static_cast<CHAR16 *>(AllocateZeroPool(Size)));
    if (!Word) return EFI_OUT_OF_RESOURCES;
    CHAR16 *Walker = Text.Get();
    if (TakeNextWord(&Walker, Word.Get(), Size, TRUE) == EFI_SUCCESS &&
        ClassifyCommandWord(Word.Get()) == WordIsUnknown) {
      PrintUnknownCommand(Word.Get());
      return EFI_NOT_FOUND;
    }
    if (Bar == nullptr) break;
    Stage = Bar + 1;
    if (*Stage == u'a' && (Stage[1] == u' ' || Stage[1] == 0)) ++Stage;
  }
  return EFI_SUCCESS;
}

// Finds a script or image for the word: a name with ':' that exists is used
// as it is; anything else is searched for with the usual extensions.
CHAR16 *FindCommandFile(const CHAR16 *Word) {
  if (StrChr(Word, u':') != nullptr) {
    if (CHAR16 *Found = FindFileInPath(Word)) return Found;
  }
  return FindFileWithExtensions(Word);
}

bool EndsWithNsh(const CHAR16 *Name) {
  UINTN Length = StrLen(Name);
  return Length > 4 && StriColl(Name + Length - 4, u".NSH") == 0;
}

}  // namespace

bool IsFlowOnlyCommand(const CHAR16 *Word) {
  static const CHAR16 *const Flow[] = {u"for", u"endfor", u"if", u"else", u"endif", u"goto"};
  for (const CHAR16 *F : Flow)
    if (StriColl(Word, F) == 0) return true;
  return false;
}

CommandWordKind ClassifyCommandWord(const CHAR16 *Word) {
  if (IsCommandRegistered(Word)) return WordIsBuiltin;
  UINTN Length = StrLen(Word);
  if (Length != 0 && Word[Length - 1] == u':') {
    bool OneColon = StrChr(Word, u':') == Word + Length - 1;
    return OneColon && StrChr(Word, u' ') == nullptr ? WordIsMapChange : WordIsUnknown;
  }
  PoolPtr<CHAR16> Found(FindCommandFile(Word));
  if (!Found) return WordIsUnknown;
  return EndsWithNsh(Found.Get()) ? WordIsScript : WordIsImage;
}

EFI_STATUS ExpandLine(CHAR16 **Line) {
  if (Line == nullptr || *Line == nullptr) return EFI_INVALID_PARAMETER;
  TrimBlanks(*Line);
  // An alias stands for the first word, one level deep, never over a command.
  const CHAR16 *Blank = StrChr(*Line, u' ');
  UINTN WordLength = Blank ? (UINTN)(Blank - *Line) : StrLen(*Line);
  PoolPtr<CHAR16> First(StrnDup(*Line, WordLength));
  if (!First) return EFI_OUT_OF_RESOURCES;
  if (!IsCommandRegistered(First.Get())) {
    if (const CHAR16 *Alias = gShell->GetAlias(First.Get(), nullptr)) {
      CHAR16 *Replaced = FormatNew(u"%s%s", Alias, *Line + WordLength);
      if (Replaced == nullptr) return EFI_OUT_OF_RESOURCES;
      FreePool(*Line);
      *Line = Replaced;
    }
  }
  TrimBlanks(*Line);
  TRY(ExpandVariables(Line));
  TRY(ExpandLoopVariables(Line));
  RemoveUndefinedVariables(*Line);
  ResolvePercentEscapes(*Line);
  TrimBlanks(*Line);
  ConvertHelpRequest(Line);
  return EFI_SUCCESS;
}

namespace {

// The status lines of a failing command line: with the script's line number
// while a script runs.
void ReportLineFailure(EFI_STATUS Status) {
  RunningScript *Script = GetRunningScript();
  if (Script != nullptr && Script->CurrentLine != nullptr)
    PrintMsg(MSG_SCRIPT_ERROR_STATUS, ShellCore.StringPackage, Status, Script->CurrentLine->LineNumber);
  else
    PrintMsg(MSG_COMMAND_ERROR_STATUS, ShellCore.StringPackage, Status);
}

}  // namespace

EFI_STATUS ExecuteLine(const CHAR16 *Line, EFI_STATUS *CommandStatus) {
  if (Line == nullptr || *Line == 0) return EFI_SUCCESS;
  if (StrLenBounded(Line) > MaxTextLength) return EFI_INVALID_PARAMETER;
  CHAR16 *Work = StrDup(Line);
  if (Work == nullptr) return EFI_OUT_OF_RESOURCES;
  TrimBlanks(Work);
  for (UINTN I = 0; Work[I] != 0; ++I) {
    if (Work[I] == u'^' && Work[I + 1] == u'#') {
      ++I;
      continue;
    }
    if (Work[I] == u'#') {
      Work[I] = 0;
      break;
    }
  }
  TrimBlanks(Work);
  if (*Work == 0) {
    FreePool(Work);
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = ExpandLine(&Work);
  PoolPtr<CHAR16> Owner(Work);
  if (EFI_ERROR(Status)) return Status;

  if (HasUnquotedPipe(Work)) {
    Status = CheckPipelineStages(Work);
    if (EFI_ERROR(Status)) return Status;
    Status = RunPipeline(Work, CurrentPipeInput());
    if (EFI_ERROR(Status)) PrintMsg(MSG_BAD_PIPE, ShellCore.StringPackage);
    return Status;
  }

  UINTN Size = StrSize(Work);
  PoolPtr<CHAR16> Word(static_cast<CHAR16 *>(AllocateZeroPool(Size)));
  if (!Word) return EFI_OUT_OF_RESOURCES;
  CHAR16 *Walker = Work;
  if (TakeNextWord(&Walker, Word.Get(), Size, TRUE) != EFI_SUCCESS) {
    PrintUnknownCommand(Work);
    return EFI_SUCCESS;
  }
  CommandWordKind Kind = ClassifyCommandWord(Word.Get());
  if (Kind == WordIsMapChange) {
    if (EFI_ERROR(gShell->SetCurDir(nullptr, Word.Get())))
      PrintMsg(MSG_BAD_MAPPING, ShellCore.StringPackage, Word.Get());
    return EFI_SUCCESS;
  }
  if (Kind == WordIsUnknown) {
    PrintUnknownCommand(Word.Get());
    return EFI_SUCCESS;
  }

  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = ShellCore.ShellParameters;
  RedirectionSaved Saved;
  Status = ApplyRedirection(Work, Parameters, &Saved);
  EFI_STATUS Result = EFI_SUCCESS;
  bool Report = true;
  if (EFI_ERROR(Status)) {
    PrintMsg(Saved.Redundant ? MSG_REDIRECT_REDUNDANT : MSG_REDIRECT_FAILED, ShellCore.StringPackage);
    Result = Status;
  } else {
    TrimBlanks(Work);
    Result = RunClassifiedLine(Kind, Word.Get(), Work, CommandStatus, &Report);
  }
  if (EFI_ERROR(Result) && Report) ReportLineFailure(Result);
  // Output the redirection target could not take (a full volume, a failing
  // disk, a store that refused the variable) is reported once the line is
  // done, and kept in lasterror, even when the command itself said nothing.
  EFI_STATUS OutputFailure = UndoRedirection(Parameters, &Saved);
  if (EFI_ERROR(OutputFailure) && !EFI_ERROR(Result)) {
    ReportLineFailure(OutputFailure);
    RecordLastError(OutputFailure & ~MAX_BIT);
  }
  DropVanishedCurrentDirectory();
  return Result;
}

EFI_STATUS RunClassifiedLine(CommandWordKind Kind, const CHAR16 *Word, const CHAR16 *Line, EFI_STATUS *CommandStatus,
                             bool *Report) {
  if (Kind == WordIsBuiltin) {
    SHELL_STATUS Status = SHELL_SUCCESS;
    BOOLEAN MayChange = FALSE;
    EFI_STATUS Dispatched = RunBuiltinWithArguments(Line, &Status, &MayChange);
    if (Dispatched == EFI_NOT_FOUND) return EFI_NOT_FOUND;  // a dynamic command vanished
    if (EFI_ERROR(Dispatched)) return Dispatched;
    if (CommandStatus != nullptr) *CommandStatus = ShellStatusToEfi(Status);
    if (MayChange) RecordLastError(Status);
    EFI_STATUS Result = EFI_SUCCESS;
    if (ExitRequest.Requested) Result = Status;
    else if (Status != SHELL_SUCCESS && IsFlowOnlyCommand(Word)) Result = EFI_ABORTED;
    else if (GetRunningScript() != nullptr && Status == SHELL_ABORTED) Result = EFI_ABORTED;
    // Inside a script an ordinary command's failure is its own business.
    if (GetRunningScript() != nullptr && !IsFlowOnlyCommand(Word) && Result != EFI_ABORTED) {
      *Report = false;
      return EFI_SUCCESS;
    }
    // A requested exit carries a plain code, not an error to report.
    if (ExitRequest.Requested) *Report = false;
    return Result;
  }

  PoolPtr<CHAR16> Path(FindCommandFile(Word));
  if (!Path || IsDirectory(Path.Get()) == EFI_SUCCESS) {
    PrintUnknownCommand(Word);
    *Report = false;
    return EFI_SUCCESS;
  }
  if (Kind == WordIsScript) {
    PoolPtr<CHAR16> Full(QualifyPath(Path.Get()));
    if (!Full) return EFI_OUT_OF_RESOURCES;
    return ExecuteScript(Full.Get(), Line, ShellCore.ShellParameters);
  }
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = gShell->GetDevicePathFromFilePath(Path.Get());
  if (DevicePath == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS ImageStatus = EFI_SUCCESS;
  EFI_STATUS Status = StartImageWithParameters(gImageHandle, DevicePath, Line, nullptr, &ImageStatus);
  FreePool(DevicePath);
  EFI_STATUS Outcome = EFI_ERROR(Status) ? Status : ImageStatus;
  if (CommandStatus != nullptr) *CommandStatus = Outcome & 0xFFFFFFFF;
  RecordLastError(Outcome & 0xFFFFFFFF);
  return Outcome;
}

void DropVanishedCurrentDirectory() {
  const CHAR16 *Cwd = gShell->GetCurDir(nullptr);
  if (Cwd == nullptr || IsDirectory(Cwd) == EFI_SUCCESS) return;
  if (StrChr(Cwd, u':') == nullptr) return;
  ForgetCurrentDirectory();
}
