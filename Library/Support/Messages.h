// Printing: numbered messages from HII string packages, colour markup, and
// the writers everything ends in.
#pragma once

#include <Library/Support/Format.h>

#include <initializer_list>

// Colour markers in messages: %H highlight, %E error/warning, %B blue,
// %V green, %N back to the attribute in effect when the print began.

// Formats with markup and prints to the running command's standard output;
// colour changes and cursor moves go to the system console. The text is
// placed at (Column, Row) when both are other than -1.
EFI_STATUS PrintMarkedArgs(INT32 Column, INT32 Row, const CHAR16 *Format, const FormatArgs &Args);
// Fetches message Token of the package and prints it with PrintMarked.
EFI_STATUS PrintMessageArgs(INT32 Column, INT32 Row, const CHAR8 *Language, EFI_STRING_ID Token,
                            EFI_HII_HANDLE Package, const FormatArgs &Args);
// Formats (up to 16,000 characters) straight to the system console.
UINTN ConsolePrintArgs(const CHAR16 *Format, const FormatArgs &Args);

template <class... A>
EFI_STATUS PrintMarked(INT32 Column, INT32 Row, const CHAR16 *Format, A... Arguments) {
  return PrintMarkedArgs(Column, Row, Format, PackFormatArgs(Arguments...).Args());
}
template <class... A>
EFI_STATUS PrintMessage(INT32 Column, INT32 Row, const CHAR8 *Language, EFI_STRING_ID Token, EFI_HII_HANDLE Package,
                        A... Arguments) {
  return PrintMessageArgs(Column, Row, Language, Token, Package, PackFormatArgs(Arguments...).Args());
}
// The common form: at the cursor, in the best language.
template <class... A>
EFI_STATUS PrintMsg(EFI_STRING_ID Token, EFI_HII_HANDLE Package, A... Arguments) {
  return PrintMessageArgs(-1, -1, nullptr, Token, Package, PackFormatArgs(Arguments...).Args());
}
template <class... A>
UINTN ConsolePrint(const CHAR16 *Format, A... Arguments) {
  return ConsolePrintArgs(Format, PackFormatArgs(Arguments...).Args());
}

// Writes text (without its terminator) to the running command's standard
// output through the shell protocol. Empty text writes nothing.
EFI_STATUS WriteToStdOut(const CHAR16 *Text);
EFI_STATUS WriteTextToStdOut(const CHAR16 *Text, UINTN Length);

// A newly allocated copy of message Token in the best language, or null.
CHAR16 *GetMessageString(EFI_HII_HANDLE Package, EFI_STRING_ID Token, const CHAR8 *Language);
// The best supported language for the candidates, tried in order (empty or
// null candidates are skipped); newly allocated, or null when none matches.
CHAR8 *PickBestLanguage(const CHAR8 *Supported, bool Iso639, std::initializer_list<const CHAR8 *> Candidates);
// Registers string-package blobs (each a 32-bit length and a package) as
// one package list; null on failure.
EFI_HII_HANDLE AddMessagePackages(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle,
                                  std::initializer_list<const UINT8 *> Blobs);
void RemoveMessagePackages(EFI_HII_HANDLE Handle);

// Copies Source into Destination (Capacity characters), replacing every
// occurrence of Find by Replace; EFI_BUFFER_TOO_SMALL when it does not fit.
EFI_STATUS ReplaceText(CHAR16 *Destination, UINTN Capacity, const CHAR16 *Source, const CHAR16 *Find,
                       const CHAR16 *Replace);

// The user's language (the PlatformLang variable, an RFC 4646 tag) in a new
// buffer, or null when it is not set.
CHAR8 *PlatformLanguage();
