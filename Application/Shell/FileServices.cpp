// Shell paths, current directories, opening files by shell name, and
// wildcard searches producing lists of EFI_SHELL_FILE_INFO.
#include <Application/Shell/Environment.h>
#include <Application/Shell/FileObjects.h>
#include <Application/Shell/FileServices.h>
#include <Application/Shell/Shell.h>
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/CommandRegistry/MapTable.h>
#include <Library/Support/DevicePathUtil.h>
#include <Library/Support/Paths.h>
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Globals.h>
#include <Library/Support/OrderedCollection.h>
#include <Library/Support/Format.h>
#include <Library/Support/ShellLib.h>
#include <Library/Support/Text.h>

namespace {

// --- The handle-name table ------------------------------------------------------

struct HandleName {
  LIST_ENTRY Link;
  SHELL_FILE_HANDLE Handle;
  // A copy owned by the record; it is freed along with it in ForgetHandleName and
  // ForgetAllHandleNames.
  CHAR16 *Path;
};

// Hashed on the handle: a command may hold thousands of handles open at
// once (the file list of a large directory), and every other file it opens
// and closes meanwhile looks its own handle up.
constexpr UINTN HandleNameBuckets = 256;
LIST_ENTRY HandleNames[HandleNameBuckets];  // set up on first use

LIST_ENTRY *BucketOf(SHELL_FILE_HANDLE Handle) {
  // The array starts zeroed and an initialised list head points to itself, so a null link in the
  // first bucket means that none has been set up yet.
  if (HandleNames[0].ForwardLink == nullptr)
    for (LIST_ENTRY &Bucket : HandleNames) InitializeListHead(&Bucket);
  // Pool addresses share their low bits through alignment, so the bucket comes from the top byte
  // of the product, where all bits of the handle have mixed. A handle of 0x10 gives a top byte of
  // 0xE3 and so bucket 227. The shift leaves 0 to 255, which the modulo keeps in range if the
  // bucket count is made smaller.
  UINT64 Hash = (UINT64)(UINTN)Handle * 0x9E3779B97F4A7C15ull;
  return &HandleNames[(Hash >> 56) % HandleNameBuckets];
}

// Naming a handle is best effort: without memory the handle just stays unnamed, and no caller is
// told. DirectoryFullName copes with that by giving a path without a mapping.
void RegisterHandleName(SHELL_FILE_HANDLE Handle, const CHAR16 *Path) {
  if (Handle == nullptr || Path == nullptr) return;
  // A new file may get the address of one closed earlier, so an old record for this handle is
  // dropped first. This keeps one record per handle.
  ForgetHandleName(Handle);
  auto *Record = static_cast<HandleName *>(AllocateZeroPool(sizeof(HandleName)));
  if (Record == nullptr) return;
  Record->Path = StrDup(Path);
  if (Record->Path == nullptr) {
    FreePool(Record);
    return;
  }
  Record->Handle = Handle;
  InsertTailList(BucketOf(Handle), &Record->Link);
}

// The text returned belongs to the table and lasts until the handle is forgotten or registered
// again; callers must not free it.
const CHAR16 *NameOfHandle(SHELL_FILE_HANDLE Handle) {
  for (HandleName *Record : RECORDS(BucketOf(Handle), HandleName, Link))
    if (Record->Handle == Handle) return Record->Path;
  return nullptr;
}

// --- Standard input lent out as ">i" -------------------------------------------------

// ">i" hands out the standard input itself, which belongs to whoever set it
// up (a redirection or a pipe closes it once the line is done). A command
// that closes what it opened must not close it under them: closing a lent
// handle only takes the loan back, and the loans a command leaves behind
// end with it.
constexpr UINTN MaxLoans = 64;
SHELL_FILE_HANDLE Loans[MaxLoans];
UINTN LoanCount;

// Takes back one loan per call, the latest first, so an input lent twice has to be closed twice.
// With loans A, B, A, returning A leaves A, B. The later loans move down in order, because the
// marks used by EndStandardInputLoans are positions in this array.
bool ReturnLoan(SHELL_FILE_HANDLE Handle) {
  for (UINTN I = LoanCount; I-- > 0;)
    if (Loans[I] == Handle) {
      for (UINTN J = I + 1; J < LoanCount; ++J) Loans[J - 1] = Loans[J];
      --LoanCount;
      return true;
    }
  return false;
}

// --- Current directories ------------------------------------------------------------

CHAR16 *CurrentMapping;  // the name of the current mapping, or null

// The current mapping is kept as a name and looked up on every use, so no pointer to an entry is
// held while the map table is rebuilt.
MapEntry *CurrentEntry() { return CurrentMapping != nullptr ? FindMapEntry(CurrentMapping) : nullptr; }

// Keeps its own copy of the entry's name. A null entry, or no memory for the copy, leaves the
// shell without a current mapping.
void SetCurrentMapping(const MapEntry *Entry) {
  FreePool(CurrentMapping);
  CurrentMapping = Entry != nullptr ? StrDup(Entry->Name) : nullptr;
}

void UpdateCwd() {
  MapEntry *Entry = CurrentEntry();
  if (Entry == nullptr) return;
  StringBuilder Cwd;
  // An entry named "fs0:" with the directory "\a" gives "fs0:\a". If the text cannot be built, cwd
  // keeps its old value.
  Cwd.Append(Entry->Name);
  if (Entry->CurrentDirectory != nullptr) Cwd.Append(Entry->CurrentDirectory);
  if (!Cwd.Failed()) StoreEnvVariable(u"cwd", Cwd.Text(), TRUE);
}

// Takes ownership of Directory and frees the one it replaces; null just clears it.
void SetDirectory(MapEntry *Entry, CHAR16 *Directory) {
  FreePool(Entry->CurrentDirectory);
  Entry->CurrentDirectory = Directory;
  if (Directory == nullptr) return;
  UINTN Length = StrLen(Directory);
  // Directories are kept without a final separator, so the root "\" becomes an empty string. Code
  // that joins cwd and a name with "\" then gets a single separator: "fs0:" and "x" give "fs0:\x".
  if (Length != 0 && Directory[Length - 1] == u'\\') Directory[Length - 1] = 0;
}

// The text up to and including the first ':' (new), or null without one.
CHAR16 *MappingPart(const CHAR16 *Path) {
  // "fs0:\a" gives "fs0:". Null can also mean that memory ran out, so a caller that already knows
  // there is a colon reads it that way.
  const CHAR16 *Colon = StrChr(Path, u':');
  return Colon != nullptr ? StrnDup(Path, (UINTN)(Colon - Path) + 1) : nullptr;
}

bool SameDevicePath(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  UINTN SizeA = GetDevicePathSize(A);
  // A raw byte comparison: two different spellings of the same device do not match, and neither
  // does a path whose size is zero.
  return SizeA != 0 && SizeA == GetDevicePathSize(B) && CompareMem(A, B, SizeA) == 0;
}

// Finds the handle of the volume a path lies on and, if asked, the part of the path after the
// volume's own nodes. Null stands for both no file system and no memory. Remaining points into
// Path, so it lives no longer than Path does.
EFI_HANDLE FileSystemHandleOf(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_DEVICE_PATH_PROTOCOL **Remaining) {
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Copy(DuplicateDevicePath(Path));
  if (!Copy) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Walk = Copy.Get();
  EFI_HANDLE Handle = nullptr;
  // LocateDevicePath moves Walk past the nodes it matched. If these take 30 bytes, Walk ends 30
  // bytes into the copy and Remaining is set to byte 30 of Path.
  if (gBS->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Walk, &Handle) != EFI_SUCCESS) return nullptr;
  if (Remaining != nullptr) {
    // The remaining part refers into the copy; hand out the same offset of the original.
    *Remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(
        const_cast<UINT8 *>(reinterpret_cast<const UINT8 *>(Path)) +
        (reinterpret_cast<UINT8 *>(Walk) - reinterpret_cast<UINT8 *>(Copy.Get())));
  }
  return Handle;
}

