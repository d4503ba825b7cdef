// ver: shows the shell's version and the firmware it runs on.
#include <Library/Commands/General/General.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>
#include <Strings/GeneralStrings.h>

namespace {

// The value -_pa adds after the output, for scripts that test for it.
constexpr UINT32 ProcessorAddressBits = 64;
constexpr const CHAR16 *Supplier = u"Quennix";

}  // namespace

SHELL_STATUS VerCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  // -t and -terse are two spellings of one request and are folded together after parsing. The last
  // row, with a null name, ends the table and must stay last.
  static const OptionSpec Options[] = {{u"-s", OptionFlag},
                                       {u"-terse", OptionFlag},
                                       {u"-t", OptionFlag},
                                       {u"-_pa", OptionFlag},
                                       {nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  // On bad arguments Failure already holds the status to return, so nothing more is printed here.
  if (!ParseGeneralArguments(u"ver", Options, FALSE, &Arguments, &Failure)) return Failure;
  const ParsedArgs *Parsed = Arguments.Package;
  if (ArgsHasFlag(Parsed, u"-?")) return SHELL_SUCCESS;
  if (ArgsPositionalCount(Parsed) > 1) {
    PrintMsg(MSG_GEN_TOO_MANY, GeneralPackage, u"ver");
    return SHELL_INVALID_PARAMETER;
  }
  bool Short = ArgsHasFlag(Parsed, u"-s");
  bool Terse = ArgsHasFlag(Parsed, u"-terse") || ArgsHasFlag(Parsed, u"-t");
  // Either terse spelling together with -s is refused, because each asks for a different reduced
  // output.
  if (Short && Terse) {
    PrintMsg(MSG_GEN_FLAGS_CONFLICT, GeneralPackage, u"ver", u"-t or -terse", u"-s");
    return SHELL_INVALID_PARAMETER;
  }
  // The first line starts at the left edge whatever was printed before.
  INT32 Row = gST->ConOut->Mode->CursorRow;
  if (Short) {
    PrintMessage(0, Row, nullptr, MSG_VER_SHORT, GeneralPackage, gShell->MajorVersion, gShell->MinorVersion);
  } else {
    PrintMessage(0, Row, nullptr, MSG_VER_SHELL, GeneralPackage, u"Interactive", gShell->MajorVersion,
                 gShell->MinorVersion);
    if (!Terse) {
      // The revision packs the major number in the upper 16 bits and the minor in the lower 16.
      // For example 0x00020046 is passed on as 2 and 70.
      UINT32 Revision = gST->Hdr.Revision;
      PrintMsg(MSG_VER_SUPPLIER, GeneralPackage, Supplier);
      PrintMsg(MSG_VER_FIRMWARE, GeneralPackage, Revision >> 16, Revision & 0xFFFF, gST->FirmwareVendor,
               gST->FirmwareRevision);
    }
  }
  // This stands outside the branches above, so the extra value comes last in the short, terse and
  // full forms alike.
  if (ArgsHasFlag(Parsed, u"-_pa")) PrintMsg(MSG_VER_APPENDED, GeneralPackage, ProcessorAddressBits);
  return SHELL_SUCCESS;
}
