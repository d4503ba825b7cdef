// mv: renames on one volume and copies-then-deletes across volumes. Which
// volume a name is on is decided by its device, not by its mapping name,
// so FS0: and another name of the same disk rename instead of copying onto
// themselves.
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Commands/FileSystem/FileSystem.h>
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Messages.h>
#include <Library/Support/Paths.h>
#include <Library/Support/ShellLib.h>
#include <Strings/FileSystemStrings.h>

namespace {

struct StatusMapping {
  EFI_STATUS Efi;
  SHELL_STATUS Shell;
};
constexpr StatusMapping RenameFailures[] = {
    {EFI_OUT_OF_RESOURCES, SHELL_OUT_OF_RESOURCES}, {EFI_DEVICE_ERROR, SHELL_DEVICE_ERROR},
    {EFI_WRITE_PROTECTED, SHELL_WRITE_PROTECTED},   {EFI_ACCESS_DENIED, SHELL_ACCESS_DENIED},
    {EFI_SECURITY_VIOLATION, SHELL_SECURITY_VIOLATION},
};

// A status that is not in the table, such as EFI_NOT_FOUND, becomes SHELL_INVALID_PARAMETER.
SHELL_STATUS RenameFailure(EFI_STATUS Status) {
  for (const StatusMapping &M : RenameFailures)
    if (M.Efi == Status) return M.Shell;
  return SHELL_INVALID_PARAMETER;
}

bool IsDotEntry(const EFI_SHELL_FILE_INFO *Entry) {
  return StrCmp(Entry->FileName, u".") == 0 || StrCmp(Entry->FileName, u"..") == 0;
}

// Any failure to open for reading counts as absent. The handle is closed at once, so it is not
// held during the later delete or move.
bool Exists(const CHAR16 *Name) {
  SHELL_FILE_HANDLE Handle = nullptr;
  if (gShell->OpenFileByName(Name, &Handle, EFI_FILE_MODE_READ) != EFI_SUCCESS) return false;
  gShell->CloseFile(Handle);
  return true;
}

// One state serves all sources of a command. Ended is set when the overwrite question is cancelled
// and stops both the entry loop and the source loop; Break is polled between entries and handed to
// the copy and the delete.
struct MoveState {
  PromptAnswer Answer = AnswerNone;  // All and Cancel hold for the whole command
  SHELL_STATUS Result = SHELL_SUCCESS;
  bool Ended = false;
  BreakWatch Break;
  // The first failure wins: SHELL_NOT_FOUND followed by SHELL_ACCESS_DENIED leaves
  // SHELL_NOT_FOUND.
  void Record(SHELL_STATUS Status) {
    if (Result == SHELL_SUCCESS) Result = Status;
  }
};

// Attributes come from an existing match. They stay 0 for a new name and for a destination written
// from the root, which is not looked up.
struct Destination {
  PoolPtr<CHAR16> Path;
  UINT64 Attributes = 0;
};

// Resolves where a list goes; false after the failure was recorded.
bool ResolveDestination(const CHAR16 *Written, UINTN EntryCount, MoveState &State, Destination *Out) {
  CHAR16 *Unquoted = nullptr;
  if (RemoveQuoteChars(Written, &Unquoted) != EFI_SUCCESS) {
    State.Record(SHELL_OUT_OF_RESOURCES);
    return false;
  }
  PoolPtr<CHAR16> Dest(Unquoted);
  PoolPtr<CHAR16> Cwd(CurrentDirectoryCopy());
  // A leading backslash means the root of the current volume. The format adds no colon, so the
  // mapping text has to bring its own: on fs0:, \dir becomes fs0:\dir.
  if (Dest[0] == u'\\') {
    PoolPtr<CHAR16> Mapping(MappingNameOf(Cwd.Get()));
    if (!Mapping) {
      State.Record(SHELL_INVALID_PARAMETER);
      return false;
    }
    Out->Path.Reset(FormatNew(u"%s%s", Mapping.Get(), Dest.Get()));
  } else {
    EFI_SHELL_FILE_INFO *Matches = nullptr;
    // No match is not an error, as the destination may be a new name. One with a colon is taken as
    // written; otherwise new.txt in fs0:\work becomes fs0:\work\new.txt.
    if (EFI_ERROR(OpenFilesByPattern(Dest.Get(), EFI_FILE_MODE_READ, &Matches)) || Matches == nullptr) {
      if (StrChr(Dest.Get(), u':') != nullptr) {
        Out->Path.Reset(StrDup(Dest.Get()));
      } else if (!Cwd) {
        PrintMsg(MSG_FS_NO_CWD, FileSystemPackage, u"mv");
        State.Record(SHELL_INVALID_PARAMETER);
        return false;
      } else {
        Out->Path.Reset(FormatNew(u"%s\\%s", Cwd.Get(), Dest.Get()));
      }
    } else {
      UINTN Count = 0;
      EFI_SHELL_FILE_INFO *Only = nullptr;
      for (EFI_SHELL_FILE_INFO *Entry : RECORDS(&Matches->Link, EFI_SHELL_FILE_INFO, Link)) {
        Only = Entry;
        ++Count;
      }
      bool Directory = Only->Info != nullptr && (Only->Info->Attribute & EFI_FILE_DIRECTORY);
      // A refusal is held here instead of returned, so that the match list is freed on every path.
      SHELL_STATUS Refused = SHELL_SUCCESS;
      if (Count > 1) {
        PrintMsg(MSG_FS_DEST_AMBIGUOUS, FileSystemPackage, u"mv", Dest.Get());
        Refused = SHELL_INVALID_PARAMETER;
      } else if (!Directory && EntryCount > 1) {
        // Several entries cannot share the name of one file; a single entry may still replace it
        // after the overwrite question.
        PrintMsg(MSG_MV_DEST_IS_FILE, FileSystemPackage, u"mv", Dest.Get());
        Refused = SHELL_INVALID_PARAMETER;
      } else {
        // The path is formatted into new memory because FullName belongs to the list freed below.
        Out->Path.Reset(FormatNew(Directory ? u"%s\\" : u"%s", Only->FullName));
        Out->Attributes = Only->Info != nullptr ? Only->Info->Attribute : 0;
      }
      gShell->FreeFileList(&Matches);
      if (Refused != SHELL_SUCCESS) {
        State.Record(Refused);
        return false;
      }
    }
  }
  // One check covers every allocation of the path above.
  if (!Out->Path) {
    State.Record(SHELL_OUT_OF_RESOURCES);
    return false;
  }
  CleanPath(Out->Path.Get());
  return true;
}

// The new name for SetFileInfo: the destination without its mapping, from
// the root, with the entry's own name when the destination is a directory.
CHAR16 *RenamedName(const CHAR16 *DestinationPath, const CHAR16 *FileName) {
  const CHAR16 *Colon = StrChr(DestinationPath, u':');
  const CHAR16 *Rest = Colon != nullptr ? Colon + 1 : DestinationPath;
  StringBuilder Name;
  if (Rest[0] != u'\\') Name.Append(u'\\');
  Name.Append(Rest);
  if (Name.View()[Name.Length() - 1] == u'\\') Name.Append(FileName[0] == u'\\' ? FileName + 1 : FileName);
  return Name.Take();
}

SHELL_STATUS Rename(EFI_SHELL_FILE_INFO *Entry, const CHAR16 *DestinationPath) {
  PoolPtr<CHAR16> Name(RenamedName(DestinationPath, Entry->FileName));
  // The size is in bytes with the terminator: \dir\a.txt has 10 characters and takes 22. A null
  // name leaves Info null too, so one check below handles both failures.
  UINTN NameSize = Name ? StrSize(Name.Get()) : 0;
  PoolPtr<EFI_FILE_INFO> Info(Name ? static_cast<EFI_FILE_INFO *>(AllocateZeroPool(SIZE_OF_EFI_FILE_INFO + NameSize))
                                   : nullptr);
  if (!Info) {
    PrintMsg(MSG_MV_NO_MEMORY, FileSystemPackage, u"mv");
    PrintMsg(MSG_FS_STATUS, FileSystemPackage, u"mv", EFI_OUT_OF_RESOURCES);
    return SHELL_OUT_OF_RESOURCES;
  }
  // SetFileInfo applies the other fields as well as the name, so the entry's present values are
  // copied to keep them unchanged.
  CopyMem(Info.Get(), Entry->Info, SIZE_OF_EFI_FILE_INFO);
  CopyMem(Info->FileName, Name.Get(), NameSize);
  Info->Size = SIZE_OF_EFI_FILE_INFO + NameSize;
  // An entry without an open handle cannot be renamed; its stored status is reported in place of a
  // call's result.
  EFI_STATUS Status = Entry->Handle != nullptr ? gShell->SetFileInfo(Entry->Handle, Info.Get()) : Entry->Status;
  if (Status == EFI_SUCCESS) {
    PrintMsg(MSG_FS_OK, FileSystemPackage);
    return SHELL_SUCCESS;
  }
  PrintMsg(MSG_FS_STATUS, FileSystemPackage, u"mv", Status);
  return RenameFailure(Status);
}

// Copies to another volume, then deletes the source; a source that stays
// behind is a failure of the move, not a success.
SHELL_STATUS MoveAcross(EFI_SHELL_FILE_INFO *Entry, const CHAR16 *Target, MoveState &State) {
  CopyRequest Request{u"mv", true, true, &State.Break};
  // MoveEntry has already asked about the target, so the copy starts with All. The answer is local
  // and leaves the command's own answer alone.
  PromptAnswer Answer = AnswerAll;
  SHELL_STATUS Copied = CopySingleItem(Request, Entry->FullName, Target, &Answer);
  if (Copied != SHELL_SUCCESS) return Copied == SHELL_ACCESS_DENIED ? SHELL_ACCESS_DENIED : SHELL_INVALID_PARAMETER;
  // The source is deleted only after the copy reports success, so a failed copy never costs the
  // original.
  SHELL_STATUS Deleted = DeleteTree(Entry, true, &State.Break);
  if (Deleted != SHELL_SUCCESS) {
    PrintMsg(MSG_MV_DELETE_FAILED, FileSystemPackage, u"mv", Entry->FullName);
    return Deleted;
  }
  PrintMsg(MSG_FS_OK, FileSystemPackage);
  return SHELL_SUCCESS;
}

// Every refusal comes before the question and the delete of the target, so a refused entry leaves
// an existing target untouched. Keep new checks above that point.
void MoveEntry(EFI_SHELL_FILE_INFO *Entry, const Destination &Dest, MoveState &State) {
  bool DestinationIsDirectory = IsDirectory(Dest.Path.Get()) == EFI_SUCCESS;
  PoolPtr<CHAR16> Target(DestinationIsDirectory
                             ? FormatNew(StrLen(Dest.Path.Get()) != 0 &&
                                                 Dest.Path[StrLen(Dest.Path.Get()) - 1] == u'\\'
                                             ? u"%s%s"
                                             : u"%s\\%s",
                                         Dest.Path.Get(), Entry->FileName)
                             : StrDup(Dest.Path.Get()));
  if (!Target) {
    State.Record(SHELL_OUT_OF_RESOURCES);
    return;
  }
  bool EntryIsDirectory = Entry->Info != nullptr && (Entry->Info->Attribute & EFI_FILE_DIRECTORY);
  PoolPtr<CHAR16> Cwd(CurrentDirectoryCopy());
  // Moving the current directory, or one above it, would leave the shell standing in a path that
  // is gone.
  if (Cwd && EntryIsDirectory && (SameFile(Cwd.Get(), Entry->FullName) || LiesInside(Cwd.Get(), Entry->FullName))) {
    PrintMsg(MSG_MV_CWD, FileSystemPackage);
    State.Record(SHELL_INVALID_PARAMETER);
    return;
  }
  // Read-only shows in three ways: the source did not open for writing, the matched destination
  // has the attribute, or the source has it.
  bool ReadOnly = Entry->Status == EFI_WRITE_PROTECTED || (Dest.Attributes & EFI_FILE_READ_ONLY) ||
                  (Entry->Info != nullptr && (Entry->Info->Attribute & EFI_FILE_READ_ONLY));
  if (ReadOnly) {
    PrintMsg(MSG_MV_READ_ONLY, FileSystemPackage, Entry->FullName);
    State.Record(SHELL_INVALID_PARAMETER);
    return;
  }
  // This must precede the overwrite step, which would delete the source when both names are one
  // file. It also stops fs0:\a going to fs0:\a\b, where deleting the source would take the copy
  // with it.
  if (SameFile(Target.Get(), Entry->FullName) || LiesInside(Target.Get(), Entry->FullName)) {
    PrintMsg(MSG_MV_INTO_ITSELF, FileSystemPackage);
    State.Record(SHELL_INVALID_PARAMETER);
    return;
  }
  PrintMsg(MSG_MV_MOVING, FileSystemPackage, Entry->FullName, Target.Get());
  if (Exists(Target.Get())) {
    // The stored answer is passed in so that All holds for later entries. No skips this entry
    // without recording a failure; anything but Yes or All ends the command.
    PromptAnswer Answer = AskOverwrite(&State.Answer);
    if (Answer == AnswerNo) return;
    if (Answer != AnswerYes && Answer != AnswerAll) {
      State.Record(SHELL_ABORTED);
      State.Ended = true;
      return;
    }
    DeleteFileIfExists(Target.Get());
  }
  // The rename takes the target's name, the one shown in "Moving": the
  // destination alone lacks the entry's name when it is a directory written
  // from the root (\dir), which has no trailing backslash.
  SHELL_STATUS Result = SameVolume(Entry->FullName, Dest.Path.Get()) ? Rename(Entry, Target.Get())
                                                                     : MoveAcross(Entry, Target.Get(), State);
  if (Result != SHELL_SUCCESS) State.Record(Result);
}

// The destination is resolved anew for each source argument, so a directory that an earlier source
// created under that name is found by the next one. The entry count covers this list only.
void MoveList(EFI_SHELL_FILE_INFO *List, const CHAR16 *Written, MoveState &State) {
  UINTN Count = 0;
  for (EFI_SHELL_FILE_INFO *Entry : RECORDS(&List->Link, EFI_SHELL_FILE_INFO, Link)) Count += Entry != nullptr;
  Destination Dest;
  if (!ResolveDestination(Written, Count, State, &Dest)) return;
  for (EFI_SHELL_FILE_INFO *Entry : RECORDS(&List->Link, EFI_SHELL_FILE_INFO, Link)) {
    if (IsDotEntry(Entry)) continue;
    // Checked before each entry, so entries already moved stay moved.
    if (State.Ended || State.Break.Pressed()) return;
    MoveEntry(Entry, Dest, State);
  }
}

}  // namespace

