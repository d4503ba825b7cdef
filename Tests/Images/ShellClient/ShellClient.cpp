// An application that uses the shell protocol the way third-party tools do
// and reports every result on its standard output, one fact per line, so
// that a case can drive each member and check what came back.
//
// Words, run in the order given (NAME=VALUE words split at the first '='):
//   env=NAME=VALUE    add a pair to the environment the next executeenv uses
//   execute=LINE      Execute(LINE) without environment: status and code
//   executeenv=LINE   Execute(LINE) with the pairs gathered so far
//   getenv=NAME       GetEnv
//   setenv=NAME=VALUE SetEnv (volatile)
//   curdir / curdirof=MAP  GetCurDir of the current, or of a mapping
//   read=FILE         OpenFileByName, the file's bytes as 8-bit text, CloseFile
//   readtext=FILE     the same, the bytes read as UCS-2 text (a mark left out)
//   find=PATTERN      FindFiles: every full name, then FreeFileList
//   devicename=MAP    GetDeviceName of the file system behind a mapping
//   stalename         GetDeviceName of a handle whose last protocol is gone
//   guids             GetGuidName, RegisterGuidName, GetGuidFromName, refusals
//   getalias=NAME     GetAlias with its volatility
//   setalias=ALIAS=COMMAND  SetAlias (replace, volatile)
//   delalias=NAME     SetAlias with no alias: deletes NAME
//   state             BatchIsActive, IsRootShell and the page-break members
//   mapnames=MAP      GetDevicePathFromMap, then GetMapFromDevicePath of it
//   setmap=NEW=OLD    SetMap(NEW, the device path of OLD)
//   delmap=MAP        SetMap(MAP, null): deletes the mapping
//   filepath=PATH     GetDevicePathFromFilePath, then GetFilePathFromDevicePath
//                     of the result: the shell path the device path stands for
//   setcurdir=FS=DIR  SetCurDir (an empty FS passes null), then GetCurDir
//   write=FILE=TEXT   CreateFile, WriteFile of TEXT as 8-bit bytes, CloseFile
//   size=FILE         OpenFileByName, GetFileSize, CloseFile
//   seek=FILE=POS     OpenFileByName, SetFilePosition, GetFilePosition, ReadFile
//   delete=FILE       DeleteFileByName
//   deletehandle=FILE OpenFileByName (read/write), DeleteFile of the handle
//   twice=FILE        the same file opened twice: written through one, read
//                     through the other, both closed
//   tiny=FILE         ReadFile into a zero-sized buffer, GetFileInfo
//   argv              Argc and every Argv entry
//   stdio             writes a line to StdErr, reads StdIn to its end
//   help=CMD          GetHelpText of CMD's NAME section
//   nulls             members given null or empty arguments, one status each
//   findindir=DIR     OpenFileByName, FindFilesInDir: every full name, FreeFileList
//   executenull=LINE  Execute(LINE) with no status output, then of no line
#include <Library/Support/Globals.h>
#include <Library/Support/Memory.h>
#include <Library/Support/Text.h>
#include <Platform/Efi/ImageMain.h>

namespace {

// Each command-line argument is turned into one or more calls on the shell protocol, and each
// outcome is printed as a text line. ImageMain fills these three globals before it runs a word,
// and the helpers below use them unchecked. Interpret looks an argument up in the Words table and
// hands the part after the first '=' to the matching function, which reports through WriteLine,
// Fact or StatusFact. Words run left to right and can depend on earlier ones: env= words fill the
// list that a later executeenv= passes on.
EFI_SHELL_PROTOCOL *Shell;
EFI_SHELL_PARAMETERS_PROTOCOL *Parameters;
EFI_HANDLE Self;

void WriteLine(const StringBuilder &Line) {
  StringBuilder Text;
  Text.Append(Line.View()).Append(u"\r\n");
  // A line that could not be built whole is dropped rather than printed cut short.
  if (Text.Failed()) return;
  // WriteFile counts bytes, not characters: "root=yes" with its line end is 10 characters, so 20
  // bytes. The terminating null is not sent.
  UINTN Size = Text.Length() * sizeof(CHAR16);
  Shell->WriteFile(Parameters->StdOut, &Size, const_cast<CHAR16 *>(Text.Text()));
}

void Fact(const CHAR16 *Name, StringView Value) {
  StringBuilder Line;
  Line.Append(Name).Append(u'=').Append(Value);
  WriteLine(Line);
}

// The status goes out as a number, so a case compares exact codes. EFI errors have the top bit
// set, while success is zero.
void StatusFact(const CHAR16 *Name, EFI_STATUS Status) {
  StringBuilder Line;
  Line.Append(Name).Append(u"=0x").AppendHex(Status);
  WriteLine(Line);
}

// The two halves of NAME=VALUE as new strings (the value may be empty).
struct Pair {
  PoolPtr<CHAR16> Name;
  PoolPtr<CHAR16> Value;
};
// Only the first '=' splits, so "A=B=C" gives Name "A" and Value "B=C", and "=x" gives an empty
// Name. Returns false when there is no '=' or when a copy could not be allocated; callers then
// return without printing a line. On true both strings are non-null.
bool Split(StringView Text, Pair *P) {
  UINTN Equals = Text.Find(u'=');
  if (Equals == Text.Length) return false;
  P->Name.Reset(Text.Sub(0, Equals).Dup());
  P->Value.Reset(Text.Sub(Equals + 1).Dup());
  return P->Name && P->Value;
}

// Adds up the node lengths of a device path, including the node that ends it, so that the path can
// be copied as one block. A 24-byte node followed by the 4-byte end node gives 28. Returns 0 for a
// path that is malformed or has no end within the limit, which callers take as "no path".
UINTN PathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; Size < 0x10000;) {
    // The length is stored as two bytes, low byte first: 0x04, 0x01 means 260. Reading it by bytes
    // also avoids an unaligned access, as nodes may start at any address.
    UINTN Length = Node->Length[0] | (Node->Length[1] << 8);
    // The length includes the 4-byte header, so a smaller value is invalid, and a zero would keep
    // the loop on the same node.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return 0;
    Size += Length;
    // Both type and subtype are checked because an end node of another subtype only closes one
    // instance of a multi-instance path, and more nodes follow it.
    if (Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) return Size;
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(Node) + Length);
  }
  return 0;
}

