// Reading machine descriptions.
#include "Machine.h"

#include <fstream>
#include <sstream>

namespace Hosted {

// Turns a text description into a list of sections and answers typed lookups on them. Parse
// records bad lines and carries on, so one run reports all of them. Each lookup marks the entries
// it reads, and CheckUnused later reports the unmarked ones, so it must run after the readers.
// Every section holds a pointer to its Machine's error list, so a Machine must stay in place while
// its sections are in use.
std::string MachineError::Text() const {
  std::ostringstream Out;
  Out << File;
  if (Line > 0) Out << ":" << Line;
  Out << ": " << Message;
  return Out.str();
}

// The carriage return counts as a blank because getline splits at the line feed only, so files
// with CR LF line ends parse the same. Text of blanks alone gives an empty string.
static std::string Trim(const std::string &Text) {
  size_t Start = Text.find_first_not_of(" \t\r");
  if (Start == std::string::npos) return "";
  size_t End = Text.find_last_not_of(" \t\r");
  return Text.substr(Start, End - Start + 1);
}

// A value may be written in double quotes to keep blanks at its ends or a '#'.
static bool Unquote(std::string &Value) {
  // The size test keeps a lone quote from serving as both the opening and the closing one.
  if (Value.size() >= 2 && Value.front() == '"' && Value.back() == '"') {
    std::string Result;
    for (size_t I = 1; I + 1 < Value.size(); ++I) {
      // A backslash escapes only a character that lies before the closing quote. In "a\n" it
      // yields a line feed, but in "C:\" it is the last character inside and stays a plain
      // backslash.
      if (Value[I] == '\\' && I + 2 < Value.size()) {
        char Next = Value[++I];
        Result += Next == 'n' ? '\n' : Next == 't' ? '\t' : Next;
      } else {
        Result += Value[I];
      }
    }
    Value = Result;
    return true;
  }
  // Fails only for a value that opens with a quote and does not end in one, such as "a" # note.
  return Value.empty() || Value.front() != '"';
}

// The result covers this call alone: errors already in the list do not make it false. Sections are
// appended, so a second call adds to the first.
bool Machine::Parse(const std::string &Text, const std::string &FileName) {
  std::istringstream In(Text);
  std::string Line;
  int Number = 0;
  MachineSection *Current = nullptr;
  size_t ErrorsBefore = Errors.size();
  while (std::getline(In, Line)) {
    ++Number;
    std::string Content = Trim(Line);
    if (Content.empty() || Content[0] == '#') continue;
    if (Content[0] == '[') {
      // The shortest header accepted is three characters, such as [a].
      if (Content.back() != ']' || Content.size() < 3) {
        Errors.push_back({FileName, Number, "a section header is written [name]"});
        // Forgetting the section keeps the keys under a bad header out of the section before it;
        // each is reported as outside any section.
        Current = nullptr;
        continue;
      }
      Store_.emplace_back();
      Current = &Store_.back();
      Current->Kind = Trim(Content.substr(1, Content.size() - 2));
      Current->File = FileName;
      Current->Line = Number;
      Current->Errors = &Errors;
      continue;
    }
    // The first '=' splits the line, so a value may contain more of them.
    size_t Equals = Content.find('=');
    if (Equals == std::string::npos) {
      Errors.push_back({FileName, Number, "expected 'key = value', found '" + Content + "'"});
      continue;
    }
    if (Current == nullptr) {
      Errors.push_back({FileName, Number, "a key outside any section"});
      continue;
    }
    std::string Key = Trim(Content.substr(0, Equals));
    std::string Value = Trim(Content.substr(Equals + 1));
    // An unquoted value ends at a '#' comment.
    if (!Value.empty() && Value.front() != '"') {
      // Only a blank followed by '#' starts a comment: 8 # note gives 8, while a#b is kept whole.
      size_t Hash = Value.find(" #");
      if (Hash != std::string::npos) Value = Trim(Value.substr(0, Hash));
    }
    if (Key.empty()) {
      Errors.push_back({FileName, Number, "a key without a name"});
      continue;
    }
    if (!Unquote(Value)) {
      Errors.push_back({FileName, Number, "unbalanced quotes in the value of '" + Key + "'"});
      continue;
    }
    // Repeated keys are all kept in file order; FindEntry picks the last and All returns each.
    Current->Entries.push_back({Key, Value, Number, false});
  }
  return Errors.size() == ErrorsBefore;
}

bool Machine::Load(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    Errors.push_back({Path, 0, "cannot read the machine description"});
    return false;
  }
  std::ostringstream Text;
  Text << In.rdbuf();
  // The directory is what precedes the last slash: conf/pc.txt gives conf, and a bare pc.txt gives
  // the current directory.
  size_t Slash = Path.rfind('/');
  Directory = Slash == std::string::npos ? "." : Path.substr(0, Slash);
  return Parse(Text.str(), Path);
}

// The shell-image path is left unquoted because Unquote would treat its backslash as an escape and
// drop it.
std::string Machine::DefaultDescription() {
  return R"(# The built-in machine: a terminal console and the current directory as
# the one file system, from which the shell itself was loaded.
[firmware]
vendor = Hosted Firmware
revision = 0x00010000
uefi-revision = 2.70

[console]

[filesystem]
path = .
shell-image = \Shell.efi
)";
}

