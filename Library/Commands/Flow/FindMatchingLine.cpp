// Finding the line that closes a block (endfor, endif, the for or if that
// opened it) or that carries a label, by the first words of the lines.
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Commands/Flow/Flow.h>

// Walks the running script's linked list of lines from the current one and compares the first word
// of each with block keywords or a label. A depth counter steps over nested blocks, so a search
// ends at the partner of its own block or at a label outside the blocks it passes. On success the
// script's current line is moved, unless the caller asked only to find.
StringView FirstWordOf(const ScriptLine *Line) {
  if (Line == nullptr || Line->Text == nullptr) return StringView();
  StringView Text(Line->Text);
  UINTN Start = 0;
  while (Start < Text.Length && (Text[Start] == u' ' || Text[Start] == u'\t')) ++Start;
  UINTN End = Text.Find(u' ', Start);
  return Text.Sub(Start, End - Start);
}

bool WordIs(StringView Word, const CHAR16 *Keyword) {
  // The collation compares character by character, so texts of different
  // lengths never compare equal and need no copy.
  if (Keyword == nullptr || Word.Length != StrLen(Keyword)) return false;
  constexpr UINTN Inline = 32;
  CHAR16 Small[Inline];
  PoolPtr<CHAR16> Large;
  CHAR16 *Copy = Small;
  // The terminator needs a slot too, so 31 characters is the longest word that fits the stack
  // buffer.
  if (Word.Length >= Inline) {
    Large.Reset(Word.Dup());
    // A failed allocation reads as "no match", not as an error.
    if (!Large) return false;
    Copy = Large.Get();
  } else {
    CopyMem(Small, Word.Data, Word.Length * sizeof(CHAR16));
    Small[Word.Length] = 0;
  }
  return StriColl(Copy, Keyword) == 0;
}

UINTN CurrentLineNumber(const RunningScript *Script) {
  return Script != nullptr && Script->CurrentLine != nullptr ? Script->CurrentLine->LineNumber : 0;
}

ScriptLine *LineAfter(RunningScript *Script, ScriptLine *Line) {
  // The list is circular and its head is no ScriptLine, so arriving back at the head becomes null.
  // A null Line starts at the first node; LineBefore has no such case and needs a real line.
  LIST_ENTRY *Next = Line == nullptr ? GetFirstNode(&Script->Lines) : GetNextNode(&Script->Lines, &Line->Link);
  return Next == &Script->Lines ? nullptr : ContainerOf(Next, ScriptLine, Link);
}

ScriptLine *LineBefore(RunningScript *Script, ScriptLine *Line) {
  LIST_ENTRY *Previous = GetPreviousNode(&Script->Lines, &Line->Link);
  return Previous == &Script->Lines ? nullptr : ContainerOf(Previous, ScriptLine, Link);
}

namespace {

// The depth rule applied to one line; true when the line matches.
bool LineMatches(const LineSearch &Search, const CHAR16 *Label, const ScriptLine *Line, UINTN *Depth) {
  StringView Word = FirstWordOf(Line);
  // Depth rises on OpeningWord in either direction. Searching backward meets a block's end first,
  // so there the caller has to pass, say, "endfor" as OpeningWord.
  if (WordIs(Word, Search.OpeningWord)) {
    ++*Depth;
  } else if (WordIs(Word, Search.ClosingWord)) {
    // A label search starts at depth 0, where an unpaired closing word would wrap the unsigned
    // counter.
    if (*Depth > 0) --*Depth;
    if (Label == nullptr && *Depth == 0) return true;
  }
  return Label != nullptr && *Depth == 0 && WordIs(Word, Label);
}

}  // namespace

bool FindMatchingLine(const LineSearch &Search, const CHAR16 *Label, RunningScript *Script) {
  if (Script == nullptr || Script->CurrentLine == nullptr) return false;
  bool Forward = Search.Direction == SearchDirection::Forward;
  // A block search starts inside its own block. Going forward from a for, the lines for, endfor,
  // endfor take the depth to 2, 1, 0, and the last one matches.
  UINTN Depth = Label == nullptr ? 1 : 0;
  ScriptLine *Found = nullptr;
  for (ScriptLine *Line = Forward ? LineAfter(Script, Script->CurrentLine) : LineBefore(Script, Script->CurrentLine);
       Line != nullptr && Found == nullptr; Line = Forward ? LineAfter(Script, Line) : LineBefore(Script, Line))
    if (LineMatches(Search, Label, Line, &Depth)) Found = Line;
  if (Found == nullptr && Search.Wrap) {
    for (ScriptLine *Line = LineAfter(Script, nullptr); Line != nullptr && Line != Script->CurrentLine;
         Line = LineAfter(Script, Line))
      if (LineMatches(Search, Label, Line, &Depth)) {
        Found = Line;
        break;
      }
  }
  if (Found == nullptr) return false;
  // Moving past the last line leaves CurrentLine null, which CurrentLineNumber reports as 0.
  if (!Search.FindOnly) Script->CurrentLine = Search.MovePast ? LineAfter(Script, Found) : Found;
  return true;
}
