// The console logger. The scroll-back log and paging are not built yet; the
// firmware's console output is used directly, so these steps do nothing.
#include <Application/Shell/ConsoleLogger.h>
#include <Library/Support/Globals.h>

EFI_STATUS InstallConsoleLogger(EFI_HANDLE) {
  gST->ConOut->EnableCursor(gST->ConOut, TRUE);
  return EFI_SUCCESS;
}

void RemoveConsoleLogger(EFI_HANDLE) {}

void ConsoleLoggerAtPrompt() {}
