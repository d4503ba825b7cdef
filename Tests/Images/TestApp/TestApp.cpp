// A small application the image tests run: it reports what it was given
// (arguments, standard handles, the shell, where it was loaded) one fact per
// line on its standard output, then ends the way its arguments ask.
//
// Words it understands (any order; the ending is decided by the last one):
//   exit=N        return N from the entry point (decimal or 0x hex)
//   exitcall=N    end through gBS->Exit with N instead
//   exitdata=TEXT pass TEXT (in pool memory) as exit data with exitcall
//   exitdataraw=TEXT pass TEXT where it lies (the caller's argument memory)
//   unload=N      install an Unload handler returning N (for driver runs)
//   exitparent    call Exit for the parent image and report the status
//   unloadself    call UnloadImage on this image and report the status
//   execute=LINE  run LINE through the shell's Execute; report both statuses
//   getenv=NAME   report the shell variable NAME as the image sees it
//   locate=GUID   report how many handles carry the protocol GUID (written
//                 8-4-4-4-12), and whether LocateProtocol finds it
#include <Library/Support/Globals.h>
#include <Library/Support/Memory.h>
#include <Library/Support/Text.h>
#include <Platform/Efi/ImageMain.h>

namespace {

EFI_SHELL_PROTOCOL *Shell;
EFI_SHELL_PARAMETERS_PROTOCOL *Parameters;
EFI_LOADED_IMAGE_PROTOCOL *Self;

// Where the report goes: the shell's standard output when there is one,
// the console otherwise (so the image also says something when run bare).
void WriteLine(const StringBuilder &Line) {
  StringBuilder Text;
  Text.Append(Line.View()).Append(u'\r').Append(u'\n');
  if (Text.Failed()) return;
  if (Shell != nullptr && Shell->WriteFile != nullptr && Parameters != nullptr && Parameters->StdOut != nullptr) {
    UINTN Size = Text.Length() * sizeof(CHAR16);
    Shell->WriteFile(Parameters->StdOut, &Size, const_cast<CHAR16 *>(Text.Text()));
  } else if (gST->ConOut != nullptr) {
    gST->ConOut->OutputString(gST->ConOut, const_cast<CHAR16 *>(Text.Text()));
  }
}

void Fact(const CHAR16 *Name, StringView Value) {
  StringBuilder Line;
  Line.Append(Name).Append(u'=').Append(Value);
  WriteLine(Line);
}

void HexFact(const CHAR16 *Name, UINT64 Value) {
  StringBuilder Line;
  Line.Append(Name).Append(u"=0x").AppendHex(Value);
  WriteLine(Line);
}

// Decimal, or hexadecimal after "0x"; false on anything else.
bool ParseNumber(StringView Text, UINT64 *Value) {
  UINT64 Base = 10;
  if (Text.StartsWith(u"0x") || Text.StartsWith(u"0X")) {
    Base = 16;
    Text = Text.Sub(2);
  }
  if (Text.Empty() || Text.Length > 16) return false;
  UINT64 Result = 0;
  for (UINTN I = 0; I < Text.Length; ++I) {
    CHAR16 C = Text[I];
    UINT64 Digit;
    if (C >= u'0' && C <= u'9')
      Digit = C - u'0';
    else if (Base == 16 && C >= u'a' && C <= u'f')
      Digit = C - u'a' + 10;
    else if (Base == 16 && C >= u'A' && C <= u'F')
      Digit = C - u'A' + 10;
    else
      return false;
    if (Digit >= Base) return false;
    Result = Result * Base + Digit;
  }
  *Value = Result;
  return true;
}

// How the run ends, gathered from the arguments.
struct Ending {
  bool CallExit = false;
  EFI_STATUS Status = EFI_SUCCESS;
  const CHAR16 *ExitData = nullptr;
  bool ExitDataInPool = true;
};

EFI_STATUS UnloadStatus;
EFI_STATUS EFIAPI UnloadHandler(EFI_HANDLE) { return UnloadStatus; }

void DoExit(EFI_HANDLE, StringView Value, Ending &End) {
  End.CallExit = false;
  if (!ParseNumber(Value, &End.Status)) End.Status = EFI_INVALID_PARAMETER;
}
void DoExitCall(EFI_HANDLE Image, StringView Value, Ending &End) {
  DoExit(Image, Value, End);
  End.CallExit = true;
}
void DoExitData(EFI_HANDLE, StringView Value, Ending &End) {
  End.ExitData = Value.Data;
  End.ExitDataInPool = true;
}
void DoExitDataRaw(EFI_HANDLE, StringView Value, Ending &End) {
  End.ExitData = Value.Data;
  End.ExitDataInPool = false;
}
void DoUnload(EFI_HANDLE, StringView Value, Ending &) {
  if (!ParseNumber(Value, &UnloadStatus)) UnloadStatus = EFI_INVALID_PARAMETER;
  if (Self != nullptr) Self->Unload = UnloadHandler;
}
void DoExitParent(EFI_HANDLE, StringView, Ending &) {
  EFI_HANDLE Parent = Self != nullptr ? Self->ParentHandle : nullptr;
  HexFact(u"exitparent", gBS->Exit(Parent, EFI_ABORTED, 0, nullptr));
}
void DoUnloadSelf(EFI_HANDLE Image, StringView, Ending &) { HexFact(u"unloadself", gBS->UnloadImage(Image)); }
void DoExecute(EFI_HANDLE Image, StringView Value, Ending &) {
  if (Shell == nullptr || Shell->Execute == nullptr) return;
  EFI_STATUS Code = EFI_SUCCESS;
  EFI_STATUS Status = Shell->Execute(&Image, const_cast<CHAR16 *>(Value.Data), nullptr, &Code);
  HexFact(u"execute", Status);
  HexFact(u"executecode", Code);
}
void DoGetEnv(EFI_HANDLE, StringView Value, Ending &) {
  if (Shell == nullptr || Shell->GetEnv == nullptr) return;
  const CHAR16 *Text = Shell->GetEnv(Value.Data);
  Fact(u"getenv", Text != nullptr ? Text : u"(none)");
}

// 8-4-4-4-12 hexadecimal digits, the way GUIDs are written.
bool ParseGuid(StringView Text, EFI_GUID *Guid) {
  if (Text.Length != 36) return false;
  UINT8 Bytes[16];
  UINTN Count = 0;
  for (UINTN I = 0; I < Text.Length;) {
    if (I == 8 || I == 13 || I == 18 || I == 23) {
      if (Text[I++] != u'-') return false;
      continue;
    }
    UINT64 Value = 0;
    StringBuilder Pair;
    Pair.Append(u"0x").Append(Text.Sub(I, 2));
    if (Pair.Failed() || Count == 16 || !ParseNumber(Pair.View(), &Value)) return false;
    Bytes[Count++] = (UINT8)Value;
    I += 2;
  }
  if (Count != 16) return false;
  Guid->Data1 = (UINT32)Bytes[0] << 24 | (UINT32)Bytes[1] << 16 | (UINT32)Bytes[2] << 8 | Bytes[3];
  Guid->Data2 = (UINT16)(Bytes[4] << 8 | Bytes[5]);
  Guid->Data3 = (UINT16)(Bytes[6] << 8 | Bytes[7]);
  for (UINTN I = 0; I < 8; ++I) Guid->Data4[I] = Bytes[8 + I];
  return true;
}

void DoLocate(EFI_HANDLE, StringView Value, Ending &) {
  EFI_GUID Guid;
  if (!ParseGuid(Value, &Guid)) {
    Fact(u"locate", u"bad guid");
    return;
  }
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (gBS->LocateHandleBuffer(ByProtocol, &Guid, nullptr, &Count, &Handles) != EFI_SUCCESS) Count = 0;
  FreePool(Handles);
  void *Interface = nullptr;
  bool Found = gBS->LocateProtocol(&Guid, nullptr, &Interface) == EFI_SUCCESS && Interface != nullptr;
  StringBuilder Line;
  Line.Append(u"locate=").AppendDecimal(Count).Append(Found ? u" found" : u" absent");
  WriteLine(Line);
}

// The words, as a table: it also gives the image absolute addresses for the
// loader to relocate, so that a run proves the fixups were applied.
struct Word {
  const CHAR16 *Name;
  bool TakesValue;
  void (*Handle)(EFI_HANDLE Image, StringView Value, Ending &End);
};
const Word Words[] = {
    {u"exit", true, DoExit},
    {u"exitcall", true, DoExitCall},
    {u"exitdata", true, DoExitData},
    {u"exitdataraw", true, DoExitDataRaw},
    {u"unload", true, DoUnload},
    {u"exitparent", false, DoExitParent},
    {u"unloadself", false, DoUnloadSelf},
    {u"execute", true, DoExecute},
    {u"getenv", true, DoGetEnv},
    {u"locate", true, DoLocate},
};

void Interpret(EFI_HANDLE Image, const CHAR16 *Argument, Ending &End) {
  StringView Text(Argument);
  UINTN Equals = Text.Find(u'=');
  StringView Name = Text.Sub(0, Equals);
  for (const Word &W : Words)
    if (Name.Equals(W.Name) && W.TakesValue == (Equals != Text.Length)) {
      W.Handle(Image, Equals == Text.Length ? StringView() : Text.Sub(Equals + 1), End);
      return;
    }
}

void ReportSelf() {
  if (Self == nullptr) {
    Fact(u"loadedimage", u"absent");
    return;
  }
  // The entry point's own code must lie inside the image the firmware says it loaded.
  UINT64 Here = (UINT64)(UINTN)&ImageMain;
  UINT64 Base = (UINT64)(UINTN)Self->ImageBase;
  Fact(u"self", Here >= Base && Here - Base < Self->ImageSize ? u"inside" : u"outside");
  StringBuilder Line;
  Line.Append(u"codetype=").AppendDecimal(Self->ImageCodeType);
  WriteLine(Line);
}

void ReportParameters() {
  if (Parameters == nullptr) {
    Fact(u"parameters", u"absent");
    return;
  }
  StringBuilder Count;
  Count.Append(u"argc=").AppendDecimal(Parameters->Argc);
  WriteLine(Count);
  for (UINTN I = 0; I < Parameters->Argc && Parameters->Argv != nullptr; ++I) {
    StringBuilder Line;
    Line.Append(u"argv[").AppendDecimal(I).Append(u"]=").Append(Parameters->Argv[I] ? Parameters->Argv[I] : u"");
    WriteLine(Line);
  }
  Fact(u"stdin", Parameters->StdIn != nullptr ? u"present" : u"absent");
  Fact(u"stderr", Parameters->StdErr != nullptr ? u"present" : u"absent");
}

void ReportShell() {
  if (Shell == nullptr) {
    Fact(u"shell", u"absent");
    return;
  }
  StringBuilder Line;
  Line.Append(u"shell=").AppendDecimal(Shell->MajorVersion).Append(u'.').AppendDecimal(Shell->MinorVersion);
  WriteLine(Line);
}

}  // namespace

