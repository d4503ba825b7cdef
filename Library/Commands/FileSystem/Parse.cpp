// parse: reads values back out of standard-format output (a file, or the
// standard input of a pipe): one column of the records of one table in one
// "ShellCommand" section.
#include <Library/Commands/FileSystem/FileSystem.h>
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>
#include <Strings/FileSystemStrings.h>

namespace {

constexpr CHAR16 SectionMark[] = u"ShellCommand,";

struct ParseRequest {
  StringView Table;
  UINT64 Column;    // 1 is the record type
  UINT64 Instance;  // the table's record to show, counted from 1; 0 for all
  UINT64 Section;   // the ShellCommand section, counted from 1
};

// Standard input is the source when it holds data that can be read and
// put back. The console cannot seek: reading it would take the user's next
// line, so it is never probed.
bool StandardInputHasData(SHELL_FILE_HANDLE *Source) {
  SHELL_FILE_HANDLE In = nullptr;
  if (gShell->OpenFileByName(u">i", &In, EFI_FILE_MODE_READ) != EFI_SUCCESS || In == nullptr) return false;
  UINT64 Start = 0;
  if (gShell->GetFilePosition(In, &Start) != EFI_SUCCESS) return false;
  UINT8 Probe[2];
  UINTN Size = sizeof(Probe);
  bool Data = gShell->ReadFile(In, &Size, Probe) == EFI_SUCCESS && Size != 0;
  if (gShell->SetFilePosition(In, Start) != EFI_SUCCESS || !Data) return false;
  *Source = In;
  return true;
}

// A positive number for an option or the column.
bool ReadCount(const CHAR16 *Text, UINT64 *Value) {
  return Text != nullptr && TextToNumber(Text, Value, FALSE, FALSE) == EFI_SUCCESS && *Value != 0;
}

// A record of the table: its type, then a comma (FileInfo is not File).
bool IsRecordOf(StringView Line, StringView Table) {
  return Line.StartsWith(Table) && (Line.Length == Table.Length || Line[Table.Length] == u',');
}

// Fields are separated by a comma followed by a double quote; the first
// column is the record type itself.
UINTN NextSeparator(StringView Line, UINTN From) {
  for (UINTN I = From; I + 1 < Line.Length; ++I)
    if (Line[I] == u',' && Line[I + 1] == u'"') return I;
  return Line.Length;
}

bool FindColumn(StringView Line, UINT64 Column, StringView *Field) {
  UINTN Start = 0;
  for (UINT64 C = 1; C < Column; ++C) {
    UINTN Separator = NextSeparator(Line, Start);
    if (Separator == Line.Length) return false;
    Start = Separator + 1;
  }
  *Field = Line.Sub(Start, NextSeparator(Line, Start) - Start);
  return true;
}

// The field without its blanks and quotes, with the caret escapes undone
// (^^ is a caret, ^" a double quote), written as it is: a value is data,
// never colour markup.
void PrintField(StringView Field) {
  UINTN Start = 0;
  while (Start < Field.Length && Field[Start] == u' ') ++Start;
  if (Field[Start] == u'"') ++Start;
  UINTN End = Field.Length;
  if (End > Start && Field[End - 1] == u'"') --End;
  StringBuilder Value;
  for (UINTN I = Start; I < End; ++I) {
    if (Field[I] == u'^' && I + 1 < End && (Field[I + 1] == u'^' || Field[I + 1] == u'"')) ++I;
    Value.Append(Field[I]);
  }
  Value.Append(u"\r\n");
  if (!Value.Failed()) WriteTextToStdOut(Value.Text(), Value.Length());
}

SHELL_STATUS ParseSource(SHELL_FILE_HANDLE Source, bool FromStandardInput, const ParseRequest &Request) {
  // Pipes carry UCS-2; a file tells at its start.
  BOOLEAN Ascii = FALSE;
  // Up to the chosen section; a pipe's data ends at its first empty line.
  for (UINT64 Seen = 0; Seen < Request.Section;) {
    PoolPtr<CHAR16> Line(ReadFileLineAlloc(Source, &Ascii));
    if (!Line || (FromStandardInput && Line[0] == 0)) return SHELL_SUCCESS;
    if (StrStartsWith(Line.Get(), SectionMark)) ++Seen;
  }
  SHELL_STATUS Result = SHELL_SUCCESS;
  UINT64 Count = 0;
  for (;;) {
    PoolPtr<CHAR16> Line(ReadFileLineAlloc(Source, &Ascii));
    if (!Line || Line[0] == 0 || StrStartsWith(Line.Get(), SectionMark)) break;
    StringView Record(Line.Get());
    if (!IsRecordOf(Record, Request.Table)) continue;
    ++Count;
    if (Request.Instance != 0 && Count != Request.Instance) continue;
    StringView Field;
    if (FindColumn(Record, Request.Column, &Field)) {
      PrintField(Field);
    } else {
      PrintMsg(MSG_FS_MISSING_VALUE, FileSystemPackage, u"parse", u"Column Index");
      Result = SHELL_INVALID_PARAMETER;
    }
  }
  return Result;
}

SHELL_STATUS ReadOption(const ParsedArgs *Arguments, const CHAR16 *Flag, UINT64 *Value) {
  const CHAR16 *Text = ArgsGetValue(Arguments, Flag);
  if (Text == nullptr) {
    PrintMsg(MSG_FS_MISSING_VALUE, FileSystemPackage, u"parse", Flag);
    return SHELL_INVALID_PARAMETER;
  }
  if (!ReadCount(Text, Value)) {
    PrintMsg(MSG_FS_BAD_VALUE, FileSystemPackage, u"parse", Text, Flag);
    return SHELL_INVALID_PARAMETER;
  }
  return SHELL_SUCCESS;
}

}  // namespace

