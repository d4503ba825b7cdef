// Redirection: the operators are cut off the line, the targets opened, and
// both the parameters instance's standard files and the system table's
// consoles replaced, so that commands writing either way are redirected.
#include <Application/Shell/Environment.h>
#include <Application/Shell/FileObjects.h>
#include <Application/Shell/FileServices.h>
#include <Application/Shell/Pipes.h>
#include <Application/Shell/Redirection.h>
#include <Application/Shell/Shell.h>
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Globals.h>
#include <Library/Support/ShellLib.h>
#include <Library/Support/Text.h>

namespace {

enum class Slot { OutVar, ErrVar, InVar, OutFile, ErrFile, InFile };

struct Operator {
  const CHAR16 *Text;
  Slot Target;
  bool Append;     // append (else overwrite); ignored for input
  bool Ascii;      // clears the stream's Unicode flag
  bool Exclusive;  // a second target for the slot is an error
  UINTN Skip;      // how many of the following operators are then not searched
};

// In the order they are searched.
const Operator Operators[] = {
    {u" 2>>v ", Slot::ErrVar, true, false, false, 0},  {u" 1>>v ", Slot::OutVar, true, false, false, 2},
    {u" >>v ", Slot::OutVar, true, false, false, 1},   {u" >v ", Slot::OutVar, false, false, false, 0},
    {u" 1>>a ", Slot::OutFile, true, true, false, 0},  {u" 1>> ", Slot::OutFile, true, false, true, 0},
    {u" >> ", Slot::OutFile, true, false, true, 0},    {u" >>a ", Slot::OutFile, true, true, true, 0},
    {u" 1>a ", Slot::OutFile, false, true, true, 0},   {u" >a ", Slot::OutFile, false, true, true, 0},
    {u" 2>> ", Slot::ErrFile, true, false, false, 0},  {u" 2>v ", Slot::ErrVar, false, false, true, 0},
    {u" 1>v ", Slot::OutVar, false, false, true, 0},   {u" 2>a ", Slot::ErrFile, false, true, true, 0},
    {u" 2> ", Slot::ErrFile, false, false, true, 0},   {u" 1> ", Slot::OutFile, false, false, true, 0},
    {u" > ", Slot::OutFile, false, false, true, 0},    {u" < ", Slot::InFile, false, false, false, 0},
    {u" <a ", Slot::InFile, false, true, true, 0},     {u" <v ", Slot::InVar, false, false, false, 0},
};

struct Targets {
  UINTN Position[6];  // where each slot's target text starts in the line, or ~0
  CHAR16 *Name[6];
  bool Append[2];     // output, error
  bool Unicode[3];    // output, error, input
  UINTN Earliest;
  bool Has(Slot S) const { return Position[(int)S] != ~(UINTN)0; }
  const CHAR16 *NameOf(Slot S) const { return Name[(int)S]; }
};

void FreeTargets(Targets &T) {
  for (CHAR16 *&Name : T.Name) {
    FreePool(Name);
    Name = nullptr;
  }
}

bool IsOutput(Slot S) { return S == Slot::OutVar || S == Slot::OutFile; }
bool IsError(Slot S) { return S == Slot::ErrVar || S == Slot::ErrFile; }

// Blanks out everything between unescaped double quotes, so that no
// operator is found inside quoted text.
void MaskQuotes(CHAR16 *Copy) {
  bool Inside = false;
  for (UINTN I = 0; Copy[I] != 0; ++I) {
    if (Copy[I] == u'^' && Copy[I + 1] == u'"') {
      if (Inside) Copy[I] = Copy[I + 1] = u' ';
      ++I;
      continue;
    }
    if (Copy[I] == u'"') {
      Inside = !Inside;
      continue;
    }
    if (Inside) Copy[I] = u' ';
  }
}

EFI_STATUS FindOperators(CHAR16 *Copy, Targets &T) {
  UINTN Skip = 0;
  for (const Operator &Op : Operators) {
    if (Skip != 0) {
      --Skip;
      continue;
    }
    const CHAR16 *Found = StrStr(Copy, Op.Text);
    if (Found == nullptr) continue;
    UINTN At = (UINTN)(Found - Copy);
    UINTN Length = StrLen(Op.Text);
    if (At < T.Earliest) T.Earliest = At;
    for (UINTN I = 0; I < Length; ++I) Copy[At + I] = u' ';
    UINTN Target = At + Length;
    // The same operator twice is a redundant redirection.
    if (StrStr(Copy + Target, Op.Text) != nullptr) return EFI_NOT_FOUND;
    int Index = (int)Op.Target;
    if (Op.Exclusive && T.Position[Index] != ~(UINTN)0) return EFI_INVALID_PARAMETER;
    T.Position[Index] = Target;
    if (IsOutput(Op.Target)) {
      T.Append[0] = Op.Append;
      if (Op.Ascii) T.Unicode[0] = false;
    } else if (IsError(Op.Target)) {
      T.Append[1] = Op.Append;
      if (Op.Ascii) T.Unicode[1] = false;
    } else if (Op.Ascii) {
      T.Unicode[2] = false;
    }
    Skip = Op.Skip;
  }
  return EFI_SUCCESS;
}

// The name a target's text gives: a quoted name runs to the closing quote,
// another to the next blank; a variable's name may be written %name%.
CHAR16 *TargetName(const CHAR16 *Text, bool Variable) {
  StringView Rest(Text);
  UINTN Start = 0;
  if (Variable) {
    while (Start < Rest.Length && Rest[Start] == u' ') ++Start;
    if (Rest[Start] == u'%') {
      UINTN End = Rest.Find(u'%', Start + 1);
      Rest = Rest.Sub(Start + 1, End - Start - 1);
      Start = 0;
    }
  }
  while (Start < Rest.Length && Rest[Start] == u' ') ++Start;
  StringView Name;
  if (Rest[Start] == u'"') {
    UINTN End = Rest.Find(u'"', Start + 1);
    Name = Rest.Sub(Start + 1, End - Start - 1);
  } else {
    UINTN End = Rest.Find(u' ', Start);
    Name = Rest.Sub(Start, End - Start);
  }
  return Name.Dup();
}

bool SameName(const CHAR16 *A, const CHAR16 *B) { return A != nullptr && B != nullptr && StriColl(A, B) == 0; }

// What an existing file's first bytes say of its encoding; the file's
// position is put back. A file that cannot be opened is missing here, and an
// empty one has no encoding yet: appending gives it one, as a new file.
enum class FileEncoding { Missing, Empty, Unicode, Ascii };

FileEncoding EncodingOf(const CHAR16 *Name) {
  SHELL_FILE_HANDLE File = nullptr;
  if (gShell->OpenFileByName(Name, &File, EFI_FILE_MODE_READ) != EFI_SUCCESS) return FileEncoding::Missing;
  UINT64 Position = 0;
  gShell->GetFilePosition(File, &Position);
  UINT16 Mark = 0;
  UINTN Size = sizeof(Mark);
  FileEncoding Encoding = FileEncoding::Ascii;
  if (gShell->ReadFile(File, &Size, &Mark) == EFI_SUCCESS) {
    if (Size == 0) Encoding = FileEncoding::Empty;
    if (Size == sizeof(Mark) && Mark == 0xFEFF) Encoding = FileEncoding::Unicode;
  }
  gShell->SetFilePosition(File, Position);
  gShell->CloseFile(File);
  return Encoding;
}

EFI_STATUS CheckCombination(const CHAR16 *Line, const Targets &T, const PipeStage *Stage) {
  const CHAR16 *Files[] = {T.NameOf(Slot::ErrFile), T.NameOf(Slot::OutFile), T.NameOf(Slot::InFile)};
  const CHAR16 *Vars[] = {T.NameOf(Slot::ErrVar), T.NameOf(Slot::OutVar), T.NameOf(Slot::InVar)};
  for (int A = 0; A < 3; ++A)
    for (int B = A + 1; B < 3; ++B)
      if (SameName(Files[A], Files[B]) || SameName(Vars[A], Vars[B])) return EFI_INVALID_PARAMETER;
  if (Stage != nullptr) {
    if (Stage->StageInput != nullptr && (T.Has(Slot::InVar) || T.Has(Slot::InFile))) return EFI_INVALID_PARAMETER;
    if (Stage->StageOutput != nullptr && (T.Has(Slot::OutVar) || T.Has(Slot::OutFile))) return EFI_INVALID_PARAMETER;
  }
  if ((T.Has(Slot::ErrFile) && T.Has(Slot::ErrVar)) || (T.Has(Slot::OutFile) && T.Has(Slot::OutVar)) ||
      (T.Has(Slot::InFile) && T.Has(Slot::InVar)))
    return EFI_INVALID_PARAMETER;
  for (Slot S : {Slot::ErrVar, Slot::OutVar}) {
    if (!T.Has(S)) continue;
    BOOLEAN Volatile = TRUE;
    if (EFI_ERROR(IsVolatileVariable(T.NameOf(S), &Volatile)) || !Volatile) return EFI_INVALID_PARAMETER;
  }
  bool AnyOutput = T.Has(Slot::OutFile) || T.Has(Slot::OutVar) || T.Has(Slot::ErrFile) || T.Has(Slot::ErrVar);
  if (AnyOutput && StrStr(Line, u"connect -r") != nullptr) return EFI_INVALID_PARAMETER;
  for (int Stream = 0; Stream < 2; ++Stream) {
    Slot S = Stream == 0 ? Slot::OutFile : Slot::ErrFile;
    if (!T.Has(S) || !T.Append[Stream]) continue;
    FileEncoding Encoding = EncodingOf(T.NameOf(S));
    if (Encoding == FileEncoding::Unicode && !T.Unicode[Stream]) return EFI_INVALID_PARAMETER;
    if (Encoding == FileEncoding::Ascii && T.Unicode[Stream]) return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

bool IsNul(const CHAR16 *Name) { return MetaiMatch(Name, u"NUL") || StriColl(Name, u"NULL") == 0; }

// Opens an output file target: a fresh file starts with the byte-order mark
// when it is UCS-2; an appended one keeps its encoding and is written at
// its end. NUL is never a file on any file system. A directory is no
// target: deleting it first would take an empty one away for good, and
// text cannot be written into one anyway.
EFI_STATUS OpenOutputFile(const CHAR16 *Name, bool Append, bool Unicode, SHELL_FILE_HANDLE *Handle) {
  bool Nul = IsNul(Name);
  if (!Nul && IsDirectory(Name) == EFI_SUCCESS) return EFI_UNSUPPORTED;
  if (!Append && !Nul) gShell->DeleteFileByName(Name);
  SHELL_FILE_HANDLE File = nullptr;
  EFI_STATUS Status =
      gShell->OpenFileByName(Name, &File, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
  if (EFI_ERROR(Status)) return Status;
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  if (!Nul) {
    UINT64 Size = 0;
    if (Append) gShell->GetFileSize(File, &Size);
    if (Size == 0 && Unicode) {
      UINT16 Mark = 0xFEFF;
      UINTN Bytes = sizeof(Mark);
      Status = gShell->WriteFile(File, &Bytes, &Mark);
    } else if (Append) {
      Status = gShell->SetFilePosition(File, EFI_FILE_POSITION_END);
    }
    if (EFI_ERROR(Status)) {
      gShell->CloseFile(File);
      return Status;
    }
  }
  if (!Unicode) {
    SHELL_FILE_HANDLE View = CreateAsciiView(File);
    if (View == nullptr) {
      gShell->CloseFile(File);
      return EFI_OUT_OF_RESOURCES;
    }
    File = View;
  }
  *Handle = File;
  return EFI_SUCCESS;
}

// A variable target: overwrite starts from an empty value (a variable that
// does not exist yet is fine).
EFI_STATUS OpenOutputVariable(const CHAR16 *Name, bool Append, SHELL_FILE_HANDLE *Handle) {
  // Through the environment, so that its mirror forgets the old value too: a
  // command that writes nothing leaves the variable gone, not stale.
  if (!Append) StoreEnvVariable(Name, nullptr, TRUE);
  *Handle = CreateVariableFile(Name);
  return *Handle != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

// The file goes into the parameters first, so that UndoRedirection closes
// it whatever happens next; a console on the file that cannot be made
// leaves the system table's console as it was (the failure is printed on
// it), never null.
EFI_STATUS ReplaceOutput(bool Error, SHELL_FILE_HANDLE File, EFI_SHELL_PARAMETERS_PROTOCOL *Parameters) {
  // Watched, so that output the target cannot take is reported afterwards.
  SHELL_FILE_HANDLE Watched = CreateWatchedFile(File);
  if (Watched == nullptr) {
    CloseShellFile(File);
    return EFI_OUT_OF_RESOURCES;
  }
  File = Watched;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out;
  if (Error) {
    Parameters->StdErr = File;
    Out = CreateTextOutOnFile(File, &gST->StandardErrorHandle, gST->StdErr);
    if (Out != nullptr) gST->StdErr = Out;
  } else {
    Parameters->StdOut = File;
    Out = CreateTextOutOnFile(File, &gST->ConsoleOutHandle, gST->ConOut);
    if (Out != nullptr) gST->ConOut = Out;
  }
  return Out != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS ReplaceInput(SHELL_FILE_HANDLE File, EFI_SHELL_PARAMETERS_PROTOCOL *Parameters) {
  Parameters->StdIn = File;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = CreateTextInOnFile(File, &gST->ConsoleInHandle);
  if (In == nullptr) return EFI_OUT_OF_RESOURCES;
  gST->ConIn = In;
  return EFI_SUCCESS;
}

EFI_STATUS OpenTargets(const Targets &T, EFI_SHELL_PARAMETERS_PROTOCOL *Parameters) {
  SHELL_FILE_HANDLE File = nullptr;
  if (T.Has(Slot::ErrFile)) {
    TRY(OpenOutputFile(T.NameOf(Slot::ErrFile), T.Append[1], T.Unicode[1], &File));
    TRY(ReplaceOutput(true, File, Parameters));
  }
  if (T.Has(Slot::OutFile)) {
    TRY(OpenOutputFile(T.NameOf(Slot::OutFile), T.Append[0], T.Unicode[0], &File));
    TRY(ReplaceOutput(false, File, Parameters));
  }
  if (T.Has(Slot::OutVar)) {
    TRY(OpenOutputVariable(T.NameOf(Slot::OutVar), T.Append[0], &File));
    TRY(ReplaceOutput(false, File, Parameters));
  }
  if (T.Has(Slot::ErrVar)) {
    TRY(OpenOutputVariable(T.NameOf(Slot::ErrVar), T.Append[1], &File));
    TRY(ReplaceOutput(true, File, Parameters));
  }
  if (T.Has(Slot::InVar)) {
    File = CreateVariableFile(T.NameOf(Slot::InVar));
    if (File == nullptr) return EFI_OUT_OF_RESOURCES;
    // The variable must exist and hold something.
    UINTN Size = 0;
    if (File->Read(File, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) {
      File->Close(File);
      return EFI_INVALID_PARAMETER;
    }
    TRY(ReplaceInput(File, Parameters));
  }
  if (T.Has(Slot::InFile)) {
    TRY(gShell->OpenFileByName(T.NameOf(Slot::InFile), &File, EFI_FILE_MODE_READ));
    if (!T.Unicode[2]) {
      AsciiStdIn = TRUE;
      SHELL_FILE_HANDLE View = CreateAsciiView(File);
      if (View == nullptr) {
        gShell->CloseFile(File);
        return EFI_OUT_OF_RESOURCES;
      }
      File = View;
    }
    TRY(ReplaceInput(File, Parameters));
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ApplyRedirection(CHAR16 *Line, EFI_SHELL_PARAMETERS_PROTOCOL *Parameters, RedirectionSaved *Saved) {
  Saved->StdIn = Parameters->StdIn;
  Saved->StdOut = Parameters->StdOut;
  Saved->StdErr = Parameters->StdErr;
  Saved->ConIn = gST->ConIn;
  Saved->ConInHandle = gST->ConsoleInHandle;
  Saved->ConOut = gST->ConOut;
  Saved->ConOutHandle = gST->ConsoleOutHandle;
  Saved->StdErrOut = gST->StdErr;
  Saved->StdErrHandle = gST->StandardErrorHandle;
  Saved->Redundant = false;
  Saved->OpenedOut = Saved->OpenedErr = nullptr;
  AsciiStdIn = FALSE;

  PoolPtr<CHAR16> Copy(StrDup(Line));
  if (!Copy) return EFI_OUT_OF_RESOURCES;
  MaskQuotes(Copy.Get());
  const PipeStage *Stage = CurrentPipeStage();
  if (Stage != nullptr) {
    if (Stage->StageInput != nullptr) Parameters->StdIn = Stage->StageInput;
    if (Stage->StageOutput != nullptr) Parameters->StdOut = Stage->StageOutput;
  }
  Targets T{};
  for (UINTN &P : T.Position) P = ~(UINTN)0;
  T.Unicode[0] = T.Unicode[1] = T.Unicode[2] = true;
  T.Earliest = ~(UINTN)0;
  EFI_STATUS Status = FindOperators(Copy.Get(), T);
  if (Status == EFI_NOT_FOUND) Saved->Redundant = true;
  UINTN Length = StrLen(Line);
  if (T.Earliest < Length) {
    // The names are read from the line itself, where quoted names survive.
    for (int S = 0; S < 6 && !EFI_ERROR(Status); ++S) {
      if (T.Position[S] == ~(UINTN)0) continue;
      bool Variable = S == (int)Slot::OutVar || S == (int)Slot::ErrVar || S == (int)Slot::InVar;
      T.Name[S] = TargetName(Line + T.Position[S], Variable);
      if (T.Name[S] == nullptr) Status = EFI_OUT_OF_RESOURCES;
      else if (T.Name[S][0] == 0) Status = EFI_INVALID_PARAMETER;
    }
    Line[T.Earliest] = 0;
  }
  if (!EFI_ERROR(Status)) Status = CheckCombination(Line, T, Stage);
  if (!EFI_ERROR(Status)) Status = OpenTargets(T, Parameters);
  // Whatever was opened, also on the way to a failure, is closed by the undo.
  if (Parameters->StdOut != Saved->StdOut && (Stage == nullptr || Parameters->StdOut != Stage->StageOutput))
    Saved->OpenedOut = Parameters->StdOut;
  if (Parameters->StdErr != Saved->StdErr) Saved->OpenedErr = Parameters->StdErr;
  FreeTargets(T);
  UpdateSystemTableCrc();
  if (EFI_ERROR(Status)) return Status;
  if (gST->ConIn == nullptr || gST->ConOut == nullptr) return EFI_OUT_OF_RESOURCES;
  return EFI_SUCCESS;
}

EFI_STATUS UndoRedirection(EFI_SHELL_PARAMETERS_PROTOCOL *Parameters, const RedirectionSaved *Saved) {
  const PipeStage *Stage = CurrentPipeStage();
  SHELL_FILE_HANDLE StageInput = Stage != nullptr ? Stage->StageInput : nullptr;
  if (Parameters->StdIn != Saved->StdIn) {
    if (Parameters->StdIn != StageInput && Parameters->StdIn != nullptr) gShell->CloseFile(Parameters->StdIn);
    Parameters->StdIn = Saved->StdIn;
  }
  EFI_STATUS Failure = EFI_SUCCESS;
  auto Close = [&Failure](SHELL_FILE_HANDLE Opened) {
    if (Opened == nullptr) return;
    EFI_STATUS Status = CloseWatchedFile(Opened);
    if (EFI_ERROR(Status) && !EFI_ERROR(Failure)) Failure = Status;
  };
  Close(Saved->OpenedOut);
  Close(Saved->OpenedErr);
  Parameters->StdOut = Saved->StdOut;
  Parameters->StdErr = Saved->StdErr;
  if (gST->ConIn != Saved->ConIn) {
    CloseTextInOnFile(gST->ConIn);
    gST->ConIn = Saved->ConIn;
    gST->ConsoleInHandle = Saved->ConInHandle;
  }
  if (gST->ConOut != Saved->ConOut) {
    CloseTextOutOnFile(gST->ConOut);
    gST->ConOut = Saved->ConOut;
    gST->ConsoleOutHandle = Saved->ConOutHandle;
  }
  if (gST->StdErr != Saved->StdErrOut) {
    CloseTextOutOnFile(gST->StdErr);
    gST->StdErr = Saved->StdErrOut;
    gST->StandardErrorHandle = Saved->StdErrHandle;
  }
  UpdateSystemTableCrc();
  return Failure;
}
