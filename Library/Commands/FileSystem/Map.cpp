// map: lists the mappings of file systems and block devices, gives devices
// new names, deletes names, and names devices afresh.
#include <Application/Shell/FileServices.h>
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/CommandRegistry/MapTable.h>
#include <Library/Commands/FileSystem/FileSystem.h>
#include <Library/HandleDatabase/HandleIndex.h>
#include <Library/Support/DevicePathText.h>
#include <Library/Support/DevicePathUtil.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>
#include <Library/Support/Sort.h>
#include <Strings/FileSystemStrings.h>

namespace {

// --- Mapping lists ------------------------------------------------------------------

// Every mapping name of a device, joined by ';' (new), or null.
CHAR16 *MappingsOf(EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL **PathOut = nullptr) {
  void *Interface = nullptr;
  if (gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Interface) != EFI_SUCCESS || Interface == nullptr)
    return nullptr;
  auto *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface);
  // The path handed out is the one installed on the handle, not a copy, so callers must not free
  // it. It is set even when the device turns out to have no mapping and the result is null.
  if (PathOut != nullptr) *PathOut = Path;
  // The lookup takes the address of a path pointer and may move it, so it gets a separate variable
  // and Path keeps pointing at the start.
  EFI_DEVICE_PATH_PROTOCOL *Walk = Path;
  const CHAR16 *Names = gShell->GetMapFromDevicePath(&Walk);
  return Names != nullptr ? StrDup(Names) : nullptr;
}

// Calls Visit(element) for each ';'-separated element until it returns true.
template <class F>
bool AnyElement(const CHAR16 *List, F Visit) {
  // For FS0:;HD0b: the first element ends at 4 and the next starts at 5. The walk relies on Find
  // giving the end of the text when no further ';' exists. Empty elements, and elements that could
  // not be copied, are passed over without a visit.
  StringView All(List);
  for (UINTN Start = 0; Start < All.Length;) {
    UINTN End = All.Find(u';', Start);
    PoolPtr<CHAR16> Element(All.Sub(Start, End - Start).Dup());
    if (Element && Element[0] != 0 && Visit(Element.Get())) return true;
    Start = End + 1;
  }
  return false;
}

// The name without its ':' and trailing digits: FS0: gives FS, HD0b0b: stays HD0b0b.
CHAR16 *Stem(const CHAR16 *Element) {
  CHAR16 *Copy = StrDup(Element);
  if (Copy == nullptr) return nullptr;
  UINTN Length = StrLen(Copy);
  // The colon has to go first, because the digits stand before it: FS12: becomes FS12, then FS1,
  // then FS. A name made of digits alone ends up empty.
  if (Length != 0 && Copy[Length - 1] == u':') Copy[--Length] = 0;
  while (Length != 0 && Copy[Length - 1] >= u'0' && Copy[Length - 1] <= u'9') Copy[--Length] = 0;
  return Copy;
}

// The pattern is compared with the stem, so numbers do not matter. If the stem cannot be
// allocated, the element counts as not matching.
bool StemMatches(const CHAR16 *Element, const CHAR16 *Pattern) {
  PoolPtr<CHAR16> S(Stem(Element));
  return S && MetaiMatch(S.Get(), Pattern);
}

// The order is the order of preference in SplitNames. The last pattern also fits the stem FS,
// which is why SplitNames rules out normal names before it tries a pattern.
constexpr const CHAR16 *ConsistentPatterns[] = {u"HD*", u"CD*", u"FP*", u"F*"};

bool IsConsistentElement(const CHAR16 *Element) {
  for (const CHAR16 *Pattern : ConsistentPatterns)
    if (StemMatches(Element, Pattern)) return true;
  return false;
}

// The whole stem must be equal, without regard to case: FS0: and blk12: qualify, but FSX0: does
// not.
bool IsNormalElement(const CHAR16 *Element) {
  PoolPtr<CHAR16> S(Stem(Element));
  return S && (StriColl(S.Get(), u"FS") == 0 || StriColl(S.Get(), u"BLK") == 0);
}

// --- Display ------------------------------------------------------------------------

