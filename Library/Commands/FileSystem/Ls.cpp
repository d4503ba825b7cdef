// ls: lists a directory or the entries matching a pattern, optionally
// through every subdirectory, as a listing or in the standard format.
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Commands/FileSystem/FileSystem.h>
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Library/Support/Paths.h>
#include <Library/Support/ShellLib.h>
#include <Library/Support/Sort.h>
#include <Strings/FileSystemStrings.h>

namespace {

// The five bits that "-a" selects when no letters follow it. Listed reads this full mask as a
// request for all entries, unless the letters were spelled out.
constexpr UINT64 AllAttributes =
    EFI_FILE_ARCHIVE | EFI_FILE_DIRECTORY | EFI_FILE_HIDDEN | EFI_FILE_READ_ONLY | EFI_FILE_SYSTEM;
constexpr INT16 UnspecifiedZone = 2047;

// One table serves both directions: ParseAttributes turns typed letters into bits, and
// PrintFileRecord turns bits back into text.
struct AttributeLetter {
  CHAR16 Letter;
  UINT64 Bit;
  const CHAR16 *Shown;  // in the standard-format record
};
// In the order the standard-format record shows them.
constexpr AttributeLetter Letters[] = {
    {u'a', EFI_FILE_ARCHIVE, u"a"},   {u'd', EFI_FILE_DIRECTORY, u"d"}, {u'h', EFI_FILE_HIDDEN, u"h"},
    {u'r', EFI_FILE_READ_ONLY, u"r"}, {u's', EFI_FILE_SYSTEM, u"s"},
};

// What every level of one listing shares.
struct Listing {
  bool Sfo;
  bool Recursive;
  UINT64 Mask;
  // Counts the letters typed after "-a". A bare "-a" sets the full mask but leaves this at 0,
  // which is how Listed tells it from "-aadhrs", where the count is 5.
  UINTN LetterCount;
  bool Found = false;
  // The standard-format header comes before the first record, whichever
  // level that record comes from.
  bool HeaderPrinted = false;
  BreakWatch Break;
};

// The length test comes first, so the pointer never moves before the start of a name shorter than
// the suffix. For "boot.efi" the comparison starts at 8 - 4 = 4, the dot.
bool EndsWithNoCase(const CHAR16 *Name, const CHAR16 *Suffix) {
  UINTN Length = StrLen(Name), SuffixLength = StrLen(Suffix);
  return Length >= SuffixLength && StriColl(Name + Length - SuffixLength, Suffix) == 0;
}

// With no mask, hidden and system entries are left out. A bare "-a" lets everything through.
// Otherwise an entry must carry all the requested bits: "-ahr" lists a hidden read-only file but
// not one that is merely hidden, and "-aadhrs" asks for all five at once.
bool Listed(const Listing &L, const EFI_FILE_INFO *Info) {
  UINT64 A = Info->Attribute;
  if (L.Mask == 0) return (A & (EFI_FILE_HIDDEN | EFI_FILE_SYSTEM)) == 0;
  if (L.Mask == AllAttributes && L.LetterCount != 5) return true;
  return (A & L.Mask) == L.Mask;
}

INT32 CursorRow() { return gST->ConOut->Mode != nullptr ? gST->ConOut->Mode->CursorRow : -1; }

// The list must have at least one entry, since the fallback takes its first node without a test;
// ListDirectory returns on an empty list before calling this.
void PrintVolumeRecord(EFI_SHELL_FILE_INFO *List) {
  PoolPtr<EFI_FILE_SYSTEM_INFO> Info;
  // The first entry with an open handle is enough, as the record describes the volume and not the
  // file. If that query gives nothing, the root is tried below instead of the next entry.
  for (EFI_SHELL_FILE_INFO *Entry : RECORDS(&List->Link, EFI_SHELL_FILE_INFO, Link))
    if (Entry->Handle != nullptr) {
      Info.Reset(FileSystemInfoOf(Entry->Handle));
      break;
    }
  if (!Info) {
    EFI_SHELL_FILE_INFO *First = ContainerOf(GetFirstNode(&List->Link), EFI_SHELL_FILE_INFO, Link);
    PoolPtr<CHAR16> Mapping(MappingNameOf(First->FullName));
    PoolPtr<CHAR16> Root(Mapping ? FormatNew(u"%s\\", Mapping.Get()) : nullptr);
    SHELL_FILE_HANDLE Handle = nullptr;
    if (Root && gShell->OpenFileByName(Root.Get(), &Handle, EFI_FILE_MODE_READ) == EFI_SUCCESS) {
      Info.Reset(FileSystemInfoOf(Handle));
      // This handle was opened here and is closed here; the handles in the list stay with the list
      // until the caller frees it.
      gShell->CloseFile(Handle);
    }
  }
  // Without the volume's information there is nothing true to put in the
  // record, so it is left out rather than filled with zeros.
  if (!Info) return;
  PrintMessage(0, CursorRow(), nullptr, MSG_LS_SFO_VOLUME, FileSystemPackage, Info->VolumeLabel, Info->VolumeSize,
               Info->ReadOnly ? u"TRUE" : u"FALSE", Info->FreeSpace, (UINT64)Info->BlockSize);
}

void PrintFileRecord(const EFI_SHELL_FILE_INFO *Entry) {
  const EFI_FILE_INFO *I = Entry->Info;
  const CHAR16 *Shown[5];
  // An attribute that is not set becomes an empty string instead of being dropped, so the record
  // keeps the same number of fields. Index K ties the argument order to the order of the Letters
  // table.
  for (UINTN K = 0; K < 5; ++K) Shown[K] = (I->Attribute & Letters[K].Bit) ? Letters[K].Shown : u"";
  const EFI_TIME &C = I->CreateTime, &A = I->LastAccessTime, &M = I->ModificationTime;
  PrintMessage(0, CursorRow(), nullptr, MSG_LS_SFO_FILE, FileSystemPackage, Entry->FullName, I->FileSize,
               I->PhysicalSize, Shown[0], Shown[1], Shown[2], Shown[3], Shown[4], C.Hour, C.Minute, C.Second, C.Day,
               C.Month, C.Year, A.Hour, A.Minute, A.Second, A.Day, A.Month, A.Year, M.Hour, M.Minute, M.Second, M.Day,
               M.Month, M.Year);
}

// A line is printed in two messages: first the time, kind and size, then the name through a
// message chosen by the kind of entry.
void PrintEntryLine(const EFI_SHELL_FILE_INFO *Entry) {
  const EFI_FILE_INFO *I = Entry->Info;
  bool Directory = (I->Attribute & EFI_FILE_DIRECTORY) != 0;
  PrintMsg(MSG_LS_LINE, FileSystemPackage, &I->ModificationTime, Directory ? u"<DIR>" : u"",
           (I->Attribute & EFI_FILE_READ_ONLY) ? u'r' : u' ', I->FileSize);
  EFI_STRING_ID Name = MSG_LS_NAME_FILE;
  // The directory test comes before the suffix tests, so a directory called tools.efi is shown as
  // a directory and not as a program.
  if (Directory) Name = MSG_LS_NAME_DIRECTORY;
  else if (EndsWithNoCase(Entry->FileName, u".nsh") || EndsWithNoCase(Entry->FileName, u".efi"))
    Name = MSG_LS_NAME_PROGRAM;
  PrintMsg(Name, FileSystemPackage, Entry->FileName);
}

// The directory a search path lists: the path without its last element,
// and without a trailing backslash except at a mapping's root.
CHAR16 *ListedDirectoryOf(const CHAR16 *SearchPath) {
  CHAR16 *Directory = StrDup(SearchPath);
  if (Directory == nullptr) return nullptr;
  RemoveLastElement(Directory);
  UINTN Length = StrLen(Directory);
  if (Length > 1 && Directory[Length - 1] == u'\\' && Directory[Length - 2] != u':') Directory[Length - 1] = 0;
  return Directory;
}

void PrintSummary(UINT64 Files, UINT64 Bytes, UINT64 Directories) {
  PrintMsg(MSG_LS_SUMMARY, FileSystemPackage, Files, Bytes, Directories);
}

// Lists one level and then, with "-r", calls itself for the subdirectories. The Listing carries
// the options, the one-time header and the found flag through all levels, while the counts belong
// to a single level. SHELL_NOT_FOUND can come from the top level alone.
SHELL_STATUS ListDirectory(Listing &L, const CHAR16 *DirectoryPath, const CHAR16 *Pattern, bool TopLevel,
                           bool DirectoryNamed) {
  UINTN Length = StrLen(DirectoryPath);
  bool Separated = Length != 0 && (DirectoryPath[Length - 1] == u'\\' || DirectoryPath[Length - 1] == u'/');
  PoolPtr<CHAR16> Search(FormatNew(Separated ? u"%s%s" : u"%s\\%s", DirectoryPath, Pattern));
  if (!Search) return SHELL_OUT_OF_RESOURCES;
  CleanPath(Search.Get());

  SHELL_STATUS Result = SHELL_SUCCESS;
  UINT64 Files = 0, Bytes = 0, Directories = 0;
  bool AnyHere = false;
  EFI_SHELL_FILE_INFO *List = nullptr;
  EFI_STATUS Open = OpenFilesByPattern(Search.Get(), EFI_FILE_MODE_READ, &List);
  if (!EFI_ERROR(Open) && List != nullptr) {
    if (IsListEmpty(&List->Link)) {
      gShell->FreeFileList(&List);
      return SHELL_SUCCESS;
    }
    if (L.Sfo && !L.HeaderPrinted) {
      PrintStandardFormatHeader(u"ls");
      PrintVolumeRecord(List);
      L.HeaderPrinted = true;
    }
    // Just the readable listing is sorted; standard-format records keep the order in which the
    // file list delivers them.
    if (!L.Sfo) SortFileList(&List, nullptr, FileListSortByFileName);
    PoolPtr<CHAR16> Shown(ListedDirectoryOf(Search.Get()));
    EFI_TIME Now{};
    // Times are converted when the clock can be read and states its zone; otherwise they are shown
    // as the file system stored them.
    bool Zoned = gRT->GetTime(&Now, nullptr) == EFI_SUCCESS && Now.TimeZone != UnspecifiedZone;
    for (EFI_SHELL_FILE_INFO *Entry : RECORDS(&List->Link, EFI_SHELL_FILE_INFO, Link)) {
      // Leaving the loop instead of returning lets the list be freed and the entries already shown
      // get their summary.
      if (L.Break.Pressed()) {
        Result = SHELL_ABORTED;
        break;
      }
      if (Entry->Info == nullptr) continue;
      if (Zoned) {
        // The times are changed in place inside the list's own records, so this has to happen
        // before either print function reads them.
        ConvertTimeToZone(&Entry->Info->CreateTime, Now.TimeZone);
        ConvertTimeToZone(&Entry->Info->LastAccessTime, Now.TimeZone);
        ConvertTimeToZone(&Entry->Info->ModificationTime, Now.TimeZone);
      }
      if (!Listed(L, Entry->Info)) continue;
      if (L.Sfo) {
        PrintFileRecord(Entry);
      } else {
        // The heading waits for the first entry that passes the filter, so a level without matches
        // prints neither heading nor summary during a recursive listing.
        if (!AnyHere) PrintMessage(0, CursorRow(), nullptr, MSG_LS_DIRECTORY_OF, FileSystemPackage, Shown.Get());
        PrintEntryLine(Entry);
        if (Entry->Info->Attribute & EFI_FILE_DIRECTORY) {
          ++Directories;
        } else {
          ++Files;
          Bytes += Entry->Info->FileSize;
        }
      }
      AnyHere = true;
      L.Found = true;
    }
    gShell->FreeFileList(&List);
  }
  if (!L.Sfo && AnyHere) PrintSummary(Files, Bytes, Directories);

  if (L.Recursive && Result != SHELL_ABORTED) {
    // The subdirectories are searched with * and not with the user's pattern: "ls -r *.efi" must
    // also enter directories whose own names do not end in .efi.
    PoolPtr<CHAR16> All(FormatNew(Separated ? u"%s*" : u"%s\\*", DirectoryPath));
    if (!All) return SHELL_OUT_OF_RESOURCES;
    EFI_SHELL_FILE_INFO *Subdirectories = nullptr;
    if (!EFI_ERROR(OpenFilesByPattern(All.Get(), EFI_FILE_MODE_READ, &Subdirectories)) && Subdirectories != nullptr) {
      for (EFI_SHELL_FILE_INFO *Entry : RECORDS(&Subdirectories->Link, EFI_SHELL_FILE_INFO, Link)) {
        if (L.Break.Pressed()) {
          Result = SHELL_ABORTED;
          break;
        }
        if (Entry->Info == nullptr || !(Entry->Info->Attribute & EFI_FILE_DIRECTORY)) continue;
        // Following these two entries would lead back to this directory or its parent, and the
        // recursion would not end.
        if (StrCmp(Entry->FileName, u".") == 0 || StrCmp(Entry->FileName, u"..") == 0) continue;
        // An abort is passed up through all levels. Other results of a subdirectory are dropped,
        // so one that fails does not stop its siblings from being listed.
        if (ListDirectory(L, Entry->FullName, Pattern, false, false) == SHELL_ABORTED) {
          Result = SHELL_ABORTED;
          break;
        }
      }
      gShell->FreeFileList(&Subdirectories);
    }
  }

  // Judged at the top after the whole walk, because a match at any depth sets the flag. A pattern
  // without matches is an error, but a named directory that shows nothing gets a heading and a
  // summary of zeros.
  if (TopLevel && !L.Found) {
    if (!DirectoryNamed) return Result == SHELL_ABORTED ? Result : SHELL_NOT_FOUND;
    if (!L.Sfo && Result != SHELL_ABORTED) {
      PoolPtr<CHAR16> Shown(ListedDirectoryOf(Search.Get()));
      PrintMessage(0, CursorRow(), nullptr, MSG_LS_DIRECTORY_OF, FileSystemPackage, Shown.Get());
      PrintSummary(0, 0, 0);
    }
  }
  return Result;
}

// The mask and letter count of "-a"; false after reporting a bad letter.
bool ParseAttributes(const CHAR16 *Value, Listing *L) {
  if (Value == nullptr) return true;
  if (*Value == 0) {
    L->Mask = AllAttributes;
    return true;
  }
  // Letters add up in any order and either case: "rh" and "HR" both give the read-only and hidden
  // bits with a count of 2.
  for (const CHAR16 *C = Value; *C != 0; ++C) {
    const AttributeLetter *Found = nullptr;
    for (const AttributeLetter &Letter : Letters)
      if (CharToUpper(*C) == CharToUpper(Letter.Letter)) Found = &Letter;
    if (Found == nullptr) {
      PoolPtr<CHAR16> Shown(FormatNew(u"-a%s", Value));
      PrintMsg(MSG_FS_INVALID_ARG, FileSystemPackage, u"ls", Shown ? Shown.Get() : Value);
      return false;
    }
    L->Mask |= Found->Bit;
    ++L->LetterCount;
  }
  return true;
}

}  // namespace

