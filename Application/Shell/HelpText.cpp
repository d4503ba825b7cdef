// Where manual pages come from. Every source ends in the one manual parser,
// texts held in memory through a UCS-2 memory file; the first source whose
// page the parser accepts for the sections asked gives the answer.
#include <Application/Shell/FileObjects.h>
#include <Application/Shell/FileServices.h>
#include <Application/Shell/HelpText.h>
#include <Application/Shell/Shell.h>
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Support/DevicePathUtil.h>
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Globals.h>
#include <Library/Support/ManualParser.h>
#include <Library/Support/Messages.h>
#include <Library/Support/Text.h>

namespace {

// Parses a page held in memory.
EFI_STATUS ParseManualText(const CHAR16 *Text, const CHAR16 *Command, const CHAR16 *Sections, CHAR16 **HelpText) {
  if (Text == nullptr || *Text == 0) return EFI_NOT_FOUND;
  EFI_FILE_PROTOCOL *File = CreateMemoryFile(TRUE);
  if (File == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Size = StrLen(Text) * sizeof(CHAR16);
  EFI_STATUS Status = File->Write(File, &Size, const_cast<CHAR16 *>(Text));
  if (!EFI_ERROR(Status)) Status = File->SetPosition(File, 0);
  if (!EFI_ERROR(Status)) Status = ParseManualFile(File, Command, Sections, HelpText);
  File->Close(File);
  return Status;
}

bool EndsWith(StringView Text, StringView Ending, bool IgnoreCase) {
  if (Text.Length < Ending.Length) return false;
  StringView Tail = Text.Sub(Text.Length - Ending.Length);
  if (!IgnoreCase) return Tail.Equals(Ending);
  for (UINTN I = 0; I < Tail.Length; ++I)
    if (CharToUpper(Tail[I]) != CharToUpper(Ending[I])) return false;
  return true;
}

// The registry knows a command by its own name; "ls.efi" names ls too.
CommandEntry *EntryOf(const CHAR16 *Command, StringView Stripped) {
  if (CommandEntry *Entry = FindCommandEntry(Command)) return Entry;
  PoolPtr<CHAR16> Name(Stripped.Dup());
  return Name ? FindCommandEntry(Name.Get()) : nullptr;
}

EFI_STATUS FromStringPackage(CommandEntry *Entry, const CHAR16 *Command, const CHAR16 *Sections, CHAR16 **Out) {
  if (Entry == nullptr || Entry->StringPackage == nullptr) return EFI_NOT_FOUND;
  PoolPtr<CHAR16> Page(GetMessageString(Entry->StringPackage, Entry->HelpToken, nullptr));
  return ParseManualText(Page.Get(), Command, Sections, Out);
}

EFI_STATUS FromDynamicCommand(const CHAR16 *Command, const CHAR16 *Sections, CHAR16 **Out) {
  EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *Dynamic = FindDynamicCommand(Command);
  if (Dynamic == nullptr || Dynamic->GetHelp == nullptr) return EFI_NOT_FOUND;
  // The text is the caller's to free, as the protocol has it.
  PoolPtr<CHAR16> Page(Dynamic->GetHelp(Dynamic, "en"));
  return ParseManualText(Page.Get(), Command, Sections, Out);
}

// A file of that name found along the current directory and path, else at
// the root of the device the shell was loaded from. Exactly one of Name
// (a shell path) and Root (the opened root, with the file's name in Leaf)
// is set on success.
struct FoundFile {
  PoolPtr<CHAR16> Name;
  SHELL_FILE_HANDLE Root = nullptr;
  // The root was opened through the shell's file services, which gave it
  // a name; the name goes with the handle.
  ~FoundFile() {
    if (Root == nullptr) return;
    ForgetHandleName(Root);
    Root->Close(Root);
  }
};

EFI_STATUS Find(const CHAR16 *FileName, FoundFile *Found) {
  Found->Name.Reset(FindFileInPath(FileName));
  if (Found->Name) return EFI_SUCCESS;
  if (ShellCore.ImageDevicePath == nullptr) return EFI_NOT_FOUND;
  SHELL_FILE_HANDLE Root = nullptr;
  if (OpenRootOfDevicePath(ShellCore.ImageDevicePath, &Root) != EFI_SUCCESS || Root == nullptr) return EFI_NOT_FOUND;
  Found->Root = Root;
  EFI_FILE_PROTOCOL *File = nullptr;
  if (Root->Open(Root, &File, const_cast<CHAR16 *>(FileName), EFI_FILE_MODE_READ, 0) != EFI_SUCCESS)
    return EFI_NOT_FOUND;
  bool Directory = HandleIsDirectory(File) == EFI_SUCCESS;
  File->Close(File);
  return Directory ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS FromManualFile(StringView ManualName, const CHAR16 *Command, const CHAR16 *Sections, CHAR16 **Out) {
  StringBuilder FileName;
  FileName.Append(ManualName);
  if (!EndsWith(ManualName, u".man", false)) FileName.Append(u".man");
  TRY(FileName.Status());
  FoundFile Found;
  TRY(Find(FileName.Text(), &Found));
  SHELL_FILE_HANDLE File = nullptr;
  if (Found.Name) {
    TRY(OpenFileByShellName(Found.Name.Get(), &File, EFI_FILE_MODE_READ));
  } else {
    TRY(Found.Root->Open(Found.Root, &File, const_cast<CHAR16 *>(FileName.Text()), EFI_FILE_MODE_READ, 0));
  }
  EFI_STATUS Status = ParseManualFile(File, Command, Sections, Out);
  if (Found.Name)
    CloseShellFile(File);
  else
    File->Close(File);
  return Status;
}

// --- Manuals built into images ----------------------------------------------------

// The vendor node that marks the handle under which an image's package list
// is registered for the time of one look-up.
constexpr EFI_GUID ManualHandleGuid = {0x5B8D0A41, 0x3C6E, 0x4F17, {0x9A, 0x2D, 0x81, 0x4E, 0x67, 0xB0, 0x1C, 0xF3}};

EFI_DEVICE_PATH_PROTOCOL *ManualHandlePath() {
  constexpr UINT16 Length = sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID);
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Node(CreateDeviceNode(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, Length));
  if (!Node) return nullptr;
  CopyMem(reinterpret_cast<UINT8 *>(Node.Get()) + sizeof(EFI_DEVICE_PATH_PROTOCOL), &ManualHandleGuid,
          sizeof(EFI_GUID));
  return AddDevicePathNode(nullptr, Node.Get());
}

// Everything one look-up in an image sets up, taken down in reverse.
struct ImageManual {
  EFI_HANDLE Image = nullptr;
  EFI_HANDLE Handle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *HandlePath = nullptr;
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  EFI_HII_HANDLE Package = nullptr;
  ~ImageManual() {
    if (Package != nullptr) Database->RemovePackageList(Database, Package);
    if (Handle != nullptr) gBS->UninstallProtocolInterface(Handle, &gEfiDevicePathProtocolGuid, HandlePath);
    FreePool(HandlePath);
    if (Image != nullptr) {
      gBS->CloseProtocol(Image, &gEfiHiiPackageListProtocolGuid, gImageHandle, nullptr);
      gBS->UnloadImage(Image);
    }
  }
};

EFI_DEVICE_PATH_PROTOCOL *ImageDevicePathOf(const CHAR16 *FileName, FoundFile &Found) {
  if (Found.Name) return DevicePathFromShellPath(Found.Name.Get());
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> File(MakeFileDevicePath(nullptr, FileName));
  return File ? AppendDevicePath(ShellCore.ImageDevicePath, File.Get()) : nullptr;
}

EFI_STATUS FromImage(StringView ManualName, const CHAR16 *Command, const CHAR16 *Sections, CHAR16 **Out) {
  StringBuilder FileName;
  FileName.Append(EndsWith(ManualName, u".man", false) ? ManualName.Sub(0, ManualName.Length - 4) : ManualName);
  FileName.Append(u".efi");
  TRY(FileName.Status());
  FoundFile Found;
  TRY(Find(FileName.Text(), &Found));
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(ImageDevicePathOf(FileName.Text(), Found));
  if (!Path) return EFI_OUT_OF_RESOURCES;

  ImageManual M;
  if (gBS->LoadImage(FALSE, gImageHandle, Path.Get(), nullptr, 0, &M.Image) != EFI_SUCCESS) {
    M.Image = nullptr;
    return EFI_NOT_FOUND;
  }
  EFI_HII_PACKAGE_LIST_HEADER *List = nullptr;
  if (gBS->OpenProtocol(M.Image, &gEfiHiiPackageListProtocolGuid, reinterpret_cast<VOID **>(&List), gImageHandle,
                        nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS ||
      List == nullptr)
    return EFI_NOT_FOUND;
  if (gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&M.Database)) !=
          EFI_SUCCESS ||
      M.Database == nullptr)
    return EFI_NOT_FOUND;
  M.HandlePath = ManualHandlePath();
  if (M.HandlePath == nullptr) return EFI_OUT_OF_RESOURCES;
  if (gBS->InstallProtocolInterface(&M.Handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, M.HandlePath) !=
      EFI_SUCCESS) {
    M.Handle = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  // A package list the database refuses (a malformed one) holds no manual.
  if (M.Database->NewPackageList(M.Database, List, M.Handle, &M.Package) != EFI_SUCCESS) {
    M.Package = nullptr;
    return EFI_NOT_FOUND;
  }
  for (EFI_STRING_ID Id = 1; Id <= 0xFFFE; ++Id) {
    PoolPtr<CHAR16> Page(GetMessageString(M.Package, Id, nullptr));
    if (!Page) return EFI_NOT_FOUND;
    if (ParseManualText(Page.Get(), Command, Sections, Out) == EFI_SUCCESS) return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

}  // namespace

EFI_STATUS FindHelpText(const CHAR16 *Command, const CHAR16 *Sections, CHAR16 **HelpText) {
  if (Command == nullptr || HelpText == nullptr) return EFI_INVALID_PARAMETER;
  *HelpText = nullptr;
  UINTN Length = StrLenBounded(Command);
  if (Length == 0 || Length > MaxTextLength) return EFI_INVALID_PARAMETER;
  StringView Name(Command, Length);
  StringView Stripped = Length >= 5 && EndsWith(Name, u".efi", true) ? Name.Sub(0, Length - 4) : Name;
  CommandEntry *Entry = EntryOf(Command, Stripped);
  StringView ManualName = Stripped;
  if (Entry != nullptr && Entry->ManualName != nullptr)
    if (const CHAR16 *Manual = Entry->ManualName()) ManualName = StringView(Manual);

  using Source = EFI_STATUS (*)(StringView, const CHAR16 *, const CHAR16 *, CHAR16 **);
  EFI_STATUS Status = FromStringPackage(Entry, Command, Sections, HelpText);
  if (Status == EFI_SUCCESS || Status == EFI_OUT_OF_RESOURCES) return Status;
  Status = FromDynamicCommand(Command, Sections, HelpText);
  if (Status == EFI_SUCCESS || Status == EFI_OUT_OF_RESOURCES) return Status;
  for (Source Next : {FromManualFile, FromImage}) {
    Status = Next(ManualName, Command, Sections, HelpText);
    if (Status == EFI_SUCCESS || Status == EFI_OUT_OF_RESOURCES) return Status;
  }
  return EFI_NOT_FOUND;
}
