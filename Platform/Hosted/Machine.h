// The machine description: what the simulated machine has. A description is
// a text file of sections ("[filesystem]") holding "key = value" lines;
// sections may repeat. Components take the sections of their kind and read
// their keys; a key nobody read, a bad value or a bad line is reported with
// the file name and line number.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Hosted {

struct MachineError {
  std::string File;
  int Line = 0;
  std::string Message;
  std::string Text() const;
};

class MachineSection {
 public:
  std::string Kind;
  std::string File;
  int Line = 0;

  // Typed accessors; each marks the key as used. A value that does not
  // parse records an error at the key's line and gives the default.
  std::string String(const std::string &Key, const std::string &Default = "");
  std::optional<std::string> OptionalString(const std::string &Key);
  uint64_t Number(const std::string &Key, uint64_t Default = 0);
  bool Boolean(const std::string &Key, bool Default = false);
  // Every value of a key that may repeat, in order.
  std::vector<std::string> All(const std::string &Key);
  bool Has(const std::string &Key) const;
  void Error(const std::string &Key, const std::string &Message);

  struct Entry {
    std::string Key;
    std::string Value;
    int Line = 0;
    bool Used = false;
  };
  std::vector<Entry> Entries;
  std::vector<MachineError> *Errors = nullptr;
};

class Machine {
 public:
  // Parses a description; false with errors filled in when it is malformed.
  bool Parse(const std::string &Text, const std::string &FileName);
  bool Load(const std::string &Path);
  // The built-in description used when none is given.
  static std::string DefaultDescription();

  std::vector<MachineSection *> Sections(const std::string &Kind);
  MachineSection *First(const std::string &Kind);
  // Adds a section at run time (command-line options such as --fs).
  MachineSection &Add(const std::string &Kind, const std::map<std::string, std::string> &Keys);
  // Reports keys that no component read; call after every installer ran.
  void CheckUnused();
  // Records an error in the description (for components).
  void Error(const MachineSection &Section, const std::string &Message);

  std::vector<MachineError> Errors;
  std::string Directory;  // relative paths in the description are relative to it

  // Resolves a path given in the description.
  std::string ResolvePath(const std::string &Path) const;

 private:
  std::deque<MachineSection> Store_;  // stable addresses while sections are added
};

}  // namespace Hosted