SHELL_STATUS ParseCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const OptionSpec Options[] = {{u"-i", OptionTakesValue}, {u"-s", OptionTakesValue}, {nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseFileSystemArguments(u"parse", Options, &Arguments, &Failure)) return Failure;
  const ParsedArgs *Package = Arguments.Package;
  if (ArgsHasFlag(Package, u"-?")) return SHELL_SUCCESS;

  SHELL_FILE_HANDLE Source = nullptr;
  bool FromStandardInput = StandardInputHasData(&Source);
  // With data on standard input, the file name is left out.
  UINTN Needed = FromStandardInput ? 3 : 4;
  UINTN Count = ArgsPositionalCount(Package);
  if (Count != Needed) {
    PrintMsg(Count < Needed ? MSG_FS_TOO_FEW : MSG_FS_TOO_MANY, FileSystemPackage, u"parse");
    return SHELL_INVALID_PARAMETER;
  }
  UINTN First = FromStandardInput ? 1 : 2;
  ParseRequest Request = {ArgsGetPositional(Package, First), 0, 0, 1};
  const CHAR16 *Column = ArgsGetPositional(Package, First + 1);
  if (!ReadCount(Column, &Request.Column)) {
    PrintMsg(MSG_FS_INVALID_ARG, FileSystemPackage, u"parse", Column);
    return SHELL_INVALID_PARAMETER;
  }
  const struct {
    const CHAR16 *Flag;
    UINT64 *Value;
  } Counts[] = {{u"-i", &Request.Instance}, {u"-s", &Request.Section}};
  for (const auto &C : Counts) {
    if (!ArgsHasFlag(Package, C.Flag)) continue;
    SHELL_STATUS Status = ReadOption(Package, C.Flag, C.Value);
    if (Status != SHELL_SUCCESS) return Status;
  }

  if (FromStandardInput) return ParseSource(Source, true, Request);
  const CHAR16 *Name = ArgsGetPositional(Package, 1);
  if (gShell->OpenFileByName(Name, &Source, EFI_FILE_MODE_READ) != EFI_SUCCESS || Source == nullptr) {
    PrintMsg(MSG_FS_CANNOT_OPEN, FileSystemPackage, u"parse", Name);
    return SHELL_NOT_FOUND;
  }
  SHELL_STATUS Result = SHELL_NOT_FOUND;
  if (HandleIsDirectory(Source) == EFI_SUCCESS)
    PrintMsg(MSG_PARSE_NOT_FILE, FileSystemPackage, u"parse", Name);
  else
    Result = ParseSource(Source, false, Request);
  gShell->CloseFile(Source);
  return Result;
}
