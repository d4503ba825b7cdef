// The shell's life: start-up (console wrapper, the two shell protocols, the
// environment, the shell's own options, mappings, banner, variables, Ctrl
// keys), the startup command or script, the prompt loop, and teardown.
#include <Application/Shell/Arguments.h>
#include <Application/Shell/ConsoleLogger.h>
#include <Application/Shell/Environment.h>
#include <Application/Shell/FileObjects.h>
#include <Application/Shell/FileServices.h>
#include <Application/Shell/LineEditor.h>
#include <Library/CommandRegistry/MapTable.h>
#include <Application/Shell/Aliases.h>
#include <Application/Shell/Script.h>
#include <Application/Shell/Shell.h>
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Support/DevicePathUtil.h>
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Library/Support/Options.h>
#include <Library/Support/ShellLib.h>
#include <Strings/ShellStrings.h>

// Brings one shell instance up, runs the command or script it was given, prompts until an exit is
// requested, and takes down what it installed. ShellMain drives this through StartUp, RunStartup,
// the PromptOnce loop and TearDown, which also runs when StartUp failed. The stages share
// ShellCore and ExitRequest, and what start-up allocates or installs is recorded in ShellCore for
// TearDown to release. Order matters in StartUp: the command line is split before its options are
// read, and the break event exists before the Ctrl+C keys are registered.
ShellCoreRecord ShellCore;
ExitRequestRecord ExitRequest;