struct DisplayRequest {
  bool Verbose;
  bool Consistent;
  bool Normal;
  // Display fills this in anew for each type in the "-t" list; other requests leave it null.
  const CHAR16 *TypePattern;  // "hd*", "cd*", "fp*" or null
  bool Sfo;
  // Borrowed text: whoever builds the request must keep the string alive until Display returns.
  const CHAR16 *Name;  // a name pattern ending in ':' or null
};

// A name pattern decides alone and the other fields are then ignored. Without one, it is enough
// that a single mapping of the device fits one of the requested kinds.
bool Shown(const DisplayRequest &R, const CHAR16 *List) {
  if (R.Name != nullptr) return AnyElement(List, [&](const CHAR16 *E) { return MetaiMatch(E, R.Name); });
  if (R.Consistent && AnyElement(List, IsConsistentElement)) return true;
  if (R.Normal && AnyElement(List, IsNormalElement)) return true;
  if (R.TypePattern != nullptr)
    return AnyElement(List, [&](const CHAR16 *E) { return StemMatches(E, R.TypePattern); });
  return false;
}

// The main name and the rest of the list as aliases.
void SplitNames(const DisplayRequest &R, const CHAR16 *List, PoolPtr<CHAR16> *Main, PoolPtr<CHAR16> *Aliases) {
  StringView All(List);
  // The first name in the list is the main one unless the search below finds a better one.
  UINTN FirstEnd = All.Find(u';');
  StringView Chosen = All.Sub(0, FirstEnd);
  // Applies when consistent names alone were asked for. With both kinds wanted, the first name
  // stays in front.
  if (R.Consistent && !R.Normal) {
    // The consistent name among the names after the first, by preference.
    StringView Rest = All.Sub(FirstEnd + 1);
    bool Found = false;
    // The patterns form the outer loop, so the kind of name outweighs its place in the list. From
    // FS0:;F1:;HD0b: the choice is HD0b:, although F1: comes earlier, and the aliases become
    // FS0:;F1:.
    for (const CHAR16 *Pattern : ConsistentPatterns) {
      for (UINTN Start = 0; Start < Rest.Length && !Found;) {
        UINTN End = Rest.Find(u';', Start);
        PoolPtr<CHAR16> Element(Rest.Sub(Start, End - Start).Dup());
        if (Element && !IsNormalElement(Element.Get()) && StemMatches(Element.Get(), Pattern)) {
          Chosen = Rest.Sub(Start, End - Start);
          Found = true;
        }
        Start = End + 1;
      }
      if (Found) break;
    }
  }
  StringBuilder Others;
  for (UINTN Start = 0; Start < All.Length;) {
    UINTN End = All.Find(u';', Start);
    StringView Element = All.Sub(Start, End - Start);
    // Compares positions, not text: Chosen is a view into the same list, so exactly the chosen
    // element is left out of the aliases.
    if (Element.Data != Chosen.Data && !Element.Empty()) {
      if (Others.Length() != 0) Others.Append(u';');
      Others.Append(Element);
    }
    Start = End + 1;
  }
  Main->Reset(Chosen.Dup());
  Aliases->Reset(Others.Take());
}

struct MediaNode {
  UINT8 Type;
  UINT8 SubType;
  const CHAR16 *Name;
};
constexpr MediaNode MediaNodes[] = {
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, u"HardDisk"},
    {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, u"CD-Rom"},
};

// The first node that tells a kind decides, walking from the start of the path. Nodes that tell
// nothing, such as that of a PCI root bridge, are passed over.
const CHAR16 *MediaTypeOf(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  // The walk steps by the lengths stored in the nodes, so a malformed path could lead it outside
  // the path; such a path is answered before the loop.
  if (!DevicePathIsWellFormed(Path)) return u"Unknown";
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    for (const MediaNode &M : MediaNodes)
      if (Node->Type == M.Type && Node->SubType == M.SubType) return M.Name;
    // A floppy drive has no media node to go by and is known by its ACPI hardware ID. The length
    // is checked before the ID is read, because a shorter node would not contain it.
    if (Node->Type == ACPI_DEVICE_PATH && Node->SubType == ACPI_DP &&
        DevicePathNodeLength(Node) >= sizeof(ACPI_HID_DEVICE_PATH) &&
        reinterpret_cast<const ACPI_HID_DEVICE_PATH *>(Node)->HID == EISA_PNP_ID(0x0604))
      return u"Floppy";
  }
  return u"Unknown";
}

