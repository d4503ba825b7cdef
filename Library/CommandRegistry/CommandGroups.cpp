// The order in which command groups register: file and system commands,
// script flow, general, driver model, boot options, debug and hardware,
// IPv4, IPv6, ACPI. Groups join this table as their commands are built.
#include <Library/CommandRegistry/CommandGroups.h>
#include <Library/Commands/Driver/Driver.h>
#include <Library/Commands/FileSystem/FileSystem.h>
#include <Library/Commands/Flow/Flow.h>
#include <Library/Commands/General/General.h>
#include <Library/Support/Messages.h>

namespace {

const CommandGroup Groups[] = {
    {u"file and system", SetupFileSystemCommands},
    {u"flow", SetupFlowCommands},
    {u"general", SetupGeneralCommands},
    {u"driver model", SetupDriverCommands},
};
constexpr UINTN GroupCount = sizeof(Groups) / sizeof(Groups[0]);
EFI_HII_HANDLE Packages[GroupCount];

}  // namespace

void SetupCommandGroups(EFI_HANDLE ImageHandle) {
  for (UINTN I = 0; I < GroupCount; ++I)
    if (Groups[I].Setup != nullptr) Packages[I] = Groups[I].Setup(ImageHandle);
}

void TeardownCommandGroups() {
  for (UINTN I = 0; I < GroupCount; ++I) {
    RemoveMessagePackages(Packages[I]);
    Packages[I] = nullptr;
  }
}
