// Pipelines.
#include <Application/Shell/Arguments.h>
#include <Application/Shell/FileObjects.h>
#include <Application/Shell/Pipes.h>
#include <Application/Shell/Shell.h>
#include <Library/Support/ShellLib.h>
#include <Library/Support/Text.h>

const CHAR16 *FindUnquotedPipe(const CHAR16 *Line) {
  if (Line == nullptr) return nullptr;
  const CHAR16 *Quote = FindUnescapedText(Line, u"\"");
  const CHAR16 *Bar = FindUnescapedChar(Line, u"|", u'^');
  if (*Bar == 0) return nullptr;
  // In echo "a|b" | c the bar at 7 lies between the quotes at 5 and 9, so the search resumes at 10
  // and finds the bar at 11.
  while (Quote != nullptr && Quote < Bar) {
    const CHAR16 *Closing = FindUnescapedText(Quote + 1, u"\"");
    // A quote that never closes quotes nothing, so the bar found stands.
    if (Closing == nullptr) break;
    if (Closing < Bar) {
      Quote = FindUnescapedText(Closing + 1, u"\"");
      continue;
    }
    // This bar is quoted, and so is every other bar before the closing
    // quote: look at the next one after the quoted stretch.
    Quote = FindUnescapedText(Closing + 1, u"\"");
    Bar = FindUnescapedChar(Closing + 1, u"|", u'^');
    if (*Bar == 0) return nullptr;
  }
  return *Bar != 0 ? Bar : nullptr;
}

bool HasUnquotedPipe(const CHAR16 *Line) { return FindUnquotedPipe(Line) != nullptr; }

const PipeStage *CurrentPipeStage() {
  if (ShellCore.PipeStack.ForwardLink == nullptr || IsListEmpty(&ShellCore.PipeStack)) return nullptr;
  return ContainerOf(GetFirstNode(&ShellCore.PipeStack), PipeStage, Link);
}

SHELL_FILE_HANDLE CurrentPipeInput() {
  const PipeStage *Stage = CurrentPipeStage();
  return Stage != nullptr ? Stage->StageInput : nullptr;
}

EFI_STATUS RunPipeline(const CHAR16 *Line, SHELL_FILE_HANDLE StageInput) {
  // Only a real pipe splits the line: an escaped or quoted bar belongs to
  // its stage.
  const CHAR16 *Bar = FindUnquotedPipe(Line);
  if (Bar == nullptr) return EFI_INVALID_PARAMETER;
  PoolPtr<CHAR16> Stage(StrnDup(Line, (UINTN)(Bar - Line)));
  if (!Stage) return EFI_OUT_OF_RESOURCES;
  const CHAR16 *Rest = Bar + 1;
  bool Unicode = true;
  // The mark must touch the bar: "|a sort" selects a non-Unicode file, while "| a" and "|abc" name
  // commands.
  if (Rest[0] == u'a' && (Rest[1] == u' ' || Rest[1] == 0)) {
    ++Rest;
    while (*Rest == u' ') ++Rest;
    Unicode = false;
    if (*Rest == 0) return EFI_INVALID_PARAMETER;
  }
  PoolPtr<CHAR16> Tail(StrDup(Rest));
  if (!Tail) return EFI_OUT_OF_RESOURCES;
  TrimBlanks(Stage.Get());
  TrimBlanks(Tail.Get());
  if (*Stage.Get() == 0 || *Tail.Get() == 0) return EFI_INVALID_PARAMETER;

  auto *Record = static_cast<PipeStage *>(AllocateZeroPool(sizeof(PipeStage)));
  if (Record == nullptr) return EFI_OUT_OF_RESOURCES;
  Record->StageInput = StageInput;
  Record->StageOutput = CreateMemoryFile(Unicode ? TRUE : FALSE);
  if (Record->StageOutput == nullptr) {
    FreePool(Record);
    return EFI_OUT_OF_RESOURCES;
  }
  // Inserted at the head, so a nested pipeline's record hides the outer one until it is removed.
  InsertHeadList(&ShellCore.PipeStack, &Record->Link);

  EFI_STATUS Status = ExecuteLine(Stage.Get(), nullptr);
  // Turn the stage around: what it wrote is what the rest reads.
  SHELL_FILE_HANDLE Written = Record->StageOutput;
  // The caller's StageInput is never closed here; a handle that replaced it during the run is,
  // below.
  Record->StageOutput = Record->StageInput == StageInput ? nullptr : Record->StageInput;
  Record->StageInput = Written;
  // Writing left the position at the end, so the rest would read nothing without this.
  gShell->SetFilePosition(Written, 0);
  if (!EFI_ERROR(Status)) Status = ExecuteLine(Tail.Get(), nullptr);

  RemoveEntryList(&Record->Link);
  if (Record->StageOutput != nullptr) Record->StageOutput->Close(Record->StageOutput);
  if (Record->StageInput != nullptr) Record->StageInput->Close(Record->StageInput);
  FreePool(Record);
  return Status;
}