// The first messaging node settles the answer: SCSI and USB count as removable, while another
// kind, such as SATA, ends the search with false. A path without a messaging node is not
// removable.
bool IsRemovable(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (!DevicePathIsWellFormed(Path)) return false;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node))
    if (Node->Type == MESSAGING_DEVICE_PATH) return Node->SubType == MSG_SCSI_DP || Node->SubType == MSG_USB_DP;
  return false;
}

void ShowDevice(const DisplayRequest &R, EFI_HANDLE Handle, const EFI_DEVICE_PATH_PROTOCOL *Path, const CHAR16 *List) {
  PoolPtr<CHAR16> Main, Aliases;
  SplitNames(R, List, &Main, &Aliases);
  PoolPtr<CHAR16> Text(DevicePathAsText(Path, true, false));
  const CHAR16 *PathText = Text ? Text.Get() : u"";
  if (R.Sfo) {
    // A request that includes consistent names leaves the alias field empty but still passes it,
    // so the record keeps its shape.
    PrintMsg(MSG_MAP_SFO, FileSystemPackage, Main.Get(), PathText, R.Consistent ? u"" : Aliases.Get());
    return;
  }
  PrintMsg(MSG_MAP_ENTRY, FileSystemPackage, Main.Get(), Aliases.Get(), PathText);
  if (!R.Verbose) return;
  // The main name also serves as the key for the mapping's current directory. A mapping without
  // one shows an empty text.
  const CHAR16 *Directory = Main ? gShell->GetCurDir(Main.Get()) : nullptr;
  PrintMsg(MSG_MAP_VERBOSE, FileSystemPackage, HandleToIndex(Handle), MediaTypeOf(Path),
           IsRemovable(Path) ? u"Yes" : u"No", Directory != nullptr ? Directory : u"");
}

bool HasProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol) {
  void *Interface = nullptr;
  return gBS->HandleProtocol(Handle, Protocol, &Interface) == EFI_SUCCESS;
}

// Shows the devices of one request; the number shown.
UINTN ShowDevices(const DisplayRequest &R) {
  UINTN ShownCount = 0;
  // File systems come first, then block devices. The block pass skips handles that also carry a
  // file system, so a formatted partition is shown once and not twice.
  for (EFI_GUID *Protocol : {&gEfiSimpleFileSystemProtocolGuid, &gEfiBlockIoProtocolGuid}) {
    EFI_HANDLE *Handles = nullptr;
    UINTN Count = 0;
    if (gBS->LocateHandleBuffer(ByProtocol, Protocol, nullptr, &Count, &Handles) != EFI_SUCCESS) continue;
    for (UINTN I = 0; I < Count; ++I) {
      if (Protocol == &gEfiBlockIoProtocolGuid && HasProtocol(Handles[I], &gEfiSimpleFileSystemProtocolGuid)) continue;
      EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
      PoolPtr<CHAR16> List(MappingsOf(Handles[I], &Path));
      // A device without any mapping has no list and is left out, whatever the request asks for.
      if (!List || !Shown(R, List.Get())) continue;
      ShowDevice(R, Handles[I], Path, List.Get());
      ++ShownCount;
    }
    gBS->FreePool(Handles);
  }
  return ShownCount;
}

INT32 CursorColumn() { return gST->ConOut->Mode != nullptr ? gST->ConOut->Mode->CursorColumn : 0; }
INT32 CursorRow() { return gST->ConOut->Mode != nullptr ? gST->ConOut->Mode->CursorRow : 0; }

// The pattern of one "-t" type (its first two letters), or null.
const CHAR16 *TypePatternOf(StringView Type) {
  // A prefix is enough, so hd1 selects hd* just as hd does.
  static constexpr const CHAR16 *TypeNames[][2] = {{u"cd", u"cd*"}, {u"hd", u"hd*"}, {u"fp", u"fp*"}};
  for (const auto &T : TypeNames)
    if (Type.StartsWith(StringView(T[0]))) return T[1];
  return nullptr;
}

