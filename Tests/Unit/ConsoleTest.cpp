// The hosted consoles: the text-output rules on the screen model, scripted
// keys and key notifications, the plain model's text conversion, the
// terminal's key decoding and escape sequences, the [console] description.
#include <Platform/Hosted/Console.h>
#include <Platform/Hosted/Firmware.h>
#include <Platform/Hosted/Machine.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "Support/TempDir.h"
#include "Support/TestMachine.h"

namespace {

using Hosted::CursorPosition;
using Hosted::ScreenAttribute;
using Hosted::ScreenText;

// A value for the description, quoted so that blanks and '#' survive.
std::string Quote(const std::string &Text) {
  // Only newline, tab, the quote and the backslash are escaped. Other bytes, UTF-8 included, pass
  // through as they are. The text a"b becomes "a\"b" in the description.
  std::string Out = "\"";
  for (char C : Text) {
    if (C == '\n')
      Out += "\\n";
    else if (C == '\t')
      Out += "\\t";
    else if (C == '"' || C == '\\')
      Out += std::string("\\") + C;
    else
      Out += C;
  }
  return Out + "\"";
}

// Builds the description used by the tests of the screen model. The virtual clock lets a
// {wait:...} in the key script pass without real time. The keys line is left out when there is no
// script.
std::string ScreenMachine(int Columns, int Rows, const std::string &Keys = "") {
  std::string D =
      "[console]\nmodel = screen\ncolumns = " + std::to_string(Columns) + "\nrows = " + std::to_string(Rows) + "\n";
  if (!Keys.empty()) D += "keys = " + Quote(Keys) + "\n";
  return D + "[clock]\nmode = virtual\n";
}

// Out and In look the protocol up in the system table on each call, so a test that restarts the
// machine in a loop does not go on using a pointer from the machine before.
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out() { return Hosted::SystemTable()->ConOut; }
EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In() { return Hosted::SystemTable()->ConIn; }
// The system table has no field for the extended input protocol, so it is looked up on the console
// input handle, beside the simple one.
EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *InEx() {
  void *Interface = nullptr;
  Hosted::BootServices()->HandleProtocol(Hosted::SystemTable()->ConsoleInHandle, &gEfiSimpleTextInputExProtocolGuid,
                                         &Interface);
  return static_cast<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *>(Interface);
}

// OutputString takes a non-const pointer, hence the cast. It reads up to the terminating null, so
// a null inside Text would end the output early.
EFI_STATUS Print(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *To, const std::u16string &Text) {
  return To->OutputString(To, const_cast<CHAR16 *>(Text.c_str()));
}
EFI_STATUS Print(const std::u16string &Text) { return Print(Out(), Text); }

// A position as column, then row, both counted from 0. The comparison and the stream operator let
// EXPECT_EQ compare positions and print them when they differ.
struct Cursor {
  INT32 Column, Row;
  bool operator==(const Cursor &O) const { return Column == O.Column && Row == O.Row; }
};
std::ostream &operator<<(std::ostream &S, const Cursor &C) { return S << "(" << C.Column << "," << C.Row << ")"; }
// Returns the cursor as the hosted side sees it, and on the way checks that the Mode structure
// published to images says the same. A test that calls this therefore checks both copies.
Cursor Where() {
  Hosted::CursorLocation L = CursorPosition();
  EXPECT_EQ(L.Column, Out()->Mode->CursorColumn);
  EXPECT_EQ(L.Row, Out()->Mode->CursorRow);
  return {L.Column, L.Row};
}

// Reads the first Count rows from the top. Blanks at the end of a row are not part of the text, so
// a row of ten cells holding AB reads as "AB", while blanks in front are kept.
std::vector<std::string> Rows(int Count) {
  std::vector<std::string> R;
  for (int I = 0; I < Count; ++I) R.push_back(ScreenText((UINTN)I));
  return R;
}

class ConsoleTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a test that returns early does not leave its machine
  // running for the next one.
  void TearDown() override { TestMachine::Stop(); }
};

// --- Output on the screen model ---------------------------------------------------------

TEST_F(ConsoleTest, TextWrapsAtTheLastColumnAndScrollsAtTheLastRow) {
  TestMachine::Start(ScreenMachine(10, 3));
  // Twelve characters on ten columns: 0 to 9 fill row 0, the cursor wraps, and AB lands in columns
  // 0 and 1 of row 1, which leaves the cursor at (2,1).
  EXPECT_EQ(Print(u"0123456789AB"), EFI_SUCCESS);
  EXPECT_EQ(Rows(3), (std::vector<std::string>{"0123456789", "AB", ""}));
  EXPECT_EQ(Where(), (Cursor{2, 1}));

  // Filling the last column of the last row scrolls at once: the cursor is
  // at the start of a new blank row.
  EXPECT_EQ(Print(u"\r\n9876543210"), EFI_SUCCESS);
  // The CR LF leads to row 2 and ten digits fill it. The wrap then has no row to go to, so the
  // grid moves up by one: the first row is lost and AB becomes row 0.
  EXPECT_EQ(Rows(3), (std::vector<std::string>{"AB", "9876543210", ""}));
  EXPECT_EQ(Where(), (Cursor{0, 2}));
  // A line feed on the last row scrolls too, and keeps the column.
  EXPECT_EQ(Print(u"xyz\n"), EFI_SUCCESS);
  EXPECT_EQ(Rows(3), (std::vector<std::string>{"9876543210", "xyz", ""}));
  EXPECT_EQ(Where(), (Cursor{3, 2}));
  EXPECT_EQ(Print(u"1234567"), EFI_SUCCESS);
  // The cursor was left in column 3, so seven digits fill columns 3 to 9. That reaches the last
  // column of the last row and scrolls once more.
  EXPECT_EQ(Rows(3), (std::vector<std::string>{"xyz", "   1234567", ""}));
  EXPECT_EQ(Where(), (Cursor{0, 2}));
}

TEST_F(ConsoleTest, CursorAfterControlCharacters) {
  // Every case starts at (0,0) on a blank grid of four rows, so none of them scrolls. In a, LF,
  // LF, b the column stays 1 through both line feeds, b is drawn at (1,2), and the cursor ends at
  // (2,2).
  struct Case {
    const char16_t *Text;
    Cursor After;
    const char *Row0;
    const char *Row1;
  } Cases[] = {
      {u"abc\r", {0, 0}, "abc", ""},
      {u"abc\n", {3, 1}, "abc", ""},  // a line feed keeps the column
      {u"abc\r\n", {0, 1}, "abc", ""},
      {u"abc\b", {2, 0}, "abc", ""},  // a backspace only moves the cursor
      {u"\b", {0, 0}, "", ""},        // and never leaves the row
      {u"ab\b\bX", {1, 0}, "Xb", ""},
      {u"abc\rX", {1, 0}, "Xbc", ""},
      {u"a\n\nb", {2, 2}, "a", ""},
      {u"0123456789\b", {0, 1}, "0123456789", ""},  // after a wrap the row is the new one
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(Hosted::ToUtf8(C.Text));
    // A new machine for each case gives a blank grid and a cursor at the origin, so no case
    // depends on the one before.
    TestMachine::Start(ScreenMachine(10, 4));
    EXPECT_EQ(Print(C.Text), EFI_SUCCESS);
    EXPECT_EQ(Where(), C.After);
    EXPECT_EQ(ScreenText(0), C.Row0);
    EXPECT_EQ(ScreenText(1), C.Row1);
  }
}

TEST_F(ConsoleTest, AttributesBelongToCells) {
  TestMachine::Start(ScreenMachine(10, 2));
  EXPECT_EQ(Out()->SetAttribute(Out(), EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE)), EFI_SUCCESS);
  // The foreground is in the low four bits and the background in the bits above: yellow is 0x0E
  // and blue is 1, which gives 0x1E.
  EXPECT_EQ(Out()->Mode->Attribute, 0x1E);
  Print(u"ab");
  Out()->SetAttribute(Out(), EFI_LIGHTGRAY);
  Print(u"c");
  // Changing the attribute affects later output only. The cells of a and b keep 0x1E after the
  // switch to light gray on black, which is 0x07.
  EXPECT_EQ(ScreenAttribute(0, 0), 0x1E);
  EXPECT_EQ(ScreenAttribute(1, 0), 0x1E);
  EXPECT_EQ(ScreenAttribute(2, 0), 0x07);
  EXPECT_EQ(ScreenAttribute(10, 0), -1);  // outside the grid

  // A cleared screen, and a row scrolled in, take the current attribute.
  Out()->SetAttribute(Out(), EFI_TEXT_ATTR(EFI_WHITE, EFI_RED));
  EXPECT_EQ(Out()->ClearScreen(Out()), EFI_SUCCESS);
  EXPECT_EQ(Where(), (Cursor{0, 0}));
  // White is 0x0F and red is 4, hence 0x4F. The last cell of the grid is checked because no text
  // was ever written there: its attribute can only come from the clearing.
  EXPECT_EQ(ScreenAttribute(9, 1), 0x4F);
  Out()->SetAttribute(Out(), EFI_TEXT_ATTR(EFI_GREEN, EFI_BLACK));
  Print(u"x\r\ny\r\n");
  // On two rows the second CR LF scrolls. The row with y moves up to row 0 and brings along its
  // cells from the red clearing, while the blank row that comes in below takes the green on black,
  // 0x02.
  EXPECT_EQ(Rows(2), (std::vector<std::string>{"y", ""}));
  EXPECT_EQ(ScreenAttribute(0, 0), 0x02);
  EXPECT_EQ(ScreenAttribute(5, 0), 0x4F);  // the old row keeps its cells
  EXPECT_EQ(ScreenAttribute(5, 1), 0x02);

  // Bit 7 is outside the three background bits. The call is refused and must leave the attribute
  // that was set before.
  EXPECT_EQ(Out()->SetAttribute(Out(), 0x80), EFI_UNSUPPORTED);
  EXPECT_EQ(Out()->Mode->Attribute, 0x02);
}

