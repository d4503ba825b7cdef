// The copy engine of cp and mv: checks a list of sources against its
// destination, names each target, and copies files in 4096-byte chunks and
// directories level by level. Sources and targets are compared by what
// they reach (FileIdentity), never by their text alone.
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Commands/FileSystem/FileSystem.h>
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Library/Support/Paths.h>
#include <Library/Support/ShellLib.h>
#include <Strings/FileSystemStrings.h>

namespace {

// Copies a list of found files and directories to one destination. CopyListInto checks the whole
// list, then names a target for each entry, refuses one that overlaps its source and calls
// CopySingleItem, which asks about overwriting and chooses between CopyFileData and CopyDirectory.
// CopyDirectory makes the target and calls CopyListInto again for the contents, so nested
// directories are handled by recursion. The first failure ends the run and is returned through
// each level; entries already copied stay where they are.
constexpr UINTN CopyChunk = 4096;
// With 4096-byte chunks the break key is polled once per 65536 bytes copied.
constexpr UINTN ChunksPerBreakCheck = 16;

// Leaving these out keeps a recursive copy from entering the same directory again or climbing to
// its parent.
bool IsDotEntry(const EFI_SHELL_FILE_INFO *Entry) {
  return StrCmp(Entry->FileName, u".") == 0 || StrCmp(Entry->FileName, u"..") == 0;
}

bool IsDirectoryEntry(const EFI_SHELL_FILE_INFO *Entry) {
  // An entry without file information counts as a plain file here.
  return Entry->Info != nullptr && (Entry->Info->Attribute & EFI_FILE_DIRECTORY) != 0;
}

bool Exists(const CHAR16 *Name) {
  SHELL_FILE_HANDLE Handle = nullptr;
  // Existing means that it opens for reading, so a file that refuses this is taken as absent.
  if (gShell->OpenFileByName(Name, &Handle, EFI_FILE_MODE_READ) != EFI_SUCCESS) return false;
  gShell->CloseFile(Handle);
  return true;
}

// Joins parts with exactly one backslash between them.
CHAR16 *JoinPath(std::initializer_list<const CHAR16 *> Parts) {
  StringBuilder Text;
  for (const CHAR16 *Part : Parts) {
    StringView P(Part);
    // The first part is taken as it is, so its own leading backslash stays. After that "FS0:\" and
    // "\efi" lose one backslash, and "FS0:\a" and "b" gain one.
    if (Text.Length() != 0) {
      bool Ends = Text.View()[Text.Length() - 1] == u'\\';
      bool Starts = P[0] == u'\\';
      if (Ends && Starts) P = P.Sub(1);
      else if (!Ends && !Starts && !P.Empty()) Text.Append(u'\\');
    }
    Text.Append(P);
  }
  return Text.Take();
}

// The root of the current directory's mapping ("FS0:\"), or null.
CHAR16 *CurrentRoot() {
  PoolPtr<CHAR16> Cwd(CurrentDirectoryCopy());
  PoolPtr<CHAR16> Mapping(MappingNameOf(Cwd.Get()));
  return Mapping ? FormatNew(u"%s\\", Mapping.Get()) : nullptr;
}

// The target of one entry (Algorithms, step 3); null after a message.
CHAR16 *TargetName(const CopyRequest &Request, const CHAR16 *Destination, bool DestinationIsDirectory,
                   bool SingleEntry, const EFI_SHELL_FILE_INFO *Entry, SHELL_STATUS *Failure) {
  *Failure = SHELL_OUT_OF_RESOURCES;
  bool Rooted = Destination[0] == u'\\';
  bool Mapped = StrChr(Destination, u':') != nullptr;
  PoolPtr<CHAR16> Base;
  if (Mapped) {
    Base.Reset(StrDup(Destination));
  } else {
    // With "FS0:\efi" current, "\backup" becomes "FS0:\backup" and "backup" becomes
    // "FS0:\efi\backup".
    PoolPtr<CHAR16> Start(Rooted ? CurrentRoot() : CurrentDirectoryCopy());
    if (!Start) {
      PrintMsg(MSG_FS_DIR_NOT_FOUND, FileSystemPackage, Request.Command, Destination);
      *Failure = SHELL_INVALID_PARAMETER;
      return nullptr;
    }
    Base.Reset(JoinPath({Start.Get(), Destination}));
  }
  // Failure still holds SHELL_OUT_OF_RESOURCES from the top, which is right for this return and
  // for a failed join below.
  if (!Base) return nullptr;
  // A single source whose destination is not a directory takes the destination as its new name.
  // Otherwise the source's file name is added to it.
  if (SingleEntry && !DestinationIsDirectory) return Base.Release();
  return JoinPath({Base.Get(), Entry->FileName});
}

// Every directory above Target exists (the parent opening as a directory
// means its own ancestors do).
bool ParentExists(const CHAR16 *Target) {
  PoolPtr<CHAR16> Parent(StrDup(Target));
  if (!Parent) return false;
  UINTN Length = StrLen(Parent.Get());
  // "FS0:\a\b\" is cut to "FS0:\a\b" first, so that the last element is the target's own name. A
  // lone backslash is kept.
  if (Length > 1 && Parent[Length - 1] == u'\\') Parent[Length - 1] = 0;
  // With no element to remove there is no parent to look for.
  if (!RemoveLastElement(Parent.Get())) return true;
  return IsDirectory(Parent.Get()) == EFI_SUCCESS;
}

// The free space of the volume Target lies on, or false when unknown.
bool FreeSpaceOf(const CHAR16 *Target, UINT64 *Free) {
  // The mapping name selects the volume, so a target typed without one is made a full path first.
  PoolPtr<CHAR16> Full(StrChr(Target, u':') != nullptr ? StrDup(Target) : QualifyPath(Target));
  PoolPtr<CHAR16> Mapping(MappingNameOf(Full.Get()));
  PoolPtr<CHAR16> Root(Mapping ? FormatNew(u"%s\\", Mapping.Get()) : nullptr);
  SHELL_FILE_HANDLE Handle = nullptr;
  if (!Root || gShell->OpenFileByName(Root.Get(), &Handle, EFI_FILE_MODE_READ) != EFI_SUCCESS) return false;
  PoolPtr<EFI_FILE_SYSTEM_INFO> Info(FileSystemInfoOf(Handle));
  gShell->CloseFile(Handle);
  if (!Info) return false;
  *Free = Info->FreeSpace;
  return true;
}

UINT64 SizeOf(const CHAR16 *Name) {
  SHELL_FILE_HANDLE Handle = nullptr;
  // Zero on failure is the cautious answer for the space check: the old target is then not counted
  // as room to be regained.
  if (gShell->OpenFileByName(Name, &Handle, EFI_FILE_MODE_READ) != EFI_SUCCESS) return 0;
  UINT64 Size = 0;
  if (gShell->GetFileSize(Handle, &Size) != EFI_SUCCESS) Size = 0;
  gShell->CloseFile(Handle);
  return Size;
}

// Removes a target that was left half written, so that nothing claims to
// be a copy that is not one.
void DiscardTarget(SHELL_FILE_HANDLE Target) {
  if (gShell->DeleteFile(Target) != EFI_SUCCESS) {
    // DeleteFile closed the handle whatever happened; nothing more to do.
  }
}

SHELL_STATUS CopyFileData(const CopyRequest &Request, const CHAR16 *Source, const CHAR16 *Target) {
  SHELL_FILE_HANDLE From = nullptr;
  if (gShell->OpenFileByName(Source, &From, EFI_FILE_MODE_READ) != EFI_SUCCESS) {
    PrintMsg(MSG_CP_SRC_OPEN_FAIL, FileSystemPackage, Request.Command, Source);
    return SHELL_ACCESS_DENIED;
  }
  // The space check comes before the target is touched: a copy that cannot
  // fit leaves an existing target as it was.
  UINT64 SourceSize = 0;
  gShell->GetFileSize(From, &SourceSize);
  UINT64 TargetSize = Exists(Target) ? SizeOf(Target) : 0;
  // The old target is deleted before writing, so its size counts as free: 10000 bytes over a
  // 4000-byte file need 6000 more. The comparison keeps the unsigned subtraction from wrapping
  // when the source is smaller.
  UINT64 Needed = SourceSize > TargetSize ? SourceSize - TargetSize : 0;
  UINT64 Free = 0;
  // When the free space cannot be found out the copy is still tried, and a full volume then shows
  // up as a write error.
  if (FreeSpaceOf(Target, &Free) && Free < Needed) {
    gShell->CloseFile(From);
    PrintMsg(MSG_CP_NO_SPACE, FileSystemPackage, Request.Command);
    return SHELL_VOLUME_FULL;
  }
  // The buffer is also obtained before the target is deleted, so running out of memory costs no
  // existing file.
  PoolPtr<UINT8> Buffer(static_cast<UINT8 *>(AllocatePool(CopyChunk)));
  if (!Buffer) {
    gShell->CloseFile(From);
    PrintMsg(MSG_FS_NO_MEMORY, FileSystemPackage, Request.Command);
    return SHELL_OUT_OF_RESOURCES;
  }
  // From here on the previous target is gone, and a later failure does not bring it back.
  DeleteFileIfExists(Target);
  SHELL_FILE_HANDLE To = nullptr;
  if (gShell->CreateFile(Target, 0, &To) != EFI_SUCCESS) {
    gShell->CloseFile(From);
    PrintMsg(MSG_CP_DEST_OPEN_FAIL, FileSystemPackage, Request.Command, Target);
    return SHELL_ACCESS_DENIED;
  }
  SHELL_STATUS Result = SHELL_SUCCESS;
  for (UINTN Chunk = 1;; ++Chunk) {
    // Read carries the wanted size in and the size obtained out, so it must be set again for each
    // chunk.
    UINTN Read = CopyChunk;
    EFI_STATUS Status = gShell->ReadFile(From, &Read, Buffer.Get());
    if (EFI_ERROR(Status)) {
      PrintMsg(MSG_CP_READ_ERROR, FileSystemPackage, Request.Command, Source);
      Result = EfiToShellStatus(Status);
      break;
    }
    if (Read > CopyChunk) Read = CopyChunk;  // a file system that overstates what it gave
    UINTN Written = Read;
    Status = Read != 0 ? gShell->WriteFile(To, &Written, Buffer.Get()) : EFI_SUCCESS;
    // A write that stores less than asked without an error also counts as a failure, or a
    // shortened copy would be kept.
    if (EFI_ERROR(Status) || Written != Read) {
      PrintMsg(MSG_CP_WRITE_ERROR, FileSystemPackage, Request.Command, Target);
      Result = EFI_ERROR(Status) ? EfiToShellStatus(Status) : SHELL_DEVICE_ERROR;
      break;
    }
    // A short chunk marks the end of the file. 10000 bytes arrive as 4096, 4096 and 1808; 8192
    // bytes need a third read that gives 0 and writes nothing.
    if (Read < CopyChunk) break;
    if (Chunk % ChunksPerBreakCheck == 0 && Request.Break->Pressed()) {
      Result = SHELL_ABORTED;
      break;
    }
  }
  gShell->CloseFile(From);
  if (Result != SHELL_SUCCESS) {
    // The handle is given up here, as deleting the file closes it, so this path must not close To
    // again.
    DiscardTarget(To);
    return Result;
  }
  if (gShell->CloseFile(To) != EFI_SUCCESS) return SHELL_DEVICE_ERROR;
  return SHELL_SUCCESS;
}

SHELL_STATUS CopyDirectory(const CopyRequest &Request, const CHAR16 *Source, const CHAR16 *Target,
                           PromptAnswer Answer) {
  SHELL_FILE_HANDLE Made = nullptr;
  // The handle is checked too, so a target that opens as something other than a directory is
  // refused.
  if (gShell->CreateFile(Target, EFI_FILE_DIRECTORY, &Made) != EFI_SUCCESS || HandleIsDirectory(Made) != EFI_SUCCESS) {
    if (Made != nullptr) gShell->CloseFile(Made);
    PrintMsg(MSG_CP_DIR_CREATE_FAIL, FileSystemPackage, Request.Command, Target);
    return SHELL_ACCESS_DENIED;
  }
  gShell->CloseFile(Made);
  PoolPtr<CHAR16> Pattern(JoinPath({Source, u"*"}));
  PoolPtr<CHAR16> Into(FormatNew(u"%s\\", Target));
  if (!Pattern || !Into) return SHELL_OUT_OF_RESOURCES;
  EFI_SHELL_FILE_INFO *List = nullptr;
  if (EFI_ERROR(OpenFilesByPattern(Pattern.Get(), EFI_FILE_MODE_READ, &List)) || List == nullptr)
    return SHELL_SUCCESS;  // nothing to copy inside
  // The caller's request is constant, so a copy carries the change. Recursion is switched on
  // because the directory itself was already accepted, and its subdirectories would otherwise be
  // refused.
  CopyRequest Below = Request;
  Below.Recursive = true;
  // Answer goes down by value: an earlier reply applies inside this directory, but one given in
  // there does not come back up.
  SHELL_STATUS Result = CopyListInto(Below, List, Into.Get(), Answer, false);
  gShell->FreeFileList(&List);
  return Result;
}

}  // namespace