// A copy of a mapping's device path: the shell's own may go with the mapping.
EFI_DEVICE_PATH_PROTOCOL *MapPathCopy(const CHAR16 *Map) {
  const EFI_DEVICE_PATH_PROTOCOL *Path = Shell->GetDevicePathFromMap(Map);
  // An unknown mapping and a path that cannot be measured both end as null here, as does a failed
  // allocation. The caller owns the copy and holds it in a PoolPtr.
  UINTN Size = Path != nullptr ? PathSize(Path) : 0;
  return Size != 0 ? static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateCopyPool(Size, Path)) : nullptr;
}

// --- The words ---------------------------------------------------------------------

// The environment gathered by env= words, ended by a null entry.
constexpr UINTN MaxPairs = 8;
// One slot more than MaxPairs, and static storage starts zeroed, so the list still ends in null
// when all eight pairs are in use.
CHAR16 *Environment[MaxPairs + 1];
UINTN Pairs;

void DoEnv(StringView Value) {
  // A ninth pair is ignored without a report. The copies stay in the list for the rest of the run,
  // so a second executeenv= passes the earlier pairs again; ImageMain frees them at the end.
  if (Pairs < MaxPairs) Environment[Pairs++] = Value.Dup();
}

// Prints two results that must not be confused: the status of the Execute call itself, and the
// code that the command handed back.
void RunExecute(StringView Line, CHAR16 **Env, const CHAR16 *Name) {
  // Line is only a view into the argument, while the shell expects a null-terminated string of its
  // own. The other words copy their values for the same reason.
  PoolPtr<CHAR16> Text(Line.Dup());
  // Preset so that the printed code is defined even when Execute fails before storing one.
  EFI_STATUS Code = EFI_SUCCESS;
  EFI_STATUS Status = Shell->Execute(&Self, Text.Get(), Env, &Code);
  StringBuilder Out;
  Out.Append(Name).Append(u"=0x").AppendHex(Status).Append(u" code=0x").AppendHex(Code);
  WriteLine(Out);
}
void DoExecute(StringView Value) { RunExecute(Value, nullptr, u"execute"); }
// With no env= word before it, this passes a list whose first entry is null, which differs from
// the null pointer that execute= passes.
void DoExecuteEnv(StringView Value) { RunExecute(Value, Environment, u"executeenv"); }

void DoExecuteNull(StringView Value) {
  PoolPtr<CHAR16> Text(Value.Dup());
  StatusFact(u"executenull", Shell->Execute(&Self, Text.Get(), nullptr, nullptr));
  // The second call swaps the nulls: a place for the code is given, but no command line.
  EFI_STATUS Code = EFI_SUCCESS;
  StatusFact(u"executenoline", Shell->Execute(&Self, nullptr, nullptr, &Code));
}

void DoGetEnv(StringView Value) {
  PoolPtr<CHAR16> Name(Value.Dup());
  // The returned text belongs to the shell, so it is printed and not freed. The same goes for the
  // results of GetCurDir and GetAlias.
  const CHAR16 *Text = Shell->GetEnv(Name.Get());
  StringBuilder Line;
  Line.Append(u"getenv ").Append(Value).Append(u'=').Append(Text != nullptr ? Text : u"(none)");
  WriteLine(Line);
}

void DoSetEnv(StringView Value) {
  Pair P;
  if (!Split(Value, &P)) return;
  StatusFact(u"setenv", Shell->SetEnv(P.Name.Get(), P.Value.Get(), TRUE));
}

// A null Map asks for the current directory of the current mapping, which is how curdir and
// setcurdir use it.
void ShowCurDir(const CHAR16 *Map) {
  const CHAR16 *Dir = Shell->GetCurDir(Map);
  Fact(u"curdir", Dir != nullptr ? Dir : u"(none)");
}
void DoCurDir(StringView) { ShowCurDir(nullptr); }
void DoCurDirOf(StringView Value) {
  PoolPtr<CHAR16> Map(Value.Dup());
  ShowCurDir(Map.Get());
}