TEST_F(ConsoleTest, SetCursorPositionStaysInsideTheMode) {
  TestMachine::Start(ScreenMachine(10, 3));
  // The largest valid position on a 10 by 3 grid is (9,2). The two huge columns would turn into -1
  // and 0 if they were cut to 32 bits, so the range has to be checked on the full UINTN before it
  // is stored as INT32.
  struct Case {
    UINTN Column, Row;
    EFI_STATUS Status;
  } Cases[] = {
      {0, 0, EFI_SUCCESS},
      {9, 2, EFI_SUCCESS},
      {10, 0, EFI_UNSUPPORTED},
      {0, 3, EFI_UNSUPPORTED},
      {~(UINTN)0, 0, EFI_UNSUPPORTED},
      {0x100000000ull, 1, EFI_UNSUPPORTED},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::to_string(C.Column) + "," + std::to_string(C.Row));
    // Starts from a known place that no case asks for, so a refused move can be told from one that
    // was carried out: after a refusal the cursor must still be at (4,1).
    Out()->SetCursorPosition(Out(), 4, 1);
    EXPECT_EQ(Out()->SetCursorPosition(Out(), C.Column, C.Row), C.Status);
    Cursor Expected = C.Status == EFI_SUCCESS ? Cursor{(INT32)C.Column, (INT32)C.Row} : Cursor{4, 1};
    EXPECT_EQ(Where(), Expected);
  }
  Out()->SetCursorPosition(Out(), 7, 1);
  Print(u"xyz");
  // Three characters from column 7 fill columns 7 to 9. Row 2 is free, so the wrap moves the
  // cursor there without scrolling.
  EXPECT_EQ(ScreenText(1), "       xyz");
  EXPECT_EQ(Where(), (Cursor{0, 2}));
}

TEST_F(ConsoleTest, ModesAndSetMode) {
  struct Case {
    // Modes 0 and 1 are 80x25 and 80x50 on every machine here. A description with one of these
    // sizes starts in that mode, and 40x10 is added as mode 2, which raises MaxMode to 3.
    int Columns, Rows;
    INT32 MaxMode, Current;
  } Cases[] = {{80, 25, 2, 0}, {80, 50, 2, 1}, {40, 10, 3, 2}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::to_string(C.Columns) + "x" + std::to_string(C.Rows));
    TestMachine::Start(ScreenMachine(C.Columns, C.Rows));
    EXPECT_EQ(Out()->Mode->MaxMode, C.MaxMode);
    EXPECT_EQ(Out()->Mode->Mode, C.Current);
    UINTN Columns = 0, Rows = 0;
    EXPECT_EQ(Out()->QueryMode(Out(), 0, &Columns, &Rows), EFI_SUCCESS);
    // Packs both numbers into one value so that a single check covers them: 80 columns and 25 rows
    // give 80025. This works as long as there are fewer than 1000 rows.
    EXPECT_EQ(Columns * 1000 + Rows, 80025u);
    EXPECT_EQ(Out()->QueryMode(Out(), 1, &Columns, &Rows), EFI_SUCCESS);
    EXPECT_EQ(Columns * 1000 + Rows, 80050u);
    EXPECT_EQ(Out()->QueryMode(Out(), (UINTN)C.Current, &Columns, &Rows), EFI_SUCCESS);
    EXPECT_EQ(Columns * 1000 + Rows, (UINTN)(C.Columns * 1000 + C.Rows));
    // MaxMode is a count, so the mode with that number is the first one that does not exist.
    EXPECT_EQ(Out()->QueryMode(Out(), (UINTN)C.MaxMode, &Columns, &Rows), EFI_UNSUPPORTED);
    EXPECT_EQ(Out()->QueryMode(Out(), 0, nullptr, &Rows), EFI_INVALID_PARAMETER);
  }

  // SetMode changes the grid and clears it; an unknown mode changes nothing.
  Print(u"hello");
  // The machine of the last case, 40x10 in mode 2, is still running here. The refused call has to
  // keep its mode and its text.
  EXPECT_EQ(Out()->SetMode(Out(), 7), EFI_UNSUPPORTED);
  EXPECT_EQ(Out()->Mode->Mode, 2);
  EXPECT_EQ(ScreenText(0), "hello");
  EXPECT_EQ(Out()->SetMode(Out(), 1), EFI_SUCCESS);
  EXPECT_EQ(Out()->Mode->Mode, 1);
  EXPECT_EQ(Hosted::ScreenSize().Columns, 80);
  EXPECT_EQ(Hosted::ScreenSize().Rows, 50);
  EXPECT_EQ(ScreenText(0), "");
  EXPECT_EQ(Where(), (Cursor{0, 0}));
  // The last cell of 80x50 lies far outside the old 40x10 grid, so this succeeds only if the
  // cursor limits follow the new mode.
  EXPECT_EQ(Out()->SetCursorPosition(Out(), 79, 49), EFI_SUCCESS);
}

TEST_F(ConsoleTest, TestStringAndUnknownGlyphs) {
  TestMachine::Start(ScreenMachine(20, 2));
  struct Case {
    // CR, LF and backspace count as printable because output acts on them. Tab, other control
    // characters, DEL, the range from 0x80 that holds 0x9B, lone surrogates and 0xFFFF are
    // refused.
    const char16_t *Text;
    EFI_STATUS Status;
  } Cases[] = {
      {u"plain text\r\n\b", EFI_SUCCESS},
      {u"\u2500\u2502\u2588\u00e9", EFI_SUCCESS},  // box drawing and accents
      {u"", EFI_SUCCESS},
      {u"tab\t", EFI_UNSUPPORTED},
      {u"\x01", EFI_UNSUPPORTED},
      {u"\x7f", EFI_UNSUPPORTED},
      {u"\x9b", EFI_UNSUPPORTED},
      {u"\xd800", EFI_UNSUPPORTED},
      {u"\xffff", EFI_UNSUPPORTED},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(Hosted::ToUtf8(C.Text));
    EXPECT_EQ(Out()->TestString(Out(), const_cast<CHAR16 *>((const CHAR16 *)C.Text)), C.Status);
  }
  // What cannot be shown is skipped and reported; the rest is printed.
  EXPECT_EQ(Print(u"a\x01"
                  u"b\xdc00"
                  u"c"),
            EFI_WARN_UNKNOWN_GLYPH);
  // The skipped characters take no cell: a, b and c stand side by side.
  EXPECT_EQ(ScreenText(0), "abc");
  EXPECT_EQ(Print(u"\u2500\u00e9"), EFI_SUCCESS);
  EXPECT_EQ(ScreenText(0), "abc\xe2\x94\x80\xc3\xa9");
  // ScreenText returns UTF-8 while ScreenCell returns the character itself. Column 3 is the fourth
  // cell, right after abc.
  EXPECT_EQ(Hosted::ScreenCell(3, 0), u'\u2500');
}