namespace {

// The package list GUID of the core's string package.
EFI_GUID ShellStringsPackageGuid = {0x5D2C4B7A, 0x3E1F, 0x4A86, {0x9B, 0x20, 0x6C, 0x41, 0xF3, 0x8E, 0x0D, 0x57}};

// A list node that points at the buffer instead of being embedded in it, so a plain pool string
// can be queued without its maker leaving room for a link.
struct QueuedBuffer {
  LIST_ENTRY Link;
  void *Buffer;
};

// Shell protocol instances found at start on other handles, given back at the end.
struct ReplacedShell {
  // Handle and old interface are kept together because ReinstallProtocolInterface needs both to
  // put the previous protocol back.
  EFI_HANDLE Handle;
  EFI_SHELL_PROTOCOL *Old;
};
// Null means that this shell installed its protocol on its own image handle.
// UninstallShellProtocol picks its way of undoing the installation by this pointer, not by the
// count.
ReplacedShell *ReplacedShells;
// Counts the handles really switched over, which can be fewer than were located, because handles
// that no longer answer are skipped.
UINTN ReplacedShellCount;

// Pairs the word typed on the command line with its bit in ShellCore.StartupOptions. Of these
// options, just -delay takes a value, which ReadShellOptions handles itself.
struct StartupOption {
  const CHAR16 *Name;
  UINT16 Bit;
};
const StartupOption StartupOptionTable[] = {
    {u"-startup", StartupRunScript},     {u"-nostartup", StartupNoScript},   {u"-noconsoleout", StartupNoConsoleOut},
    {u"-noconsolein", StartupNoConsoleIn}, {u"-nointerrupt", StartupNoInterrupt}, {u"-nomap", StartupNoMap},
    {u"-noversion", StartupNoVersion},   {u"-delay", StartupDelayGiven},    {u"-exit", StartupExit},
    {u"-nonest", StartupNoNest},
};

// --- Ctrl keys ------------------------------------------------------------------

constexpr UINT32 LeftControl = EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED;
// The shift state is compared as a whole with these two values, so the valid bit must be part of
// them.
constexpr UINT32 RightControl = EFI_SHIFT_STATE_VALID | EFI_RIGHT_CONTROL_PRESSED;

// Called by the firmware whenever a registered key is pressed, possibly in the middle of a
// command. It therefore does no work of its own: it signals an event or sets a flag, which the
// running code looks at later.
EFI_STATUS EFIAPI CtrlKeyNotify(EFI_KEY_DATA *Key) {
  if (Key == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 Shift = Key->KeyState.KeyShiftState;
  // An exact match, not a bit test: Control held together with another shift key or with the other
  // Control key does not count.
  bool Control = Shift == LeftControl || Shift == RightControl;
  CHAR16 C = Key->Key.UnicodeChar;
  // Consoles report Ctrl+C in two ways, as the letter with a Control state or as the control
  // character 0x0003. The second form is accepted whatever the shift state says.
  if ((C == u'c' && Control) || C == 0x0003) {
    if (ShellProtocolInstance.ExecutionBreak == nullptr) return EFI_UNSUPPORTED;
    gBS->SignalEvent(ShellProtocolInstance.ExecutionBreak);
  } else if (C == u's' && Control) {
    // The flag is volatile because it changes here behind the back of the code that is printing.
    ShellCore.OutputHalted = TRUE;
  }
  return EFI_SUCCESS;
}

// Registers keys into the first free slots. Start-up asks for four forms of Ctrl+C and two of
// Ctrl+S, which fills the six KeyNotifySlots exactly, so one more key needs a larger constant.
EFI_STATUS RegisterCtrlKeys(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *Input, std::initializer_list<EFI_KEY_DATA> Keys) {
  for (EFI_KEY_DATA Key : Keys) {
    UINTN Slot = 0;
    while (Slot < KeyNotifySlots && ShellCore.KeyNotifyHandles[Slot] != nullptr) ++Slot;
    // Without a free slot the handle could not be remembered, and the key could not be
    // unregistered at the end.
    if (Slot == KeyNotifySlots) return EFI_OUT_OF_RESOURCES;
    EFI_STATUS Status = Input->RegisterKeyNotify(Input, &Key, CtrlKeyNotify, &ShellCore.KeyNotifyHandles[Slot]);
    if (EFI_ERROR(Status)) return Status;
    // Stored for the same slot as the handle, since a registration must be undone on the protocol
    // instance that made it. Keys registered before a failure stay recorded and are still
    // unregistered by UninstallShellProtocol.
    ShellCore.KeyNotifyProtocol[Slot] = Input;
  }
  return EFI_SUCCESS;
}

EFI_KEY_DATA KeyWith(CHAR16 Character, UINT32 Shift) {
  EFI_KEY_DATA Key{};
  Key.Key.UnicodeChar = Character;
  Key.KeyState.KeyShiftState = Shift;
  return Key;
}

// Gives null, after a message, when the console has no extended input. Callers then go on without
// the Ctrl keys instead of failing the start-up. GET_PROTOCOL access needs no matching
// CloseProtocol.
EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *OpenInputEx() {
  void *Interface = nullptr;
  if (gBS->OpenProtocol(gST->ConsoleInHandle, &gEfiSimpleTextInputExProtocolGuid, &Interface, gImageHandle, nullptr,
                        EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS) {
    PrintMsg(MSG_NO_INPUT_EX, ShellCore.StringPackage);
    return nullptr;
  }
  return static_cast<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *>(Interface);
}

// --- The shell's command line ----------------------------------------------------

// Reads a variable of the shell-variable GUID with its size; null when absent.
EFI_STATUS ReadShellOpt(CHAR16 **Value, UINTN *Size) {
  *Value = nullptr;
  *Size = 0;
  UINTN Needed = 0;
  // A first call with no buffer and size 0 just asks for the size: an existing variable answers
  // EFI_BUFFER_TOO_SMALL and sets Needed.
  EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16 *>(u"ShellOpt"), &gShellVariableGuid, nullptr, &Needed, nullptr);
  // An absent variable is the normal case, reported as success with a null value.
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;
  // The stored text need not end in a null nor fill whole characters: room
  // for the odd byte and a terminator keeps every read inside the buffer.
  auto *Buffer = static_cast<CHAR16 *>(AllocateZeroPool(Needed + (Needed & 1) + sizeof(CHAR16)));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  // With 7 stored bytes, 7 + 1 + 2 = 10 bytes were allocated and zeroed. The text covers three and
  // a half characters, and the fifth stays zero as the terminator.
  Status = gRT->GetVariable(const_cast<CHAR16 *>(u"ShellOpt"), &gShellVariableGuid, nullptr, &Needed, Buffer);
  if (EFI_ERROR(Status)) {
    FreePool(Buffer);
    // The variable can disappear between the two calls, which counts as absent too.
    return Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
  }
  *Value = Buffer;
  *Size = Needed;
  return EFI_SUCCESS;
}

// The shell's command line: the image's load options with the ShellOpt
// variable's options placed right after the image name (or in front when
// the load options begin with an option), so that they stay options.
EFI_STATUS BuildCommandLine(CHAR16 **Line) {
  *Line = nullptr;
  // Stays null when the protocol cannot be opened, and the line is then built from the ShellOpt
  // variable alone.
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  void *Interface = nullptr;
  if (gBS->OpenProtocol(gImageHandle, &gEfiLoadedImageProtocolGuid, &Interface, gImageHandle, nullptr,
                        EFI_OPEN_PROTOCOL_GET_PROTOCOL) == EFI_SUCCESS)
    Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface);
  PoolPtr<CHAR16> ShellOpt;
  UINTN ShellOptSize = 0;
  TRY(ReadShellOpt(ShellOpt.Out(), &ShellOptSize));
  StringView Options;
  if (Loaded != nullptr && Loaded->LoadOptions != nullptr && Loaded->LoadOptionsSize >= sizeof(CHAR16)) {
    // Load options are untrusted: bound them by their size, stop at a null.
    const auto *Text = static_cast<const CHAR16 *>(Loaded->LoadOptions);
    // LoadOptionsSize is in bytes, and the division drops an odd last byte.
    UINTN Characters = Loaded->LoadOptionsSize / sizeof(CHAR16);
    UINTN Length = 0;
    while (Length < Characters && Text[Length] != 0) ++Length;
    Options = StringView(Text, Length);
  }
  // With neither source the line stays null, and CreateShellParameters leaves Argc at 0.
  if (!ShellOpt && Options.Empty()) return EFI_SUCCESS;
  StringBuilder Out;
  UINTN Start = 0;
  while (Start < Options.Length && Options[Start] == u' ') ++Start;
  UINTN FirstEnd = Options.Find(u' ', Start);
  // Blanks in front are skipped for this test only. A first word without a dash is taken as the
  // image name.
  bool ImageNameFirst = Start < Options.Length && Options[Start] != u'-';
  if (ImageNameFirst) Out.Append(Options.Sub(0, FirstEnd)).Append(u' ');
  if (ShellOpt) Out.Append(ShellOpt.Get()).Append(u' ');
  // Load options "Shell.efi -nomap" and ShellOpt "-delay 3" give FirstEnd 9 and the line
  // "Shell.efi -delay 3  -nomap". Load options of "-nomap" alone give "-delay 3 -nomap". Placed at
  // the end, the variable's options would fall behind a startup command and become its arguments.
  Out.Append(ImageNameFirst ? Options.Sub(FirstEnd) : Options);
  *Line = Out.Take();
  return *Line != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

// Gives the shell its own parameters protocol, built like the one it gives to programs. A nested
// shell replaces the interface its parent put on the image handle and takes over the parent's
// streams, so redirection reaches it; a root shell installs a new one on the console objects.
EFI_STATUS CreateShellParameters(EFI_HANDLE ImageHandle) {
  auto *Parameters = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(AllocateZeroPool(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL)));
  if (Parameters == nullptr) return EFI_OUT_OF_RESOURCES;
  // Recorded before the steps that can fail, so that TearDown finds and frees it.
  ShellCore.ShellParameters = Parameters;
  PoolPtr<CHAR16> Line;
  TRY(BuildCommandLine(Line.Out()));
  if (Line) TRY(SplitArguments(Line.Get(), TRUE, &Parameters->Argv, &Parameters->Argc));
  if (ShellCore.ParentParameters != nullptr) {
    Parameters->StdIn = ShellCore.ParentParameters->StdIn;
    Parameters->StdOut = ShellCore.ParentParameters->StdOut;
    Parameters->StdErr = ShellCore.ParentParameters->StdErr;
    return gBS->ReinstallProtocolInterface(ImageHandle, &gEfiShellParametersProtocolGuid, ShellCore.ParentParameters,
                                           Parameters);
  }
  Parameters->StdIn = &ConsoleStdIn;
  Parameters->StdOut = &ConsoleStdOut;
  Parameters->StdErr = &ConsoleStdErr;
  return gBS->InstallProtocolInterface(&ImageHandle, &gEfiShellParametersProtocolGuid, EFI_NATIVE_INTERFACE,
                                       Parameters);
}

// The words were split out of their quotes, so one that holds a blank needs quotes again before it
// goes back into a command line: my tool.efi becomes "my tool.efi". The result is a new pool
// string in both cases.
CHAR16 *QuoteIfBlank(const CHAR16 *Word) {
  return StrChr(Word, u' ') != nullptr ? FormatNew(u"\"%s\"", Word) : StrDup(Word);
}

// Turns the split command line into option bits, the delay, and the startup command with its tail.
// Needs ShellParameters from CreateShellParameters. Options are recognised up to the first other
// word after index 0.
EFI_STATUS ReadShellOptions() {
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = ShellCore.ShellParameters;
  // The mask covers the ten option bits, 0x0001 to 0x0200, whose sum is 0x03FF.
  ShellCore.StartupOptions &= (UINT16)~0x03FF;
  for (UINTN Index = 0; Index < Parameters->Argc; ++Index) {
    const CHAR16 *Entry = Parameters->Argv[Index];
    if (Entry == nullptr) continue;
    const StartupOption *Option = nullptr;
    for (const StartupOption &Candidate : StartupOptionTable)
      if (StriColl(Entry, Candidate.Name) == 0) Option = &Candidate;
    // Tested before the image name is skipped, so an option at index 0 counts when the load
    // options carry no image name.
    if (Option != nullptr) {
      ShellCore.StartupOptions |= Option->Bit;
      if (Option->Bit == StartupDelayGiven && Index + 1 < Parameters->Argc && Parameters->Argv[Index + 1] != nullptr) {
        const CHAR16 *Value = Parameters->Argv[Index + 1];
        // The value may be written with a colon in front, so "-delay :3" and "-delay 3" both set
        // 3.
        if (*Value == u':') ++Value;
        UINT64 Delay = 0;
        if (TextToNumber(Value, &Delay, FALSE, FALSE) == EFI_SUCCESS) {
          ShellCore.StartupDelay = Delay;
          // Skips the value just used. When the next word is not a number the delay keeps its
          // earlier value, and that word is looked at in its own right on the next pass.
          ++Index;
        }
      }
      continue;
    }
    // An unknown option ends the start-up, so a mistyped option is not taken for a command.
    if (*Entry == u'-') {
      PrintMsg(MSG_BAD_SHELL_OPTION, ShellCore.StringPackage, Entry);
      return EFI_INVALID_PARAMETER;
    }
    if (Index == 0) continue;  // the image's own name
    // The first other word is the startup command; everything after it is
    // its tail, never options of the shell.
    ShellCore.StartupCommand = QuoteIfBlank(Entry);
    if (ShellCore.StartupCommand == nullptr) return EFI_OUT_OF_RESOURCES;
    // A startup command takes the place of startup.nsh, unless -startup was given too: RunStartup
    // tests that bit first.
    ShellCore.StartupOptions |= StartupNoScript;
    // For the words copy, "a b" and c, StartupCommand is copy and the tail becomes "a b" c, with
    // the quotes put back around the word that holds a blank.
    StringBuilder Tail;
    for (UINTN Rest = Index + 1; Rest < Parameters->Argc; ++Rest) {
      if (Parameters->Argv[Rest] == nullptr) continue;
      if (Tail.Length() != 0) Tail.Append(u' ');
      if (StrChr(Parameters->Argv[Rest], u' ') != nullptr)
        Tail.Append(u'"').Append(Parameters->Argv[Rest]).Append(u'"');
      else
        Tail.Append(Parameters->Argv[Rest]);
    }
    if (Tail.Failed()) return EFI_OUT_OF_RESOURCES;  // never run the command with words missing
    // An empty tail stays null, which RunStartup takes to mean the command stands alone.
    if (Tail.Length() != 0) {
      ShellCore.StartupCommandTail = Tail.Take();
      if (ShellCore.StartupCommandTail == nullptr) return EFI_OUT_OF_RESOURCES;
    }
    break;
  }
  return EFI_SUCCESS;
}

// Makes ShellProtocolInstance the shell protocol of the system. When other handles already carry
// one, their interfaces are replaced and remembered, so that an image finds this shell whichever
// handle it looks at. Otherwise the protocol goes on the shell's own image handle.
EFI_STATUS InstallShellProtocol(EFI_HANDLE ImageHandle) {
  UINTN Size = 0;
  // Size 0 makes the call report EFI_BUFFER_TOO_SMALL when there are handles, and another error
  // when there are none.
  EFI_STATUS Status = gBS->LocateHandle(ByProtocol, &gEfiShellProtocolGuid, nullptr, &Size, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    PoolPtr<EFI_HANDLE> Handles(static_cast<EFI_HANDLE *>(AllocateZeroPool(Size)));
    if (!Handles) return EFI_OUT_OF_RESOURCES;
    TRY(gBS->LocateHandle(ByProtocol, &gEfiShellProtocolGuid, nullptr, &Size, Handles.Get()));
    UINTN Count = Size / sizeof(EFI_HANDLE);
    ReplacedShells = AllocateArray<ReplacedShell>(Count);
    if (ReplacedShells == nullptr) return EFI_OUT_OF_RESOURCES;
    for (UINTN I = 0; I < Count; ++I) {
      void *Old = nullptr;
      if (gBS->HandleProtocol(Handles[I], &gEfiShellProtocolGuid, &Old) != EFI_SUCCESS) continue;
      TRY(gBS->ReinstallProtocolInterface(Handles[I], &gEfiShellProtocolGuid, Old, &ShellProtocolInstance));
      // Recorded after the switch succeeded, and packed without gaps, so the undo loop touches
      // just the handles that were changed.
      ReplacedShells[ReplacedShellCount++] = {Handles[I], static_cast<EFI_SHELL_PROTOCOL *>(Old)};
    }
    ShellCore.ShellProtocolInstalled = TRUE;
    return EFI_SUCCESS;
  }
  TRY(gBS->InstallProtocolInterface(&ImageHandle, &gEfiShellProtocolGuid, EFI_NATIVE_INTERFACE,
                                    &ShellProtocolInstance));
  ShellCore.ShellProtocolInstalled = TRUE;
  return EFI_SUCCESS;
}

// Undoes InstallShellProtocol, then closes the break event and unregisters the Ctrl keys. The
// installed flag makes a second call, or a call after an installation that did not finish, return
// at once.
void UninstallShellProtocol(EFI_HANDLE ImageHandle) {
  if (!ShellCore.ShellProtocolInstalled) return;
  // A nested shell leaves cwd in place, because its parent goes on using it.
  if (ShellCore.RootInstance) StoreEnvVariable(u"cwd", nullptr, TRUE);
  if (ReplacedShells != nullptr) {
    for (UINTN I = 0; I < ReplacedShellCount; ++I)
      gBS->ReinstallProtocolInterface(ReplacedShells[I].Handle, &gEfiShellProtocolGuid, &ShellProtocolInstance,
                                      ReplacedShells[I].Old);
    FreePool(ReplacedShells);
    ReplacedShells = nullptr;
    ReplacedShellCount = 0;
  } else {
    gBS->UninstallProtocolInterface(ImageHandle, &gEfiShellProtocolGuid, &ShellProtocolInstance);
  }
  if (ShellProtocolInstance.ExecutionBreak != nullptr) {
    gBS->CloseEvent(ShellProtocolInstance.ExecutionBreak);
    // CtrlKeyNotify tests this pointer, and the keys stay registered until the loop below has run.
    ShellProtocolInstance.ExecutionBreak = nullptr;
  }
  for (UINTN Slot = 0; Slot < KeyNotifySlots; ++Slot)
    if (ShellCore.KeyNotifyHandles[Slot] != nullptr) {
      ShellCore.KeyNotifyProtocol[Slot]->UnregisterKeyNotify(ShellCore.KeyNotifyProtocol[Slot],
                                                             ShellCore.KeyNotifyHandles[Slot]);
      ShellCore.KeyNotifyHandles[Slot] = nullptr;
    }
  ShellCore.ShellProtocolInstalled = FALSE;
}

void PrintBanner() {
  INT32 Row = gST->ConOut->Mode->CursorRow;
  PrintMessage(0, Row, nullptr, MSG_BANNER_SHELL, ShellCore.StringPackage, u"Interactive",
               ShellProtocolInstance.MajorVersion, ShellProtocolInstance.MinorVersion);
  PrintMsg(MSG_BANNER_SUPPLIER, ShellCore.StringPackage, u"Quennix");
  // The upper 16 bits hold the major and the lower 16 the minor number: 0x00020046 gives 2 and 70.
  UINT32 Revision = gST->Hdr.Revision;
  PrintMsg(MSG_BANNER_FIRMWARE, ShellCore.StringPackage, Revision >> 16, Revision & 0xFFFF, gST->FirmwareVendor,
           gST->FirmwareRevision);
}

EFI_STATUS SetShellVariables() {
  // The aliases come from a list filled elsewhere and are installed here because the environment
  // has been loaded by now.
  for (BuiltinAlias *A : RECORDS(&BuiltinAliasList, BuiltinAlias, Link)) InstallBuiltinAlias(A->Command, A->Alias);
  if (ProfilesText != nullptr) StoreEnvVariable(u"profiles", ProfilesText, TRUE);
  StoreEnvVariable(u"uefishellsupport", u"3", TRUE);
  CHAR16 Text[50];
  // The size is in bytes, not characters: 50 characters make 100.
  FormatToBuffer(Text, sizeof(Text), u"%d.%d", ShellProtocolInstance.MajorVersion, ShellProtocolInstance.MinorVersion);
  StoreEnvVariable(u"uefishellversion", Text, TRUE);
  FormatToBuffer(Text, sizeof(Text), u"%d.%d", gST->Hdr.Revision >> 16, gST->Hdr.Revision & 0xFFFF);
  return StoreEnvVariable(u"uefiversion", Text, TRUE);
}

// Runs the countdown; TRUE when the user pressed Escape.
bool StartupCountdown() {
  gST->ConOut->EnableCursor(gST->ConOut, FALSE);
  // Starts as an error so that the loop runs. It stays one with -noconsolein, where no key is read
  // and the countdown runs to its end.
  EFI_STATUS KeyStatus = EFI_UNSUPPORTED;
  EFI_INPUT_KEY Key{};
  // The delay is in seconds, one Stall of 1,000,000 microseconds for each. A delay of 3 shows 3,
  // 2, 1; a delay of 0 shows nothing and lets the script run at once.
  for (UINT64 Remaining = ShellCore.StartupDelay; Remaining != 0 && EFI_ERROR(KeyStatus); --Remaining) {
    // Printing at column 0 of the current row overwrites the previous number.
    PrintMessage(0, gST->ConOut->Mode->CursorRow, nullptr, MSG_STARTUP_COUNTDOWN, ShellCore.StringPackage, Remaining);
    gBS->Stall(1000000);
    if (!(ShellCore.StartupOptions & StartupNoConsoleIn)) KeyStatus = gST->ConIn->ReadKeyStroke(gST->ConIn, &Key);
  }
  PrintMsg(MSG_NEW_LINE, ShellCore.StringPackage);
  gST->ConOut->EnableCursor(gST->ConOut, TRUE);
  // Any key ends the wait, but just a plain Escape cancels the script; after another key the
  // script runs without further delay.
  return !EFI_ERROR(KeyStatus) && Key.ScanCode == SCAN_ESC && Key.UnicodeChar == 0;
}

// startup.nsh beside the shell's image, or else in the current directory or along path.
CHAR16 *FindStartupScript() {
  EFI_DEVICE_PATH_PROTOCOL *Path = ShellCore.ImageDevicePath;
  // The call takes the pointer by address, so it gets a local copy and ShellCore.ImageDevicePath
  // stays as it is for Execute and TearDown. The names returned belong to the buffer queue and are
  // not freed here.
  const CHAR16 *Map = Path != nullptr ? gShell->GetMapFromDevicePath(&Path) : nullptr;
  if (Map != nullptr) {
    // A device can have several names, parted by semicolons. "FS0:;BLK1:" gives the home volume
    // FS0:.
    const CHAR16 *Semicolon = StrChr(Map, u';');
    PoolPtr<CHAR16> Home(Semicolon ? StrnDup(Map, (UINTN)(Semicolon - Map)) : StrDup(Map));
    if (Home) {
      StoreEnvVariable(u"homefilesystem", Home.Get(), TRUE);
      // The loaded image's file path is normally the file nodes alone, which
      // no mapping names: their own text is the path on the home volume.
      PoolPtr<CHAR16> FilePath(gShell->GetFilePathFromDevicePath(ShellCore.ImageFilePath));
      if (!FilePath && ShellCore.ImageFilePath != nullptr) FilePath.Reset(FilePathNodesText(ShellCore.ImageFilePath));
      StringBuilder Candidate;
      Candidate.Append(Home.Get());
      if (FilePath) {
        // The image's own directory: its path without the last element.
        StringView Text(FilePath.Get());
        // A path that came from a mapping may carry a volume name of its own, which is cut off
        // because Home already supplies it.
        UINTN Colon = Text.Find(u':');
        StringView Directory = Colon < Text.Length ? Text.Sub(Colon + 1) : Text;
        // Walks back to just behind the last backslash: \EFI\Tools\Shell.efi leaves \EFI\Tools\,
        // and with Home FS0: the candidate becomes FS0:\EFI\Tools\startup.nsh. Without a backslash
        // nothing is left.
        UINTN Cut = Directory.Length;
        while (Cut != 0 && Directory[Cut - 1] != u'\\') --Cut;
        Candidate.Append(Directory.Sub(0, Cut));
      }
      // Needed when no directory was added: FS0: becomes FS0:\, which names the root and not the
      // volume's current directory.
      if (Candidate.Length() == 0 || Candidate.View()[Candidate.Length() - 1] != u'\\') Candidate.Append(u'\\');
      Candidate.Append(u"startup.nsh");
      if (!Candidate.Failed()) {
        PoolPtr<CHAR16> Found(FindFileInPath(Candidate.Text()));
        // Release passes the string to the caller, who frees it.
        if (Found) return Found.Release();
      }
    }
  }
  return FindFileInPath(u"startup.nsh");
}

// Runs the startup command if there is one, otherwise the startup script. With -startup the script
// is chosen even when a command or -nostartup was given. An error returned here keeps ShellMain
// from entering the prompt loop.
EFI_STATUS RunStartup() {
  if (ShellCore.StartupCommand != nullptr && !(ShellCore.StartupOptions & StartupRunScript)) {
    PoolPtr<CHAR16> Line(ShellCore.StartupCommandTail != nullptr
                             ? FormatNew(u"%s %s", ShellCore.StartupCommand, ShellCore.StartupCommandTail)
                             : StrDup(ShellCore.StartupCommand));
    if (!Line) return EFI_OUT_OF_RESOURCES;
    EFI_STATUS CommandStatus = EFI_SUCCESS;
    EFI_STATUS Status = ExecuteLine(Line.Get(), &CommandStatus);
    // An exit the command itself requested keeps its code.
    if ((ShellCore.StartupOptions & StartupExit) && !ExitRequest.Requested)
      RequestExit(ShellProtocolInstance.BatchIsActive(), CommandStatus);
    // This tells whether the line could be run. The command's own result is in CommandStatus and
    // becomes the shell's exit code with -exit. The Requested test above matters because a second
    // RequestExit would cancel the first.
    return Status;
  }
  if ((ShellCore.StartupOptions & StartupNoScript) && !(ShellCore.StartupOptions & StartupRunScript))
    return EFI_SUCCESS;
  if (StartupCountdown()) return EFI_SUCCESS;
  PoolPtr<CHAR16> Script(FindStartupScript());
  // Having no startup script is not an error: the shell goes on to the prompt.
  if (!Script) return EFI_SUCCESS;
  PoolPtr<CHAR16> Full(QualifyPath(Script.Get()));
  if (!Full) return EFI_OUT_OF_RESOURCES;
  return ExecuteScript(Full.Get(), Full.Get(), ShellCore.ShellParameters);
}

// Builds the running shell step by step and returns at the first required step that fails.
// ShellMain calls TearDown afterwards either way, so a new step that acquires something needs its
// counterpart there.
EFI_STATUS StartUp(EFI_HANDLE ImageHandle) {
  TRY(CreateShellParameters(ImageHandle));
  // A plain event without a notify function: Ctrl+C signals it and others poll it. It is created
  // before the protocol is installed, so images find a usable ExecutionBreak.
  TRY(gBS->CreateEvent(0, 0, nullptr, nullptr, &ShellProtocolInstance.ExecutionBreak));
  TRY(InstallShellProtocol(ImageHandle));
  TRY(BindShellProtocols(ImageHandle));
  SelectCollation();
  TRY(LoadEnvList(&EnvList));
  void *Interface = nullptr;
  // A check that text collation exists: the newer protocol is tried first, and start-up fails if
  // the older one is missing as well.
  if (gBS->LocateProtocol(&gEfiUnicodeCollation2ProtocolGuid, nullptr, &Interface) != EFI_SUCCESS)
    TRY(gBS->LocateProtocol(&gEfiUnicodeCollationProtocolGuid, nullptr, &Interface));
  TRY(ReadShellOptions());
  // Comes after the options were read, so -nointerrupt overrides a -delay value: no countdown is
  // left in which a key could stop the script.
  if (ShellCore.StartupOptions & StartupNoInterrupt) ShellCore.StartupDelay = 0;
  RefreshMappings();
  // Execute reads this variable back and compares it with "True" before it runs a line in this
  // same shell.
  StoreEnvVariable(u"nonesting", (ShellCore.StartupOptions & StartupNoNest) ? u"True" : u"False", TRUE);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, &Interface) == EFI_SUCCESS) {
    Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface);
    void *DevicePath = nullptr;
    if (Loaded->DeviceHandle != nullptr &&
        gBS->HandleProtocol(Loaded->DeviceHandle, &gEfiDevicePathProtocolGuid, &DevicePath) == EFI_SUCCESS)
      ShellCore.ImageDevicePath = DuplicateDevicePath(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath));
    // Copies are kept because TearDown frees them. Execute joins device path and file path to
    // start the shell's image again.
    ShellCore.ImageFilePath = DuplicateDevicePath(Loaded->FilePath);
  }
  if (!(ShellCore.StartupOptions & StartupNoVersion)) PrintBanner();
  // The map listing appears once the map command exists.
  if (!(ShellCore.StartupOptions & StartupNoMap) && IsCommandRegistered(u"map")) ExecuteLine(u"map", nullptr);
  TRY(SetShellVariables());
  if (!(ShellCore.StartupOptions & StartupNoInterrupt)) {
    if (EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *Input = OpenInputEx()) {
      if (ShellProtocolInstance.ExecutionBreak == nullptr) return EFI_UNSUPPORTED;
      TRY(RegisterCtrlKeys(Input, {KeyWith(u'c', LeftControl), KeyWith(u'c', RightControl),
                                   KeyWith(0x0003, LeftControl), KeyWith(0x0003, RightControl)}));
    }
  }
  // -nointerrupt drops Ctrl+C but leaves Ctrl+S. With -noconsolein there is no Ctrl+S, and the
  // console input is replaced by an object of the shell's own.
  if (!(ShellCore.StartupOptions & StartupNoConsoleIn)) {
    if (EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *Input = OpenInputEx())
      TRY(RegisterCtrlKeys(Input, {KeyWith(u's', LeftControl), KeyWith(u's', RightControl)}));
  } else {
    ShellCore.SavedConIn = gST->ConIn;
    ShellCore.SavedConInHandle = gST->ConsoleInHandle;
    ShellCore.NulConIn = CreateNulTextInput();
    if (ShellCore.NulConIn == nullptr) return EFI_OUT_OF_RESOURCES;
    gST->ConIn = ShellCore.NulConIn;
    // The table has just changed, so its stored checksum no longer matches.
    UpdateSystemTableCrc();
  }
  return EFI_SUCCESS;
}

