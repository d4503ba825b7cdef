// Argument vectors: word splitting with quotes and '^' escapes, and the
// parameters protocol around built-in commands and started images.
#include <Application/Shell/Arguments.h>
#include <Application/Shell/Environment.h>
#include <Application/Shell/FileServices.h>
#include <Application/Shell/Shell.h>
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>
#include <Strings/ShellStrings.h>

namespace {

// Cuts command lines into argument vectors and lends those vectors to the code that runs. A line
// first loses the carets that protect '#', then is trimmed and cut word by word, with '^' escaping
// the next character and double quotes holding blanks. Built-in commands share the shell's own
// parameters instance, whose vector is saved and put back around each run. A started image gets an
// instance of its own, which lives on the caller's stack until the image returns.
bool InSet(CHAR16 C, const CHAR16 *Set) {
  for (; *Set != 0; ++Set)
    if (*Set == C) return true;
  return false;
}

}  // namespace

void TrimBlanks(CHAR16 *Text) {
  if (Text == nullptr) return;
  UINTN Start = 0;
  while (Text[Start] == u' ' || Text[Start] == u'\t') ++Start;
  UINTN Length = StrLen(Text + Start);
  while (Length != 0 && (Text[Start + Length - 1] == u' ' || Text[Start + Length - 1] == u'\t')) --Length;
  // Source and target overlap, which CopyMem allows. For two blanks, "ab" and one blank, Start is
  // 2 and Length is 2, so "ab" moves to the front and the terminator goes to index 2.
  if (Start != 0) CopyMem(Text, Text + Start, Length * sizeof(CHAR16));
  Text[Length] = 0;
}

// The escape is tested before the set, so an escape character that is also in Set is never
// returned. Callers must test the character found, since the result is not null when there is no
// match.
const CHAR16 *FindUnescapedChar(const CHAR16 *Text, const CHAR16 *Set, CHAR16 Escape) {
  const CHAR16 *P = Text;
  while (*P != 0) {
    if (Escape != 0 && *P == Escape) {
      // The escaped character is skipped, but never the terminator.
      if (P[1] == 0) return P + 1;
      P += 2;
      continue;
    }
    if (InSet(*P, Set)) return P;
    ++P;
  }
  return P;
}

CHAR16 *FindUnescapedChar(CHAR16 *Text, const CHAR16 *Set, CHAR16 Escape) {
  // The cast to const selects the other overload; without it this function would call itself.
  return const_cast<CHAR16 *>(FindUnescapedChar(static_cast<const CHAR16 *>(Text), Set, Escape));
}

// A match at the very start is accepted without looking at P[-1], which would lie before the text.
// After an escaped match the search moves on by one character only, so in "a^>>" the second '>' is
// still found.
const CHAR16 *FindUnescapedText(const CHAR16 *Text, const CHAR16 *Pattern) {
  for (const CHAR16 *P = Text; (P = StrStr(P, Pattern)) != nullptr; ++P)
    if (P == Text || P[-1] != u'^') return P;
  return nullptr;
}