bool IsFileNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_FILEPATH_DP;
}

// The name in a file-path node, bounded by the node's length.
StringView FileNodeName(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  UINTN Length = DevicePathNodeLength(Node);
  const auto *Name = reinterpret_cast<const CHAR16 *>(reinterpret_cast<const UINT8 *>(Node) + 4);
  // The first 4 bytes of a node are its header. A node of 10 bytes holds up to 3 characters, such
  // as "\", "a" and the terminator, of which 2 are used. The test on the length keeps the
  // subtraction from wrapping on a node that is too short.
  UINTN Characters = Length > 4 ? (Length - 4) / sizeof(CHAR16) : 0;
  UINTN Used = 0;
  while (Used < Characters && Name[Used] != 0) ++Used;
  // The view points into the node and need not be terminated, so a caller that wants a string has
  // to copy it.
  return StringView(Name, Used);
}

// --- Directory listings ---------------------------------------------------------------

EFI_FILE_INFO *CopyInfo(const EFI_FILE_INFO *Info) {
  // Size covers the whole structure including the file name behind it, which sizeof would miss.
  return static_cast<EFI_FILE_INFO *>(AllocateCopyPool((UINTN)Info->Size, Info));
}

EFI_SHELL_FILE_INFO *NewRecord(const CHAR16 *FullName, const CHAR16 *FileName, const EFI_FILE_INFO *Info) {
  // The zeroed memory matters: a null Handle and a Status of zero, which is EFI_SUCCESS, mark an
  // entry that OpenFileListByPath still has to open.
  auto *Record = static_cast<EFI_SHELL_FILE_INFO *>(AllocateZeroPool(sizeof(EFI_SHELL_FILE_INFO)));
  if (Record == nullptr) return nullptr;
  Record->FullName = StrDup(FullName);
  Record->FileName = StrDup(FileName);
  Record->Info = Info != nullptr ? CopyInfo(Info) : nullptr;
  // A record is complete or not made at all. A null Info is allowed and is told apart here from an
  // Info that could not be copied.
  if (Record->FullName == nullptr || Record->FileName == nullptr || (Info != nullptr && Record->Info == nullptr)) {
    FreePool(const_cast<CHAR16 *>(Record->FullName));
    FreePool(const_cast<CHAR16 *>(Record->FileName));
    FreePool(Record->Info);
    FreePool(Record);
    return nullptr;
  }
  return Record;
}

// The record must already be off its list, since nothing here unlinks it.
void FreeRecord(EFI_SHELL_FILE_INFO *Record) {
  // Closing through CloseShellFile also drops the handle's registered name, and treats a lent
  // standard input as a returned loan.
  if (Record->Handle != nullptr) CloseShellFile(Record->Handle);
  FreePool(const_cast<CHAR16 *>(Record->FullName));
  FreePool(const_cast<CHAR16 *>(Record->FileName));
  FreePool(Record->Info);
  FreePool(Record);
}

// The path of an open directory from its volume's root, worked out by
// walking "..": "\" for the root, otherwise "\a\b".
CHAR16 *DirectoryPath(SHELL_FILE_HANDLE Directory) {
  SHELL_FILE_HANDLE Current = nullptr;
  // Opening "." gives a second handle on the same directory, which the walk can close as it climbs
  // while the caller's stays open. A volume that refuses this is taken to be at its root.
  if (Directory->Open(Directory, &Current, const_cast<CHAR16 *>(u"."), EFI_FILE_MODE_READ, 0) != EFI_SUCCESS)
    return StrDup(u"\\");
  StringBuilder Path;
  // The limit ends the walk on a volume whose ".." never arrives at a root.
  for (UINTN Depth = 0; Current != nullptr && Depth < 256; ++Depth) {
    PoolPtr<EFI_FILE_INFO> Info(gShell->GetFileInfo(Current));
    if (!Info || Info->FileName[0] == 0 || StrCmp(Info->FileName, u"\\") == 0) break;
    StringBuilder Level;
    // Names are met from the innermost outwards, so each goes in front of what is there: starting
    // in \a\b, the path is first "\b" and then "\a\b".
    Level.Append(u'\\').Append(Info->FileName).Append(Path.View());
    PoolPtr<CHAR16> Joined(Level.Take());
    if (!Joined) break;
    Path.Truncate(0);
    Path.Append(Joined.Get());
    SHELL_FILE_HANDLE Parent = nullptr;
    EFI_STATUS Status = Current->Open(Current, &Parent, const_cast<CHAR16 *>(u".."), EFI_FILE_MODE_READ, 0);
    Current->Close(Current);
    Current = Status == EFI_SUCCESS ? Parent : nullptr;
  }
  // A handle is still open here if the loop stopped at the root, for lack of memory or at the
  // depth limit.
  if (Current != nullptr) Current->Close(Current);
  if (Path.Length() == 0) Path.Append(u'\\');
  return Path.Take();
}

// Moves every entry to the end of To in its old order. From is left as an empty head, which the
// caller still has to free.
void AppendList(EFI_SHELL_FILE_INFO *To, EFI_SHELL_FILE_INFO *From) {
  while (!IsListEmpty(&From->Link)) {
    LIST_ENTRY *Node = GetFirstNode(&From->Link);
    RemoveEntryList(Node);
    InsertTailList(&To->Link, Node);
  }
}