EFI_STATUS EFIAPI ImageMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *) {
  void *Interface = nullptr;
  if (gBS->OpenProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, &Interface, ImageHandle, nullptr,
                        EFI_OPEN_PROTOCOL_GET_PROTOCOL) == EFI_SUCCESS)
    Parameters = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(Interface);
  if (gBS->LocateProtocol(&gEfiShellProtocolGuid, nullptr, &Interface) == EFI_SUCCESS)
    Shell = static_cast<EFI_SHELL_PROTOCOL *>(Interface);
  if (gBS->OpenProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, &Interface, ImageHandle, nullptr,
                        EFI_OPEN_PROTOCOL_GET_PROTOCOL) == EFI_SUCCESS)
    Self = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface);

  ReportParameters();
  ReportShell();
  ReportSelf();

  Ending End;
  for (UINTN I = 1; Parameters != nullptr && Parameters->Argv != nullptr && I < Parameters->Argc; ++I)
    if (Parameters->Argv[I] != nullptr) Interpret(ImageHandle, Parameters->Argv[I], End);
  Fact(u"end", End.CallExit ? u"exitcall" : u"return");
  if (End.CallExit) {
    CHAR16 *Data = End.ExitData == nullptr ? nullptr
                   : End.ExitDataInPool    ? StrDup(End.ExitData)
                                           : const_cast<CHAR16 *>(End.ExitData);
    UINTN Size = Data != nullptr ? StrSize(Data) : 0;
    gBS->Exit(ImageHandle, End.Status, Size, Data);
    if (End.ExitDataInPool) FreePool(Data);
    Fact(u"exitcall", u"returned");
  }
  return End.Status;
}