TEST_F(ConsoleTest, ResetEnableCursorAndBadArguments) {
  TestMachine::Start(ScreenMachine(10, 3));
  // The attribute, the text, the cursor position and the cursor's visibility are all moved away
  // from their defaults first, so the checks after Reset cannot pass by chance.
  Out()->SetAttribute(Out(), 0x1F);
  Print(u"abc");
  EXPECT_EQ(Out()->EnableCursor(Out(), FALSE), EFI_SUCCESS);
  EXPECT_FALSE(Out()->Mode->CursorVisible);
  EXPECT_EQ(Out()->Reset(Out(), FALSE), EFI_SUCCESS);
  EXPECT_EQ(Out()->Mode->Attribute, EFI_LIGHTGRAY);
  EXPECT_TRUE(Out()->Mode->CursorVisible);
  EXPECT_EQ(ScreenText(0), "");
  EXPECT_EQ(ScreenAttribute(0, 0), 0x07);
  EXPECT_EQ(Where(), (Cursor{0, 0}));

  // A protocol instance the firmware did not hand out is refused.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Copy = *Out();
  // The copy carries the same function pointers and the same Mode pointer. Its address is all that
  // differs from the real instance, so that is what the firmware has to check.
  EXPECT_EQ(Copy.OutputString(&Copy, const_cast<CHAR16 *>(u"x")), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Copy.SetCursorPosition(&Copy, 0, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Out()->OutputString(Out(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Out()->TestString(Out(), nullptr), EFI_INVALID_PARAMETER);
  EFI_INPUT_KEY Key;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL InCopy = *In();
  // Input follows the same rule as output: a copied instance is refused even though its function
  // pointers are valid.
  EXPECT_EQ(InCopy.ReadKeyStroke(&InCopy, &Key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(In()->ReadKeyStroke(In(), nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ConsoleTest, StandardErrorDrawsOnTheSameScreen) {
  TestMachine::Start(ScreenMachine(20, 3));
  EFI_SYSTEM_TABLE *ST = Hosted::SystemTable();
  ASSERT_NE(ST->StdErr, nullptr);
  EXPECT_NE(ST->StdErr, ST->ConOut);
  // The two protocols are separate instances over one Mode structure. Text on either moves the
  // shared cursor: four cells for "out " and three for "err" end at column 7.
  EXPECT_EQ(ST->StdErr->Mode, ST->ConOut->Mode);
  Print(u"out ");
  Print(ST->StdErr, u"err");
  EXPECT_EQ(ScreenText(0), "out err");
  EXPECT_EQ(Where(), (Cursor{7, 0}));
}

TEST_F(ConsoleTest, HandlesDevicePathsAndTheSystemTable) {
  TestMachine::Start(ScreenMachine(80, 25));
  EFI_SYSTEM_TABLE *ST = Hosted::SystemTable();
  // The pointers in the system table must be the very interfaces installed on the handles, since
  // an image may reach the console either way.
  EXPECT_EQ(ST->ConIn, Hosted::FindProtocol(ST->ConsoleInHandle, gEfiSimpleTextInProtocolGuid));
  EXPECT_NE(Hosted::FindProtocol(ST->ConsoleInHandle, gEfiSimpleTextInputExProtocolGuid), nullptr);
  EXPECT_EQ(ST->ConOut, Hosted::FindProtocol(ST->ConsoleOutHandle, gEfiSimpleTextOutProtocolGuid));
  EXPECT_EQ(ST->StdErr, Hosted::FindProtocol(ST->StandardErrorHandle, gEfiSimpleTextOutProtocolGuid));
  EXPECT_NE(ST->ConsoleOutHandle, ST->StandardErrorHandle);

  // VenHw(console)/Ctrl(n)/VenMsg(VT100), a different n for each device.
  UINT32 Controllers[2];
  // Both output devices share the screen but need device paths that differ, or an image could not
  // tell one from the other. The controller numbers collected in the loop are compared after it.
  EFI_HANDLE Handles[2] = {ST->ConsoleOutHandle, ST->StandardErrorHandle};
  for (int I = 0; I < 2; ++I) {
    auto *Path = static_cast<const UINT8 *>(Hosted::FindProtocol(Handles[I], gEfiDevicePathProtocolGuid));
    ASSERT_NE(Path, nullptr);
    auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path);
    EXPECT_EQ(Node->Type, HARDWARE_DEVICE_PATH);
    EXPECT_EQ(Node->SubType, HW_VENDOR_DP);
    // Fatal, because the next step uses the length of this node to find the one after it, and the
    // casts and copies below rely on landing on a real node.
    ASSERT_EQ(DevicePathNodeLength(Node), sizeof(VENDOR_DEVICE_PATH));
    Node = NextDevicePathNode(Node);
    EXPECT_EQ(Node->SubType, HW_CONTROLLER_DP);
    CONTROLLER_DEVICE_PATH Controller;
    // Nodes lie packed one after another and need not be aligned, so the node is copied into a
    // local structure before its fields are read.
    std::memcpy(&Controller, Node, sizeof Controller);
    Controllers[I] = Controller.ControllerNumber;
    Node = NextDevicePathNode(Node);
    EXPECT_EQ(Node->Type, MESSAGING_DEVICE_PATH);
    EXPECT_EQ(Node->SubType, MSG_VENDOR_DP);
    VENDOR_DEVICE_PATH Vendor;
    std::memcpy(&Vendor, Node, sizeof Vendor);
    EXPECT_TRUE(CompareGuid(&Vendor.Guid, &gEfiVT100Guid));
    EXPECT_TRUE(IsDevicePathEnd(NextDevicePathNode(Node)));
  }
  EXPECT_NE(Controllers[0], Controllers[1]);

  // The checksum covers the console pointers and handles. Computing it again over the finished
  // table must give the stored value; a field filled in after the last update would make them
  // differ.
  UINT32 Stored = ST->Hdr.CRC32;
  Hosted::UpdateTableCrc(&ST->Hdr);
  EXPECT_EQ(ST->Hdr.CRC32, Stored);
}

// --- Keys ---------------------------------------------------------------------------------

struct KeyCase {
  // The part of a key that most tests compare: scan code, character and shift state. A key has
  // either a scan code or a character, with the other 0. The toggle state is left out and has its
  // own test.
  UINT16 Scan;
  CHAR16 Char;
  UINT32 Shift;
};
bool operator==(const KeyCase &A, const KeyCase &B) {
  return A.Scan == B.Scan && A.Char == B.Char && A.Shift == B.Shift;
}
std::ostream &operator<<(std::ostream &S, const KeyCase &K) {
  // The cast prints the character as a number, and std::dec at the end puts the stream back so
  // that later numbers in the message are not in hexadecimal.
  return S << "{scan " << K.Scan << ", char 0x" << std::hex << (unsigned)K.Char << ", shift 0x" << K.Shift << std::dec
           << "}";
}
KeyCase Of(const EFI_KEY_DATA &K) { return {K.Key.ScanCode, K.Key.UnicodeChar, K.KeyState.KeyShiftState}; }

// Takes keys until a read does not succeed, which happens when the script is used up or stands at
// a wait. The limit of 1000 stops the loop should reads go on succeeding for ever.
std::vector<KeyCase> ReadAllEx() {
  std::vector<KeyCase> Keys;
  EFI_KEY_DATA K;
  while (Keys.size() < 1000 && InEx()->ReadKeyStrokeEx(InEx(), &K) == EFI_SUCCESS) Keys.push_back(Of(K));
  return Keys;
}

// The shift state that a script and the decoders report for a control key: the valid bit together
// with the left control key. The terminal tests see the same value printed as 80000008.
constexpr UINT32 Ctrl = EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED;

TEST_F(ConsoleTest, ScriptedKeysBecomeScanCodesAndShiftStates) {
  // Key names ignore case, a doubled opening brace stands for one brace, and a line feed in the
  // script is Enter, character 13. A control key keeps its letter here and carries Ctrl in the
  // shift state. A wait yields no key of its own.
  struct Case {
    const char *Script;
    std::vector<KeyCase> Keys;
  } Cases[] = {
      {"ab C", {{0, u'a', 0}, {0, u'b', 0}, {0, u' ', 0}, {0, u'C', 0}}},
      {"{enter}{tab}{bs}{space}", {{0, 13, 0}, {0, 9, 0}, {0, 8, 0}, {0, u' ', 0}}},
      {"{esc}{up}{down}{left}{right}",
       {{SCAN_ESC, 0, 0}, {SCAN_UP, 0, 0}, {SCAN_DOWN, 0, 0}, {SCAN_LEFT, 0, 0}, {SCAN_RIGHT, 0, 0}}},
      {"{home}{end}{ins}{del}{pgup}{pgdn}",
       {{SCAN_HOME, 0, 0},
        {SCAN_END, 0, 0},
        {SCAN_INSERT, 0, 0},
        {SCAN_DELETE, 0, 0},
        {SCAN_PAGE_UP, 0, 0},
        {SCAN_PAGE_DOWN, 0, 0}}},
      {"{f1}{F10}{f12}", {{SCAN_F1, 0, 0}, {SCAN_F10, 0, 0}, {SCAN_F12, 0, 0}}},
      {"{ctrl-c}{CTRL-Z}{ctrl-a}", {{0, u'c', Ctrl}, {0, u'z', Ctrl}, {0, u'a', Ctrl}}},
      {"{{x}", {{0, u'{', 0}, {0, u'x', 0}, {0, u'}', 0}}},
      {"line\nnext\n",
       {{0, u'l', 0},
        {0, u'i', 0},
        {0, u'n', 0},
        {0, u'e', 0},
        {0, 13, 0},
        {0, u'n', 0},
        {0, u'e', 0},
        {0, u'x', 0},
        {0, u't', 0},
        {0, 13, 0}}},
      {"\xc3\xa9\xe2\x94\x80", {{0, 0xE9, 0}, {0, 0x2500, 0}}},
      {"a{wait:0}b", {{0, u'a', 0}, {0, u'b', 0}}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Script);
    TestMachine::Start(ScreenMachine(80, 25, C.Script));
    EXPECT_EQ(ReadAllEx(), C.Keys);
    // The script is used up by now, yet a null pointer is still reported as a bad argument and not
    // as a missing key.
    EXPECT_EQ(InEx()->ReadKeyStrokeEx(InEx(), nullptr), EFI_INVALID_PARAMETER);
  }
}

TEST_F(ConsoleTest, SimpleProtocolReadsControlCharacters) {
  // The simple protocol has no shift state, so a control key has to arrive as its control
  // character: c is the third letter and becomes 0x03, a becomes 0x01. The extended protocol
  // reports the same keys as letters with Ctrl.
  TestMachine::Start(ScreenMachine(80, 25, "{ctrl-c}x{up}{ctrl-a}"));
  struct {
    UINT16 Scan;
    CHAR16 Char;
  } Expected[] = {{0, 0x03}, {0, u'x'}, {SCAN_UP, 0}, {0, 0x01}};
  for (auto E : Expected) {
    EFI_INPUT_KEY Key{};
    ASSERT_EQ(In()->ReadKeyStroke(In(), &Key), EFI_SUCCESS);
    EXPECT_EQ(Key.ScanCode, E.Scan);
    EXPECT_EQ(Key.UnicodeChar, E.Char);
  }
  EFI_INPUT_KEY Key;
  EXPECT_EQ(In()->ReadKeyStroke(In(), &Key), EFI_NOT_READY);
}

TEST_F(ConsoleTest, KeyScriptErrors) {
  // In turn: an unknown name, a wait without a number, a number followed by a letter, a number
  // that is too large, a brace that is not closed, and a control key on a digit and on nothing.
  const char *Bad[] = {"{bogus}", "{wait:}", "{wait:12x}", "{wait:999999999999}", "abc{enter", "{ctrl-1}", "{ctrl-}"};
  for (const char *Script : Bad) {
    SCOPED_TRACE(Script);
    std::vector<Hosted::ScriptStep> Steps;
    std::string Error;
    EXPECT_FALSE(Hosted::ParseKeyScript(Script, Steps, Error));
    EXPECT_FALSE(Error.empty());
  }
  std::vector<Hosted::ScriptStep> Steps;
  std::string Error;
  ASSERT_TRUE(Hosted::ParseKeyScript("x{WAIT:250}", Steps, Error));
  // The key x is the first step and the wait the second. The upper-case name is accepted like the
  // lower-case one.
  ASSERT_EQ(Steps.size(), 2u);
  EXPECT_TRUE(Steps[1].IsWait);
  EXPECT_EQ(Steps[1].WaitMs, 250u);
}

// A notification function receives just the key and no context pointer, so the counters have to be
// globals. Each test that uses one sets it to 0 before it starts counting.
int NotifyCount = 0;
EFI_KEY_DATA NotifiedKey;
EFI_STATUS EFIAPI CountKey(EFI_KEY_DATA *Key) {
  ++NotifyCount;
  // Copies the whole key, so that the test can look at it after the notification has returned.
  NotifiedKey = *Key;
  return EFI_SUCCESS;
}
// Counts for the registrations that leave the shift state open.
int OtherCount = 0;
EFI_STATUS EFIAPI CountOther(EFI_KEY_DATA *) {
  ++OtherCount;
  return EFI_SUCCESS;
}
// Bound to registrations that no key in the script satisfies. A count above 0 means that the
// matching is too loose.
int NeverCount = 0;
EFI_STATUS EFIAPI CountNever(EFI_KEY_DATA *) {
  ++NeverCount;
  return EFI_SUCCESS;
}

TEST_F(ConsoleTest, KeyNotificationFiresForCtrlCAndTheKeyIsStillQueued) {
  TestMachine::Start(ScreenMachine(80, 25, "ab{ctrl-c}d{ctrl-c}"));
  NotifyCount = OtherCount = 0;
  NeverCount = 0;
  EFI_KEY_DATA CtrlC = Hosted::CharKey(u'c', Ctrl);
  // A registration without a valid shift state matches any state.
  EFI_KEY_DATA AnyA = Hosted::CharKey(u'a');
  EFI_KEY_DATA AnyC = Hosted::CharKey(u'c');
  // These three must not match the scripted left Ctrl-C. The first has a valid shift state with no
  // modifier, which asks for a plain c; the second asks for the right control key; the third also
  // asks for caps lock.
  EFI_KEY_DATA UnshiftedC = Hosted::CharKey(u'c', EFI_SHIFT_STATE_VALID);
  EFI_KEY_DATA RightCtrlC = Hosted::CharKey(u'c', EFI_SHIFT_STATE_VALID | EFI_RIGHT_CONTROL_PRESSED);
  EFI_KEY_DATA CapsCtrlC = CtrlC;
  CapsCtrlC.KeyState.KeyToggleState = EFI_TOGGLE_STATE_VALID | EFI_CAPS_LOCK_ACTIVE;
  VOID *Handle = nullptr, *Again = nullptr, *Other = nullptr;
  ASSERT_EQ(InEx()->RegisterKeyNotify(InEx(), &CtrlC, CountKey, &Handle), EFI_SUCCESS);
  ASSERT_EQ(InEx()->RegisterKeyNotify(InEx(), &CtrlC, CountKey, &Again), EFI_SUCCESS);
  EXPECT_EQ(Again, Handle);  // the same registration
  for (EFI_KEY_DATA *K : {&AnyA, &AnyC})
    ASSERT_EQ(InEx()->RegisterKeyNotify(InEx(), K, CountOther, &Other), EFI_SUCCESS);
  for (EFI_KEY_DATA *K : {&UnshiftedC, &RightCtrlC, &CapsCtrlC})
    ASSERT_EQ(InEx()->RegisterKeyNotify(InEx(), K, CountNever, &Other), EFI_SUCCESS);
  EXPECT_EQ(InEx()->RegisterKeyNotify(InEx(), nullptr, CountKey, &Handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(InEx()->RegisterKeyNotify(InEx(), &CtrlC, nullptr, &Handle), EFI_INVALID_PARAMETER);

  // A script types like a person: a key arrives when the one before it was
  // taken, and its notification runs then, before anyone reads it.
  EXPECT_EQ(Hosted::BootServices()->CheckEvent(In()->WaitForKey), EFI_SUCCESS);
  EXPECT_EQ(NotifyCount, 0);
  EXPECT_EQ(OtherCount, 1);  // the 'a'
  EXPECT_EQ(ReadAllEx(),
            (std::vector<KeyCase>{{0, u'a', 0}, {0, u'b', 0}, {0, u'c', Ctrl}, {0, u'd', 0}, {0, u'c', Ctrl}}));
  // Reading on lets the rest of the script arrive. It holds two Ctrl-C, and the function that was
  // registered twice still runs once for each.
  EXPECT_EQ(NotifyCount, 2);
  EXPECT_EQ(Of(NotifiedKey), (KeyCase{0, u'c', Ctrl}));
  EXPECT_EQ(OtherCount, 3);  // the 'a' and both Ctrl-C
  EXPECT_EQ(NeverCount, 0);

  // The double registration gave one handle, so a single call removes it and the second call with
  // the same handle is refused, as are null and a pointer that was never a handle.
  EXPECT_EQ(InEx()->UnregisterKeyNotify(InEx(), Handle), EFI_SUCCESS);
  EXPECT_EQ(InEx()->UnregisterKeyNotify(InEx(), Handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(InEx()->UnregisterKeyNotify(InEx(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(InEx()->UnregisterKeyNotify(InEx(), (VOID *)&NotifyCount), EFI_INVALID_PARAMETER);
}

TEST_F(ConsoleTest, UnregisteredNotificationNoLongerFires) {
  TestMachine::Start(ScreenMachine(80, 25, "{ctrl-c}{wait:100}{ctrl-c}"));
  NotifyCount = 0;
  EFI_KEY_DATA CtrlC = Hosted::CharKey(u'c', Ctrl);
  VOID *Handle = nullptr;
  ASSERT_EQ(InEx()->RegisterKeyNotify(InEx(), &CtrlC, CountKey, &Handle), EFI_SUCCESS);
  // Makes the first Ctrl-C arrive and notify, but leaves it in the queue.
  EXPECT_EQ(Hosted::BootServices()->CheckEvent(InEx()->WaitForKeyEx), EFI_SUCCESS);
  EXPECT_EQ(NotifyCount, 1);
  ASSERT_EQ(InEx()->UnregisterKeyNotify(InEx(), Handle), EFI_SUCCESS);
  // Stall counts in microseconds: 200000 is 200 ms, which is past the scripted wait of 100 ms. The
  // second Ctrl-C can then be read, and with the registration gone the count stays at 1.
  Hosted::BootServices()->Stall(200000);
  EXPECT_EQ(ReadAllEx().size(), 2u);
  EXPECT_EQ(NotifyCount, 1);
}

TEST_F(ConsoleTest, ToggleStateIsSetAndReported) {
  TestMachine::Start(ScreenMachine(80, 25, "a"));
  EFI_KEY_TOGGLE_STATE State = EFI_TOGGLE_STATE_VALID | EFI_CAPS_LOCK_ACTIVE;
  EXPECT_EQ(InEx()->SetState(InEx(), &State), EFI_SUCCESS);
  EFI_KEY_TOGGLE_STATE Invalid = EFI_CAPS_LOCK_ACTIVE;  // without the valid bit
  EXPECT_EQ(InEx()->SetState(InEx(), &Invalid), EFI_UNSUPPORTED);
  EXPECT_EQ(InEx()->SetState(InEx(), nullptr), EFI_INVALID_PARAMETER);
  EFI_KEY_DATA K;
  ASSERT_EQ(InEx()->ReadKeyStrokeEx(InEx(), &K), EFI_SUCCESS);
  // The state from the first SetState shows up on a key that is read later, and the two refused
  // calls in between have not changed it.
  EXPECT_EQ(K.KeyState.KeyToggleState, State);
}

TEST_F(ConsoleTest, WaitAdvancesTheVirtualClock) {
  TestMachine::Start(ScreenMachine(80, 25, "a{wait:1500}b"));
  // Now counts in units of 100 ns. The wait of 1500 ms is 1500 times 10000, or 15,000,000 units,
  // and the exact comparison below holds because the clock is virtual.
  UINT64 Start = Hosted::Now();
  EFI_KEY_DATA K;
  ASSERT_EQ(InEx()->ReadKeyStrokeEx(InEx(), &K), EFI_SUCCESS);
  EXPECT_EQ(K.Key.UnicodeChar, u'a');
  // The b is not due yet. Neither this read nor the event check moves the clock, or the total
  // measured below would not be exactly the length of the wait.
  EXPECT_EQ(InEx()->ReadKeyStrokeEx(InEx(), &K), EFI_NOT_READY);
  EXPECT_EQ(Hosted::BootServices()->CheckEvent(InEx()->WaitForKeyEx), EFI_NOT_READY);
  // Starts with a value that cannot be right, so that finding 0 afterwards shows that WaitForEvent
  // stored the index.
  UINTN Index = 9;
  EFI_EVENT Wait = In()->WaitForKey;
  ASSERT_EQ(Hosted::BootServices()->WaitForEvent(1, &Wait, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 0u);
  EXPECT_EQ(Hosted::Now() - Start, 1500u * 10000u);
  ASSERT_EQ(InEx()->ReadKeyStrokeEx(InEx(), &K), EFI_SUCCESS);
  EXPECT_EQ(K.Key.UnicodeChar, u'b');
}

// A countdown that polls once a second sees the key in the right second.
TEST_F(ConsoleTest, CountdownSeesTheKeyWhenItsTimeComes) {
  TestMachine::Start(ScreenMachine(80, 25, "{wait:2500}{esc}"));
  std::vector<EFI_STATUS> Seen;
  EFI_INPUT_KEY Key{};
  for (int Second = 0; Second < 4; ++Second) {
    // One second of virtual time. The polls come at 1, 2, 3 and 4 seconds and the key is due at
    // 2.5, so the third poll is the first to find it.
    Hosted::BootServices()->Stall(1000000);
    Seen.push_back(In()->ReadKeyStroke(In(), &Key));
  }
  EXPECT_EQ(Seen, (std::vector<EFI_STATUS>{EFI_NOT_READY, EFI_NOT_READY, EFI_SUCCESS, EFI_NOT_READY}));
  // The fourth read failed and left Key alone, so it still holds the escape from the third.
  EXPECT_EQ(Key.ScanCode, SCAN_ESC);
}

TEST_F(ConsoleTest, ResetDropsQueuedKeys) {
  TestMachine::Start(ScreenMachine(80, 25, "ab{wait:10}c"));
  EXPECT_EQ(Hosted::BootServices()->CheckEvent(In()->WaitForKey), EFI_SUCCESS);
  EXPECT_EQ(In()->Reset(In(), FALSE), EFI_SUCCESS);  // the 'a' that had arrived goes
  // Reset cleared the queue and not the script: b had not arrived yet and is still delivered. The
  // c stands behind the 10 ms wait and needs the stall that follows.
  EXPECT_EQ(ReadAllEx(), (std::vector<KeyCase>{{0, u'b', 0}}));
  Hosted::BootServices()->Stall(20000);
  EXPECT_EQ(ReadAllEx(), (std::vector<KeyCase>{{0, u'c', 0}}));
}

// With no key left and nothing else to wait for, the machine powers off
// cleanly and quietly (as `uefi-shell < script` ends).
TEST_F(ConsoleTest, UsedUpScriptEndsTheRun) {
  // The statement runs in a child process, which must exit with status 0 and write nothing to
  // standard error. If WaitForEvent returned, the message and the exit code 3 would fail both
  // conditions.
  EXPECT_EXIT(
      {
        TestMachine::Start(ScreenMachine(80, 25, "x{wait:50}"));
        EFI_INPUT_KEY Key;
        while (In()->ReadKeyStroke(In(), &Key) != EFI_SUCCESS) {
        }
        UINTN Index;
        EFI_EVENT Wait = In()->WaitForKey;
        Hosted::BootServices()->WaitForEvent(1, &Wait, &Index);
        std::fprintf(stderr, "WaitForEvent returned\n");
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// A queue that is full takes no more keys until the image reads some; the
// script loses none.
TEST_F(ConsoleTest, FullQueueHoldsBackTheRestOfTheScript) {
  // Ten keys more than the queue holds. The total has to stay within the 1000 keys that ReadAllEx
  // collects, or the sizes below could not match.
  std::string Script(Hosted::TextInput::QueueCapacity + 10, 'k');
  TestMachine::Start(ScreenMachine(80, 25, Script));
  // Gives the script time to fill the queue before the first read. The keys that did not fit must
  // follow while ReadAllEx makes room.
  Hosted::BootServices()->Stall(1000);
  EXPECT_EQ(ReadAllEx().size(), Script.size());
}

// --- The [console] description --------------------------------------------------------

struct Installed {
  // Installs a machine straight from its description, without TestMachine, so that a test can look
  // at the errors gathered in M. The components are taken down in the destructor, before M itself
  // is destroyed.
  Hosted::Machine M;
  explicit Installed(const std::string &Description) {
    // The running machine has to go first, since the components and the system table are global.
    TestMachine::Stop();
    EXPECT_TRUE(M.Parse(Description, "console.machine"));
    // A mistake in the description is recorded as an error and does not make the installation
    // fail.
    EXPECT_EQ(Hosted::InstallComponents(M), EFI_SUCCESS);
    // Comes after the installation, when the components have read the keys they know. What is left
    // over is reported as unknown, like 'color' in the cases below.
    M.CheckUnused();
  }
  ~Installed() { Hosted::ShutdownComponents(); }
  std::string Errors() const {
    std::string All;
    for (const auto &E : M.Errors) All += E.Text() + "\n";
    return All;
  }
};

TEST_F(ConsoleTest, BadConsoleKeysAreDescriptionErrors) {
  struct Case {
    const char *Lines;
    const char *Error;
  } Cases[] = {
      {"model = screen\ncolumns = 0", "console.machine:3: 'columns' is a number from 1 to 1024"},
      {"model = screen\nrows = 5000", "console.machine:3: 'rows' is a number from 1 to 1024"},
      {"model = screen\ncolumns = wide", "console.machine:3: 'columns' needs a number"},
      {"model = fancy", "console.machine:2: 'model' is terminal, plain or screen, not 'fancy'"},
      {"model = screen\nkeys = {nope}", "console.machine:3: 'keys': unknown key {nope}"},
      {"model = plain\nscreen-dump = out.txt", "console.machine:3: 'screen-dump' needs model = screen"},
      {"model = screen\ncolor = yes", "console.machine:3: unknown key 'color' in [console]"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Lines);
    Installed Machine(std::string("[console]\n") + C.Lines + "\n[clock]\nmode = virtual\n");
    EXPECT_NE(Machine.Errors().find(C.Error), std::string::npos) << Machine.Errors();
    // The console still works, at the fallback size.
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *O = Out();
    ASSERT_NE(O, nullptr);
    UINTN Columns = 0, Rows = 0;
    EXPECT_EQ(O->QueryMode(O, (UINTN)O->Mode->Mode, &Columns, &Rows), EFI_SUCCESS);
    // 80 columns by 25 rows. A bad size or model is reported, but the console is still usable.
    EXPECT_EQ(Columns * 1000 + Rows, 80025u);
    EXPECT_EQ(Print(u"still here\r\n"), EFI_SUCCESS);
  }
}

TEST_F(ConsoleTest, OneConsoleSection) {
  Installed Machine("[console]\nmodel = screen\n[console]\nmodel = screen\n[clock]\nmode = virtual\n");
  EXPECT_NE(Machine.Errors().find("console.machine:3: a machine has one [console] section"), std::string::npos)
      << Machine.Errors();
}

TEST_F(ConsoleTest, ScreenDumpsAreWrittenAtShutdown) {
  TempDir Dir;
  TestMachine::Start("[console]\nmodel = screen\ncolumns = 6\nrows = 3\nscreen-dump = " + Dir / "screen.txt" +
                     "\nattribute-dump = " + Dir / "attributes.txt" + "\n[clock]\nmode = virtual\n");
  // The text takes four of the six cells in row 0. The x then goes to the start of row 1 in a
  // different attribute, so the two dumps differ in just one cell.
  Print(u"ab \u00e9\r\n");
  Out()->SetAttribute(Out(), 0x1E);
  Print(u"x");
  // The dumps are written when the machine stops, so reading the files any earlier would miss
  // them.
  TestMachine::Stop();
  // Opened as binary so that the bytes are compared exactly as they were written.
  auto Read = [](const std::string &Path) {
    std::ifstream In(Path, std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
  };
  // One line for each of the three rows, without the blanks at its end. The untouched last row is
  // an empty line.
  EXPECT_EQ(Read(Dir / "screen.txt"), "ab \xc3\xa9\nx\n\n");
  // Two hexadecimal digits for each cell, so six cells make twelve digits. Blank cells are listed
  // too, and the x is the 1e.
  EXPECT_EQ(Read(Dir / "attributes.txt"), "070707070707\n1e0707070707\n070707070707\n");
}

// --- The plain model's text -----------------------------------------------------------

// A plain console writing into a string, driven through the protocol.
struct PlainConsole {
  // The order of the members matters, because each is built from those above it. The lambda keeps
  // the address of this object and P points into Output, so a console must stay where it was
  // created.
  std::string Text;
  std::unique_ptr<Hosted::Display> Display = Hosted::CreatePlainDisplay([this](const std::string &S) { Text += S; });
  INT32 Start = 0;
  // The list in braces is evaluated from left to right: StandardModes first picks the number of
  // the 10x5 mode into Start, and the last argument then reads it.
  Hosted::TextScreen Screen{*Display, Hosted::StandardModes({10, 5}, Start), Start};
  Hosted::TextOutput Output{Screen};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *P = &Output.Protocol;
};

TEST_F(ConsoleTest, PlainTextConversion) {
  // One action on the console: printing Text or, when Text is null, moving the cursor to Column in
  // row 0.
  struct Step {
    const char16_t *Text;  // or, when null, a cursor move to Column
    UINTN Column;
  };
  // The text keeps no trace of wraps, but moving to column 0 ends a line that has text in it. In a
  // countdown, 5 and CR leave the line open although the tracked column is 0, so the move that
  // follows still writes the newline.
  struct Case {
    const char *What;
    std::vector<Step> Steps;
    const char *Expected;
  } Cases[] = {
      {"CR LF is one newline", {{u"a\r\nb\r\n", 0}}, "a\nb\n"},
      {"a lone LF is a newline", {{u"a\nb", 0}}, "a\nb"},
      {"a lone CR is dropped", {{u"abc\rd", 0}}, "abcd"},
      {"backspaces are dropped", {{u"ab\b\bc", 0}}, "abc"},
      {"UTF-8", {{u"\u00e9\u2500", 0}}, "\xc3\xa9\xe2\x94\x80"},
      {"no newline at a wrap", {{u"0123456789AB", 0}}, "0123456789AB"},
      {"column 0 ends a line", {{u"abc", 0}, {nullptr, 0}, {u"d", 0}}, "abc\nd"},
      {"at a line's start it does nothing", {{u"abc\r\n", 0}, {nullptr, 0}, {u"d", 0}}, "abc\nd"},
      {"after a CR the line still ends", {{u"5\r", 0}, {nullptr, 0}, {u"4\r", 0}, {nullptr, 0}}, "5\n4\n"},
      {"after a wrap the line still ends", {{u"0123456789", 0}, {nullptr, 0}, {u"x", 0}}, "0123456789\nx"},
      {"other columns do nothing", {{u"ab", 0}, {nullptr, 5}, {u"c", 0}}, "abc"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    // A new console for each case, so its text starts empty and the output is at the start of a
    // line.
    PlainConsole Console;
    for (const Step &S : C.Steps) {
      if (S.Text != nullptr)
        EXPECT_EQ(Print(Console.P, S.Text), EFI_SUCCESS);
      else
        EXPECT_EQ(Console.P->SetCursorPosition(Console.P, S.Column, 0), EFI_SUCCESS);
    }
    EXPECT_EQ(Console.Text, C.Expected);
  }

  // Attributes, the cursor's visibility and clearing add no text, except that
  // clearing ends a line; the tracked cursor is kept as on a screen.
  PlainConsole Console;
  Console.P->SetAttribute(Console.P, 0x1F);
  Console.P->EnableCursor(Console.P, FALSE);
  Print(Console.P, u"abc");
  Console.P->ClearScreen(Console.P);
  // The second clearing adds nothing, because the first one has already ended the line of abc.
  Console.P->ClearScreen(Console.P);
  Print(Console.P, u"0123456789xy\r\nz");
  EXPECT_EQ(Console.Text, "abc\n0123456789xy\nz");
  // After the clearing the cursor is at (0,0). Ten digits wrap to row 1, xy follows there, the CR
  // LF leads to row 2, and z leaves the cursor in column 1. The wrap is tracked although the text
  // shows no newline for it.
  EXPECT_EQ(Console.Screen.Mode.CursorColumn, 1);
  EXPECT_EQ(Console.Screen.Mode.CursorRow, 2);
  EXPECT_EQ(Console.Screen.Mode.Attribute, 0x1F);
}

std::vector<KeyCase> PlainKeys(const std::vector<std::string> &Pieces) {
  Hosted::PlainKeyDecoder D;
  std::vector<EFI_KEY_DATA> Keys;
  // The second argument is true for the last piece and marks the end of the input. It is what
  // turns an unfinished UTF-8 sequence into a replacement character; before that the decoder waits
  // for more bytes.
  for (size_t I = 0; I < Pieces.size(); ++I) D.Feed(Pieces[I], I + 1 == Pieces.size(), Keys);
  std::vector<KeyCase> Result;
  for (const EFI_KEY_DATA &K : Keys) Result.push_back(Of(K));
  return Result;
}

TEST_F(ConsoleTest, PlainInputBytesBecomeKeys) {
  const KeyCase Enter{0, 13, 0};
  // A CR LF is one Enter even when split between two pieces, but a CR without an LF is an Enter
  // too, so CR CR LF gives two. DEL and backspace both give character 8. Bytes that form no UCS-2
  // character give one 0xFFFD for the whole sequence, not one per byte.
  struct Case {
    const char *What;
    std::vector<std::string> Pieces;
    std::vector<KeyCase> Keys;
  } Cases[] = {
      {"LF", {"a\n"}, {{0, u'a', 0}, Enter}},
      {"CR LF", {"a\r\nb"}, {{0, u'a', 0}, Enter, {0, u'b', 0}}},
      {"CR LF split", {"a\r", "\nb"}, {{0, u'a', 0}, Enter, {0, u'b', 0}}},
      {"lone CRs", {"\r\r\n"}, {Enter, Enter}},
      {"LF LF", {"\n\n"}, {Enter, Enter}},
      {"tab, BS, DEL, ESC", {"\t\b\x7f\x1b"}, {{0, 9, 0}, {0, 8, 0}, {0, 8, 0}, {SCAN_ESC, 0, 0}}},
      {"control bytes", {"\x03\x1a"}, {{0, u'c', Ctrl}, {0, u'z', Ctrl}}},
      {"UTF-8 split", {"\xe2\x94", "\x80"}, {{0, 0x2500, 0}}},
      {"cut off at the end", {"a\xe2\x94"}, {{0, u'a', 0}, {0, 0xFFFD, 0}}},
      {"a stray continuation byte", {"\x80z"}, {{0, 0xFFFD, 0}, {0, u'z', 0}}},
      {"beyond UCS-2", {"\xf0\x9f\x98\x80"}, {{0, 0xFFFD, 0}}},
      {"overlong", {"\xc0\xaf"}, {{0, 0xFFFD, 0}}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    EXPECT_EQ(PlainKeys(C.Pieces), C.Keys);
  }
}

TEST_F(ConsoleTest, StreamReaderReadsUntilTheEnd) {
  int Pipe[2];
  ASSERT_EQ(pipe(Pipe), 0);
  ASSERT_EQ(write(Pipe[1], "hi\r\n", 4), 4);
  // With the writing end closed, the reader meets the end of the input after the four bytes
  // instead of waiting for more.
  close(Pipe[1]);
  std::unique_ptr<Hosted::KeyReader> Reader = Hosted::CreateStreamReader(Pipe[0]);
  std::vector<EFI_KEY_DATA> Keys;
  Reader->Read(-1, 2, Keys);  // room for two: the rest waits
  EXPECT_EQ(Keys.size(), 2u);
  EXPECT_FALSE(Reader->AtEnd());
  // The rest may take more than one read: the CR LF still has to be decoded and the end of the
  // input noticed. The limit keeps the test from looping if the end is never reported.
  for (int I = 0; I < 3 && !Reader->AtEnd(); ++I) Reader->Read(-1, 10, Keys);
  // h, i and a single Enter for the CR LF.
  ASSERT_EQ(Keys.size(), 3u);
  EXPECT_EQ(Keys[2].Key.UnicodeChar, CHAR_CARRIAGE_RETURN);
  EXPECT_TRUE(Reader->AtEnd());
  close(Pipe[0]);
}

// --- The terminal model's keys and output -----------------------------------------------

std::vector<KeyCase> TerminalKeys(const std::vector<std::string> &Pieces, bool FlushAtEnd = true) {
  // Feeds the pieces one by one and takes out the finished keys after each. With FlushAtEnd the
  // helper then acts as if the escape timeout had passed; without it, unfinished sequences stay in
  // the decoder.
  Hosted::TerminalKeyDecoder D;
  std::vector<KeyCase> Result;
  EFI_KEY_DATA K;
  for (const std::string &P : Pieces) {
    D.Feed(P.data(), P.size());
    while (D.Next(K)) Result.push_back(Of(K));
  }
  if (FlushAtEnd)
    while (D.Incomplete()) {
      // The forced call settles what is pending: a lone escape becomes a key, or noise is dropped
      // without one. Bytes behind it may then be ordinary keys, as in ESC [, which gives an escape
      // and then the bracket.
      if (D.Next(K, true)) Result.push_back(Of(K));
      while (D.Next(K)) Result.push_back(Of(K));
    }
  return Result;
}

TEST_F(ConsoleTest, TerminalEscapeSequencesBecomeKeys) {
  constexpr UINT32 Shift = EFI_SHIFT_STATE_VALID | EFI_LEFT_SHIFT_PRESSED;
  constexpr UINT32 Alt = EFI_SHIFT_STATE_VALID | EFI_LEFT_ALT_PRESSED;
  // The number after the semicolon names the modifier: 2 is shift, 3 is alt and 5 is control, so
  // ESC [1;5C is Ctrl with the right arrow. An escape before an ordinary character means alt,
  // while an escape before a whole sequence is a key by itself.
  struct Case {
    const char *Bytes;
    std::vector<KeyCase> Keys;
  } Cases[] = {
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {{SCAN_UP, 0, 0}, {SCAN_DOWN, 0, 0}, {SCAN_RIGHT, 0, 0}, {SCAN_LEFT, 0, 0}}},
      {"\x1bOA\x1bOD\x1bOH\x1bOF", {{SCAN_UP, 0, 0}, {SCAN_LEFT, 0, 0}, {SCAN_HOME, 0, 0}, {SCAN_END, 0, 0}}},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
       {{SCAN_HOME, 0, 0}, {SCAN_END, 0, 0}, {SCAN_HOME, 0, 0}, {SCAN_END, 0, 0}, {SCAN_HOME, 0, 0}, {SCAN_END, 0, 0}}},
      {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
       {{SCAN_INSERT, 0, 0}, {SCAN_DELETE, 0, 0}, {SCAN_PAGE_UP, 0, 0}, {SCAN_PAGE_DOWN, 0, 0}}},
      {"\x1bOP\x1bOQ\x1bOR\x1bOS", {{SCAN_F1, 0, 0}, {SCAN_F2, 0, 0}, {SCAN_F3, 0, 0}, {SCAN_F4, 0, 0}}},
      {"\x1b[11~\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~",
       {{SCAN_F1, 0, 0}, {SCAN_F5, 0, 0}, {SCAN_F6, 0, 0}, {SCAN_F10, 0, 0}, {SCAN_F11, 0, 0}, {SCAN_F12, 0, 0}}},
      {"\x1b[[A\x1b[[E", {{SCAN_F1, 0, 0}, {SCAN_F5, 0, 0}}},
      {"\x1b[1;5C\x1b[3;2~\x1b[1;3A", {{SCAN_RIGHT, 0, Ctrl}, {SCAN_DELETE, 0, Shift}, {SCAN_UP, 0, Alt}}},
      {"\x1b[Z", {{0, CHAR_TAB, Shift}}},
      {"\r\t\x7f\x08", {{0, 13, 0}, {0, 9, 0}, {0, 8, 0}, {0, 8, 0}}},
      {"\x03\x01\x1a\x1c", {{0, u'c', Ctrl}, {0, u'a', Ctrl}, {0, u'z', Ctrl}, {0, u'\\', Ctrl}}},
      {"\xc3\xa9z", {{0, 0xE9, 0}, {0, u'z', 0}}},
      {"\x1bx", {{0, u'x', Alt}}},
      {"\x1b\x1b[A", {{SCAN_ESC, 0, 0}, {SCAN_UP, 0, 0}}},
      {"\x1b[99~a\x1b[?1;2cb", {{0, u'a', 0}, {0, u'b', 0}}},  // unknown and private sequences vanish
      {"\x1b", {{SCAN_ESC, 0, 0}}},                            // alone when the timeout passes
      {"\x1b[", {{SCAN_ESC, 0, 0}, {0, u'[', 0}}},
      {"\x1bO", {{SCAN_ESC, 0, 0}, {0, u'O', 0}}},
  };
  for (const Case &C : Cases) {
    // Prints the bytes in escaped form. The raw sequences in a failure message would otherwise act
    // on the terminal that shows it.
    SCOPED_TRACE(::testing::PrintToString(std::string(C.Bytes)));
    EXPECT_EQ(TerminalKeys({C.Bytes}), C.Keys);
  }
}

TEST_F(ConsoleTest, TerminalSequencesMayArriveInPieces) {
  // Without the flush, a key can only come from the complete sequence, so the decoder must have
  // joined the pieces itself.
  EXPECT_EQ(TerminalKeys({"\x1b", "[", "1;5", "D"}, false), (std::vector<KeyCase>{{SCAN_LEFT, 0, Ctrl}}));
  EXPECT_EQ(TerminalKeys({"\xe2", "\x94", "\x80"}, false), (std::vector<KeyCase>{{0, 0x2500, 0}}));
  // Before the timeout an escape waits for the rest of its sequence.
  EXPECT_EQ(TerminalKeys({"a\x1b"}, false), (std::vector<KeyCase>{{0, u'a', 0}}));
  // A run of parameter bytes with no end is noise, not a key.
  EXPECT_EQ(TerminalKeys({"\x1b[" + std::string(40, '1'), "x"}), (std::vector<KeyCase>{{0, u'x', 0}}));
  // More bytes than the decoder holds are refused, not overrun.
  Hosted::TerminalKeyDecoder D;
  std::string Lots(Hosted::TerminalKeyDecoder::Capacity + 100, 'q');
  D.Feed(Lots.data(), Lots.size());
  // Feed kept as many bytes as fit and dropped the last 100. The count below shows that the kept
  // ones all come out as keys.
  EXPECT_EQ(D.Room(), 0u);
  size_t Count = 0;
  EFI_KEY_DATA K;
  while (D.Next(K)) ++Count;
  EXPECT_EQ(Count, Hosted::TerminalKeyDecoder::Capacity);
}

TEST_F(ConsoleTest, TerminalOutputSequences) {
  struct Case {
    // The firmware and ANSI number the colours with red and blue swapped. In 0x1E the background 1
    // is blue, which is 44, and the foreground 0xE is bright 6, which becomes 3 in the bright
    // range, 93.
    INT32 Attribute;
    const char *Sequence;
  } Colours[] = {
      {0x07, "\x1b[0;37;40m"}, {0x0F, "\x1b[0;97;40m"}, {0x1E, "\x1b[0;93;44m"},
      {0x4A, "\x1b[0;92;41m"}, {0x70, "\x1b[0;30;47m"}, {0x36, "\x1b[0;33;46m"},
  };
  for (const Case &C : Colours) EXPECT_EQ(Hosted::AnsiAttribute(C.Attribute), C.Sequence) << C.Attribute;

  std::string Text;
  auto Display = Hosted::CreateAnsiDisplay([&](const std::string &S) { Text += S; });
  INT32 Start = 0;
  Hosted::TextScreen Screen{*Display, Hosted::StandardModes({4, 3}, Start), Start};
  Hosted::TextOutput Output(Screen);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *P = &Output.Protocol;
  // Four characters fill a row of the 4x3 grid, so the wrap comes before the CR LF in the text.
  // The backspace at column 0 has nowhere to go and sends nothing.
  Print(P, u"ab\u00e9d\r\n\b");
  // The wrap is CR and an index (ESC D); then the CR, and the line feed as an index.
  EXPECT_EQ(Text, "\033[0;37;40mab\303\251d\r\033D\r\033D");
  Text.clear();
  P->SetCursorPosition(P, 2, 1);
  P->EnableCursor(P, FALSE);
  P->SetAttribute(P, 0x1E);
  P->ClearScreen(P);
  // Terminal positions start at 1 and put the row first, so column 2 of row 1 is sent as 2;3.
  // Clearing sends the erase and then moves the cursor home.
  EXPECT_EQ(Text, "\x1b[2;3H\x1b[?25l\x1b[0;93;44m\x1b[2J\x1b[H");
}

// --- The terminal model on a pseudo-terminal ---------------------------------------------
// A child process runs a terminal-model machine whose standard input and
// output are a new pseudo-terminal; the test is the terminal.

class PtyTest : public ::testing::Test {
 protected:
  // The terminal side has to be granted and unlocked before it can be opened. The size is set
  // here, before a child exists, so that the console finds 100x30 when it starts.
  void SetUp() override {
    Master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(Master, 0);
    ASSERT_EQ(grantpt(Master), 0);
    ASSERT_EQ(unlockpt(Master), 0);
    Name = ptsname(Master);
    Resize(100, 30);
    // The test's own view of the terminal's settings, after the child is gone.
    Slave = open(Name.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(Slave, 0);
    ASSERT_EQ(tcgetattr(Slave, &Initial), 0);
  }
  void TearDown() override {
    // Finish sets Child to -1, so this applies to a test that returned early. The child is killed
    // and then collected, so that no process is left behind.
    if (Child > 0) {
      kill(Child, SIGKILL);
      waitpid(Child, nullptr, 0);
    }
    close(Slave);
    close(Master);
  }

  void Resize(unsigned short Columns, unsigned short Rows) {
    // A new size set on the master makes the system send SIGWINCH to the foreground processes of
    // the terminal, which is how the child learns of it.
    winsize W{};
    W.ws_col = Columns;
    W.ws_row = Rows;
    ASSERT_EQ(ioctl(Master, TIOCSWINSZ, &W), 0);
  }

  void Spawn(const std::function<void()> &Body) {
    // Text still in these buffers would be copied by the fork and could be written twice.
    std::fflush(stdout);
    std::fflush(stderr);
    Child = fork();
    ASSERT_GE(Child, 0);
    if (Child != 0) return;
    // A new session has no controlling terminal yet, which the TIOCSCTTY request below needs in
    // order to make the pseudo-terminal the controlling one.
    setsid();
    int Fd = open(Name.c_str(), O_RDWR);
    // The exit code 90 marks a failed setup, so that it is not mistaken for a result of the
    // console.
    if (Fd < 0 || ioctl(Fd, TIOCSCTTY, 0) != 0) _exit(90);
    for (int Std = 0; Std < 3; ++Std) dup2(Fd, Std);
    close(Master);
    close(Slave);
    // Must come after the standard descriptors have been replaced, because the terminal model
    // works on standard input and output.
    TestMachine::Start("[console]\nmodel = terminal\n[clock]\nmode = virtual\n");
    Body();
    TestMachine::Stop();
    // Ends the child here without returning into the test framework, which would otherwise run the
    // rest of the tests a second time. _exit also skips the exit handlers inherited from the
    // parent.
    _exit(0);
  }

  // Everything the child wrote until Marker appears (or the time is up).
  bool WaitFor(const std::string &Marker, int Milliseconds = 3000) {
    // One deadline covers the whole wait. Output that keeps coming without the marker does not
    // extend it.
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
    // The search starts behind the last marker found, so old output cannot match again and
    // successive calls also check the order.
    while (Output.find(Marker, Seen) == std::string::npos) {
      auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
      if (Left.count() <= 0) return false;
      pollfd P{Master, POLLIN, 0};
      if (poll(&P, 1, (int)Left.count()) <= 0) return false;
      char Buffer[4096];
      ssize_t Got = read(Master, Buffer, sizeof Buffer);
      if (Got <= 0) return false;
      Output.append(Buffer, (size_t)Got);
    }
    // Moved past the marker only on success. After a failure it stays put, and the tests print the
    // output from here to show what came instead.
    Seen = Output.find(Marker, Seen) + Marker.size();
    return true;
  }
  void Type(const std::string &Bytes) { ASSERT_EQ(write(Master, Bytes.data(), Bytes.size()), (ssize_t)Bytes.size()); }
  // Waits for the child for up to 300 rounds of about 10 ms, some three seconds, and returns its
  // wait status. The marker used here is not expected to appear: the calls serve to read output,
  // since a child blocked on a full terminal could not exit.
  int Finish() {
    int Status = 0;
    for (int I = 0; I < 300 && waitpid(Child, &Status, WNOHANG) == 0; ++I) {
      WaitFor("\x01never", 10);  // keep the terminal drained
    }
    WaitFor("\x01never", 50);  // what the child wrote last
    Child = -1;
    return Status;
  }
  // True when line editing, echo and signal keys are all on, as in an ordinary terminal. The tests
  // use it to tell whether the console has taken the terminal raw or given it back.
  bool Canonical() {
    termios T{};
    tcgetattr(Slave, &T);
    return (T.c_lflag & ICANON) && (T.c_lflag & ECHO) && (T.c_lflag & ISIG);
  }

  int Master = -1, Slave = -1;
  termios Initial{};
  // Above 0 while there is a child for TearDown to clean up.
  pid_t Child = -1;
  std::string Name, Output;
  // Offset in Output just behind the last marker that WaitFor found.
  size_t Seen = 0;
};

// Prints through the console of the machine in the child, so the text reaches the test by way of
// the terminal model.
void Say(const std::string &Text) { Print(Hosted::FromUtf8(Text + "\r\n")); }

void SayMode() {
  UINTN Columns = 0, Rows = 0;
  // Mode 2 is the terminal's own size here, as neither 100x30 nor 120x40 is one of the two
  // standard modes.
  Out()->QueryMode(Out(), 2, &Columns, &Rows);
  char Text[96];
  // The cursor is read before the line is printed, so the report shows where the line starts.
  std::snprintf(Text, sizeof Text, "size=%llux%llu mode=%d at=%d,%d", (unsigned long long)Columns,
                (unsigned long long)Rows, Out()->Mode->Mode, Out()->Mode->CursorColumn, Out()->Mode->CursorRow);
  Say(Text);
}

// Reports every key until 'q'; 'r' reports the terminal's mode again.
void EchoKeys() {
  for (;;) {
    UINTN Index;
    EFI_EVENT Wait = InEx()->WaitForKeyEx;
    Hosted::BootServices()->WaitForEvent(1, &Wait, &Index);
    EFI_KEY_DATA K;
    // A wait that returns without a key to read just leads back to waiting.
    if (InEx()->ReadKeyStrokeEx(InEx(), &K) != EFI_SUCCESS) continue;
    char Text[64];
    // Scan code, character and shift state in hexadecimal: Ctrl-C is reported as 0,63,80000008.
    // The key is reported before r or q is acted on, so the test sees the q as well.
    std::snprintf(Text, sizeof Text, "key=%x,%x,%x", K.Key.ScanCode, K.Key.UnicodeChar, K.KeyState.KeyShiftState);
    Say(Text);
    if (K.Key.UnicodeChar == u'r') SayMode();
    if (K.Key.UnicodeChar == u'q') return;
  }
}

TEST_F(PtyTest, TerminalModelReadsKeysFollowsResizesAndRestoresTheTerminal) {
  ASSERT_TRUE(Canonical());
  Spawn([] {
    Say("ready");
    SayMode();
    EchoKeys();
  });
  // The console asks where the cursor is and starts there.
  ASSERT_TRUE(WaitFor("\x1b[6n")) << Output;
  // The test answers as a terminal would: row 5, column 1, counted from 1. The console counts from
  // 0 and so starts at row 4. Without an answer the test would not be acting as the terminal the
  // console asked.
  Type("\x1b[5;1R");
  ASSERT_TRUE(WaitFor("ready")) << Output;
  ASSERT_TRUE(WaitFor("size=100x30 mode=2 at=0,5")) << Output;  // row 4, then "ready\r\n"
  EXPECT_FALSE(Canonical());

  struct {
    const char *Bytes;
    const char *Report;
  } Keys[] = {
      {"\x1b[A", "key=1,0,0"},           {"\x03", "key=0,63,80000008"}, {"\xc3\xa9", "key=0,e9,0"},
      {"\x1b[1;5D", "key=4,0,80000008"}, {"\x1b", "key=17,0,0"},  // alone, after the escape timeout
      {"\x13", "key=0,73,80000008"},                              // Ctrl-S is a key, not flow control
  };
  for (auto &K : Keys) {
    SCOPED_TRACE(K.Report);
    // Written in one piece, so a sequence arrives whole. The lone escape is reported only once the
    // console has waited for the rest of a sequence.
    Type(K.Bytes);
    EXPECT_TRUE(WaitFor(K.Report)) << Output.substr(Seen);
  }

  Resize(120, 40);
  // The r makes the child report its mode again. The number is still 2, now with the new size
  // behind it.
  Type("r");
  EXPECT_TRUE(WaitFor("size=120x40 mode=2")) << Output.substr(Seen);
  Type("q");
  int Status = Finish();
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
  // On its way out the console resets the colours and shows the cursor again, so the terminal is
  // left usable.
  EXPECT_NE(Output.rfind("\x1b[0m\x1b[?25h"), std::string::npos);
  EXPECT_TRUE(Canonical());
}

// A stop from outside gives the terminal back while the machine is stopped
// and takes it raw again when it continues. The child here leads its own
// session, where the system discards the stop itself (nobody could continue
// it); the console must then still be raw and read single keys.
TEST_F(PtyTest, DiscardedStopLeavesTheConsoleRaw) {
  Spawn([] {
    Say("ready");
    EchoKeys();
  });
  ASSERT_TRUE(WaitFor("\033[6n")) << Output;
  Type("\033[1;1R");
  ASSERT_TRUE(WaitFor("ready")) << Output;
  kill(Child, SIGTSTP);
  // The handler gave the terminal back, then took it again.
  EXPECT_TRUE(WaitFor("\033[?25h")) << Output.substr(Seen);
  Type("q");
  // 0x71 is the q. It was typed without Enter, so a terminal back in line mode would have held it
  // and the report would not come.
  EXPECT_TRUE(WaitFor("key=0,71,0")) << Output.substr(Seen);
  int Status = Finish();
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
  EXPECT_TRUE(Canonical());
}

// The pointer itself is volatile, so it has to be loaded when the write happens and the compiler
// cannot take it for a constant null and change or drop the write.
int *volatile NullPointer = nullptr;

TEST_F(PtyTest, SignalsAndCrashesGiveTheTerminalBack) {
  struct Case {
    // In the signal cases the test ends a child that is waiting for a key; in the others the child
    // calls Crash. Each must leave the terminal in its ordinary mode.
    const char *What;
    int Signal;  // sent by the test; 0: the child crashes by itself
    void (*Crash)();
  } Cases[] = {
      {"SIGTERM", SIGTERM, nullptr},      {"SIGHUP", SIGHUP, nullptr},
      {"SIGINT", SIGINT, nullptr},        {"a null write", 0, [] { *NullPointer = 1; }},
      {"abort", 0, [] { std::abort(); }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Output.clear();
    Seen = 0;
    tcsetattr(Slave, TCSANOW, &Initial);  // one failure does not spoil the next case
    void (*Crash)() = C.Crash;
    Spawn([Crash] {
      Say("ready");
      Hosted::BootServices()->Stall(100000);  // the test looks at the terminal meanwhile
      if (Crash) Crash();
      UINTN Index;
      EFI_EVENT Wait = In()->WaitForKey;
      // Nothing is typed after the start, so this wait keeps the child alive until the signal
      // arrives.
      Hosted::BootServices()->WaitForEvent(1, &Wait, &Index);
    });
    ASSERT_TRUE(WaitFor("\x1b[6n")) << Output;
    Type("\x1b[1;1R");
    ASSERT_TRUE(WaitFor("ready")) << Output;
    if (C.Signal != 0) {
      // Checked just before the signal is sent, to show that the terminal really was raw and had
      // to be given back. A child that crashes by itself could be gone already, so those cases
      // skip this.
      EXPECT_FALSE(Canonical());
      kill(Child, C.Signal);
    }
    int Status = Finish();
    EXPECT_FALSE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
    // The console restores the terminal, yet the process must still die of the signal it was sent,
    // so that a parent such as a shell sees the true cause.
    if (C.Signal != 0) EXPECT_TRUE(WIFSIGNALED(Status) && WTERMSIG(Status) == C.Signal) << Status;
    EXPECT_TRUE(Canonical());
    // Searched from behind "ready", so this has to be the cursor being shown at the end and not
    // something sent at the start.
    EXPECT_NE(Output.find("\x1b[?25h", Seen), std::string::npos);
  }
}

}  // namespace