// The full name of an open directory: the mapping of its registered name
// (its text up to the first ';' and ':') and its path from the root.
CHAR16 *DirectoryFullName(SHELL_FILE_HANDLE DirHandle) {
  PoolPtr<CHAR16> Worked(DirectoryPath(DirHandle));
  if (!Worked) return nullptr;
  StringBuilder Base;
  if (const CHAR16 *Registered = NameOfHandle(DirHandle)) {
    StringView Name(Registered);
    // A volume's root is registered under all of its mappings, as in "fs0:;hd0a:", and the first
    // one is used: "fs0:" and "\a" give "fs0:\a". Without a registered name the result has no
    // mapping, and Search then puts one in front.
    Name = Name.Sub(0, Name.Find(u';'));
    UINTN Colon = Name.Find(u':');
    if (Colon < Name.Length) Base.Append(Name.Sub(0, Colon + 1));
  }
  Base.Append(Worked.Get());
  return Base.Take();
}

// The entries of an open directory whose full name (Base) is known, each
// with Base, a separator and its own name as full name.
EFI_STATUS ListDirectory(SHELL_FILE_HANDLE DirHandle, const CHAR16 *Base, EFI_SHELL_FILE_INFO **FileList) {
  *FileList = nullptr;
  UINTN BaseLength = StrLen(Base);
  // The full name of a root already ends in a separator: "fs0:\" gives "fs0:\x", while "fs0:\a"
  // needs one added to give "fs0:\a\x".
  bool EndsInSeparator = BaseLength != 0 && Base[BaseLength - 1] == u'\\';
  PoolPtr<EFI_SHELL_FILE_INFO> List(NewFileListHead());
  if (!List) return EFI_OUT_OF_RESOURCES;
  EFI_FILE_INFO *Info = nullptr;
  EFI_STATUS Status = DirFirstEntry(DirHandle, &Info);
  // A directory without entries is no error: the caller gets an empty list, not null.
  if (Status == EFI_NOT_FOUND) {
    *FileList = List.Release();
    return EFI_SUCCESS;
  }
  BOOLEAN Done = FALSE;
  while (!EFI_ERROR(Status) && !Done) {
    PoolPtr<CHAR16> Full(FormatNew(EndsInSeparator ? u"%s%s" : u"%s\\%s", Base, Info->FileName));
    // The record gets copies of everything, because Info is replaced when the walk moves on.
    EFI_SHELL_FILE_INFO *Record = Full ? NewRecord(Full.Get(), Info->FileName, Info) : nullptr;
    if (Record == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    InsertTailList(&List->Link, &Record->Link);
    Status = DirNextEntry(DirHandle, &Info, &Done);
  }
  FreePool(Info);
  if (EFI_ERROR(Status)) {
    // The PoolPtr would free just the head, so the entries gathered before the failure are
    // released as a list.
    EFI_SHELL_FILE_INFO *Partial = List.Release();
    FreeShellFileList(&Partial);
    return Status;
  }
  *FileList = List.Release();
  return EFI_SUCCESS;
}

// A pattern element without wildcards can match one entry at most: opening
// it by name finds it without listing the directory (which costs a walk of
// every entry, for every element of every path a command looks up). The
// record is the one a listing would give, with the name as the volume
// spells it. Any failure other than "not there" is the caller's cue to
// list instead.
EFI_STATUS FindEntryInDirectory(SHELL_FILE_HANDLE DirHandle, const CHAR16 *Base, const CHAR16 *Name,
                                EFI_SHELL_FILE_INFO **FileList) {
  *FileList = nullptr;
  SHELL_FILE_HANDLE Entry = nullptr;
  EFI_STATUS Status = DirHandle->Open(DirHandle, &Entry, const_cast<CHAR16 *>(Name), EFI_FILE_MODE_READ, 0);
  if (Status != EFI_SUCCESS && Status != EFI_NOT_FOUND) return Status;
  PoolPtr<EFI_SHELL_FILE_INFO> List(NewFileListHead());
  if (!List) {
    if (Entry != nullptr) Entry->Close(Entry);
    return EFI_OUT_OF_RESOURCES;
  }
  // An absent name gives the same answer as a listing in which nothing matched, so Search needs no
  // special case and does not list the directory.
  if (Status == EFI_NOT_FOUND) {
    *FileList = List.Release();
    return EFI_SUCCESS;
  }
  PoolPtr<EFI_FILE_INFO> Info(gShell->GetFileInfo(Entry));
  // The handle serves only to read the entry's information. It was never registered, so closing it
  // directly leaves no name behind.
  Entry->Close(Entry);
  if (!Info) return EFI_DEVICE_ERROR;
  UINTN BaseLength = StrLen(Base);
  bool EndsInSeparator = BaseLength != 0 && Base[BaseLength - 1] == u'\\';
  PoolPtr<CHAR16> Full(FormatNew(EndsInSeparator ? u"%s%s" : u"%s\\%s", Base, Info->FileName));
  EFI_SHELL_FILE_INFO *Record = Full ? NewRecord(Full.Get(), Info->FileName, Info.Get()) : nullptr;
  if (Record == nullptr) return EFI_OUT_OF_RESOURCES;
  InsertTailList(&List->Link, &Record->Link);
  *FileList = List.Release();
  return EFI_SUCCESS;
}

bool HasWildcards(StringView Element) {
  for (UINTN I = 0; I < Element.Length; ++I)
    if (Element[I] == u'*' || Element[I] == u'?' || Element[I] == u'[') return true;
  return false;
}

// The recursive search of one pattern element under a directory.
EFI_STATUS Search(const CHAR16 *Pattern, SHELL_FILE_HANDLE Directory, const EFI_SHELL_FILE_INFO *Parent,
                  const CHAR16 *MapName, EFI_SHELL_FILE_INFO **Result, UINTN Depth) {
  if (Depth > 64) return EFI_SUCCESS;  // deeper than any sane tree
  // Below the first level the pattern begins with the separator that ended the previous element.
  // For "\a*\b.txt" the element is "a*", and End points to "\b.txt", which becomes the pattern for
  // every directory that matches.
  if (*Pattern == u'\\') ++Pattern;
  const CHAR16 *End = StrChr(Pattern, u'\\');
  UINTN ElementLength = End != nullptr ? (UINTN)(End - Pattern) : StrLen(Pattern);
  // Takes ownership of the record, also on failure. The list head is made at the first match, so a
  // null Result means that nothing has matched yet.
  auto Add = [&](EFI_SHELL_FILE_INFO *Record) -> EFI_STATUS {
    if (Record == nullptr) return EFI_OUT_OF_RESOURCES;
    if (*Result == nullptr && (*Result = NewFileListHead()) == nullptr) {
      FreeRecord(Record);
      return EFI_OUT_OF_RESOURCES;
    }
    InsertTailList(&(*Result)->Link, &Record->Link);
    return EFI_SUCCESS;
  };
  if (ElementLength == 0 && End == nullptr) {
    // The pattern ended on a directory: the directory itself.
    if (Parent != nullptr) return Add(NewRecord(Parent->FullName, Parent->FileName, Parent->Info));
    // Without a parent this is the volume's root, named "fs0:\" for the mapping "fs0:". Missing
    // file information is tolerated here: the record then has an empty file name and no Info.
    PoolPtr<EFI_FILE_INFO> Info(gShell->GetFileInfo(Directory));
    PoolPtr<CHAR16> Full(FormatNew(u"%s\\", MapName));
    if (!Full) return EFI_OUT_OF_RESOURCES;
    return Add(NewRecord(Full.Get(), Info ? Info->FileName : u"", Info.Get()));
  }
  PoolPtr<CHAR16> Element(StrnDup(Pattern, ElementLength));
  if (!Element) return EFI_OUT_OF_RESOURCES;
  // Below the first level the directory's full name is its record's.
  PoolPtr<CHAR16> RootName(Parent == nullptr ? DirectoryFullName(Directory) : nullptr);
  const CHAR16 *Base = Parent != nullptr ? Parent->FullName : RootName.Get();
  if (Base == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_SHELL_FILE_INFO *Entries = nullptr;
  StringView Literal(Element.Get());
  EFI_STATUS Status = EFI_UNSUPPORTED;
  // "." and ".." are left to the listing, since opening them may report the directory's real name,
  // which the match below would reject. The initial EFI_UNSUPPORTED sends these, and elements with
  // wildcards, straight to ListDirectory.
  if (!Literal.Empty() && !HasWildcards(Literal) && !Literal.Equals(u".") && !Literal.Equals(u".."))
    Status = FindEntryInDirectory(Directory, Base, Element.Get(), &Entries);
  // Any other failure of the direct open falls back to a listing, but lack of memory ends the
  // search.
  if (EFI_ERROR(Status) && Status != EFI_OUT_OF_RESOURCES) Status = ListDirectory(Directory, Base, &Entries);
  if (EFI_ERROR(Status)) return Status;
  for (EFI_SHELL_FILE_INFO *Entry : RECORDS(&Entries->Link, EFI_SHELL_FILE_INFO, Link)) {
    // Applied to an entry opened by name as well, so both ways of finding it pass the same test.
    if (!MetaiMatch(Entry->FileName, Element.Get())) continue;
    PoolPtr<CHAR16> Full(StrChr(Entry->FullName, u':') == nullptr ? FormatNew(u"%s%s", MapName, Entry->FullName)
                                                                  : StrDup(Entry->FullName));
    if (!Full) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    // The last element accepts files and directories alike; the elements before it must be
    // directories, as checked below.
    if (End == nullptr) {
      Status = Add(NewRecord(Full.Get(), Entry->FileName, Entry->Info));
      if (EFI_ERROR(Status)) break;
      continue;
    }
    // With these, a pattern such as "*\x" would search the same directory again or climb out of
    // it.
    if (StrCmp(Entry->FileName, u".") == 0 || StrCmp(Entry->FileName, u"..") == 0) continue;
    if (Entry->Info == nullptr || !(Entry->Info->Attribute & EFI_FILE_DIRECTORY)) continue;
    SHELL_FILE_HANDLE Child = nullptr;
    // A directory that cannot be opened is skipped without an error, so the rest of the tree is
    // still searched.
    if (Directory->Open(Directory, &Child, const_cast<CHAR16 *>(Entry->FileName), EFI_FILE_MODE_READ, 0) !=
        EFI_SUCCESS)
      continue;
    RegisterHandleName(Child, Full.Get());
    PoolPtr<EFI_SHELL_FILE_INFO> Here(NewRecord(Full.Get(), Entry->FileName, Entry->Info));
    Status = Here ? Search(End, Child, Here.Get(), MapName, Result, Depth + 1) : EFI_OUT_OF_RESOURCES;
    if (Here) {
      // The strings are freed one by one because Here frees the record itself; FreeRecord would
      // free that a second time.
      FreePool(const_cast<CHAR16 *>(Here->FullName));
      FreePool(const_cast<CHAR16 *>(Here->FileName));
      FreePool(Here->Info);
    }
    CloseShellFile(Child);
    if (EFI_ERROR(Status)) break;
  }
  // Reached on success and after a break alike. On an error the matches already in Result stay
  // there for FindFilesByPattern to free.
  FreeShellFileList(&Entries);
  return Status;
}

}  // namespace

// --- Paths --------------------------------------------------------------------------

// --- Current directories ----------------------------------------------------------------

void ForgetCurrentDirectory() {
  FreePool(CurrentMapping);
  CurrentMapping = nullptr;
  // Deletes cwd so that relative names no longer resolve. The directories remembered in the map
  // entries are not touched.
  StoreEnvVariable(u"cwd", nullptr, TRUE);
}

const CHAR16 *CurrentMappingName() { return CurrentMapping; }

EFI_STATUS RefreshMappings() {
  // Noted before the name is cleared: a shell without a current mapping must not get one from
  // whatever cwd holds.
  bool HadCurrent = CurrentMapping != nullptr;
  FreePool(CurrentMapping);
  CurrentMapping = nullptr;
  EFI_STATUS Status = RebuildMappings();
  if (!HadCurrent) return Status;
  // The current mapping is found again by the name cwd gives, and gets its
  // directory back from cwd; a cwd without a mapping restores nothing.
  PoolPtr<CHAR16> Cwd(GetEnvCopy(u"cwd", nullptr));
  if (!Cwd) return Status;
  PoolPtr<CHAR16> Name(MappingPart(Cwd.Get()));
  // A mapping that did not survive the rebuild leaves the shell without a current one, and the
  // caller still gets the status of the rebuild.
  MapEntry *Entry = Name ? FindMapEntry(Name.Get()) : nullptr;
  if (Entry == nullptr) return Status;
  SetCurrentMapping(Entry);
  // The text after the mapping: "fs0:\a" leaves "\a", while "fs0:" leaves nothing, and then no
  // directory is set.
  const CHAR16 *Rest = Cwd.Get() + StrLen(Name.Get());
  if (*Rest != 0) SetDirectory(Entry, StrDup(Rest));
  return Status;
}

CHAR16 *GetCurDirCopy(const CHAR16 *FileSystemMapping) {
  if (IsListEmpty(&MapTable)) return nullptr;
  // A null mapping asks for the current directory, which is the value of cwd; a named one is
  // answered from its map entry. Either way the caller gets a copy to free.
  if (FileSystemMapping == nullptr) return GetEnvCopy(u"cwd", nullptr);
  MapEntry *Entry = FindMapEntry(FileSystemMapping);
  if (Entry == nullptr) return nullptr;
  return FormatNew(u"%s%s", Entry->Name, Entry->CurrentDirectory != nullptr ? Entry->CurrentDirectory : u"");
}

namespace {

// A current directory always starts at the volume's root: a directory given
// without its leading '\' ("sub", "..") is taken from the root. It is cleaned
// only once rooted, so that ".." cannot climb above the root and takes the
// first element away too ("sub\..\x" is "\x").
CHAR16 *RootedDirectory(const CHAR16 *Dir) {
  CHAR16 *Directory = FormatNew(Dir[0] == u'\\' ? u"%s" : u"\\%s", Dir);
  if (Directory != nullptr) CleanPath(Directory);
  return Directory;
}

}  // namespace

// Works in three ways. With no FileSystem, "fs1:\a" makes fs1: current and sets its directory,
// while "\a" sets the directory of the current mapping. With a FileSystem, the directory of that
// mapping is set and the current mapping stays the same.
EFI_STATUS SetCurDirInternal(const CHAR16 *FileSystem, const CHAR16 *Dir) {
  if (Dir == nullptr) return EFI_INVALID_PARAMETER;
  if (IsListEmpty(&MapTable)) return EFI_NOT_FOUND;
  PoolPtr<CHAR16> Clean(StrDup(Dir));
  if (!Clean) return EFI_OUT_OF_RESOURCES;
  CleanPath(Clean.Get());
  MapEntry *Changed = nullptr;
  if (FileSystem == nullptr) {
    if (const CHAR16 *Colon = StrChr(Clean.Get(), u':')) {
      PoolPtr<CHAR16> Name(MappingPart(Clean.Get()));
      if (!Name) return EFI_OUT_OF_RESOURCES;
      Changed = FindMapEntry(Name.Get());
      if (Changed == nullptr) return EFI_NOT_FOUND;
      SetCurrentMapping(Changed);
      // "fs1:" alone switches to the mapping and keeps the directory it had before.
      if (Colon[1] != 0) {
        CHAR16 *Rest = RootedDirectory(Colon + 1);
        if (Rest == nullptr) return EFI_OUT_OF_RESOURCES;
        SetDirectory(Changed, Rest);
      }
    } else {
      Changed = CurrentEntry();
      if (Changed == nullptr) return EFI_NOT_FOUND;
      // Built from Dir and not from Clean, because RootedDirectory has to put the root in front
      // before ".." is resolved.
      CHAR16 *Copy = RootedDirectory(Dir);
      if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
      SetDirectory(Changed, Copy);
    }
  } else {
    Changed = FindMapEntry(FileSystem);
    // The mapping is already given by FileSystem, so a second one inside Dir is refused.
    if (StrChr(Clean.Get(), u':') != nullptr || Changed == nullptr) return EFI_INVALID_PARAMETER;
    CHAR16 *Directory = RootedDirectory(Dir);
    if (Directory == nullptr) return EFI_OUT_OF_RESOURCES;
    SetDirectory(Changed, Directory);
  }
  // cwd describes the current mapping alone, so a new directory on any other mapping leaves it
  // unchanged.
  if (Changed == CurrentEntry()) UpdateCwd();
  return EFI_SUCCESS;
}

// --- Conversions ------------------------------------------------------------------------

namespace {

// The full name (cleaned, with its mapping) of a name relative to cwd; null
// without cwd.
CHAR16 *FullNameOfRelative(const CHAR16 *Path) {
  PoolPtr<CHAR16> Cwd(GetEnvCopy(u"cwd", nullptr));
  if (!Cwd) return nullptr;
  // A leading "\" means the root of the current volume: cwd is cut back element by element, and
  // the separator is skipped because the format below adds one.
  if (Path[0] == u'\\') {
    while (RemoveLastElement(Cwd.Get())) {
    }
    ++Path;
  }
  PoolPtr<CHAR16> Full(FormatNew(u"%s\\%s", Cwd.Get(), Path));
  if (!Full) return nullptr;
  // Cleaning after the join lets ".." act on cwd: "fs0:\a" and "..\b" give "fs0:\a\..\b", which
  // becomes "fs0:\b".
  CleanPath(Full.Get());
  // A cwd without a mapping cannot give a full name. The check also keeps DevicePathFromShellPath
  // from calling itself more than once.
  if (StrChr(Full.Get(), u':') == nullptr) return nullptr;
  return Full.Release();
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL *DevicePathFromShellPath(const CHAR16 *Path) {
  if (Path == nullptr) return nullptr;
  if (StrChr(Path, u':') == nullptr) {
    PoolPtr<CHAR16> Full(FullNameOfRelative(Path));
    return Full ? DevicePathFromShellPath(Full.Get()) : nullptr;
  }
  // File systems need not take '/' or doubled separators (FAT takes
  // neither), so the path from the root is cleaned as a relative one is.
  PoolPtr<CHAR16> Clean(StrDup(Path));
  if (!Clean) return nullptr;
  CleanPath(Clean.Get());
  PoolPtr<CHAR16> Name(MappingPart(Clean.Get()));
  if (!Name) return nullptr;
  MapEntry *Entry = FindMapEntry(Name.Get());
  if (Entry == nullptr) return nullptr;
  // The volume is found from the mapping's device path, so a mapping to a device without a file
  // system gives null.
  EFI_HANDLE Handle = FileSystemHandleOf(Entry->DevicePath, nullptr);
  if (Handle == nullptr) return nullptr;
  const CHAR16 *Rest = Clean.Get() + StrLen(Name.Get());
  // The root is the volume's own directory.
  if (*Rest == 0) Rest = u"\\";
  return MakeFileDevicePath(Handle, Rest);
}

CHAR16 *ShellPathFromDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  // Checked before any walk, since stepping from node to node relies on the lengths stored in the
  // path.
  if (Path == nullptr || !DevicePathIsWellFormed(Path)) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  EFI_HANDLE Handle = FileSystemHandleOf(Path, &Remaining);
  if (Handle == nullptr) return nullptr;
  for (MapEntry *Entry : RECORDS(&MapTable, MapEntry, Link)) {
    // Volumes are compared by handle, and the first mapping in the table on the same volume gives
    // the name.
    if (FileSystemHandleOf(Entry->DevicePath, nullptr) != Handle) continue;
    StringBuilder Text;
    Text.Append(Entry->Name);
    for (const EFI_DEVICE_PATH_PROTOCOL *Node = Remaining; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
      // A node that is not a file name cannot be written in a shell path, so the whole conversion
      // gives null.
      if (!IsFileNode(Node)) return nullptr;
      StringView Name = FileNodeName(Node);
      bool Separated = (Text.Length() != 0 && Text.View()[Text.Length() - 1] == u'\\') ||
                       (Name.Length != 0 && Name[0] == u'\\');
      // A separator is added only if neither side has one: "fs0:" followed by the nodes "\a" and
      // "b" gives "fs0:\a\b".
      if (!Separated) Text.Append(u'\\');
      Text.Append(Name);
    }
    return Text.Take();
  }
  return nullptr;
}

// Joins the names of all mappings with exactly this device path, as in "fs0:;hd0a:". On success
// the caller's pointer is moved to the end node; if nothing matches it stays where it was. A
// caller that still needs the start must pass a second pointer, as OpenRootOfHandle does.
CHAR16 *MapNamesOfDevicePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  if (DevicePath == nullptr || *DevicePath == nullptr || !DevicePathIsWellFormed(*DevicePath)) return nullptr;
  StringBuilder Names;
  for (MapEntry *Entry : RECORDS(&MapTable, MapEntry, Link)) {
    if (!SameDevicePath(Entry->DevicePath, *DevicePath)) continue;
    if (Names.Length() != 0) Names.Append(u';');
    Names.Append(Entry->Name);
  }
  if (Names.Length() == 0) return nullptr;
  while (!IsDevicePathEnd(*DevicePath)) *DevicePath = NextDevicePathNode(*DevicePath);
  return Names.Take();
}

// --- Files ---------------------------------------------------------------------------------

EFI_STATUS OpenRootOfHandle(EFI_HANDLE DeviceHandle, SHELL_FILE_HANDLE *FileHandle) {
  if (FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  *FileHandle = nullptr;
  void *FileSystem = nullptr;
  void *DevicePath = nullptr;
  if (gBS->OpenProtocol(DeviceHandle, &gEfiSimpleFileSystemProtocolGuid, &FileSystem, gImageHandle, nullptr,
                        EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS ||
      gBS->OpenProtocol(DeviceHandle, &gEfiDevicePathProtocolGuid, &DevicePath, gImageHandle, nullptr,
                        EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS)
    return EFI_NOT_FOUND;
  auto *Volume = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(FileSystem);
  EFI_STATUS Status = Volume->OpenVolume(Volume, FileHandle);
  if (EFI_ERROR(Status)) return Status;
  EFI_DEVICE_PATH_PROTOCOL *Walk = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath);
  PoolPtr<CHAR16> Names(MapNamesOfDevicePath(&Walk));
  // A volume without a mapping still opens; its handle just has no registered name.
  if (Names) RegisterHandleName(*FileHandle, Names.Get());
  return EFI_SUCCESS;
}

EFI_STATUS OpenRootOfDevicePath(EFI_DEVICE_PATH_PROTOCOL *DevicePath, SHELL_FILE_HANDLE *FileHandle) {
  if (DevicePath == nullptr || FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HANDLE Handle = FileSystemHandleOf(DevicePath, nullptr);
  if (Handle == nullptr) return EFI_NOT_FOUND;
  return OpenRootOfHandle(Handle, FileHandle);
}

namespace {

// Opens the volume's root and then one path node after another, closing each directory once the
// next is open. A path that ends at the volume gives the root itself. The handle is registered
// under Name, so it should be closed with CloseShellFile.
EFI_STATUS OpenByDevicePath(EFI_DEVICE_PATH_PROTOCOL *Path, SHELL_FILE_HANDLE *FileHandle, UINT64 OpenMode,
                            UINT64 Attributes, const CHAR16 *Name) {
  *FileHandle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  EFI_HANDLE Device = FileSystemHandleOf(Path, &Remaining);
  if (Device == nullptr) return EFI_NOT_FOUND;
  SHELL_FILE_HANDLE Current = nullptr;
  TRY(OpenRootOfHandle(Device, &Current));
  // The root was registered when it was opened, but the loop closes it directly. Its record would
  // otherwise outlive the handle and could name a later file at the same address.
  ForgetHandleName(Current);
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Remaining; !IsDevicePathEnd(Node);) {
    const EFI_DEVICE_PATH_PROTOCOL *Next = NextDevicePathNode(Node);
    if (!IsFileNode(Node)) {
      Current->Close(Current);
      return EFI_UNSUPPORTED;
    }
    // The name in a node may lack a terminator, which Open needs.
    PoolPtr<CHAR16> NodeName(FileNodeName(Node).Dup());
    if (!NodeName) {
      Current->Close(Current);
      return EFI_OUT_OF_RESOURCES;
    }
    bool Last = IsDevicePathEnd(Next);
    SHELL_FILE_HANDLE Opened = nullptr;
    EFI_STATUS Status;
    if (Last) {
      Status = Current->Open(Current, &Opened, NodeName.Get(), OpenMode, Attributes);
    } else {
      // Directories on the way are first opened without the create flag, and the attributes are
      // meant for the last element alone.
      Status = Current->Open(Current, &Opened, NodeName.Get(), OpenMode & ~EFI_FILE_MODE_CREATE, 0);
      if (EFI_ERROR(Status) && (OpenMode & EFI_FILE_MODE_CREATE))
        Status = Current->Open(Current, &Opened, NodeName.Get(), OpenMode, 0);
    }
    Current->Close(Current);
    if (EFI_ERROR(Status)) return Status;
    Current = Opened;
    Node = Next;
  }
  RegisterHandleName(Current, Name);
  *FileHandle = Current;
  return EFI_SUCCESS;
}

// A file opened by a relative name is registered, and opened, under its
// full name: listing it later (FindFilesInDir) takes the mapping from that
// name, and cwd may have moved by then.
CHAR16 *RegisteredNameOf(const CHAR16 *FileName) {
  // Null means that the name already has a mapping, or that no full name could be made; callers
  // then go on with the name as given.
  return StrChr(FileName, u':') == nullptr ? FullNameOfRelative(FileName) : nullptr;
}

// Matches the whole name without regard to case, so "nul" is the NUL file and "nul.txt" is an
// ordinary one.
bool IsNulName(const CHAR16 *Name) { return StriColl(Name, u"NUL") == 0 || StriColl(Name, u"NULL") == 0; }

}  // namespace

// The special names are tested before any path is worked out, so they need neither a mapping nor
// cwd. A plain name is resolved to a device path and opened from there.
EFI_STATUS OpenFileByShellName(const CHAR16 *FileName, SHELL_FILE_HANDLE *FileHandle, UINT64 OpenMode) {
  if (FileName == nullptr || FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  *FileHandle = nullptr;
  if (StrCmp(FileName, u">i") == 0) {
    if (OpenMode & EFI_FILE_MODE_WRITE) return EFI_INVALID_PARAMETER;
    // Tested before lending, so that the index below stays inside Loans.
    if (LoanCount == MaxLoans) return EFI_OUT_OF_RESOURCES;
    *FileHandle = ShellCore.ShellParameters->StdIn;
    if (*FileHandle != nullptr) Loans[LoanCount++] = *FileHandle;
    return EFI_SUCCESS;
  }
  if (StrCmp(FileName, u">o") == 0 || StrCmp(FileName, u">e") == 0) {
    // The console outputs cannot be read, so any mode that includes reading is refused.
    if (OpenMode & EFI_FILE_MODE_READ) return EFI_INVALID_PARAMETER;
    *FileHandle = FileName[1] == u'o' ? &ConsoleStdOut : &ConsoleStdErr;
    return EFI_SUCCESS;
  }
  if (IsNulName(FileName)) {
    *FileHandle = &NulFile;
    return EFI_SUCCESS;
  }
  if (StrStartsWith(FileName, u">v")) {
    BOOLEAN Volatile = TRUE;
    TRY(IsVolatileVariable(FileName + 2, &Volatile));
    // A non-volatile variable can be read through ">v" but not written: ">vfoo" opened for reading
    // works for the variable foo whether it is volatile or not.
    if (!Volatile && (OpenMode & EFI_FILE_MODE_WRITE)) return EFI_INVALID_PARAMETER;
    *FileHandle = CreateVariableFile(FileName + 2);
    return *FileHandle != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
  PoolPtr<CHAR16> Full(RegisteredNameOf(FileName));
  // Name may point into Full, which therefore has to live until the file is open and registered.
  const CHAR16 *Name = Full ? Full.Get() : FileName;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(DevicePathFromShellPath(Name));
  if (!Path) return EFI_NOT_FOUND;
  return OpenByDevicePath(Path.Get(), FileHandle, OpenMode, 0, Name);
}

EFI_STATUS CreateFileByShellName(const CHAR16 *FileName, UINT64 Attributes, SHELL_FILE_HANDLE *FileHandle) {
  if (FileName == nullptr || FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  *FileHandle = nullptr;
  if (StrStartsWith(FileName, u">v")) {
    BOOLEAN Volatile = TRUE;
    TRY(IsVolatileVariable(FileName + 2, &Volatile));
    // Creating implies writing, so non-volatile variables are refused here whatever the caller
    // intends.
    if (!Volatile) return EFI_INVALID_PARAMETER;
    *FileHandle = CreateVariableFile(FileName + 2);
    return *FileHandle != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
  PoolPtr<CHAR16> Full(RegisteredNameOf(FileName));
  const CHAR16 *Name = Full ? Full.Get() : FileName;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(DevicePathFromShellPath(Name));
  if (!Path) return EFI_NOT_FOUND;
  // UEFI accepts the create flag only together with read and write. A file that already exists is
  // opened, not rejected.
  return OpenByDevicePath(Path.Get(), FileHandle, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE,
                          Attributes, Name);
}

EFI_STATUS DeleteFileByShellName(const CHAR16 *FileName) {
  SHELL_FILE_HANDLE Handle = nullptr;
  TRY(CreateFileByShellName(FileName, 0, &Handle));
  // Delete also closes the handle whatever its result, so the name has to go first; CloseShellFile
  // must not be called afterwards.
  ForgetHandleName(Handle);
  return Handle->Delete(Handle);
}

EFI_STATUS CloseShellFile(SHELL_FILE_HANDLE FileHandle) {
  if (FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  // A lent standard input ends here with its loan returned and stays open for its owner. For other
  // handles the name is dropped before the close, while the address still belongs to this file.
  if (ReturnLoan(FileHandle)) return EFI_SUCCESS;
  ForgetHandleName(FileHandle);
  return FileHandle->Close(FileHandle);
}

UINTN StandardInputLoansMark() { return LoanCount; }

void EndStandardInputLoans(UINTN Mark) {
  // Loans made after the mark sit above it, so cutting the count ends them: with a mark of 1 and
  // three loans, one remains. If the command already returned its loans there is nothing to cut.
  // No handle is closed here.
  if (Mark < LoanCount) LoanCount = Mark;
}

void ForgetHandleName(SHELL_FILE_HANDLE FileHandle) {
  // BucketOf sets up the table if need be, so this also works before any name was registered.
  for (HandleName *Record : RECORDS(BucketOf(FileHandle), HandleName, Link))
    if (Record->Handle == FileHandle) {
      RemoveEntryList(&Record->Link);
      FreePool(Record->Path);
      FreePool(Record);
    }
}

// Names of files still open when the shell ends (an image that never closed
// what it opened through the shell) go with the shell.
void ForgetAllHandleNames() {
  // A table that was never set up has null links, which the loop below could not follow.
  if (HandleNames[0].ForwardLink == nullptr) return;
  for (LIST_ENTRY &Bucket : HandleNames)
    for (HandleName *Record : RECORDS(&Bucket, HandleName, Link)) {
      RemoveEntryList(&Record->Link);
      FreePool(Record->Path);
      FreePool(Record);
    }
}

// --- Lists of files ---------------------------------------------------------------------------

EFI_SHELL_FILE_INFO *NewFileListHead() {
  auto *Head = static_cast<EFI_SHELL_FILE_INFO *>(AllocateZeroPool(sizeof(EFI_SHELL_FILE_INFO)));
  // The head holds no file, just the link the entries hang on. Pointing to itself is what marks
  // the list as empty.
  if (Head != nullptr) InitializeListHead(&Head->Link);
  return Head;
}

EFI_STATUS FindFilesInDirectory(SHELL_FILE_HANDLE DirHandle, EFI_SHELL_FILE_INFO **FileList) {
  if (DirHandle == nullptr || FileList == nullptr) return EFI_INVALID_PARAMETER;
  *FileList = nullptr;
  // Worked out from the open handle, so the mapping in the names comes from the name the directory
  // was registered under.
  PoolPtr<CHAR16> Base(DirectoryFullName(DirHandle));
  if (!Base) return EFI_OUT_OF_RESOURCES;
  return ListDirectory(DirHandle, Base.Get(), FileList);
}

EFI_STATUS FindFilesByPattern(const CHAR16 *FilePattern, EFI_SHELL_FILE_INFO **FileList) {
  if (FilePattern == nullptr || FileList == nullptr || StrChr(FilePattern, u':') == nullptr)
    return EFI_INVALID_PARAMETER;
  *FileList = nullptr;
  PoolPtr<CHAR16> Pattern(StrDup(FilePattern));
  if (!Pattern) return EFI_OUT_OF_RESOURCES;
  CleanPath(Pattern.Get());
  PoolPtr<CHAR16> MapName(MappingPart(Pattern.Get()));
  if (!MapName) return EFI_OUT_OF_RESOURCES;
  // The pattern is converted whole, wildcards included, because just the volume part of the path
  // is used to open the root.
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(DevicePathFromShellPath(Pattern.Get()));
  if (!Path) return EFI_INVALID_PARAMETER;
  SHELL_FILE_HANDLE Root = nullptr;
  // The root is registered under all mappings of the volume and names are built from the first.
  // Files found through "hd0a:\*" can therefore be listed as "fs0:\..." if that mapping comes
  // first.
  TRY(OpenRootOfDevicePath(Path.Get(), &Root));
  EFI_SHELL_FILE_INFO *Result = nullptr;
  const CHAR16 *Rest = Pattern.Get() + StrLen(MapName.Get());
  // A mapping alone, such as "fs0:", searches for "\" and gives the root directory itself.
  EFI_STATUS Status = Search(*Rest == 0 ? u"\\" : Rest, Root, nullptr, MapName.Get(), &Result, 0);
  CloseShellFile(Root);
  // No match is an error here, unlike in FindFilesInDirectory, where an empty directory gives an
  // empty list.
  if (!EFI_ERROR(Status) && (Result == nullptr || IsListEmpty(&Result->Link))) Status = EFI_NOT_FOUND;
  if (EFI_ERROR(Status)) {
    FreeShellFileList(&Result);
    return Status;
  }
  *FileList = Result;
  return EFI_SUCCESS;
}

EFI_STATUS OpenFileListByPath(CHAR16 *Path, UINT64 OpenMode, EFI_SHELL_FILE_INFO **FileList) {
  // The caller must bring a list, which may be empty; matches are appended, so several paths can
  // be gathered in one list.
  if (Path == nullptr || FileList == nullptr || *FileList == nullptr) return EFI_INVALID_PARAMETER;
  const CHAR16 *Given = Path;
  if (Given[0] == u'.' && (Given[1] == u'\\' || Given[1] == u'/')) Given += 2;
  // A relative path becomes absolute before it is cleaned, so that ".."
  // removes the element it means.
  PoolPtr<CHAR16> Full;
  if (StrChr(Given, u':') == nullptr) {
    PoolPtr<CHAR16> Cwd(GetEnvCopy(u"cwd", nullptr));
    if (!Cwd) return EFI_NOT_FOUND;
    if (Given[0] == u'\\' || Given[0] == u'/') {
      PoolPtr<CHAR16> Root(MappingPart(Cwd.Get()));
      if (!Root) return EFI_NOT_FOUND;
      // Only the mapping of cwd is used: with cwd "fs0:\a", the path "\x" becomes "fs0:\x".
      Full.Reset(FormatNew(u"%s%s", Root.Get(), Given));
    } else {
      Full.Reset(FormatNew(u"%s\\%s", Cwd.Get(), Given));
    }
  } else {
    Full.Reset(StrDup(Given));
  }
  if (!Full) return EFI_OUT_OF_RESOURCES;
  CleanPath(Full.Get());
  EFI_SHELL_FILE_INFO *Found = nullptr;
  TRY(FindFilesByPattern(Full.Get(), &Found));
  AppendList(*FileList, Found);
  // The entries have moved to the caller's list, so just the empty head is left to free.
  FreePool(Found);
  bool Opened = false;
  for (EFI_SHELL_FILE_INFO *Entry : RECORDS(&(*FileList)->Link, EFI_SHELL_FILE_INFO, Link)) {
    // The whole list is walked, earlier entries included. Those already open, or whose open failed
    // before, are left as they are.
    if (Entry->Handle != nullptr || Entry->Status != EFI_SUCCESS) continue;
    // A failed open is recorded in its entry and does not stop the others. The function still
    // reports success once an open was tried, so callers have to look at each Status.
    Entry->Status = OpenFileByShellName(Entry->FullName, &Entry->Handle, OpenMode);
    Opened = true;
  }
  return Opened ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS FreeShellFileList(EFI_SHELL_FILE_INFO **FileList) {
  if (FileList == nullptr) return EFI_INVALID_PARAMETER;
  // A null list counts as already freed. The pointer is cleared at the end, so a second call with
  // the same variable does nothing.
  if (*FileList == nullptr) return EFI_SUCCESS;
  for (EFI_SHELL_FILE_INFO *Entry : RECORDS(&(*FileList)->Link, EFI_SHELL_FILE_INFO, Link)) {
    RemoveEntryList(&Entry->Link);
    FreeRecord(Entry);
  }
  FreePool(*FileList);
  *FileList = nullptr;
  return EFI_SUCCESS;
}

namespace {

INTN CompareFullNames(const void *A, const void *B) {
  return StriColl(static_cast<const EFI_SHELL_FILE_INFO *>(A)->FullName,
                  static_cast<const EFI_SHELL_FILE_INFO *>(B)->FullName);
}

// Must order names exactly as CompareFullNames does, or lookups by name would miss entries in the
// tree.
INTN CompareNameWithEntry(const void *Name, const void *Entry) {
  return StriColl(static_cast<const CHAR16 *>(Name), static_cast<const EFI_SHELL_FILE_INFO *>(Entry)->FullName);
}

// The names met so far in a tree, so that a list of thousands of entries
// (a large directory) is not compared pair by pair; false when memory runs
// out before the end (what was removed so far stays removed).
bool RemoveDuplicatesByTree(LIST_ENTRY *Head) {
  OrderedCollection *Seen = OrderedCollectionInit(CompareFullNames, CompareNameWithEntry);
  if (Seen == nullptr) return false;
  bool Done = true;
  for (EFI_SHELL_FILE_INFO *Entry : RECORDS(Head, EFI_SHELL_FILE_INFO, Link)) {
    if (Entry->FullName == nullptr) continue;  // no name to compare: left as it is
    EFI_STATUS Status = OrderedCollectionInsert(Seen, nullptr, Entry);
    // The tree already holds an equal name, so this later entry goes and the first one keeps its
    // place in the list.
    if (Status == EFI_ALREADY_STARTED) {
      RemoveEntryList(&Entry->Link);
      FreeRecord(Entry);
    } else if (EFI_ERROR(Status)) {
      Done = false;
      break;
    }
  }
  // The tree holds pointers to the records, which still belong to the list and stay alive.
  OrderedCollectionFree(Seen, nullptr);
  return Done;
}

}  // namespace

EFI_STATUS RemoveDuplicatesInFileList(EFI_SHELL_FILE_INFO **FileList) {
  if (FileList == nullptr || *FileList == nullptr) return EFI_INVALID_PARAMETER;
  if (IsListEmpty(&(*FileList)->Link)) return EFI_SUCCESS;
  LIST_ENTRY *Head = &(*FileList)->Link;
  // A run that stopped halfway leaves a valid list with the first of each name kept, so the slower
  // comparison can start again from the head.
  if (RemoveDuplicatesByTree(Head)) return EFI_SUCCESS;
  // Without memory for the tree: each entry against every later one; later
  // equal names go.
  for (LIST_ENTRY *Outer = Head->ForwardLink; Outer != Head; Outer = Outer->ForwardLink) {
    auto *Entry = ContainerOf(Outer, EFI_SHELL_FILE_INFO, Link);
    for (LIST_ENTRY *Node = Outer->ForwardLink; Node != Head;) {
      auto *Other = ContainerOf(Node, EFI_SHELL_FILE_INFO, Link);
      // Moves on before the entry is compared, as its memory may be freed below.
      Node = Node->ForwardLink;
      if (StriColl(Entry->FullName, Other->FullName) == 0) {
        RemoveEntryList(&Other->Link);
        FreeRecord(Other);
      }
    }
  }
  return EFI_SUCCESS;
}