// Quotes may open in the middle of a word: a" b"c d gives the word a bc when quotes are stripped,
// and Walker stops at the blank before d. An unbalanced quote gives EFI_NOT_FOUND and leaves
// Walker where it was. The end of the text is reported as EFI_INVALID_PARAMETER, which ends a
// caller's loop.
EFI_STATUS TakeNextWord(CHAR16 **Walker, CHAR16 *Buffer, UINTN Capacity, BOOLEAN StripQuotes) {
  if (Walker == nullptr || *Walker == nullptr || Buffer == nullptr || Capacity < 2 * sizeof(CHAR16))
    return EFI_INVALID_PARAMETER;
  CHAR16 *Start = *Walker;
  while (*Start == u' ') ++Start;
  if (*Start == 0) return EFI_INVALID_PARAMETER;

  // Find the end: a blank or the end outside double quotes; '^' escapes.
  CHAR16 *End = Start;
  for (;;) {
    End = FindUnescapedChar(End, u" \"", u'^');
    if (*End != u'"') break;
    CHAR16 *Closing = FindUnescapedChar(End + 1, u"\"", u'^');
    if (*Closing != u'"') return EFI_NOT_FOUND;
    End = Closing + 1;
  }

  UINTN Length = (UINTN)(End - Start);
  UINTN Room = Capacity / sizeof(CHAR16) - 1;
  // A longer word is cut to fit, though Walker still passes all of it. SplitArguments avoids this
  // by giving a buffer as large as the whole line.
  if (Length > Room) Length = Room;
  CopyMem(Buffer, Start, Length * sizeof(CHAR16));
  Buffer[Length] = 0;
  *Walker = End;

  // Clean the copy: a caret goes and keeps the next character as it is; a
  // double quote goes when quotes are stripped.
  UINTN Out = 0;
  // Cleaning works in place because Out never gets ahead of In. The text ^"a^^ becomes "a^, and a
  // lone caret at the end is dropped.
  for (UINTN In = 0; Buffer[In] != 0;) {
    if (Buffer[In] == u'^') {
      if (Buffer[In + 1] == 0) break;
      Buffer[Out++] = Buffer[In + 1];
      In += 2;
    } else if (Buffer[In] == u'"' && StripQuotes) {
      ++In;
    } else {
      Buffer[Out++] = Buffer[In++];
    }
  }
  Buffer[Out] = 0;
  return EFI_SUCCESS;
}

void FreeArguments(CHAR16 **Argv, UINTN Argc) {
  if (Argv == nullptr) return;
  for (UINTN I = 0; I < Argc; ++I) FreePool(Argv[I]);
  FreePool(Argv);
}

