// parse on arbitrary standard-format files: the first input bytes choose
// the table name, the column and the instance options, the rest is the
// file, read once as a named file and once from a pipe's standard input.
#include <Application/Shell/Shell.h>

#include <fstream>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static const char16_t *const Tables[] = {u"FileInfo", u"Date", u"T", u"\"x\"", u"ShellCommand"};
  static const char16_t *const Options[] = {u"", u" -i 2", u" -s 2", u" -i 1 -s 1", u" -i 0", u" -s 99"};
  Fuzz::Input In(Data, Size);
  UINT8 Choice = In.Byte();
  UINT8 Column = In.Byte();
  std::string File = In.Rest();
  Fuzz::ResetScratchDirectory();
  std::ofstream(Fuzz::ScratchDirectory() + "/o.txt", std::ios::binary)
      .write(File.data(), (std::streamsize)File.size());
  std::u16string Tail = std::u16string(u" ") + Tables[Choice % 5] + u" " +
                        std::u16string(1, (char16_t)(u'0' + Column % 10)) + Options[(Choice / 5) % 6];
  std::u16string Named = u"parse fs0:\\o.txt" + Tail;
  std::u16string Piped = u"type fs0:\\o.txt | parse" + Tail;
  Fuzz::Machine Machine(Fuzz::ShellSections());
  Fuzz::RunInShell([&] {
    EFI_STATUS CommandStatus = EFI_SUCCESS;
    ExecuteLine(Named.c_str(), &CommandStatus);
    ExecuteLine(Piped.c_str(), &CommandStatus);
  });
  return 0;
}