// The request is taken by value because the type pattern is changed while the list is worked
// through; the caller's copy stays as it was.
SHELL_STATUS Display(DisplayRequest R, const CHAR16 *Types, bool Header) {
  StringView All(Types != nullptr ? Types : u"");
  // Every type is checked before anything is printed: a bad one leaves no
  // header, and no partial table, behind it.
  for (UINTN Start = 0; Start < All.Length;) {
    UINTN End = All.Find(u',', Start);
    StringView Type = All.Sub(Start, End - Start);
    if (TypePatternOf(Type) == nullptr) {
      PoolPtr<CHAR16> Shown(Type.Dup());
      PrintMsg(MSG_FS_INVALID_ARG, FileSystemPackage, u"map", Shown ? Shown.Get() : u"");
      return SHELL_INVALID_PARAMETER;
    }
    Start = End + 1;
  }
  if (Header) {
    if (R.Sfo) PrintStandardFormatHeader(u"map");
    else PrintMsg(MSG_MAP_HEADER, FileSystemPackage);
  }
  UINTN ShownCount = 0;
  if (Types == nullptr) {
    ShownCount = ShowDevices(R);
  } else {
    for (UINTN Start = 0; Start < All.Length;) {
      UINTN End = All.Find(u',', Start);
      // Each type gets its own pass over the devices, so the table is grouped in the order the
      // types were typed.
      R.TypePattern = TypePatternOf(All.Sub(Start, End - Start));
      ShownCount += ShowDevices(R);
      Start = End + 1;
    }
  }
  // Finding nothing prints a message but still counts as success.
  if (ShownCount == 0) {
    // Written over the header line, which then has nothing under it.
    INT32 Row = CursorRow() > 0 ? CursorRow() - 1 : 0;
    if (R.Name != nullptr)
      PrintMessage(CursorColumn(), Row, nullptr, MSG_MAP_NOT_FOUND, FileSystemPackage, u"map", R.Name);
    else
      PrintMessage(CursorColumn(), Row, nullptr, MSG_FS_NO_MAPPING, FileSystemPackage, u"map");
  }
  return SHELL_SUCCESS;
}

// --- Changes ------------------------------------------------------------------------

CHAR16 *WithColon(const CHAR16 *Name) {
  // Mapping names are stored with their colon, so a typed fs0 must become fs0: before it can
  // match. A name that already ends in one is just copied, and the result is a new string in both
  // cases.
  UINTN Length = StrLen(Name);
  return Length != 0 && Name[Length - 1] == u':' ? StrDup(Name) : FormatNew(u"%s:", Name);
}

// The name may hold wildcards. All handles with a device path are searched, not just file systems
// and block devices, because a mapping can be given to any of them.
SHELL_STATUS DeleteMappings(const CHAR16 *Name) {
  PoolPtr<CHAR16> Pattern(WithColon(Name));
  if (!Pattern) return SHELL_OUT_OF_RESOURCES;
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiDevicePathProtocolGuid, nullptr, &Count, &Handles);
  if (Status == EFI_ACCESS_DENIED) {
    PrintMsg(MSG_FS_ACCESS_DENIED, FileSystemPackage, u"map");
    return SHELL_ACCESS_DENIED;
  }
  // Finding no handles is not treated as a failure here: the count stays 0 and the command ends
  // with the message that the mapping was not found.
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
    PrintMsg(MSG_FS_STATUS, FileSystemPackage, u"map", Status);
    return SHELL_UNSUPPORTED;
  }
  bool Deleted = false;
  for (UINTN I = 0; I < Count; ++I) {
    PoolPtr<CHAR16> List(MappingsOf(Handles[I]));
    if (!List) continue;
    // The visit returns true at the first match, which ends the search for this device even if
    // SetMap refused. List is a private copy, so removing a name from the shell's table does not
    // disturb the walk.
    AnyElement(List.Get(), [&](const CHAR16 *Element) {
      if (!MetaiMatch(Element, Pattern.Get())) return false;
      // A null device path is what tells SetMap to remove the name.
      if (gShell->SetMap(nullptr, Element) == EFI_SUCCESS) Deleted = true;
      return true;
    });
  }
  if (Handles != nullptr) gBS->FreePool(Handles);
  if (!Deleted) {
    PrintMsg(MSG_MAP_NOT_FOUND, FileSystemPackage, u"map", Name);
    return SHELL_INVALID_PARAMETER;
  }
  return SHELL_SUCCESS;
}