// The pointers follow the order of addition and stay valid when Add or Parse appends more
// sections.
std::vector<MachineSection *> Machine::Sections(const std::string &Kind) {
  std::vector<MachineSection *> Result;
  for (MachineSection &Section : Store_)
    if (Section.Kind == Kind) Result.push_back(&Section);
  return Result;
}

MachineSection *Machine::First(const std::string &Kind) {
  for (MachineSection &Section : Store_)
    if (Section.Kind == Kind) return &Section;
  return nullptr;
}

// This makes a new section even when one of that kind exists. Its line stays 0, so errors read
// "command line: ..." without a number.
MachineSection &Machine::Add(const std::string &Kind, const std::map<std::string, std::string> &Keys) {
  Store_.emplace_back();
  MachineSection &Section = Store_.back();
  Section.Kind = Kind;
  Section.File = "command line";
  Section.Errors = &Errors;
  for (const auto &[Key, Value] : Keys) Section.Entries.push_back({Key, Value, 0, false});
  return Section;
}

void Machine::CheckUnused() {
  static const char *const KnownKinds[] = {"firmware", "console", "filesystem", "variables", "clock", "disk",
                                           "collation", "test-commands", "pci", "pci-root",
                                           "console-variables"};
  for (MachineSection &Section : Store_) {
    bool Known = false;
    for (const char *Kind : KnownKinds) Known |= Section.Kind == Kind;
    bool AnyUsed = false;
    for (auto &E : Section.Entries) AnyUsed |= E.Used;
    // A kind missing from the list is accepted once any of its keys was read. Otherwise the whole
    // section gives one error instead of one per key.
    if (!Known && !AnyUsed) {
      Errors.push_back({Section.File, Section.Line, "unknown section [" + Section.Kind + "]"});
      continue;
    }
    for (auto &E : Section.Entries)
      if (!E.Used) Errors.push_back({Section.File, E.Line, "unknown key '" + E.Key + "' in [" + Section.Kind + "]"});
  }
}

void Machine::Error(const MachineSection &Section, const std::string &Message) {
  Errors.push_back({Section.File, Section.Line, Message});
}

// With the directory conf, disk.img becomes conf/disk.img; absolute paths are left alone.
std::string Machine::ResolvePath(const std::string &Path) const {
  if (Path.empty() || Path[0] == '/' || Directory.empty() || Directory == ".") return Path;
  return Directory + "/" + Path;
}

// Every duplicate is marked used, so CheckUnused does not report a value that a later one
// overrides. The pointer holds only until Entries grows.
static MachineSection::Entry *FindEntry(std::vector<MachineSection::Entry> &Entries, const std::string &Key) {
  MachineSection::Entry *Found = nullptr;
  for (auto &E : Entries)
    if (E.Key == Key) {
      E.Used = true;
      Found = &E;  // the last one wins for single-valued keys
    }
  return Found;
}

// A key present with an empty value gives the empty string, not the default.
std::string MachineSection::String(const std::string &Key, const std::string &Default) {
  auto Value = OptionalString(Key);
  return Value ? *Value : Default;
}

std::optional<std::string> MachineSection::OptionalString(const std::string &Key) {
  Entry *E = FindEntry(Entries, Key);
  if (E == nullptr) return std::nullopt;
  return E->Value;
}

uint64_t MachineSection::Number(const std::string &Key, uint64_t Default) {
  Entry *E = FindEntry(Entries, Key);
  if (E == nullptr) return Default;
  const std::string &V = E->Value;
  size_t Used = 0;
  uint64_t Value = 0;
  // stoull would accept a minus sign and wrap the value round to a huge one, so it is refused
  // first.
  bool Good = !V.empty() && V[0] != '-';
  if (Good) {
    try {
      // Base 0 takes the base from the prefix: 0x10 is 16 and 010 is 8. Text without digits or out
      // of range throws.
      Value = std::stoull(V, &Used, 0);
    } catch (...) {
      Good = false;
    }
  }
  // Used counts the characters converted, so 12k stops at 2 of 3 and is an error.
  if (!Good || Used != V.size()) {
    if (Errors) Errors->push_back({File, E->Line, "'" + Key + "' needs a number, not '" + V + "'"});
    return Default;
  }
  return Value;
}

bool MachineSection::Boolean(const std::string &Key, bool Default) {
  Entry *E = FindEntry(Entries, Key);
  if (E == nullptr) return Default;
  // The words are matched exactly, so True is an error.
  if (E->Value == "true" || E->Value == "yes" || E->Value == "1") return true;
  if (E->Value == "false" || E->Value == "no" || E->Value == "0") return false;
  if (Errors) Errors->push_back({File, E->Line, "'" + Key + "' is true or false, not '" + E->Value + "'"});
  return Default;
}

std::vector<std::string> MachineSection::All(const std::string &Key) {
  std::vector<std::string> Result;
  for (auto &E : Entries)
    if (E.Key == Key) {
      E.Used = true;
      Result.push_back(E.Value);
    }
  return Result;
}

// Asking does not mark the key as used.
bool MachineSection::Has(const std::string &Key) const {
  for (auto &E : Entries)
    if (E.Key == Key) return true;
  return false;
}

void MachineSection::Error(const std::string &Key, const std::string &Message) {
  // Falls back to the section's header line when the key is absent; with duplicates the last one's
  // line is given, the entry FindEntry would pick.
  int At = Line;
  for (auto &E : Entries)
    if (E.Key == Key) At = E.Line;
  if (Errors) Errors->push_back({File, At, Message});
}

}  // namespace Hosted