SHELL_STATUS MvCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const OptionSpec Options[] = {{nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseFileSystemArguments(u"mv", Options, &Arguments, &Failure)) return Failure;
  if (ArgsHasFlag(Arguments.Package, u"-?")) return SHELL_SUCCESS;
  // Position 0 is not a path, so it is taken off the count.
  UINTN Paths = ArgsPositionalCount(Arguments.Package) - 1;
  if (Paths == 0) {
    PrintMsg(MSG_FS_TOO_FEW, FileSystemPackage, u"mv");
    return SHELL_INVALID_PARAMETER;
  }
  MoveState State;
  PoolPtr<CHAR16> Cwd;
  const CHAR16 *Written;
  UINTN Sources;
  // A single path moves into the current directory. Cwd is declared outside this block because
  // Written points into it throughout the loop.
  if (Paths == 1) {
    Cwd.Reset(CurrentDirectoryCopy());
    if (!Cwd) {
      PrintMsg(MSG_FS_NO_CWD, FileSystemPackage, u"mv");
      return SHELL_INVALID_PARAMETER;
    }
    Written = Cwd.Get();
    Sources = 1;
  } else {
    Written = ArgsGetPositional(Arguments.Package, Paths);
    Sources = Paths - 1;
  }
  for (UINTN I = 1; I <= Sources && !State.Ended; ++I) {
    if (State.Break.Pressed()) break;
    const CHAR16 *Path = ArgsGetPositional(Arguments.Package, I);
    EFI_SHELL_FILE_INFO *List = nullptr;
    // Write access is requested because the rename goes through the entry's own handle. A missing
    // source is recorded, and the remaining ones are still moved.
    if (EFI_ERROR(OpenFilesByPattern(Path, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &List)) || List == nullptr) {
      PrintMsg(MSG_FS_FILE_NOT_FOUND, FileSystemPackage, u"mv", Path);
      State.Record(SHELL_NOT_FOUND);
      if (Paths == 1) return SHELL_NOT_FOUND;
      continue;
    }
    MoveList(List, Written, State);
    // A failed release is reported only when nothing failed before it.
    if (gShell->FreeFileList(&List) != EFI_SUCCESS && State.Result == SHELL_SUCCESS) {
      PrintMsg(MSG_FS_FILE_ERROR, FileSystemPackage, u"mv", ArgsGetPositional(Arguments.Package, 1),
               EFI_ACCESS_DENIED);
      State.Record(SHELL_ACCESS_DENIED);
    }
  }
  // A break outranks the recorded result, even an earlier failure.
  return State.Break.Seen() ? SHELL_ABORTED : State.Result;
}
