// Pipelines. Recognising a pipe is done; running the stages is not yet, so
// a pipeline is refused as an invalid use of the pipe.
#include <Application/Shell/Arguments.h>
#include <Application/Shell/Pipes.h>
#include <Library/Support/Text.h>

bool HasUnquotedPipe(const CHAR16 *Line) {
  if (Line == nullptr) return false;
  const CHAR16 *Quote = FindUnescapedText(Line, u"\"");
  const CHAR16 *Bar = FindUnescapedChar(Line, u"|", u'^');
  if (*Bar == 0) return false;
  while (Quote != nullptr && Quote < Bar) {
    const CHAR16 *Closing = FindUnescapedText(Quote + 1, u"\"");
    if (Closing == nullptr) break;
    if (Closing < Bar) {
      Quote = FindUnescapedText(Closing + 1, u"\"");
      continue;
    }
    // This bar is quoted: move past the quoted stretch.
    Quote = FindUnescapedText(Closing + 1, u"\"");
    Bar = FindUnescapedChar(Bar + 1, u"|", u'^');
    if (*Bar == 0) return false;
  }
  return *Bar != 0;
}

EFI_STATUS RunPipeline(const CHAR16 *, SHELL_FILE_HANDLE) { return EFI_UNSUPPORTED; }

SHELL_FILE_HANDLE CurrentPipeInput() { return nullptr; }