// Releases what start-up acquired, also after a start-up that stopped half way, which is why
// pointers are tested and then cleared. The environment list goes last, because steps before it
// still store cwd.
void TearDown(EFI_HANDLE ImageHandle) {
  // NulConIn is set just when the console input was to be swapped, so it also tells that the saved
  // values are valid. The real input goes back before the substitute is destroyed.
  if (ShellCore.NulConIn != nullptr) {
    gST->ConIn = ShellCore.SavedConIn;
    gST->ConsoleInHandle = ShellCore.SavedConInHandle;
    UpdateSystemTableCrc();
    DestroyNulTextInput(ShellCore.NulConIn);
    ShellCore.NulConIn = nullptr;
  }
  FreePool(ShellCore.ImageDevicePath);
  FreePool(ShellCore.ImageFilePath);
  ShellCore.ImageDevicePath = ShellCore.ImageFilePath = nullptr;
  if (EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = ShellCore.ShellParameters) {
    if (ShellCore.ParentParameters != nullptr)
      gBS->ReinstallProtocolInterface(ImageHandle, &gEfiShellParametersProtocolGuid, Parameters,
                                      ShellCore.ParentParameters);
    else
      gBS->UninstallProtocolInterface(ImageHandle, &gEfiShellParametersProtocolGuid, Parameters);
    // Freed after the interface has left the image handle, so nothing can look up parameters that
    // are already gone.
    FreeArguments(Parameters->Argv, Parameters->Argc);
    FreePool(Parameters);
    ShellCore.ShellParameters = nullptr;
  }
  // The current mapping's name goes with the shell; a nested shell keeps
  // the cwd it shares with its parent.
  PoolPtr<CHAR16> Cwd(ShellCore.RootInstance ? nullptr : GetEnvCopy(u"cwd", nullptr));
  // Forgetting the directory also touches cwd, so a nested shell takes its copy before this call
  // and stores it again after it.
  ForgetCurrentDirectory();
  if (Cwd) StoreEnvVariable(u"cwd", Cwd.Get(), TRUE);
  UninstallShellProtocol(ImageHandle);
  FreeMappings();
  ForgetAllHandleNames();
  FreeQueuedBuffers(&ShellCore.BuffersToFree);
  FreeQueuedBuffers(&ShellCore.SecondBufferList);
  FreePool(ShellCore.StartupCommand);
  FreePool(ShellCore.StartupCommandTail);
  ShellCore.StartupCommand = ShellCore.StartupCommandTail = nullptr;
  RemoveMessagePackages(ShellCore.StringPackage);
  ShellCore.StringPackage = nullptr;
  RemoveConsoleLogger(ImageHandle);
  FreeCommandHistory();
  FreeEnvList(&EnvList);
}

}  // namespace