// Opens the named file, reports "open=<status>" and gives the handle, or
// null when the open failed.
SHELL_FILE_HANDLE OpenFact(StringView Value, UINT64 Mode) {
  PoolPtr<CHAR16> Name(Value.Dup());
  SHELL_FILE_HANDLE File = nullptr;
  // When the name cannot be copied, the shell is not called and the out-of-memory status is made
  // up here, so an "open=" line is printed in either case.
  EFI_STATUS Status = Name ? Shell->OpenFileByName(Name.Get(), &File, Mode) : EFI_OUT_OF_RESOURCES;
  StatusFact(u"open", Status);
  return EFI_ERROR(Status) ? nullptr : File;
}

// Reads up to Capacity bytes (at most 255) and writes "<Label>=0x<status>
// size=<bytes> text=<the bytes as characters, line ends left out>".
void ReadBytesFact(const CHAR16 *Label, SHELL_FILE_HANDLE File, UINTN Capacity) {
  UINT8 Bytes[256];
  // Keeps the request within the buffer: 64 stays 64, while 256 or more becomes 255.
  UINTN Size = Capacity < sizeof(Bytes) ? Capacity : sizeof(Bytes) - 1;
  // Size goes in as the room available and comes back as the number of bytes read.
  EFI_STATUS Status = Shell->ReadFile(File, &Size, Bytes);
  StringBuilder Line;
  Line.Append(Label).Append(u"=0x").AppendHex(Status).Append(u" size=").AppendDecimal(Size).Append(u" text=");
  // The second bound protects the buffer if a failing read leaves a larger Size behind. Each byte
  // is widened to one character, with no decoding of multi-byte text.
  for (UINTN I = 0; I < Size && I < sizeof(Bytes); ++I)
    if (Bytes[I] != u'\r' && Bytes[I] != u'\n') Line.Append((CHAR16)Bytes[I]);
  WriteLine(Line);
}

void DoRead(StringView Value) {
  SHELL_FILE_HANDLE File = OpenFact(Value, EFI_FILE_MODE_READ);
  if (File == nullptr) return;
  // A single read, so only the first 255 bytes of a longer file are shown.
  ReadBytesFact(u"read", File, 255);
  StatusFact(u"close", Shell->CloseFile(File));
}

void DoReadText(StringView Value) {
  SHELL_FILE_HANDLE File = OpenFact(Value, EFI_FILE_MODE_READ);
  if (File == nullptr) return;
  CHAR16 Text[128];
  // Room for 128 characters, that is 256 bytes; Size stays in bytes throughout.
  UINTN Size = sizeof(Text);
  EFI_STATUS Status = Shell->ReadFile(File, &Size, Text);
  StringBuilder Line;
  Line.Append(u"read=0x").AppendHex(Status).Append(u" size=").AppendDecimal(Size).Append(u" text=");
  // Whole characters only: 5 bytes read give 2 characters, and the odd byte is left out of the
  // text but still counted in "size=".
  for (UINTN I = 0; I < Size / sizeof(CHAR16) && I < 128; ++I)
    if (Text[I] != u'\r' && Text[I] != u'\n' && Text[I] != 0xFEFF) Line.Append(Text[I]);
  WriteLine(Line);
  StatusFact(u"close", Shell->CloseFile(File));
}

void DoFindInDir(StringView Value) {
  SHELL_FILE_HANDLE Directory = OpenFact(Value, EFI_FILE_MODE_READ);
  if (Directory == nullptr) return;
  EFI_SHELL_FILE_INFO *List = nullptr;
  EFI_STATUS Status = Shell->FindFilesInDir(Directory, &List);
  StatusFact(u"findindir", Status);
  // A successful search may still give no list, in which case there is nothing to walk or free.
  if (!EFI_ERROR(Status) && List != nullptr) {
    // The list is circular and List itself is its head, not a file, so the walk starts at the next
    // entry and stops on coming back to the head. The cast below works because Link is the first
    // member of EFI_SHELL_FILE_INFO.
    for (LIST_ENTRY *Node = List->Link.ForwardLink; Node != &List->Link; Node = Node->ForwardLink)
      Fact(u"found", reinterpret_cast<EFI_SHELL_FILE_INFO *>(Node)->FullName);
    StatusFact(u"freelist", Shell->FreeFileList(&List));
  }
  // Reached whether or not the search worked, as the directory handle is this function's own.
  // FindFilesInDir does not take it over.
  StatusFact(u"close", Shell->CloseFile(Directory));
}

void DoFind(StringView Value) {
  PoolPtr<CHAR16> Pattern(Value.Dup());
  EFI_SHELL_FILE_INFO *List = nullptr;
  EFI_STATUS Status = Shell->FindFiles(Pattern.Get(), &List);
  StatusFact(u"find", Status);
  if (EFI_ERROR(Status) || List == nullptr) return;
  // The same circular walk as in DoFindInDir, with the head skipped. The names live in the list,
  // so they are printed before it is freed.
  for (LIST_ENTRY *Node = List->Link.ForwardLink; Node != &List->Link; Node = Node->ForwardLink)
    Fact(u"found", reinterpret_cast<EFI_SHELL_FILE_INFO *>(Node)->FullName);
  StatusFact(u"freelist", Shell->FreeFileList(&List));
}