// Works in two passes, one to count the words and one to copy them. Argc grows only after an entry
// is filled, so a failure in the second pass leaves a partial vector that the caller must release
// with FreeArguments. Earlier failures may leave the outputs untouched, so callers set them to
// null and 0 beforehand.
EFI_STATUS SplitArguments(const CHAR16 *Line, BOOLEAN StripQuotes, CHAR16 ***Argv, UINTN *Argc) {
  if (Argv == nullptr || Argc == nullptr) return EFI_INVALID_PARAMETER;
  if (Line == nullptr || *Line == 0) {
    *Argv = nullptr;
    *Argc = 0;
    return EFI_SUCCESS;
  }
  if (StrLenBounded(Line) > MaxTextLength) return EFI_INVALID_PARAMETER;
  PoolPtr<CHAR16> Copy(StrDup(Line));
  if (!Copy) return EFI_OUT_OF_RESOURCES;
  TrimBlanks(Copy.Get());
  UINTN BufferSize = StrSize(Copy.Get());
  PoolPtr<CHAR16> Word(static_cast<CHAR16 *>(AllocateZeroPool(BufferSize)));
  if (!Word) return EFI_OUT_OF_RESOURCES;

  UINTN Count = 0;
  // Quotes are stripped here whatever StripQuotes says; that changes the copied text but not where
  // words end, so the count holds. An empty pair of quotes counts as a word.
  for (CHAR16 *Walker = Copy.Get(); TakeNextWord(&Walker, Word.Get(), BufferSize, TRUE) == EFI_SUCCESS;) ++Count;
  if (Count == 0) {
    // Nothing countable: either nothing at all, or a word that cannot be taken.
    *Argv = nullptr;
    *Argc = 0;
    // A line of blanks only is trimmed to nothing and is a success with no words. Text that
    // remains, such as a lone opening quote, is an error.
    return *Copy.Get() == 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
  *Argv = AllocateArray<CHAR16 *>(Count);
  if (*Argv == nullptr) return EFI_OUT_OF_RESOURCES;
  *Argc = 0;
  for (CHAR16 *Walker = Copy.Get();;) {
    while (*Walker == u' ') ++Walker;
    if (*Walker == 0) break;
    // Text the count could not take (an unbalanced quote) cannot be split.
    ZeroMem(Word.Get(), BufferSize);
    // For a "b the count is 1, so the second pass takes a and then fails here on the open quote.
    if (*Argc == Count || TakeNextWord(&Walker, Word.Get(), BufferSize, StripQuotes) != EFI_SUCCESS)
      return EFI_INVALID_PARAMETER;
    (*Argv)[*Argc] = StrDup(Word.Get());
    if ((*Argv)[*Argc] == nullptr) return EFI_OUT_OF_RESOURCES;
    ++*Argc;
  }
  return EFI_SUCCESS;
}

void RestoreArguments(EFI_SHELL_PARAMETERS_PROTOCOL *Parameters, CHAR16 ***SavedArgv, UINTN *SavedArgc) {
  FreeArguments(Parameters->Argv, Parameters->Argc);
  // Ownership of the saved vector moves back to the instance, so the caller's slots are cleared to
  // leave one owner.
  Parameters->Argv = *SavedArgv;
  Parameters->Argc = *SavedArgc;
  *SavedArgv = nullptr;
  *SavedArgc = 0;
}

CHAR16 *CopyWithoutCommentEscapes(const CHAR16 *Line) {
  CHAR16 *Copy = StrDup(Line);
  if (Copy == nullptr) return nullptr;
  UINTN Out = 0;
  for (UINTN In = 0; Copy[In] != 0; ++In) {
    // Only the caret before '#' goes; other carets stay for TakeNextWord to resolve.
    if (Copy[In] == u'^' && Copy[In + 1] == u'#') continue;
    Copy[Out++] = Copy[In];
  }
  Copy[Out] = 0;
  return Copy;
}

EFI_STATUS RunBuiltinWithArguments(const CHAR16 *Line, SHELL_STATUS *Result, BOOLEAN *MayChangeLastError) {
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = ShellCore.ShellParameters;
  CHAR16 **SavedArgv = Parameters->Argv;
  UINTN SavedArgc = Parameters->Argc;
  // The instance is emptied first, so that if copying or splitting fails, RestoreArguments does
  // not free the saved vector.
  Parameters->Argv = nullptr;
  Parameters->Argc = 0;
  PoolPtr<CHAR16> Copy(CopyWithoutCommentEscapes(Line));
  EFI_STATUS Status = Copy ? SplitArguments(Copy.Get(), TRUE, &Parameters->Argv, &Parameters->Argc)
                           : EFI_OUT_OF_RESOURCES;
  // A blank line splits successfully into no words, and there would be no Argv[0] to dispatch by.
  if (!EFI_ERROR(Status) && Parameters->Argc == 0) Status = EFI_INVALID_PARAMETER;
  UINTN Loans = StandardInputLoansMark();
  if (!EFI_ERROR(Status)) Status = DispatchCommand(Parameters->Argv[0], Result, MayChangeLastError);
  EndStandardInputLoans(Loans);
  RestoreArguments(Parameters, &SavedArgv, &SavedArgc);
  return Status;
}

CHAR16 *FilePathNodesText(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  StringBuilder Text;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    UINT16 Length = DevicePathNodeLength(Node);
    // A length below the 4-byte header would make Length - 4 wrap, and a length of 0 would keep
    // the walk on the same node for ever.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
    if (Node->Type != MEDIA_DEVICE_PATH || Node->SubType != MEDIA_FILEPATH_DP) continue;
    const auto *Name = reinterpret_cast<const CHAR16 *>(reinterpret_cast<const UINT8 *>(Node) + 4);
    UINTN Characters = (Length - 4) / sizeof(CHAR16);
    UINTN Used = 0;
    while (Used < Characters && Name[Used] != 0) ++Used;
    // A separator is added only when neither side has one: \EFI and app.efi give \EFI\app.efi, and
    // so do \EFI and \app.efi.
    if (Text.Length() != 0 && Text.View()[Text.Length() - 1] != u'\\' && (Used == 0 || Name[0] != u'\\'))
      Text.Append(u'\\');
    Text.Append(StringView(Name, Used));
  }
  return Text.Take();
}

