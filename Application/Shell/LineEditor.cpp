// The console line editor: reads one line from the console input, echoing
// it at the cursor.
#include <Application/Shell/FileObjects.h>
#include <Application/Shell/Shell.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Memory.h>

namespace {

void Echo(const CHAR16 *Text) { gST->ConOut->OutputString(gST->ConOut, const_cast<CHAR16 *>(Text)); }

}  // namespace

EFI_STATUS ReadConsoleLine(UINTN *BufferSize, CHAR16 *Buffer) {
  if (*BufferSize < 4) {
    *BufferSize = 4;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Columns = 80, Rows = 25;
  gST->ConOut->QueryMode(gST->ConOut, (UINTN)gST->ConOut->Mode->Mode, &Columns, &Rows);
  UINTN StartColumn = (UINTN)gST->ConOut->Mode->CursorColumn;
  UINTN Capacity = *BufferSize / sizeof(CHAR16) - 1;
  if (Rows > 1 && Columns != 0 && (Rows - 1) * Columns > StartColumn && (Rows - 1) * Columns - StartColumn < Capacity)
    Capacity = (Rows - 1) * Columns - StartColumn;
  UINTN Length = 0;
  Buffer[0] = 0;
  for (;;) {
    UINTN Index = 0;
    EFI_STATUS Status = gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &Index);
    if (EFI_ERROR(Status)) return Status;
    EFI_INPUT_KEY Key;
    Status = gST->ConIn->ReadKeyStroke(gST->ConIn, &Key);
    if (Status == EFI_NOT_READY) continue;
    if (EFI_ERROR(Status)) return Status;
    if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN) {
      Echo(u"\r\n");
      break;
    }
    if (Key.UnicodeChar == CHAR_BACKSPACE) {
      if (Length != 0) {
        Buffer[--Length] = 0;
        Echo(u"\b \b");
      }
      continue;
    }
    if (Key.ScanCode == SCAN_ESC) {
      for (; Length != 0; --Length) Echo(u"\b \b");
      Buffer[0] = 0;
      continue;
    }
    if (Key.UnicodeChar >= 0x20 && Length < Capacity) {
      Buffer[Length++] = Key.UnicodeChar;
      Buffer[Length] = 0;
      CHAR16 Text[2] = {Key.UnicodeChar, 0};
      Echo(Text);
    }
  }
  *BufferSize = Length * sizeof(CHAR16);
  return EFI_SUCCESS;
}