void ShowDeviceName(EFI_HANDLE Handle) {
  CHAR16 *Name = nullptr;
  // Both flags are set, so the shell may answer with a driver's component name or with the device
  // path as text. The name is allocated for the caller, who frees it below.
  EFI_STATUS Status = Shell->GetDeviceName(Handle, EFI_DEVICE_NAME_USE_COMPONENT_NAME | EFI_DEVICE_NAME_USE_DEVICE_PATH,
                                           const_cast<CHAR8 *>("en"), &Name);
  StringBuilder Line;
  Line.Append(u"devicename=0x").AppendHex(Status);
  if (!EFI_ERROR(Status) && Name != nullptr) Line.Append(u' ').Append(Name);
  WriteLine(Line);
  FreePool(Name);
}

void DoDeviceName(StringView Value) {
  PoolPtr<CHAR16> Map(Value.Dup());
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(MapPathCopy(Map.Get()));
  // LocateDevicePath moves the pointer it is given past the part it matched. Walking a second
  // pointer leaves Path at the start of the allocation, which is the address that must be freed.
  EFI_DEVICE_PATH_PROTOCOL *Walk = Path.Get();
  EFI_HANDLE Device = nullptr;
  if (!Path || gBS->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Walk, &Device) != EFI_SUCCESS) {
    Fact(u"devicename", u"no device");
    return;
  }
  ShowDeviceName(Device);
}

// A protocol of this client's own, installed and removed again so that the
// handle that carried it is gone.
constexpr EFI_GUID ClientGuid = {0x7D1E4B92, 0x0A3C, 0x4E55, {0x8B, 0x6F, 0x21, 0xC9, 0x3E, 0x77, 0x50, 0xA4}};
// Only its address is used, as the interface pointer to install and remove; the value is not read.
UINT32 ClientInterface;

void DoStaleName(StringView) {
  EFI_GUID Guid = ClientGuid;
  // A null handle makes the firmware create a new one for this protocol.
  EFI_HANDLE Handle = nullptr;
  StatusFact(u"install", gBS->InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, &ClientInterface));
  // Removing the last protocol destroys the handle, yet the variable keeps its old value. That
  // stale value is what ShowDeviceName passes on next, so the install and uninstall must come
  // first.
  StatusFact(u"uninstall", gBS->UninstallProtocolInterface(Handle, &Guid, &ClientInterface));
  ShowDeviceName(Handle);
}

void DoGuids(StringView) {
  const CHAR16 *Name = nullptr;
  EFI_STATUS Status = Shell->GetGuidName(&gEfiShellProtocolGuid, &Name);
  StringBuilder Line;
  Line.Append(u"guidname=0x").AppendHex(Status).Append(u' ').Append(!EFI_ERROR(Status) && Name ? Name : u"");
  WriteLine(Line);
  EFI_GUID Guid = ClientGuid;
  // Must run before the registration below, since it asks about a GUID that this function has not
  // named yet.
  StatusFact(u"unnamed", Shell->GetGuidName(&Guid, &Name));
  StatusFact(u"register", Shell->RegisterGuidName(&Guid, u"ShellClientGuid"));
  // A second name for the same GUID. The "named=" line further down shows which name the shell
  // kept.
  StatusFact(u"again", Shell->RegisterGuidName(&Guid, u"OtherName"));
  // Zeroed so that a failed lookup leaves a value different from ClientGuid and "same=" prints
  // "no".
  EFI_GUID Back = {};
  Status = Shell->GetGuidFromName(u"ShellClientGuid", &Back);
  StatusFact(u"fromname", Status);
  Fact(u"same", CompareMem(&Back, &Guid, sizeof(Guid)) == 0 ? u"yes" : u"no");
  Status = Shell->GetGuidName(&Guid, &Name);
  Fact(u"named", !EFI_ERROR(Status) && Name ? Name : u"(none)");
  StatusFact(u"nullguid", Shell->RegisterGuidName(nullptr, u"x"));
  StatusFact(u"nullname", Shell->GetGuidFromName(nullptr, &Back));
  StatusFact(u"unknownname", Shell->GetGuidFromName(u"NoSuchGuidName", &Back));
}

void DoGetAlias(StringView Value) {
  PoolPtr<CHAR16> Name(Value.Dup());
  BOOLEAN Volatile = FALSE;
  const CHAR16 *Text = Shell->GetAlias(Name.Get(), &Volatile);
  StringBuilder Line;
  Line.Append(u"getalias ").Append(Value).Append(u'=');
  if (Text == nullptr)
    Line.Append(u"(none)");
  else
    Line.Append(Text).Append(Volatile ? u" volatile" : u" stored");
  WriteLine(Line);
}

void DoSetAlias(StringView Value) {
  Pair P;
  if (!Split(Value, &P)) return;
  // The shell takes the command first and the alias second, the reverse of the word's order:
  // setalias=ll=ls passes "ls", then "ll". The two TRUE values are replace and volatile.
  StatusFact(u"setalias", Shell->SetAlias(P.Value.Get(), P.Name.Get(), TRUE, TRUE));
}