SHELL_STATUS CopySingleItem(const CopyRequest &Request, const CHAR16 *Source, const CHAR16 *Target,
                            PromptAnswer *Answer) {
  // This must come before CopyFileData, which deletes the target first and would destroy a file
  // copied onto itself.
  if (StrCmp(Source, Target) == 0 || SameFile(Source, Target)) return SHELL_SUCCESS;
  if (!Request.Silent && Exists(Target)) {
    switch (AskOverwrite(Answer)) {
      case AnswerYes:
      case AnswerAll:
        break;
      case AnswerNo:
        // Declining one file counts as success, so the caller's loop goes on to the next entry.
        return SHELL_SUCCESS;
      default:
        return SHELL_ABORTED;
    }
  }
  if (IsDirectory(Source) == EFI_SUCCESS) return CopyDirectory(Request, Source, Target, *Answer);
  return CopyFileData(Request, Source, Target);
}

SHELL_STATUS CopyListInto(const CopyRequest &Request, EFI_SHELL_FILE_INFO *List, const CHAR16 *Destination,
                          PromptAnswer Answer, bool TopLevel) {
  CHAR16 *Unquoted = nullptr;
  if (RemoveQuoteChars(Destination, &Unquoted) != EFI_SUCCESS) return SHELL_OUT_OF_RESOURCES;
  PoolPtr<CHAR16> Dest(Unquoted);
  bool DestinationIsDirectory = IsDirectory(Dest.Get()) == EFI_SUCCESS;
  UINTN Count = 0;
  for (EFI_SHELL_FILE_INFO *Entry : RECORDS(&List->Link, EFI_SHELL_FILE_INFO, Link)) Count += Entry != nullptr;
  // Several sources cannot all take one file name, so they need a directory that already exists.
  if (!DestinationIsDirectory && Count > 1) {
    PrintMsg(MSG_FS_NOT_DIR, FileSystemPackage, Request.Command, Dest.Get());
    return SHELL_INVALID_PARAMETER;
  }
  // This pass changes nothing on disk: a directory that may not be copied stops the command before
  // the first entry is written.
  for (EFI_SHELL_FILE_INFO *Entry : RECORDS(&List->Link, EFI_SHELL_FILE_INFO, Link)) {
    if (IsDotEntry(Entry) || !IsDirectoryEntry(Entry)) continue;
    if (!Request.Recursive) {
      PrintMsg(MSG_CP_NEEDS_R, FileSystemPackage, Request.Command);
      return SHELL_INVALID_PARAMETER;
    }
    if (!DestinationIsDirectory) {
      PrintMsg(MSG_FS_NOT_DIR, FileSystemPackage, Request.Command, Dest.Get());
      return SHELL_INVALID_PARAMETER;
    }
  }

  SHELL_STATUS Result = SHELL_SUCCESS;
  bool Stopped = false;
  for (EFI_SHELL_FILE_INFO *Entry : RECORDS(&List->Link, EFI_SHELL_FILE_INFO, Link)) {
    if (IsDotEntry(Entry)) continue;
    if (Request.Break->Pressed()) {
      Stopped = true;
      break;
    }
    SHELL_STATUS Failure = SHELL_SUCCESS;
    PoolPtr<CHAR16> Target(TargetName(Request, Dest.Get(), DestinationIsDirectory, Count == 1, Entry, &Failure));
    if (!Target) {
      Result = Failure;
      break;
    }
    if (!ParentExists(Target.Get())) {
      PrintMsg(MSG_CP_PATH_MISSING, FileSystemPackage, Request.Command, Target.Get());
      Result = SHELL_DEVICE_ERROR;
      break;
    }
    bool SourceIsDirectory = IsDirectoryEntry(Entry);
    if (SourceIsDirectory && IsDirectory(Target.Get()) == EFI_SUCCESS &&
        (SameFile(Entry->FullName, Target.Get()) || LiesInside(Entry->FullName, Target.Get()))) {
      PrintMsg(MSG_CP_DEST_PARENT, FileSystemPackage, Request.Command);
      Result = SHELL_INVALID_PARAMETER;
      break;
    }
    // A directory copied to a place within itself would keep meeting its own fresh copies, so this
    // is settled before anything is created.
    if (SameFile(Entry->FullName, Target.Get()) || LiesInside(Target.Get(), Entry->FullName)) {
      PrintMsg(MSG_CP_SAME, FileSystemPackage, Request.Command);
      Result = SHELL_INVALID_PARAMETER;
      break;
    }
    CleanPath(Target.Get());
    if (!Request.Silent) PrintMsg(MSG_CP_COPYING, FileSystemPackage, Entry->FullName, Target.Get());
    // Answer is passed by address, so a reply given for one entry is remembered for the rest of
    // this list.
    Result = CopySingleItem(Request, Entry->FullName, Target.Get(), &Answer);
    if (Result != SHELL_SUCCESS) break;
  }
  // A copy the break key cut short is not reported as done, at whatever
  // level it was stopped.
  if (TopLevel && Result == SHELL_SUCCESS && !Stopped && !Request.Break->Seen()) PrintMsg(MSG_FS_OK, FileSystemPackage);
  return Result;
}