EFI_STATUS StartImageWithParameters(EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                    const CHAR16 *CommandLine, CHAR16 **Environment, EFI_STATUS *ExitStatus) {
  if (ParentImageHandle == nullptr) return EFI_INVALID_PARAMETER;
  PoolPtr<CHAR16> Line(CopyWithoutCommentEscapes(CommandLine != nullptr ? CommandLine : u""));
  if (!Line) return EFI_OUT_OF_RESOURCES;

  EFI_HANDLE Child = nullptr;
  EFI_STATUS Status = gBS->LoadImage(FALSE, ParentImageHandle, DevicePath, nullptr, 0, &Child);
  if (EFI_ERROR(Status)) {
    // LoadImage can fail with EFI_SECURITY_VIOLATION and still return a handle, which then has to
    // be unloaded.
    if (Child != nullptr) gBS->UnloadImage(Child);
    return Status;
  }
  void *Interface = nullptr;
  Status = gBS->OpenProtocol(Child, &gEfiLoadedImageProtocolGuid, &Interface, gImageHandle, nullptr,
                             EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    gBS->UnloadImage(Child);
    return Status;
  }
  auto *Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface);
  if (Loaded->ImageCodeType != EfiLoaderCode) {
    PrintMsg(MSG_NOT_AN_APPLICATION, ShellCore.StringPackage);
    gBS->UnloadImage(Child);
    return EFI_SUCCESS;
  }
  // The image reads this buffer directly, so Line must stay alive until StartImage returns.
  Loaded->LoadOptions = Line.Get();
  Loaded->LoadOptionsSize = (UINT32)StrSize(Line.Get());

  EnvironmentSnapshot Saved;
  if (Environment != nullptr) {
    Status = ReplaceEnvironment(Environment, &Saved);
    if (EFI_ERROR(Status)) {
      gBS->UnloadImage(Child);
      return Status;
    }
  }

  EFI_SHELL_PARAMETERS_PROTOCOL Parameters{};
  Parameters.StdIn = ShellCore.ShellParameters->StdIn;
  Parameters.StdOut = ShellCore.ShellParameters->StdOut;
  Parameters.StdErr = ShellCore.ShellParameters->StdErr;
  Status = SplitArguments(Line.Get(), TRUE, &Parameters.Argv, &Parameters.Argc);
  if (!EFI_ERROR(Status)) {
    // Entry 0 is the image's own path as the shell names it.
    CHAR16 *Path = gShell->GetFilePathFromDevicePath(DevicePath);
    // The shell has no name for the path when no mapping covers its device, so the path's own file
    // nodes are used.
    if (Path == nullptr) Path = FilePathNodesText(DevicePath);
    if (Path == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    } else if (Parameters.Argc == 0) {
      Parameters.Argv = AllocateArray<CHAR16 *>(1);
      if (Parameters.Argv == nullptr) {
        FreePool(Path);
        Status = EFI_OUT_OF_RESOURCES;
      } else {
        Parameters.Argv[0] = Path;
        Parameters.Argc = 1;
      }
    } else {
      // Path now belongs to the vector and is freed with it.
      FreePool(Parameters.Argv[0]);
      Parameters.Argv[0] = Path;
    }
  }
  if (!EFI_ERROR(Status))
    Status = gBS->InstallProtocolInterface(&Child, &gEfiShellParametersProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &Parameters);
  // The image has not run yet, so everything is undone here: the vector, the loaded image and the
  // replaced environment.
  if (EFI_ERROR(Status)) {
    FreeArguments(Parameters.Argv, Parameters.Argc);
    gBS->UnloadImage(Child);
    if (Environment != nullptr) RestoreEnvironment(&Saved);
    return Status;
  }

  UINTN Loans = StandardInputLoansMark();
  EFI_STATUS ImageStatus = gBS->StartImage(Child, nullptr, nullptr);
  EndStandardInputLoans(Loans);
  if (ExitStatus != nullptr) *ExitStatus = ImageStatus;

  // The firmware unloads an application when it ends, so there is no UnloadImage here. The
  // interface must go before its vector is freed and before this stack frame, which holds it,
  // ends.
  gBS->UninstallProtocolInterface(Child, &gEfiShellParametersProtocolGuid, &Parameters);
  FreeArguments(Parameters.Argv, Parameters.Argc);
  if (Environment != nullptr) RestoreEnvironment(&Saved);
  return EFI_SUCCESS;
}
