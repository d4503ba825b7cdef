// The shell's sorts: file lists in the collation's order with equal names
// kept together (and split off as duplicates on request), device paths by
// their text whatever order they come in, and both when memory runs out.
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Support/DevicePathText.h>
#include <Library/Support/Globals.h>
#include <Library/Support/List.h>
#include <Library/Support/OrderedCollection.h>
#include <Library/Support/Sort.h>
#include <Platform/Hosted/Firmware.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "Support/TestMachine.h"

namespace {

// Cuts each character down to one char, which is only right for ASCII. The test with accented
// names therefore counts entries and does not compare their text.
std::string Narrow(const std::u16string &Text) { return std::string(Text.begin(), Text.end()); }

// ReportLiveAllocations writes to a stream as well as returning the count. Only the count is
// wanted, so the text goes to /dev/null.
size_t LivePoolAllocations() {
  FILE *Sink = std::fopen("/dev/null", "w");
  size_t Count = Hosted::ReportLiveAllocations(Sink);
  std::fclose(Sink);
  return Count;
}

// A file list whose entries live in the test; each entry's FullName tells
// the entries apart ("<name>#<position in the original list>").
class FileList {
 public:
  explicit FileList(std::initializer_list<const char16_t *> Names) {
    // The head must link to itself before the first insertion, and an empty list consists of
    // nothing else.
    InitializeListHead(&Head_.Link);
    for (const char16_t *Name : Names) Add(Name);
  }
  // The position is taken before the new name is stored, so numbering starts at 0. It is a single
  // character, which limits a list to ten entries if the marks are to stay digits.
  void Add(const char16_t *Name) {
    Names_.push_back(Name);
    FullNames_.push_back(std::u16string(Name) + u"#" + (char16_t)(u'0' + FullNames_.size()));
    Entries_.emplace_back();
    EFI_SHELL_FILE_INFO &E = Entries_.back();
    E.FileName = Names_.back().c_str();
    E.FullName = FullNames_.back().c_str();
    InsertTailList(&Head_.Link, &E.Link);
  }
  EFI_SHELL_FILE_INFO *Head() { return &Head_; }
  // The head only anchors the ring and is not an entry, so it adds nothing to the result. A null
  // list gives an empty order, just as an empty list does.
  static std::vector<std::string> Order(EFI_SHELL_FILE_INFO *List) {
    std::vector<std::string> Result;
    if (List == nullptr) return Result;
    for (EFI_SHELL_FILE_INFO *E : RECORDS(&List->Link, EFI_SHELL_FILE_INFO, Link))
      Result.push_back(Narrow(E->FullName));
    return Result;
  }
  std::vector<std::string> Order() { return Order(&Head_); }

