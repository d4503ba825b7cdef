// Consistent names from device paths no hosted disk has: the identity of
// the hardware a device hangs off (which ACPI nodes count, and the
// end-of-instance nodes that stand for the nodes passed over), and the
// letter and digit recoding of the hexadecimal texts some nodes give.
#include <Library/CommandRegistry/MapTable.h>
#include <Library/Support/DevicePathText.h>
#include <Library/Support/DevicePathUtil.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Memory.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Support/TestMachine.h"

namespace {

std::string Narrow(const std::u16string &Text) { return std::string(Text.begin(), Text.end()); }

// The nodes of a path as "type/sub-type" words, the end node left out.
std::string NodeKinds(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  std::string Kinds;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node))
    Kinds += (Kinds.empty() ? "" : " ") + std::to_string(Node->Type) + "/" + std::to_string(Node->SubType);
  return Kinds;
}

// A node of a given length whose first four bytes after the header hold Hid.
std::vector<UINT8> AcpiNode(UINT8 SubType, UINT16 Length, UINT32 Hid) {
  std::vector<UINT8> Node(Length, 0);
  Node[0] = ACPI_DEVICE_PATH;
  Node[1] = SubType;
  Node[2] = (UINT8)Length;
  Node[3] = (UINT8)(Length >> 8);
  for (int I = 0; I < 4 && 4 + I < Length; ++I) Node[4 + I] = (UINT8)(Hid >> (8 * I));
  return Node;
}

class MapTableTest : public ::testing::Test {
 protected:
  void SetUp() override { TestMachine::Start(); }

  static PoolPtr<EFI_DEVICE_PATH_PROTOCOL> FromText(const char16_t *Text) {
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(DevicePathFromTextForm(Text));
    EXPECT_TRUE(Path) << Narrow(Text);
    return Path;
  }

  // The identity path of a path given as PciRoot(0x0)/Pci(0x2,0x0) followed
  // by the bytes of one more node.
  static std::string IdentityAfterPci(const std::vector<UINT8> &Node) {
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Head(FromText(u"PciRoot(0x0)/Pci(0x2,0x0)"));
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(
        AddDevicePathNode(Head.Get(), reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node.data())));
    EXPECT_TRUE(Path);
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Identity(HardwareIdentityPath(Path.Get()));
    EXPECT_TRUE(Identity);
    return Identity ? NodeKinds(Identity.Get()) : "<null>";
  }

  // The consistent name of a path, with an identity table made of the
  // identity paths of the given texts.
  static std::string NameOf(const char16_t *Text, std::initializer_list<const char16_t *> Others = {}) {
    std::vector<EFI_DEVICE_PATH_PROTOCOL *> Table;
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(FromText(Text));
    for (const char16_t *Other : Others) {
      PoolPtr<EFI_DEVICE_PATH_PROTOCOL> OtherPath(FromText(Other));
      Table.push_back(HardwareIdentityPath(OtherPath.Get()));
    }
    Table.push_back(HardwareIdentityPath(Path.Get()));
    std::sort(Table.begin(), Table.end(), [](auto *A, auto *B) { return CompareDevicePathsByText(A, B) < 0; });
    Table.push_back(nullptr);
    PoolPtr<CHAR16> Name(ConsistentMapName(Path.Get(), Table.data()));
    for (EFI_DEVICE_PATH_PROTOCOL *Entry : Table) FreePool(Entry);
    return Name ? Narrow(std::u16string(Name.Get())) : "<null>";
  }
};

TEST_F(MapTableTest, AcpiNodesCountByTheirHidWhateverTheirSubType) {
  // A root bridge and a short _ADR node (8 bytes) are hardware identity; the
  // keyboard, parallel, serial and floppy controllers are not; a node too
  // short to hold an HID is passed over.
  EXPECT_EQ(IdentityAfterPci(AcpiNode(ACPI_DP, 12, EISA_PNP_ID(0x0A03))), "2/1 1/1 2/1");
  EXPECT_EQ(IdentityAfterPci(AcpiNode(ACPI_ADR_DP, 8, 0x80010100)), "2/1 1/1 2/3");
  EXPECT_EQ(IdentityAfterPci(AcpiNode(ACPI_ADR_DP, 8, 0x03010000)), "2/1 1/1");
  for (UINT32 Product : {0x0301u, 0x0401u, 0x0501u, 0x0604u})
    EXPECT_EQ(IdentityAfterPci(AcpiNode(ACPI_DP, 12, EISA_PNP_ID(Product))), "2/1 1/1") << Product;
  EXPECT_EQ(IdentityAfterPci(AcpiNode(ACPI_ADR_DP, 6, 0)), "2/1 1/1");
}

TEST_F(MapTableTest, EveryIdentityNodeFollowsAsManyInstanceEndsAsNodesPassedOverSoFar) {
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(
      FromText(u"PciRoot(0x0)/Pci(0x1,0x0)/USB(0x1,0x0)/Scsi(0x0,0x0)/Pci(0x0,0x0)/"
               u"HD(1,MBR,0x0,0x800,0x1000)/Ctrl(0x1)"));
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Identity(HardwareIdentityPath(Path.Get()));
  ASSERT_TRUE(Identity);
  EXPECT_EQ(NodeKinds(Identity.Get()), "2/1 1/1 127/1 127/1 1/1 127/1 127/1 127/1 1/5");
}

TEST_F(MapTableTest, HexTextsTakeLettersOrDigitsByTurn) {
  // Letters: 0-9 are a-j and A-F are k-p; the partition number after it is
  // then decimal.
  EXPECT_EQ(NameOf(u"PciRoot(0x0)/Pci(0x2,0x0)/MAC(00163E0A0B1C,0x1)/HD(1,MBR,0x0,0x800,0x1000)"),
            "HD0aabgdoakalbm1:");
  // Digits, after one number in letters: 1 is 16, A-F are 10-15, the other
  // digits stay; the kind stays unclassified without a partition.
  EXPECT_EQ(NameOf(u"PciRoot(0x0)/Pci(0x2,0x0)/I2O(0x5)/MAC(1A2B3C4D5E6F,0x1)"), "F0f1610211312413514615:");
  // The index is the identity path's place in the sorted table.
  EXPECT_EQ(NameOf(u"PciRoot(0x0)/Pci(0x3,0x0)/Scsi(0x19,0x2)/HD(2,MBR,0x0,0x800,0x1000)",
                   {u"PciRoot(0x0)/Pci(0x14,0x0)/USB(0x1,0x0)", u"PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)"}),
            "HD2ba2c:");
}

}  // namespace