// Block devices that are whole disks are asked to read nothing, which makes
// their drivers notice a changed medium before the names are made.
void ProbeMedia() {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (gBS->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &Count, &Handles) != EFI_SUCCESS) return;
  for (UINTN I = 0; I < Count; ++I) {
    void *Interface = nullptr;
    if (gBS->HandleProtocol(Handles[I], &gEfiBlockIoProtocolGuid, &Interface) != EFI_SUCCESS) continue;
    auto *BlockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(Interface);
    // Partitions share the medium of their disk, so asking the whole disk is enough.
    if (BlockIo->Media == nullptr || BlockIo->Media->LogicalPartition) continue;
    // The length is 0, so no buffer is needed. The status is ignored, as the call is made for its
    // effect on the driver.
    BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0, 0, nullptr);
  }
  gBS->FreePool(Handles);
}

// Names the file systems that have no mapping yet, continuing the numbering.
EFI_STATUS MapNewFileSystems() {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles);
  // A system without file systems has nothing to name, which counts as success.
  if (EFI_ERROR(Status)) return Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL *> Paths(AllocateArray<EFI_DEVICE_PATH_PROTOCOL *>(Count));
  UINTN Found = 0;
  // When the array could not be allocated the loop is skipped, so the handle buffer is still freed
  // before the error is returned.
  for (UINTN I = 0; Paths && I < Count; ++I) {
    void *Interface = nullptr;
    if (gBS->HandleProtocol(Handles[I], &gEfiDevicePathProtocolGuid, &Interface) != EFI_SUCCESS) continue;
    EFI_DEVICE_PATH_PROTOCOL *Copy = DuplicateDevicePath(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface));
    if (Copy != nullptr) Paths[Found++] = Copy;
  }
  gBS->FreePool(Handles);
  if (!Paths) return EFI_OUT_OF_RESOURCES;
  // The order of the paths decides which file system gets the lower number, so sorting makes the
  // numbering independent of the order of the handles.
  SortDevicePaths(Paths.Get(), Found);
  EFI_DEVICE_PATH_PROTOCOL **Table = nullptr;
  Status = BuildIdentityTable(&Table);
  // Stops at the first failure; names assigned before it stay in place.
  for (UINTN I = 0; I < Found && !EFI_ERROR(Status); ++I) {
    EFI_DEVICE_PATH_PROTOCOL *Walk = Paths[I];
    // Any existing name is enough to leave a file system alone, which is what separates this from
    // a full refresh.
    if (gShell->GetMapFromDevicePath(&Walk) != nullptr) continue;
    PoolPtr<CHAR16> Name(NextMapName(false));
    if (!Name) {
      Status = EFI_OUT_OF_RESOURCES;
      // Leaves the loop instead of returning, because the table and the copied paths are freed
      // below.
      break;
    }
    // The numbered name is set first, and the consistent one is added when it can be formed.
    // Without it the file system still keeps its numbered name.
    Status = gShell->SetMap(Paths[I], Name.Get());
    PoolPtr<CHAR16> Consistent(Table != nullptr ? ConsistentMapName(Paths[I], Table) : nullptr);
    if (!EFI_ERROR(Status) && Consistent) Status = gShell->SetMap(Paths[I], Consistent.Get());
  }
  if (Table != nullptr) FreeIdentityTable(Table);
  for (UINTN I = 0; I < Found; ++I) FreePool(Paths[I]);
  return Status;
}

// An empty text is no number, and neither is one with a 0x prefix, since x is not a digit.
bool IsHexText(const CHAR16 *Text) {
  if (*Text == 0) return false;
  for (const CHAR16 *C = Text; *C != 0; ++C)
    if (!((*C >= u'0' && *C <= u'9') || (*C >= u'a' && *C <= u'f') || (*C >= u'A' && *C <= u'F'))) return false;
  return true;
}