void DoDelAlias(StringView Value) {
  PoolPtr<CHAR16> Name(Value.Dup());
  // With a null second argument, the first one names the alias to delete, although setalias= puts
  // the command in that place.
  StatusFact(u"delalias", Shell->SetAlias(Name.Get(), nullptr, TRUE, TRUE));
}

void DoState(StringView) {
  Fact(u"batch", Shell->BatchIsActive() ? u"yes" : u"no");
  Fact(u"root", Shell->IsRootShell() ? u"yes" : u"no");
  // Each switch is read back right after it is set. The order matters beyond this function too, as
  // page breaks are left off afterwards.
  Shell->EnablePageBreak();
  Fact(u"pagebreak after enable", Shell->GetPageBreak() ? u"on" : u"off");
  Shell->DisablePageBreak();
  Fact(u"pagebreak after disable", Shell->GetPageBreak() ? u"on" : u"off");
}

void DoMapNames(StringView Value) {
  PoolPtr<CHAR16> Map(Value.Dup());
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(MapPathCopy(Map.Get()));
  if (!Path) {
    Fact(u"mapnames", u"no device path");
    return;
  }
  // GetMapFromDevicePath may advance the pointer it is given, so a second one is passed and Path
  // keeps the address to free.
  EFI_DEVICE_PATH_PROTOCOL *Walk = Path.Get();
  const CHAR16 *Names = Shell->GetMapFromDevicePath(&Walk);
  Fact(u"mapnames", Names != nullptr ? Names : u"(none)");
  // Tells how far the shell moved the pointer: "yes" means it stands on the final end node, with
  // no part of the path left over.
  bool AtEnd = Walk->Type == END_DEVICE_PATH_TYPE && Walk->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
  Fact(u"atend", AtEnd ? u"yes" : u"no");
}

void DoSetMap(StringView Value) {
  Pair P;
  if (!Split(Value, &P)) return;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(MapPathCopy(P.Value.Get()));
  // setmap=tmp:=fs0: looks up the path of "fs0:" and gives it the name "tmp:". If no path can be
  // copied, the not-found status comes from here and SetMap is not called.
  StatusFact(u"setmap", Path ? Shell->SetMap(Path.Get(), P.Name.Get()) : EFI_NOT_FOUND);
}

void DoDelMap(StringView Value) {
  PoolPtr<CHAR16> Map(Value.Dup());
  StatusFact(u"delmap", Shell->SetMap(nullptr, Map.Get()));
}

void DoFilePath(StringView Value) {
  PoolPtr<CHAR16> Path(Value.Dup());
  // This path and the text made from it below are both allocated for the caller, so each is held
  // in a PoolPtr.
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Device(Shell->GetDevicePathFromFilePath(Path.Get()));
  if (!Device) {
    Fact(u"filepath", u"(no device path)");
    return;
  }
  PoolPtr<CHAR16> Back(Shell->GetFilePathFromDevicePath(Device.Get()));
  Fact(u"filepath", Back ? Back.Get() : u"(none)");
}

void DoSetCurDir(StringView Value) {
  Pair P;
  if (!Split(Value, &P)) return;
  // An empty first half stands for "no file system named": setcurdir==\dir reaches this function
  // as "=\dir", which splits into "" and "\dir", and null is passed with the directory.
  StatusFact(u"setcurdir", Shell->SetCurDir(P.Name.Get()[0] != 0 ? P.Name.Get() : nullptr, P.Value.Get()));
  // Shows the current directory of the current mapping, which need not be the one just set when FS
  // names another mapping.
  ShowCurDir(nullptr);
}

// --- Files written, sized, moved in and deleted -----------------------------------------

void DoWrite(StringView Value) {
  Pair P;
  if (!Split(Value, &P)) return;
  SHELL_FILE_HANDLE File = nullptr;
  EFI_STATUS Status = Shell->CreateFile(P.Name.Get(), 0, &File);
  StatusFact(u"create", Status);
  if (EFI_ERROR(Status)) return;
  UINT8 Bytes[256];
  UINTN Size = 0;
  // Keeps the low byte of each character and stops at 256 bytes. No terminator or line end is
  // added, so "abc" writes 3 bytes and an empty text writes none.
  for (const CHAR16 *C = P.Value.Get(); *C != 0 && Size < sizeof(Bytes); ++C) Bytes[Size++] = (UINT8)*C;
  StatusFact(u"write", Shell->WriteFile(File, &Size, Bytes));
  StatusFact(u"close", Shell->CloseFile(File));
}

void DoSize(StringView Value) {
  SHELL_FILE_HANDLE File = OpenFact(Value, EFI_FILE_MODE_READ);
  if (File == nullptr) return;
  // Preset because the line prints the size even when the call fails.
  UINT64 Size = 0;
  EFI_STATUS Status = Shell->GetFileSize(File, &Size);
  StringBuilder Line;
  Line.Append(u"size=0x").AppendHex(Status).Append(u' ').AppendDecimal(Size);
  WriteLine(Line);
  StatusFact(u"close", Shell->CloseFile(File));
}