SHELL_STATUS LsCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const OptionSpec Options[] = {
      {u"-r", OptionFlag}, {u"-a", OptionPrefix}, {u"-sfo", OptionFlag}, {nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseFileSystemArguments(u"ls", Options, &Arguments, &Failure)) return Failure;
  if (ArgsHasFlag(Arguments.Package, u"-?")) return SHELL_SUCCESS;
  // The command's own name counts as the first positional argument, so a count of 2 means one
  // path.
  if (ArgsPositionalCount(Arguments.Package) > 2) {
    PrintMsg(MSG_FS_TOO_MANY, FileSystemPackage, u"ls");
    return SHELL_INVALID_PARAMETER;
  }
  Listing L{};
  L.Sfo = ArgsHasFlag(Arguments.Package, u"-sfo");
  L.Recursive = ArgsHasFlag(Arguments.Package, u"-r");
  if (ArgsHasFlag(Arguments.Package, u"-a") && !ParseAttributes(ArgsGetValue(Arguments.Package, u"-a"), &L))
    return SHELL_INVALID_PARAMETER;

  const CHAR16 *Typed = ArgsGetPositional(Arguments.Package, 1);
  PoolPtr<CHAR16> Full;
  // A colon means the path already names its mapping. Anything else is completed from the current
  // directory, so the code below works on a full path.
  if (Typed == nullptr || StrChr(Typed, u':') == nullptr) {
    PoolPtr<CHAR16> Cwd(CurrentDirectoryCopy());
    if (!Cwd) {
      PrintMsg(MSG_FS_NO_CWD, FileSystemPackage, u"ls");
      return SHELL_NOT_FOUND;
    }
    if (Typed == nullptr) {
      Full.Reset(FormatNew(u"%s\\", Cwd.Get()));
    } else if (Typed[0] == u'\\' || Typed[0] == u'/') {
      // A path from the root names the root of the current mapping, not a
      // directory below the current one.
      PoolPtr<CHAR16> Mapping(MappingNameOf(Cwd.Get()));
      // With FS0:\efi as the current directory, \boot becomes FS0:\boot.
      if (!Mapping) return SHELL_OUT_OF_RESOURCES;
      Full.Reset(FormatNew(u"%s%s", Mapping.Get(), Typed));
    } else {
      Full.Reset(FormatNew(u"%s\\%s", Cwd.Get(), Typed));
    }
  } else {
    Full.Reset(StrDup(Typed));
  }
  if (!Full) return SHELL_OUT_OF_RESOURCES;

  PoolPtr<CHAR16> DirectoryPath, Pattern;
  bool DirectoryNamed = Typed == nullptr || IsDirectory(Typed) == EFI_SUCCESS;
  if (DirectoryNamed) {
    DirectoryPath.Reset(StrDup(Full.Get()));
    Pattern.Reset(StrDup(u"*"));
  } else {
    UINTN Length = StrLen(Full.Get()), Cut = Length;
    while (Cut > 0 && Full[Cut - 1] != u'\\') --Cut;
    // Without a backslash the split falls after the colon: FS0:*.efi gives FS0: and *.efi, and
    // ListDirectory puts the missing backslash between them.
    if (Cut == 0) {
      const CHAR16 *Colon = StrChr(Full.Get(), u':');
      Cut = Colon != nullptr ? (UINTN)(Colon - Full.Get()) + 1 : 0;
    }
    DirectoryPath.Reset(StrnDup(Full.Get(), Cut));
    Pattern.Reset(StrDup(Full.Get() + Cut));
  }
  if (!DirectoryPath || !Pattern) return SHELL_OUT_OF_RESOURCES;

  EFI_TIME Now{};
  EFI_STATUS Clock = gRT->GetTime(&Now, nullptr);
  // A clock that cannot be read is reported but does not stop the listing; ListDirectory reads it
  // again and skips the conversion if that fails too.
  if (EFI_ERROR(Clock)) PrintMsg(MSG_FS_UEFI_FUNC_ERR, FileSystemPackage, u"ls", u"gRT->GetTime", Clock);

  SHELL_STATUS Result = ListDirectory(L, DirectoryPath.Get(), Pattern.Get(), true, DirectoryNamed);
  if (Result == SHELL_NOT_FOUND) {
    PrintMsg(MSG_LS_FILE_NOT_FOUND, FileSystemPackage, u"ls", DirectoryPath.Get());
    return SHELL_NOT_FOUND;
  }
  // An abort is passed on without a message, since the user asked for it.
  if (Result != SHELL_SUCCESS && Result != SHELL_ABORTED)
    PrintMsg(MSG_FS_INVALID_ARG, FileSystemPackage, u"ls", DirectoryPath.Get());
  return Result;
}
