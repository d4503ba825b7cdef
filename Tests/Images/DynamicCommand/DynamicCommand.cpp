// A boot-service driver that offers the shell a command the way other
// images do: EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL for "hello", whose manual
// comes from GetHelp. The command writes one line with its arguments and
// returns the number of an argument "status=N" (else SHELL_SUCCESS).
#include <Library/Support/Globals.h>
#include <Library/Support/Memory.h>
#include <Library/Support/Text.h>
#include <Platform/Efi/ImageMain.h>

namespace {

const CHAR16 HelpPage[] =
    u".TH hello 0 \"greets whoever asks\"\r\n"
    u".SH NAME\r\n"
    u"Greets the user; a command offered by a driver.\r\n"
    u".SH SYNOPSIS\r\n"
    u" \r\n"
    u"hello [word ...] [status=N]\r\n"
    u".SH DESCRIPTION\r\n"
    u" \r\n"
    u"Writes a greeting followed by its words.\r\n"
    u"# the driver's own note: never shown\r\n"
    u".SH EXAMPLES\r\n"
    u" \r\n"
    u"  fs0:\\> hello world\r\n";

// Decimal digits only; anything else reads as 0.
UINT64 DecimalOf(const CHAR16 *Text) {
  UINT64 Value = 0;
  for (; *Text >= u'0' && *Text <= u'9'; ++Text) Value = Value * 10 + (UINT64)(*Text - u'0');
  return *Text == 0 ? Value : 0;
}

SHELL_STATUS EFIAPI Hello(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *, EFI_SYSTEM_TABLE *,
                          EFI_SHELL_PARAMETERS_PROTOCOL *Parameters, EFI_SHELL_PROTOCOL *Shell) {
  if (Parameters == nullptr || Shell == nullptr) return SHELL_INVALID_PARAMETER;
  StringBuilder Line;
  Line.Append(u"Hello from a driver:");
  SHELL_STATUS Result = SHELL_SUCCESS;
  for (UINTN I = 1; I < Parameters->Argc; ++I) {
    const CHAR16 *Word = Parameters->Argv[I] != nullptr ? Parameters->Argv[I] : u"";
    Line.Append(u' ').Append(Word);
    if (StrStartsWith(Word, u"status=")) Result = DecimalOf(Word + 7);
  }
  Line.Append(u"\r\n");
  if (Line.Failed()) return SHELL_OUT_OF_RESOURCES;
  UINTN Size = Line.Length() * sizeof(CHAR16);
  Shell->WriteFile(Parameters->StdOut, &Size, const_cast<CHAR16 *>(Line.Text()));
  return Result;
}

// The page belongs to the caller, in pool memory.
CHAR16 *EFIAPI GetHelp(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *, const CHAR8 *) { return StrDup(HelpPage); }

EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL Command = {u"hello", Hello, GetHelp};
EFI_HANDLE CommandHandle;

EFI_STATUS EFIAPI Unload(EFI_HANDLE) {
  return gBS->UninstallProtocolInterface(CommandHandle, &gEfiShellDynamicCommandProtocolGuid, &Command);
}

}  // namespace

EFI_STATUS EFIAPI ImageMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *) {
  void *Interface = nullptr;
  if (gBS->OpenProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, &Interface, ImageHandle, nullptr,
                        EFI_OPEN_PROTOCOL_GET_PROTOCOL) == EFI_SUCCESS)
    static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface)->Unload = Unload;
  return gBS->InstallProtocolInterface(&CommandHandle, &gEfiShellDynamicCommandProtocolGuid, EFI_NATIVE_INTERFACE,
                                       &Command);
}