void RequestExit(BOOLEAN ScriptOnly, UINT64 Code) {
  ExitRequest.ExitCode = Code;
  if (!ExitRequest.Requested) {
    ExitRequest.Requested = TRUE;
    ExitRequest.ScriptOnlyExit = ScriptOnly;
  } else {
    // A second request takes back the first. After RequestExit(TRUE, 3) and RequestExit(FALSE, 0),
    // Requested is FALSE and ExitCode is 0.
    ExitRequest.Requested = FALSE;
    ExitRequest.ScriptOnlyExit = FALSE;
  }
}

const CHAR16 *QueueForFree(CHAR16 *Buffer) {
  // Null passes through, so the protocol members can hand in the result of a lookup without
  // testing it.
  if (Buffer == nullptr) return nullptr;
  auto *Record = static_cast<QueuedBuffer *>(AllocateZeroPool(sizeof(QueuedBuffer)));
  if (Record == nullptr) {
    FreePool(Buffer);
    return nullptr;
  }
  Record->Buffer = Buffer;
  InsertTailList(&ShellCore.BuffersToFree, &Record->Link);
  return Buffer;
}

void FreeQueuedBuffers(LIST_ENTRY *List) {
  // A list head that is still all zero was not initialised and cannot be walked.
  if (List->ForwardLink == nullptr) return;
  for (QueuedBuffer *Q : RECORDS(List, QueuedBuffer, Link)) {
    RemoveEntryList(&Q->Link);
    FreePool(Q->Buffer);
    FreePool(Q);
  }
}