// One trailing colon is allowed but does not count as a character, so a lone colon is refused.
// Keeping to letters and digits shuts out ';', which separates names in a mapping list, and the
// wildcards used for matching.
bool IsPlainName(const CHAR16 *Name) {
  UINTN Length = StrLen(Name);
  if (Length != 0 && Name[Length - 1] == u':') --Length;
  if (Length == 0) return false;
  for (UINTN I = 0; I < Length; ++I) {
    CHAR16 C = Name[I];
    if (!((C >= u'a' && C <= u'z') || (C >= u'A' && C <= u'Z') || (C >= u'0' && C <= u'9'))) return false;
  }
  return true;
}

// The target is either a handle number or an existing mapping. Both lead to a copy of a device
// path, to which the new name is then given.
SHELL_STATUS AssignMapping(const CHAR16 *Name, const CHAR16 *Target, const DisplayRequest &Shown) {
  EFI_HANDLE Handle = nullptr;
  UINT64 Index = 0;
  // The number is read as hexadecimal, so 1F means handle index 31. A mapping such as fs0: fails
  // the digit test because of its colon and is looked up by name below.
  if (IsHexText(Target) && TextToNumber(Target, &Index, TRUE, FALSE) == EFI_SUCCESS) Handle = IndexToHandle((UINTN)Index);
  UINTN TargetLength = StrLen(Target);
  // A target that gave no handle can only be a mapping, and a mapping must be written with its
  // colon here.
  if (Handle == nullptr && (TargetLength == 0 || Target[TargetLength - 1] != u':')) {
    PrintMsg(MSG_FS_INVALID_ARG, FileSystemPackage, u"map", Target);
    return SHELL_INVALID_PARAMETER;
  }
  if (!IsPlainName(Name)) {
    PrintMsg(MSG_FS_INVALID_ARG, FileSystemPackage, u"map", Name);
    return SHELL_INVALID_PARAMETER;
  }
  PoolPtr<CHAR16> Mapping(WithColon(Name));
  if (!Mapping) return SHELL_OUT_OF_RESOURCES;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path;
  if (Handle != nullptr) {
    void *Interface = nullptr;
    // Opening with GET_PROTOCOL places no hold on the handle, so no matching close is needed.
    if (gBS->OpenProtocol(Handle, &gEfiDevicePathProtocolGuid, &Interface, gImageHandle, nullptr,
                          EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS) {
      PrintMsg(MSG_MAP_NO_TARGET, FileSystemPackage, u"map", Target);
      return SHELL_DEVICE_ERROR;
    }
    Path.Reset(DuplicateDevicePath(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface)));
  } else {
    const EFI_DEVICE_PATH_PROTOCOL *Mapped = gShell->GetDevicePathFromMap(Target);
    if (Mapped == nullptr) {
      PrintMsg(MSG_FS_INVALID_ARG, FileSystemPackage, u"map", Target);
      return SHELL_INVALID_PARAMETER;
    }
    // A copy: replacing the mapping would free the path it points into.
    Path.Reset(DuplicateDevicePath(Mapped));
  }
  if (!Path) return SHELL_OUT_OF_RESOURCES;
  EFI_STATUS Status = gShell->SetMap(Path.Get(), Mapping.Get());
  if (Status == EFI_ACCESS_DENIED) {
    PrintMsg(MSG_FS_ACCESS_DENIED, FileSystemPackage, u"map");
    return SHELL_ACCESS_DENIED;
  }
  if (EFI_ERROR(Status)) {
    PrintMsg(MSG_MAP_NO_TARGET, FileSystemPackage, u"map", Target);
    return SHELL_DEVICE_ERROR;
  }
  // Shows the new mapping as confirmation. With a name set, Shown looks at nothing else, and the
  // rest of the request keeps choices such as "-sfo". No header is asked for.
  DisplayRequest Request = Shown;
  Request.Name = Mapping.Get();
  return Display(Request, nullptr, false);
}

}  // namespace