 private:
  EFI_SHELL_FILE_INFO Head_{};
  // Deques, because adding at the end leaves the existing elements where they are. A vector would
  // move them as it grows and break the name pointers and the list links that point into them.
  std::deque<std::u16string> Names_, FullNames_;
  std::deque<EFI_SHELL_FILE_INFO> Entries_;
};

using Order = std::vector<std::string>;

class SortTest : public ::testing::Test {
 protected:
  void SetUp() override { TestMachine::Start(); }
  void TearDown() override { FreeCommandRegistry(); }
};

TEST_F(SortTest, FileNamesComeInTheCollationsOrder) {
  // By character codes "_c" would come between "A" and "a1"; the collation
  // folds letters to upper case, which puts '_' after every letter.
  FileList List{u"b", u"A", u"_c", u"a1"};
  EFI_SHELL_FILE_INFO *Head = List.Head();
  ASSERT_EQ(SortFileList(&Head, nullptr, FileListSortByFileName), EFI_SUCCESS);
  // The caller's head record is kept and the entries are relinked below it, so pointers to the
  // head stay valid after a sort.
  EXPECT_EQ(Head, List.Head());
  EXPECT_EQ(List.Order(), (Order{"A#1", "a1#3", "b#0", "_c#2"}));
}

TEST_F(SortTest, EqualNamesStayTogetherInTheirListOrder) {
  FileList List{u"abc.txt", u"Zed", u"ABC.TXT", u"abc.TXT", u"b"};
  EFI_SHELL_FILE_INFO *Head = List.Head();
  ASSERT_EQ(SortFileList(&Head, nullptr, FileListSortByFileName), EFI_SUCCESS);
  // The three spellings of abc.txt compare equal, so their old positions 0, 2 and 3 decide the
  // order among them.
  EXPECT_EQ(List.Order(), (Order{"abc.txt#0", "ABC.TXT#2", "abc.TXT#3", "b#4", "Zed#1"}));
}

TEST_F(SortTest, DuplicatesAreSplitOffInGroupOrder) {
  FileList List{u"b", u"A", u"B", u"a", u"c", u"b"};
  EFI_SHELL_FILE_INFO *Head = List.Head();
  EFI_SHELL_FILE_INFO *Duplicates = nullptr;
  ASSERT_EQ(SortFileList(&Head, &Duplicates, FileListSortByFileName), EFI_SUCCESS);
  EXPECT_EQ(List.Order(), (Order{"A#1", "b#0", "c#4"}));
  ASSERT_NE(Duplicates, nullptr);
  // The first entry of each group stays in the main list: A#1 stays and a#3 goes, b#0 stays and
  // B#2 and b#5 go.
  EXPECT_EQ(FileList::Order(Duplicates), (Order{"a#3", "B#2", "b#5"}));
  // Only the head of the duplicates list comes from the pool and is the caller's to free. The
  // entries still belong to List.
  FreePool(Duplicates);

  // Without duplicates the duplicates list is not kept.
  FileList Distinct{u"y", u"x"};
  Head = Distinct.Head();
  // A marker that is not null, so that finding nullptr afterwards proves the sort wrote the result
  // itself.
  Duplicates = reinterpret_cast<EFI_SHELL_FILE_INFO *>(1);
  ASSERT_EQ(SortFileList(&Head, &Duplicates, FileListSortByFileName), EFI_SUCCESS);
  EXPECT_EQ(Duplicates, nullptr);
  EXPECT_EQ(Distinct.Order(), (Order{"x#1", "y#0"}));
}

TEST_F(SortTest, FullNamesAreTheOtherKey) {
  // The same file name in two directories is no duplicate by full name.
  FileList List{u"a", u"a"};
  // The full names are a#0 and a#1, so they differ although both file names are a.
  EFI_SHELL_FILE_INFO *Head = List.Head();
  EFI_SHELL_FILE_INFO *Duplicates = nullptr;
  ASSERT_EQ(SortFileList(&Head, &Duplicates, FileListSortByFullName), EFI_SUCCESS);
  EXPECT_EQ(Duplicates, nullptr);
  EXPECT_EQ(List.Order(), (Order{"a#0", "a#1"}));
}

TEST_F(SortTest, EmptyAndMissingLists) {
  FileList Empty{};
  EFI_SHELL_FILE_INFO *Head = Empty.Head();
  EFI_SHELL_FILE_INFO *Duplicates = nullptr;
  EXPECT_EQ(SortFileList(&Head, &Duplicates, FileListSortByFileName), EFI_SUCCESS);
  EXPECT_EQ(Duplicates, nullptr);
  EXPECT_TRUE(IsListEmpty(&Empty.Head()->Link));
  // A missing list is an error whether the outer pointer or the head it points to is null, unlike
  // the empty list above, which sorts successfully.
  EXPECT_EQ(SortFileList(nullptr, nullptr, 0), EFI_INVALID_PARAMETER);
  EFI_SHELL_FILE_INFO *Null = nullptr;
  EXPECT_EQ(SortFileList(&Null, nullptr, 0), EFI_INVALID_PARAMETER);
}

TEST_F(SortTest, LatinLettersFoldThroughTheFirmwareCollation) {
  void *Interface = nullptr;
  // Folding accented letters needs the firmware's collation, so a machine without it skips the
  // test.
  if (gBS->LocateProtocol(&gEfiUnicodeCollation2ProtocolGuid, nullptr, &Interface) != EFI_SUCCESS)
    GTEST_SKIP() << "no collation protocol on this machine";
  FileList List{u"\u00E9t\u00E9", u"z", u"\u00C9T\u00C9"};
  EFI_SHELL_FILE_INFO *Head = List.Head();
  EFI_SHELL_FILE_INFO *Duplicates = nullptr;
  ASSERT_EQ(SortFileList(&Head, &Duplicates, FileListSortByFileName), EFI_SUCCESS);
  ASSERT_NE(Duplicates, nullptr);
  // Which of the two spellings was split off is left open here. That there is one duplicate shows
  // that they compared equal.
  EXPECT_EQ(FileList::Order(Duplicates).size(), 1u);
  FreePool(Duplicates);
}

TEST_F(SortTest, RunningOutOfMemoryLeavesTheListAsItWas) {
  size_t Before = LivePoolAllocations();
  bool Succeeded = false;
  // Each round moves the failure one allocation further. Once Nth is larger than the number of
  // allocations the sort makes, the sort succeeds and the loop ends. The limit of 50 only stops a
  // sort that never succeeds.
  for (UINT64 Nth = 1; Nth < 50 && !Succeeded; ++Nth) {
    FileList List{u"d", u"b", u"D", u"a", u"c"};
    Order Original = List.Order();
    EFI_SHELL_FILE_INFO *Head = List.Head();
    EFI_SHELL_FILE_INFO *Duplicates = nullptr;
    // The count is absolute, so the allocations made so far are added to reach the Nth one from
    // here.
    Hosted::SetAllocationFailure({Hosted::AllocationCount() + Nth, 0});
    EFI_STATUS Status = SortFileList(&Head, &Duplicates, FileListSortByFileName);
    // Switched off before anything is checked, so that the failure can hit nothing but the sort.
    Hosted::SetAllocationFailure({});
    if (Status == EFI_OUT_OF_RESOURCES) {
      // A failed sort must leave no trace: the entries keep their order and every pool block taken
      // on the way has been given back.
      EXPECT_EQ(List.Order(), Original) << "allocation " << Nth;
      EXPECT_EQ(LivePoolAllocations(), Before) << "allocation " << Nth;
      continue;
    }
    ASSERT_EQ(Status, EFI_SUCCESS);
    Succeeded = true;
    EXPECT_EQ(List.Order(), (Order{"a#3", "b#1", "c#4", "d#0"}));
    EXPECT_EQ(FileList::Order(Duplicates), (Order{"D#2"}));
    FreePool(Duplicates);
  }
  EXPECT_TRUE(Succeeded);
  EXPECT_EQ(LivePoolAllocations(), Before);
}

// Many keys in every insertion order keep the tree ordered and complete.
TEST_F(SortTest, OrderedCollectionWalksInOrderAfterAnyInsertions) {
  // The keys are plain numbers carried in the pointers and are never dereferenced. They are small,
  // so the difference cannot overflow.
  auto Compare = [](const void *A, const void *B) -> INTN { return (INTN)(UINTN)A - (INTN)(UINTN)B; };
  std::vector<UINTN> Keys(500);
  // Starts at 1 because a key of 0 would be a null pointer.
  for (UINTN I = 0; I < Keys.size(); ++I) Keys[I] = I + 1;
  std::vector<std::vector<UINTN>> Orders = {Keys, Keys, Keys};
  std::reverse(Orders[1].begin(), Orders[1].end());
  // 263 has no factor in common with 500, so I * 263 modulo 500 meets each remainder once. The
  // keys begin 1, 264, 27.
  for (UINTN I = 0; I < Keys.size(); ++I) Orders[2][I] = (I * 263) % Keys.size() + 1;  // a scrambled permutation
  for (const auto &Insertions : Orders) {
    OrderedCollection *Tree = OrderedCollectionInit(Compare, Compare);
    ASSERT_NE(Tree, nullptr);
    for (UINTN Key : Insertions) ASSERT_EQ(OrderedCollectionInsert(Tree, nullptr, (void *)Key), EFI_SUCCESS);
    OrderedCollectionEntry *Existing = nullptr;
    // A key that is already present is refused and its entry handed back. The walk below would
    // show a second 7 if the tree had taken it.
    EXPECT_EQ(OrderedCollectionInsert(Tree, &Existing, (void *)(UINTN)7), EFI_ALREADY_STARTED);
    EXPECT_EQ(Existing, OrderedCollectionFind(Tree, (void *)(UINTN)7));
    EXPECT_EQ(OrderedCollectionFind(Tree, (void *)(UINTN)9999), nullptr);
    std::vector<UINTN> Walked;
    for (auto *E = OrderedCollectionMin(Tree); E != nullptr; E = OrderedCollectionNext(E))
      Walked.push_back((UINTN)OrderedCollectionUserStruct(E));
    EXPECT_EQ(Walked, Keys);
    OrderedCollectionFree(Tree, nullptr);
  }
}

// --- Device paths ------------------------------------------------------------------

std::vector<std::string> Texts(const std::vector<EFI_DEVICE_PATH_PROTOCOL *> &Paths) {
  std::vector<std::string> Result;
  for (EFI_DEVICE_PATH_PROTOCOL *P : Paths) {
    // The text is the caller's to free. A null path is not passed to the conversion and appears as
    // <null>, the same as a failed conversion.
    CHAR16 *Text = P != nullptr ? DevicePathAsText(P, false, false) : nullptr;
    Result.push_back(Text != nullptr ? Narrow(Text) : "<null>");
    FreePool(Text);
  }
  return Result;
}

TEST_F(SortTest, DevicePathsSortTheSameFromAnyStartingOrder) {
  const CHAR16 *Sources[] = {
      u"PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)",
      u"PciRoot(0x0)/Pci(0x1,0x1)",
      u"PciRoot(0x1)/Pci(0x0,0x0)",
      u"\\efi\\a",
      u"VenHw(12345678-9ABC-DEF0-1122-334455667788)",
      u"PciRoot(0x0)/Pci(0x1,0x0)",
      u"\\EFI\\B",
  };
  std::vector<EFI_DEVICE_PATH_PROTOCOL *> Paths;
  for (const CHAR16 *Text : Sources) Paths.push_back(DevicePathFromTextForm(Text));
  for (auto *P : Paths) ASSERT_NE(P, nullptr);
  // Added after the check above, which would reject them. There are two so that null paths are
  // also compared with each other.
  Paths.push_back(nullptr);
  Paths.push_back(nullptr);
  // Compared without case: the two file paths differ only after "\\EFI\\",
  // and '\\' comes after the letters.
  const Order Expected = {"<null>",
                          "<null>",
                          "PciRoot(0x0)/Pci(0x1,0x0)",
                          "PciRoot(0x0)/Pci(0x1,0x1)",
                          "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)",
                          "PciRoot(0x1)/Pci(0x0,0x0)",
                          "VenHw(12345678-9ABC-DEF0-1122-334455667788)",
                          "\\efi\\a",
                          "\\EFI\\B"};
  // Sorted, reversed (the worst case of a last-element pivot) and shuffled.
  std::vector<std::vector<EFI_DEVICE_PATH_PROTOCOL *>> Starts;
  // The first start is already sorted and the second is its reverse. With the 30 shuffles this
  // makes 32 trials.
  Starts.push_back(Paths);
  SortDevicePaths(Starts[0].data(), Starts[0].size());
  Starts.push_back(Starts[0]);
  std::reverse(Starts[1].begin(), Starts[1].end());
  // A fixed seed, so that a failing order comes up again on the next run.
  std::mt19937 Random(2024);
  for (int I = 0; I < 30; ++I) {
    Starts.push_back(Paths);
    std::shuffle(Starts.back().begin(), Starts.back().end(), Random);
  }
  for (auto &Trial : Starts) {
    SortDevicePaths(Trial.data(), Trial.size());
    ASSERT_EQ(Texts(Trial), Expected);
  }
  // These calls have nothing to sort and only need to return: a null array despite its count, no
  // elements, and a single one.
  SortDevicePaths(nullptr, 3);
  SortDevicePaths(Starts[0].data(), 0);
  SortDevicePaths(Starts[0].data(), 1);
  // The trials hold copies of the same pointers, so each path is freed once, through Paths.
  for (auto *P : Paths) FreePool(P);
}

TEST_F(SortTest, ComparisonPutsNullAndUnconvertiblePathsFirst) {
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Upper(DevicePathFromTextForm(u"\\EFI\\BOOT"));
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Lower(DevicePathFromTextForm(u"\\efi\\boot"));
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Pci(DevicePathFromTextForm(u"Pci(0x0,0x0)"));
  ASSERT_TRUE(Upper && Lower && Pci);
  // No end node within its limit: it cannot be converted.
  const UINT8 Broken[] = {1, 1, 3, 0};
  auto *Bad = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Broken);
  // The checks fix three ranks: null comes first, then paths that cannot be converted, then paths
  // with a text. Two paths of the same rank without a text are equal, which keeps the order
  // consistent for the sort.
  EXPECT_EQ(CompareDevicePathsByText(nullptr, nullptr), 0);
  EXPECT_LT(CompareDevicePathsByText(nullptr, Pci.Get()), 0);
  EXPECT_GT(CompareDevicePathsByText(Pci.Get(), nullptr), 0);
  // Paths that differ only in case are equal here, not merely neighbours.
  EXPECT_EQ(CompareDevicePathsByText(Upper.Get(), Lower.Get()), 0);
  EXPECT_GT(CompareDevicePathsByText(Upper.Get(), Pci.Get()), 0);  // '\' after 'P'
  EXPECT_LT(CompareDevicePathsByText(Bad, Pci.Get()), 0);
  EXPECT_GT(CompareDevicePathsByText(Pci.Get(), Bad), 0);
  EXPECT_EQ(CompareDevicePathsByText(Bad, Bad), 0);
  EXPECT_LT(CompareDevicePathsByText(nullptr, Bad), 0);
}

}  // namespace