// Relinks the nodes without copying, so it needs no memory and cannot fail. Order is kept and From
// ends up empty, ready for new entries.
void MoveBufferList(LIST_ENTRY *From, LIST_ENTRY *To) {
  while (!IsListEmpty(From)) {
    LIST_ENTRY *Node = GetFirstNode(From);
    RemoveEntryList(Node);
    InsertTailList(To, Node);
  }
}

// One round of the prompt: frees the last line's strings, shows the prompt, reads a line and runs
// it. ShellMain repeats it until an exit is requested.
void PromptOnce() {
  FreeQueuedBuffers(&ShellCore.BuffersToFree);
  ShellCore.PageBreakOn = FALSE;
  ConsoleLoggerAtPrompt();
  // Used as they stand if the query leaves them unchanged.
  UINTN Columns = 80, Rows = 25;
  gST->ConOut->QueryMode(gST->ConOut, (UINTN)gST->ConOut->Mode->Mode, &Columns, &Rows);
  UINTN Size;
  // The buffer holds one screenful: 80 × 25 characters of 2 bytes make 4000 bytes, which is also
  // the fallback when the product overflows or is too small.
  if (!MultiplySize(Columns, Rows, &Size) || !MultiplySize(Size, sizeof(CHAR16), &Size) || Size < 4) Size = 4000;
  PoolPtr<CHAR16> Line(static_cast<CHAR16 *>(AllocateZeroPool(Size + sizeof(CHAR16))));
  if (!Line) return;

  // Buffers handed out while this line runs are freed when it is done.
  LIST_ENTRY Aside;
  InitializeListHead(&Aside);
  MoveBufferList(&ShellCore.BuffersToFree, &Aside);

  // The string is queued in BuffersToFree, so it is valid until the list is freed at the end of
  // this round.
  const CHAR16 *Cwd = gShell->GetEnv(u"cwd");
  gST->ConOut->SetCursorPosition(gST->ConOut, 0, (UINTN)gST->ConOut->Mode->CursorRow);
  if (Cwd != nullptr && StrLen(Cwd) > 1) PrintMsg(MSG_PROMPT_DIRECTORY, ShellCore.StringPackage, Cwd);
  else PrintMsg(MSG_PROMPT_PLAIN, ShellCore.StringPackage);

  // In bytes, going in as the room available and coming back as the amount read. The spare
  // character for the terminator is not counted.
  UINTN Read = Size;
  EFI_STATUS Status = gShell->ReadFile(ShellCore.ShellParameters->StdIn, &Read, Line.Get());
  if (!EFI_ERROR(Status)) {
    // Checking an event also clears it, so a Ctrl+C pressed while the line was being typed does
    // not stop the command about to run.
    gBS->CheckEvent(ShellProtocolInstance.ExecutionBreak);
    // 10 bytes read put the terminator at index 5. A full 4000 bytes put it at index 2000, the
    // spare character; the cap keeps a larger count from going past that.
    Line[Read / sizeof(CHAR16) < Size / sizeof(CHAR16) ? Read / sizeof(CHAR16) : Size / sizeof(CHAR16)] = 0;
    ExecuteLine(Line.Get(), nullptr);
  }

  FreeQueuedBuffers(&ShellCore.BuffersToFree);
  // Aside lives on the stack, so its nodes must be moved back before returning. A return added
  // between the two moves would lose them.
  MoveBufferList(&Aside, &ShellCore.BuffersToFree);
}