SHELL_STATUS MapCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const OptionSpec Options[] = {{u"-d", OptionTakesValue}, {u"-r", OptionFlag},  {u"-v", OptionFlag},
                                       {u"-c", OptionFlag},       {u"-f", OptionFlag},  {u"-u", OptionFlag},
                                       {u"-t", OptionTakesValue}, {u"-sfo", OptionFlag}, {nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseFileSystemArguments(u"map", Options, &Arguments, &Failure)) return Failure;
  const ParsedArgs *A = Arguments.Package;
  if (ArgsHasFlag(A, u"-?")) return SHELL_SUCCESS;
  UINTN Count = ArgsPositionalCount(A);
  // The command's own name is counted, so 3 leaves room for a new name and its target.
  if (Count > 3) {
    PrintMsg(MSG_FS_TOO_MANY, FileSystemPackage, u"map");
    return SHELL_INVALID_PARAMETER;
  }
  bool Refresh = ArgsHasFlag(A, u"-r"), Update = ArgsHasFlag(A, u"-u"), Types = ArgsHasFlag(A, u"-t");
  bool Consistent = ArgsHasFlag(A, u"-c"), Normal = ArgsHasFlag(A, u"-f");
  // Without options both kinds of names are shown; the branch for the naming options below
  // replaces these two defaults.
  DisplayRequest R{ArgsHasFlag(A, u"-v"), true, true, nullptr, ArgsHasFlag(A, u"-sfo"), nullptr};

  if (ArgsHasFlag(A, u"-d")) {
    // Deleting does not combine with options that refresh or select. "-sfo" is not among the
    // conflicts.
    if (Refresh || Update || Types || Consistent || Normal || R.Verbose) {
      PrintMsg(MSG_FS_PARAM_CONFLICT, FileSystemPackage, u"map");
      return SHELL_INVALID_PARAMETER;
    }
    const CHAR16 *Name = ArgsGetValue(A, u"-d");
    if (Name == nullptr) {
      PrintMsg(MSG_FS_TOO_FEW, FileSystemPackage, u"map");
      return SHELL_INVALID_PARAMETER;
    }
    return DeleteMappings(Name);
  }

  // Declared out here because R.Name points into it until Display has returned.
  PoolPtr<CHAR16> Pattern;
  if (const CHAR16 *Name = ArgsGetPositional(A, 1)) {
    Pattern.Reset(WithColon(Name));
    if (!Pattern) return SHELL_OUT_OF_RESOURCES;
  }
  if (Refresh || Update || Types || Consistent || Normal) {
    // Must come before the names are made, or they would describe a medium that is no longer in
    // the drive.
    ProbeMedia();
    EFI_STATUS Status = EFI_SUCCESS;
    if (Refresh) Status = RefreshMappings();
    // Runs after a refresh, so with both options it adds names just for file systems the refresh
    // left without one.
    if (!EFI_ERROR(Status) && Update) Status = MapNewFileSystems();
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
      PrintMsg(MSG_FS_STATUS, FileSystemPackage, u"map", Status);
      return SHELL_UNSUPPORTED;
    }
    R.Consistent = Consistent;
    R.Normal = Normal;
    // "-r" or "-u" alone shows both kinds. With "-t" alone both stay off, since otherwise Shown
    // would accept devices by their normal or consistent name before it looked at the type.
    if (!Consistent && !Normal && !Types) R.Consistent = R.Normal = true;
    R.Name = Pattern.Get();
    const CHAR16 *TypeList = Types ? ArgsGetValue(A, u"-t") : nullptr;
    if (Types && TypeList == nullptr) {
      PrintMsg(MSG_FS_TOO_FEW, FileSystemPackage, u"map");
      return SHELL_INVALID_PARAMETER;
    }
    return Display(R, TypeList, true);
  }
  // Reached without any of the naming options: two names after the command mean an assignment,
  // fewer mean a plain listing.
  if (Count == 3) return AssignMapping(ArgsGetPositional(A, 1), ArgsGetPositional(A, 2), R);
  R.Name = Pattern.Get();
  return Display(R, nullptr, true);
}