void DoSeek(StringView Value) {
  Pair P;
  if (!Split(Value, &P)) return;
  UINT64 Position = 0;
  // Builds the number digit by digit and stops at the first character that is not one: "120" goes
  // 1, 12, 120, "12x" gives 12, and an empty text gives 0.
  for (const CHAR16 *C = P.Value.Get(); *C >= u'0' && *C <= u'9'; ++C) Position = Position * 10 + (*C - u'0');
  SHELL_FILE_HANDLE File = nullptr;
  EFI_STATUS Status = Shell->OpenFileByName(P.Name.Get(), &File, EFI_FILE_MODE_READ);
  StatusFact(u"open", Status);
  if (EFI_ERROR(Status)) return;
  StatusFact(u"setpos", Shell->SetFilePosition(File, Position));
  UINT64 Back = 0;
  // Asked before the read below, because reading moves the position on.
  Status = Shell->GetFilePosition(File, &Back);
  StringBuilder Line;
  Line.Append(u"getpos=0x").AppendHex(Status).Append(u' ').AppendDecimal(Back);
  WriteLine(Line);
  UINT8 Bytes[64];
  UINTN Size = sizeof(Bytes);
  // Shows that the read starts at the new position: in a 10-byte file with POS 4, 6 bytes are left
  // to read.
  Status = Shell->ReadFile(File, &Size, Bytes);
  // Empties the builder for the next line; the previous one has already been written out.
  Line.Truncate(0);
  Line.Append(u"read=0x").AppendHex(Status).Append(u" size=").AppendDecimal(Size);
  WriteLine(Line);
  StatusFact(u"close", Shell->CloseFile(File));
}

void DoDelete(StringView Value) {
  PoolPtr<CHAR16> Name(Value.Dup());
  StatusFact(u"delete", Shell->DeleteFileByName(Name.Get()));
}