void UpdateSystemTableCrc() {
  // The checksum is defined over the header with this field as zero, so it is cleared first and
  // filled in last.
  gST->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  gBS->CalculateCrc32(gST, gST->Hdr.HeaderSize, &Crc);
  gST->Hdr.CRC32 = Crc;
}

EFI_STATUS ShellMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = SystemTable->ConOut->ClearScreen(SystemTable->ConOut);
  if (EFI_ERROR(Status)) return Status;
  // Everything starts from zero, so null pointers and clear flags mean "not acquired" to TearDown.
  ShellCore = ShellCoreRecord{};
  ExitRequest = ExitRequestRecord{};
  // Seconds of countdown before startup.nsh, unless -delay or -nointerrupt changes it.
  ShellCore.StartupDelay = 5;
  InitializeListHead(&ShellCore.BuffersToFree);
  InitializeListHead(&ShellCore.PipeStack);
  InitializeListHead(&ShellCore.SecondBufferList);
  // A timeout of 0 turns the watchdog off; otherwise the firmware could reset the machine while
  // the prompt waits for input.
  gBS->SetWatchdogTimer(0, 0, 0, nullptr);

  Status = InstallConsoleLogger(ImageHandle);
  if (!EFI_ERROR(Status)) {
    ShellCore.StringPackage = AddMessagePackages(&ShellStringsPackageGuid, ImageHandle, {ShellStrings});
    void *Parent = nullptr;
    // A shell parameters protocol already on the image handle means that another shell started
    // this one. Its absence makes this the root instance, which decides what happens to cwd at the
    // end.
    if (gBS->OpenProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, &Parent, ImageHandle, nullptr,
                          EFI_OPEN_PROTOCOL_GET_PROTOCOL) == EFI_SUCCESS)
      ShellCore.ParentParameters = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(Parent);
    else
      ShellCore.RootInstance = TRUE;
    Status = StartUp(ImageHandle);
  }
  if (!EFI_ERROR(Status)) {
    Status = RunStartup();
    if (!EFI_ERROR(Status) && !(ShellCore.StartupOptions & (StartupExit | StartupNoConsoleIn)))
      while (!ExitRequest.Requested) PromptOnce();
  }
  TearDown(ImageHandle);
  // A requested exit code takes precedence over the status. ExitRequest is not touched by
  // TearDown, so it can still be read here.
  return ExitRequest.Requested ? (EFI_STATUS)ExitRequest.ExitCode : Status;
}
