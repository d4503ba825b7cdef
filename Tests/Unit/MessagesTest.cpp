// Printing numbered messages with colour markup, as the console shows them.
#include <gtest/gtest.h>

#include <string>

#include <Application/Shell/FileObjects.h>
#include <Application/Shell/Shell.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>
#include <Platform/Hosted/Console.h>
#include <Strings/ShellStrings.h>

#include "Support/TestMachine.h"

namespace {

EFI_GUID PackageGuid = {0x1234ABCD, 0x0001, 0x0002, {0, 1, 2, 3, 4, 5, 6, 7}};

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestMachine::Start();
    // The printers write to the running command's standard output through
    // the shell protocol; here that is the console.
    Parameters = EFI_SHELL_PARAMETERS_PROTOCOL{nullptr, 0, &ConsoleStdIn, &ConsoleStdOut, &ConsoleStdErr};
    gShell = &ShellProtocolInstance;
    gShellParameters = &Parameters;
    Package = AddMessagePackages(&PackageGuid, nullptr, {ShellStrings});
    ASSERT_NE(Package, nullptr);
    gST->ConOut->SetAttribute(gST->ConOut, EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLUE));
  }
  void TearDown() override {
    RemoveMessagePackages(Package);
    gShell = nullptr;
    gShellParameters = nullptr;
  }
  static std::string Row(UINTN R) {
    std::string Text = Hosted::ScreenText(R);
    return Text.substr(0, Text.find_last_not_of(' ') + 1);
  }

  EFI_SHELL_PARAMETERS_PROTOCOL Parameters{};
  EFI_HII_HANDLE Package = nullptr;
};

TEST_F(MessagesTest, MarkersChangeTheAttributeAndTheSavedOneComesBack) {
  const INT32 Saved = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLUE);
  ASSERT_EQ(PrintMarked(-1, -1, u"%HName%N: %s %Eend", u"x"), EFI_SUCCESS);
  EXPECT_EQ(Row(0), "Name: x end");
  EXPECT_EQ(Hosted::ScreenAttribute(0, 0), EFI_TEXT_ATTR(EFI_WHITE, EFI_BLUE));
  EXPECT_EQ(Hosted::ScreenAttribute(3, 0), EFI_TEXT_ATTR(EFI_WHITE, EFI_BLUE));
  EXPECT_EQ(Hosted::ScreenAttribute(4, 0), Saved);
  EXPECT_EQ(Hosted::ScreenAttribute(8, 0), EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE));
  // The message ended inside a highlight; the console is back to the saved one.
  EXPECT_EQ(gST->ConOut->Mode->Attribute, Saved);
}

TEST_F(MessagesTest, EscapedPercentAndMarkersFromArguments) {
  // Markup is read after formatting: a caret keeps a '%' that comes from an
  // argument literal (also at the very start), and a marker in an argument
  // changes the colour.
  ASSERT_EQ(PrintMarked(-1, -1, u"%s %s\r\n", u"^%50^%", u"%Bblue"), EFI_SUCCESS);
  EXPECT_EQ(Row(0), "%50% blue");
  EXPECT_EQ(Hosted::ScreenAttribute(5, 0), EFI_TEXT_ATTR(EFI_LIGHTBLUE, EFI_BLUE));
  ASSERT_EQ(PrintMarked(-1, -1, u"dangling %"), EFI_SUCCESS);
  EXPECT_EQ(Row(1), "dangling");
  EXPECT_EQ(PrintMarked(-1, -1, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(MessagesTest, PlacedAtAPosition) {
  ASSERT_EQ(PrintMarked(10, 3, u"here"), EFI_SUCCESS);
  EXPECT_EQ(Row(3), "          here");
}

TEST_F(MessagesTest, NumberedMessagesAndMissingTokens) {
  ASSERT_EQ(PrintMsg(MSG_UNKNOWN_COMMAND, Package, u"foo"), EFI_SUCCESS);
  EXPECT_EQ(Hosted::ScreenText(0) + Row(1),
            "'foo' is not recognized as an internal or external command, operable program, or script file.");
  EXPECT_EQ(Hosted::ScreenAttribute(1, 0), EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE));
  EXPECT_EQ(PrintMsg(999, Package), EFI_DEVICE_ERROR);
  EXPECT_EQ(PrintMsg(MSG_UNKNOWN_COMMAND, nullptr, u"x"), EFI_DEVICE_ERROR);
  EXPECT_EQ(Hosted::CursorPosition().Row, 2);
}

TEST_F(MessagesTest, AnUnsupportedPlatformLanguageFallsBackToTheFirstOfThePackage) {
  CHAR8 French[] = "fr-FR";
  ASSERT_EQ(gRT->SetVariable(const_cast<CHAR16 *>(u"PlatformLang"), &gEfiGlobalVariableGuid,
                             EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof(French), French),
            EFI_SUCCESS);
  PoolPtr<CHAR16> Text(GetMessageString(Package, MSG_BAD_PIPE, nullptr));
  ASSERT_TRUE(Text);
  EXPECT_EQ(std::u16string(Text.Get()), u"Invalid use of pipe (%B|%N).\r\n");
  PoolPtr<CHAR8> Best(PickBestLanguage("en-US;fr", false, {"fr-FR", "en"}));
  ASSERT_TRUE(Best);
  EXPECT_STREQ(Best.Get(), "fr");
  PoolPtr<CHAR8> None(PickBestLanguage("en-US", false, {"de-DE", "", nullptr}));
  EXPECT_FALSE(None);
  PoolPtr<CHAR8> Iso(PickBestLanguage("engfra", true, {"fra"}));
  ASSERT_TRUE(Iso);
  EXPECT_STREQ(Iso.Get(), "fra");
}

TEST_F(MessagesTest, LongMessagesAreCutNotOverrun) {
  std::u16string Long(9000, u'x');
  ASSERT_EQ(PrintMarked(-1, -1, u"%s", Long.c_str()), EFI_SUCCESS);
  // 7,999 characters fit in the message buffer: 99 full rows of 80 and 79.
  EXPECT_EQ(Hosted::CursorPosition().Column, 79);
  std::u16string Huge(1000001, u'y');
  EXPECT_EQ(PrintMarked(-1, -1, Huge.c_str()), EFI_SUCCESS);
}

}  // namespace