void DoDeleteHandle(StringView Value) {
  SHELL_FILE_HANDLE File = OpenFact(Value, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
  if (File == nullptr) return;
  // Deleting through a handle also closes it, whatever the status, so no CloseFile follows. The
  // file is opened for writing because deletion needs that access.
  StatusFact(u"deletehandle", Shell->DeleteFile(File));
}

void DoTwice(StringView Value) {
  PoolPtr<CHAR16> Name(Value.Dup());
  SHELL_FILE_HANDLE Writer = nullptr;
  SHELL_FILE_HANDLE Reader = nullptr;
  StatusFact(u"open1", Shell->OpenFileByName(Name.Get(), &Writer, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE));
  StatusFact(u"open2", Shell->OpenFileByName(Name.Get(), &Reader, EFI_FILE_MODE_READ));
  // The two opens are judged by their handles, and if just one worked it is closed here so that it
  // does not leak.
  if (Writer == nullptr || Reader == nullptr) {
    if (Writer != nullptr) Shell->CloseFile(Writer);
    if (Reader != nullptr) Shell->CloseFile(Reader);
    return;
  }
  UINT8 Text[] = {'x', 'y'};
  UINTN Size = sizeof(Text);
  StatusFact(u"write1", Shell->WriteFile(Writer, &Size, Text));
  // Pushes the written bytes out before the other handle reads, so that the result does not hang
  // on buffering in the first handle.
  StatusFact(u"flush1", Shell->FlushFile(Writer));
  // Reader has a position of its own, still at the start. For a file holding "abcd", a read that
  // sees the write gives "xycd".
  ReadBytesFact(u"read2", Reader, 64);
  StatusFact(u"close1", Shell->CloseFile(Writer));
  StatusFact(u"close2", Shell->CloseFile(Reader));
}

void DoTiny(StringView Value) {
  SHELL_FILE_HANDLE File = OpenFact(Value, EFI_FILE_MODE_READ);
  if (File == nullptr) return;
  UINT8 Byte = 0;
  // Asks for no bytes but still passes a valid buffer address, so the case is about the size alone
  // and not about a null pointer.
  UINTN Size = 0;
  EFI_STATUS Status = Shell->ReadFile(File, &Size, &Byte);
  StringBuilder Line;
  Line.Append(u"read0=0x").AppendHex(Status).Append(u" size=").AppendDecimal(Size);
  WriteLine(Line);
  // The information block is allocated for the caller, and PoolPtr frees it.
  PoolPtr<EFI_FILE_INFO> Info(Shell->GetFileInfo(File));
  Line.Truncate(0);
  Line.Append(u"info=");
  if (Info)
    Line.Append(Info->FileName)
        .Append(u' ')
        .AppendDecimal(Info->FileSize)
        .Append(Info->Attribute & EFI_FILE_DIRECTORY ? u" dir" : u" file");
  else
    Line.Append(u"(none)");
  WriteLine(Line);
  StatusFact(u"close", Shell->CloseFile(File));
}

// --- The parameters protocol ---------------------------------------------------------

void DoArgv(StringView) {
  StringBuilder Line;
  Line.Append(u"argc=").AppendDecimal(Parameters->Argc);
  WriteLine(Line);
  // Starts at 0, unlike the loop in ImageMain, so the entry for the program itself is listed as
  // well.
  for (UINTN I = 0; I < Parameters->Argc; ++I) {
    Line.Truncate(0);
    Line.Append(u"argv[").AppendDecimal(I).Append(u"]=").Append(Parameters->Argv[I] ? Parameters->Argv[I] : u"(null)");
    WriteLine(Line);
  }
}

void DoStdio(StringView) {
  const CHAR16 Error[] = u"to stderr\r\n";
  // Leaves out the terminating null: the array takes 24 bytes, of which 22 are text.
  UINTN Size = sizeof(Error) - sizeof(CHAR16);
  EFI_STATUS Status = Shell->WriteFile(Parameters->StdErr, &Size, const_cast<CHAR16 *>(Error));
  StatusFact(u"stderr", Status);
  UINT64 Total = 0;
  CHAR16 Buffer[64];
  StringBuilder Text;
  // The bound ends the loop even if the input never does: at most 64 reads of 128 bytes, so 8192
  // bytes.
  for (int Reads = 0; Reads < 64; ++Reads) {
    // Set again on each round, because ReadFile replaces it with the count it delivered.
    Size = sizeof(Buffer);
    Status = Shell->ReadFile(Parameters->StdIn, &Size, Buffer);
    if (EFI_ERROR(Status) || Size == 0) break;
    // Counts raw bytes, including line ends and byte order marks that the text leaves out, so
    // "bytes=" can exceed twice the length of "text=".
    Total += Size;
    for (UINTN I = 0; I < Size / sizeof(CHAR16); ++I)
      if (Buffer[I] != u'\r' && Buffer[I] != u'\n' && Buffer[I] != 0xFEFF) Text.Append(Buffer[I]);
  }
  StringBuilder Line;
  // The status is that of the last read, the one that ended the loop unless the bound did.
  Line.Append(u"stdin=0x")
      .AppendHex(Status)
      .Append(u" bytes=")
      .AppendDecimal(Total)
      .Append(u" text=")
      .Append(Text.View());
  WriteLine(Line);
}

void DoHelp(StringView Value) {
  PoolPtr<CHAR16> Name(Value.Dup());
  CHAR16 *Text = nullptr;
  // Only the NAME section is asked for. The text is allocated for the caller and freed at the end.
  EFI_STATUS Status = Shell->GetHelpText(Name.Get(), u"NAME", &Text);
  StringBuilder Line;
  Line.Append(u"help=0x").AppendHex(Status);
  WriteLine(Line);
  if (!EFI_ERROR(Status) && Text != nullptr) {
    Line.Truncate(0);
    // Line ends are dropped so that help of several lines still makes a single output line.
    for (const CHAR16 *C = Text; *C != 0; ++C)
      if (*C != u'\r' && *C != u'\n') Line.Append(*C);
    Fact(u"helptext", Line.View());
  }
  FreePool(Text);
}

void DoNulls(StringView) {
  SHELL_FILE_HANDLE File = nullptr;
  UINT64 Size = 0;
  StatusFact(u"open null name", Shell->OpenFileByName(nullptr, &File, EFI_FILE_MODE_READ));
  StatusFact(u"open null handle", Shell->OpenFileByName(u"x", nullptr, EFI_FILE_MODE_READ));
  StatusFact(u"open empty", Shell->OpenFileByName(u"", &File, EFI_FILE_MODE_READ));
  // An empty name may open something, so a handle that came back is closed and cleared before File
  // is used again.
  if (File != nullptr) Shell->CloseFile(File);
  File = nullptr;
  StatusFact(u"create null", Shell->CreateFile(nullptr, 0, &File));
  StatusFact(u"delete null", Shell->DeleteFileByName(nullptr));
  StatusFact(u"close null", Shell->CloseFile(nullptr));
  StatusFact(u"size null", Shell->GetFileSize(nullptr, &Size));
  StatusFact(u"read null", Shell->ReadFile(nullptr, nullptr, nullptr));
  StatusFact(u"find null", Shell->FindFiles(nullptr, nullptr));
  StatusFact(u"freelist null", Shell->FreeFileList(nullptr));
  StatusFact(u"setcurdir null", Shell->SetCurDir(nullptr, nullptr));
  StatusFact(u"setenv null", Shell->SetEnv(nullptr, u"x", TRUE));
  StatusFact(u"setalias null", Shell->SetAlias(nullptr, nullptr, TRUE, TRUE));
  StatusFact(u"execute null parent", Shell->Execute(nullptr, const_cast<CHAR16 *>(u"echo x"), nullptr, nullptr));
  const CHAR16 *Text = Shell->GetEnv(u"");
  Fact(u"getenv empty", Text != nullptr ? Text : u"(none)");
  Text = Shell->GetCurDir(u"");
  Fact(u"getcurdir empty", Text != nullptr ? Text : u"(none)");
  Text = Shell->GetAlias(u"", nullptr);
  Fact(u"getalias empty", Text != nullptr ? Text : u"(none)");
  EFI_DEVICE_PATH_PROTOCOL *Path = Shell->GetDevicePathFromFilePath(u"");
  Fact(u"filepath empty", Path != nullptr ? u"path" : u"(none)");
  // Results of the path conversions belong to the caller, unlike the texts from GetEnv, GetCurDir
  // and GetAlias around them, which are not freed.
  FreePool(Path);
  CHAR16 *Back = Shell->GetFilePathFromDevicePath(nullptr);
  Fact(u"devicepath null", Back != nullptr ? Back : u"(none)");
  FreePool(Back);
  // Null at the outer level: no pointer to a path at all. The call with NoPath further down tests
  // the inner level, a valid pointer that holds a null path.
  Text = Shell->GetMapFromDevicePath(nullptr);
  Fact(u"mapfrom null", Text != nullptr ? Text : u"(none)");
  CHAR16 *Help = nullptr;
  StatusFact(u"help null", Shell->GetHelpText(nullptr, nullptr, &Help));
  FreePool(Help);
  StatusFact(u"help null out", Shell->GetHelpText(u"ls", nullptr, nullptr));
  CHAR16 *Name = nullptr;
  StatusFact(u"devicename null", Shell->GetDeviceName(nullptr, EFI_DEVICE_NAME_USE_DEVICE_PATH, nullptr, &Name));
  FreePool(Name);
  EFI_GUID Guid = {};
  StatusFact(u"guidfromname empty", Shell->GetGuidFromName(u"", &Guid));
  EFI_DEVICE_PATH_PROTOCOL *NoPath = nullptr;
  Text = Shell->GetMapFromDevicePath(&NoPath);
  Fact(u"mapfrom null path", Text != nullptr ? Text : u"(none)");
  StatusFact(u"setmap empty", Shell->SetMap(nullptr, u""));
  // A null name asks for the list of all variable names, not for one value. That list has nulls
  // between its names, so only its presence is reported.
  Fact(u"getenv null", Shell->GetEnv(nullptr) != nullptr ? u"names" : u"(none)");
  Fact(u"getalias null", Shell->GetAlias(nullptr, nullptr) != nullptr ? u"names" : u"(none)");
}

// Ties a word to its function. Run gets the text after the first '=', or an empty view if there
// was none.
struct Word {
  const CHAR16 *Name;
  void (*Run)(StringView Value);
};
// Interpret searches this table from the top, so a new word works only once it has an entry here.
const Word Words[] = {
    {u"env", DoEnv},           {u"execute", DoExecute},       {u"executeenv", DoExecuteEnv}, {u"getenv", DoGetEnv},
    {u"setenv", DoSetEnv},     {u"curdir", DoCurDir},         {u"curdirof", DoCurDirOf},     {u"read", DoRead},
    {u"find", DoFind},         {u"devicename", DoDeviceName}, {u"stalename", DoStaleName},   {u"guids", DoGuids},
    {u"getalias", DoGetAlias}, {u"setalias", DoSetAlias},     {u"delalias", DoDelAlias},     {u"state", DoState},
    {u"mapnames", DoMapNames}, {u"setmap", DoSetMap},         {u"delmap", DoDelMap},
    {u"filepath", DoFilePath}, {u"setcurdir", DoSetCurDir},
    {u"write", DoWrite},       {u"size", DoSize},             {u"seek", DoSeek},             {u"delete", DoDelete},
    {u"deletehandle", DoDeleteHandle}, {u"twice", DoTwice},   {u"tiny", DoTiny},             {u"argv", DoArgv},
    {u"stdio", DoStdio},       {u"help", DoHelp},             {u"nulls", DoNulls},           {u"readtext", DoReadText},
    {u"findindir", DoFindInDir},     {u"executenull", DoExecuteNull},
};

void Interpret(const CHAR16 *Argument) {
  StringView Text(Argument);
  // Find gives the text's length when there is no '=', so Name is then the whole argument. For
  // "env=A=B" it gives 3: Name is "env" and Value is "A=B", which DoEnv stores as one pair.
  UINTN Equals = Text.Find(u'=');
  StringView Name = Text.Sub(0, Equals);
  StringView Value = Equals < Text.Length ? Text.Sub(Equals + 1) : StringView();
  // Whole names are compared, so "executeenv" is not taken for "execute" whatever their order in
  // the table.
  for (const Word &W : Words)
    if (Name.Equals(StringView(W.Name))) return W.Run(Value);
  // Prints the argument in full, and the run goes on with the next one.
  Fact(u"unknown", Text);
}

}  // namespace

EFI_STATUS EFIAPI ImageMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *) {
  Self = ImageHandle;
  void *Interface = nullptr;
  // Fails when the image was started without shell parameters. There is then no standard output to
  // report on, so the returned status is the only sign. Opening with GET_PROTOCOL needs no
  // matching close.
  if (gBS->OpenProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, &Interface, ImageHandle, nullptr,
                        EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS)
    return EFI_UNSUPPORTED;
  Parameters = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(Interface);
  if (gBS->LocateProtocol(&gEfiShellProtocolGuid, nullptr, &Interface) != EFI_SUCCESS) return EFI_UNSUPPORTED;
  Shell = static_cast<EFI_SHELL_PROTOCOL *>(Interface);
  // Entry 0 stands for the program itself, so the words start at 1.
  for (UINTN I = 1; Parameters->Argv != nullptr && I < Parameters->Argc; ++I)
    if (Parameters->Argv[I] != nullptr) Interpret(Parameters->Argv[I]);
  // Freed only after the last word, since any executeenv= reads the list. The firmware does not
  // release an application's pool memory when it returns.
  for (UINTN I = 0; I < Pairs; ++I) FreePool(Environment[I]);
  return EFI_SUCCESS;
}
