// Small edits of machine descriptions for tests that start from
// TestMachine::Minimal and need a few keys of their own.
#pragma once

#include <string>

namespace TestMachine {

// Adds Keys (whole lines) at the end of the first [Section], so that they win
// over keys of the same name already there; appends the section when the
// description has none.
inline std::string WithKeys(std::string Description, const std::string &Section, const std::string &Keys) {
  std::string Header = "[" + Section + "]\n";
  size_t At = Description.find(Header);
  if (At == std::string::npos) {
    if (!Description.empty() && Description.back() != '\n') Description += '\n';
    return Description + Header + Keys;
  }
  size_t Next = Description.find("\n[", At + Header.size() - 1);
  size_t End = Next == std::string::npos ? Description.size() : Next + 1;
  if (End > 0 && Description[End - 1] != '\n') Description.insert(End++, "\n");
  return Description.insert(End, Keys);
}

// The line (1-based) on which Text first appears in Description, 0 if nowhere.
inline int LineOf(const std::string &Description, const std::string &Text) {
  size_t At = Description.find(Text);
  if (At == std::string::npos) return 0;
  int Line = 1;
  for (size_t I = 0; I < At; ++I) Line += Description[I] == '\n';
  return Line;
}

}  // namespace TestMachine
