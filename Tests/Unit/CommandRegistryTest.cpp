// The registry keeps commands and aliases in collation order and refuses
// duplicate command names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Support/Globals.h>

#include "Support/TestMachine.h"

namespace {

// Registers commands and aliases in the shell's global registry and checks their order, lookup,
// profile list and the refusal of names already taken. The fixture starts a machine before each
// test and frees the registry after it, so no test meets another's commands. The handlers and help
// functions only give registrations something to point to; the tests never call them directly.
SHELL_STATUS Handler(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return SHELL_SUCCESS; }
const CHAR16 *Manual() { return u"TestCommands"; }

class CommandRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { TestMachine::Start(); }
  void TearDown() override { FreeCommandRegistry(); }
  static std::vector<std::u16string> Names() {
    std::vector<std::u16string> Result;
    // Follows the links without sorting, so the result shows the order the registry itself keeps.
    for (CommandEntry *E : RECORDS(&CommandList, CommandEntry, Link)) Result.push_back(E->Name);
    return Result;
  }
};

TEST_F(CommandRegistryTest, KeepsCommandsInOrderAndRefusesDuplicates) {
  for (const CHAR16 *Name : {u"vol", u"ls", u"acpiview", u"Map", u"cd", u"dmpstore", u"alias"})
    ASSERT_EQ(RegisterBuiltinCommand(Name, Handler, Manual, 2, u"", TRUE, nullptr, 0), EFI_SUCCESS);
  // Map stands between ls and vol because case is ignored; by plain character values its capital M
  // would put it first.
  EXPECT_EQ(Names(), (std::vector<std::u16string>{u"acpiview", u"alias", u"cd", u"dmpstore", u"ls", u"Map", u"vol"}));
  EXPECT_EQ(RegisterBuiltinCommand(u"LS", Handler, Manual, 2, u"", TRUE, nullptr, 0), EFI_ALREADY_STARTED);
  EXPECT_EQ(RegisterBuiltinCommand(u"map", Handler, Manual, 2, u"", TRUE, nullptr, 0), EFI_ALREADY_STARTED);
  EXPECT_EQ(Names().size(), 7u);
  EXPECT_TRUE(IsCommandRegistered(u"LS"));
  // The beginning of a registered name is not enough.
  EXPECT_FALSE(IsCommandRegistered(u"l"));
  ASSERT_NE(FindCommandEntry(u"MAP"), nullptr);
  // Lookup ignores case, but the entry keeps the spelling it was registered with.
  EXPECT_EQ(std::u16string(FindCommandEntry(u"MAP")->Name), u"Map");
}

TEST_F(CommandRegistryTest, RecordsEachProfileOnce) {
  ASSERT_EQ(RegisterBuiltinCommand(u"a", Handler, Manual, 0, u"Driver1", TRUE, nullptr, 0), EFI_SUCCESS);
  ASSERT_EQ(RegisterBuiltinCommand(u"b", Handler, Manual, 0, u"Debug1", TRUE, nullptr, 0), EFI_SUCCESS);
  ASSERT_EQ(RegisterBuiltinCommand(u"c", Handler, Manual, 0, u"Driver1", TRUE, nullptr, 0), EFI_SUCCESS);
  // A name found inside one already recorded is not added again.
  ASSERT_EQ(RegisterBuiltinCommand(u"d", Handler, Manual, 0, u"Driver", TRUE, nullptr, 0), EFI_SUCCESS);
  ASSERT_EQ(RegisterBuiltinCommand(u"e", Handler, Manual, 0, u"", TRUE, nullptr, 0), EFI_SUCCESS);
  ASSERT_NE(ProfilesText, nullptr);
  // The first command makes the text ;Driver1; and the second appends Debug1; to it. The third
  // finds its profile already there, and the empty profile of the last adds nothing.
  EXPECT_EQ(std::u16string(ProfilesText), u";Driver1;Debug1;");
  // A refused duplicate records nothing either.
  EXPECT_EQ(RegisterBuiltinCommand(u"A", Handler, Manual, 0, u"network1", TRUE, nullptr, 0), EFI_ALREADY_STARTED);
  EXPECT_EQ(std::u16string(ProfilesText), u";Driver1;Debug1;");
}

TEST_F(CommandRegistryTest, BuiltinAliasesAreSortedAndRecognisedBothWays) {
  // Each pair is the command followed by its alias. A command may have several aliases, as mv has
  // here.
  const std::pair<const CHAR16 *, const CHAR16 *> Aliases[] = {
      {u"rm", u"del"}, {u"ls", u"dir"}, {u"cp", u"copy"}, {u"mkdir", u"md"}, {u"cd ..", u"cd.."},
      {u"cd \\", u"cd\\"}, {u"mv", u"ren"}, {u"mv", u"move"}, {u"map", u"mount"}};
  for (auto &[Command, Alias] : Aliases) ASSERT_EQ(RegisterBuiltinAlias(Command, Alias), EFI_SUCCESS);
  std::vector<std::u16string> Order;
  for (BuiltinAlias *A : RECORDS(&BuiltinAliasList, BuiltinAlias, Link)) Order.push_back(A->Alias);
  // The expected order is computed with StriColl, so the list is held to the collation in use and
  // not to a fixed sequence.
  std::vector<std::u16string> Sorted = Order;
  std::sort(Sorted.begin(), Sorted.end(), [](const std::u16string &X, const std::u16string &Y) {
    return StriColl(X.c_str(), Y.c_str()) < 0;
  });
  EXPECT_EQ(Order, Sorted);
  EXPECT_TRUE(IsBuiltinAliasWord(u"dir"));
  // Either side of a pair counts, in any case: dir is the alias and LS the command of the same
  // pair, while type is in neither column.
  EXPECT_TRUE(IsBuiltinAliasWord(u"LS"));
  EXPECT_FALSE(IsBuiltinAliasWord(u"type"));
}

// A command offered by another image through the dynamic-command protocol
// counts as registered, so a built-in of the same name is refused.
SHELL_STATUS EFIAPI DynamicHandler(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *, EFI_SYSTEM_TABLE *,
                                   EFI_SHELL_PARAMETERS_PROTOCOL *, EFI_SHELL_PROTOCOL *) {
  return SHELL_NOT_EQUAL;
}
CHAR16 *EFIAPI DynamicHelp(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *, const CHAR8 *) { return nullptr; }

TEST_F(CommandRegistryTest, DynamicCommandBlocksBuiltinOfSameName) {
  // Static because the firmware keeps the pointer: a failed assertion leaves the test before the
  // protocol is uninstalled, and a local would then be gone while still installed.
  static EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL Dynamic = {u"hello", DynamicHandler, DynamicHelp};
  // A null handle makes InstallProtocolInterface create a new one.
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &gEfiShellDynamicCommandProtocolGuid, EFI_NATIVE_INTERFACE,
                                          &Dynamic),
            EFI_SUCCESS);
  EXPECT_TRUE(IsCommandRegistered(u"HELLO"));
  EXPECT_EQ(RegisterBuiltinCommand(u"hello", Handler, Manual, 0, u"", TRUE, nullptr, 0), EFI_ALREADY_STARTED);
  EXPECT_EQ(FindDynamicCommand(u"Hello"), &Dynamic);
  ASSERT_EQ(gBS->UninstallProtocolInterface(Handle, &gEfiShellDynamicCommandProtocolGuid, &Dynamic), EFI_SUCCESS);
  // The name is free again as soon as the protocol is gone, so the answer must follow what is
  // installed at the moment of asking.
  EXPECT_FALSE(IsCommandRegistered(u"hello"));
}

}  // namespace
