// The detail printers, each on a protocol instance whose content is known:
// the simulated PCI machine's root bridge, functions, network card and
// terminal, and small instances installed by the tests for the others. The
// texts are compared exactly, markup included.
#include <Library/HandleDatabase/HandleDatabase.h>
#include <Library/HandleDatabase/ProtocolInfo.h>
#include <Protocol/AdapterInformation.h>
#include <Protocol/BusSpecificDriverOverride.h>
#include <Protocol/DebugSupport.h>
#include <Protocol/DriverSupportedEfiVersion.h>
#include <Protocol/FirmwareManagement.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/GraphicsOutput.h>
#include <Protocol/PartitionInfo.h>
#include <Protocol/UsbIo.h>
#include <gtest/gtest.h>

#include <cstring>

#include "DriverModelSupport.h"

using namespace DriverModel;

namespace {

std::u16string U(const std::string &Text) { return Hosted::FromUtf8(Text); }

// Upper-case digits without prefix or leading zeros, the form the printers use for addresses.
// Sizes cast to a pointer go through it too.
std::string Hex(const void *Pointer) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "%lX", (unsigned long)(uintptr_t)Pointer);
  return Text;
}

class ProtocolDetailTest : public ::testing::Test {
 protected:
  // The tests leave handles installed, so each one ends by stopping the machine and SetUp starts a
  // new one for the next.
  void TearDown() override { TestMachine::Stop(); }

  // A new handle carrying one protocol.
  static EFI_HANDLE WithProtocol(EFI_GUID &Guid, void *Interface) {
    // A null handle on entry asks the firmware for a new one. The database stores the interface's
    // address and makes no copy, so the instance must stay alive while it is queried, and a test
    // can change its fields after installing it.
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(gBS->InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, Interface), EFI_SUCCESS);
    return Handle;
  }
  // A printer that has no text for the requested form shows up in the comparisons as "<null>".
  static std::u16string Detail(EFI_HANDLE Handle, EFI_GUID &Guid, bool Verbose) {
    return Text(ProtocolDetail(Handle, &Guid, Verbose ? TRUE : FALSE));
  }
};

// --- On the simulated PCI machine ------------------------------------------------------

class PciDetailTest : public ProtocolDetailTest {
 protected:
  // Adds a card at device 5 to the simulated machine. It has no media and names a driver override,
  // which the network card test and the override test look for at PciRoot(0x0)/Pci(0x5,0x0).
  void SetUp() override {
    TestMachine::Start(PciMachine(R"(
[pci]
device = 5
vendor-id = 0x10EC
class = 0x020000
mac = 02:00:00:00:00:05
media = false
driver-override = nic
)"));
  }
};

TEST_F(PciDetailTest, RootBridge) {
  EFI_HANDLE Root = ByPath(RootPath);
  EXPECT_EQ(Detail(Root, gEfiPciRootBridgeIoProtocolGuid, false), u"PciRootBridgeIo");
  // The parent handle is an address that can differ between runs, so it is put into the expected
  // text through Hex. The last resource row ends without a line break.
  EXPECT_EQ(Detail(Root, gEfiPciRootBridgeIoProtocolGuid, true),
            U("  ParentHandle..: %H" + Hex(Hosted::FirmwareImageHandle()) +
              "%N\r\n"
              "  Segment #.....: %H0%N\r\n"
              "  Attributes....: %H0%N\r\n"
              "  Supports......: %H58700%N\r\n"
              "   Type  Flag  Base              Limit             Gran\r\n"
              "   ====  ====  ================  ================  ====\r\n"
              "   BUS : %H00    0000000000000000  00000000000000FF  00%N\r\n"
              "   MEM : %H00    0000000080000000  00000000FEBFFFFF  20%N\r\n"
              "   IO  : %H00    0000000000001000  000000000000FFFF  00%N"));
}

TEST_F(PciDetailTest, PciFunction) {
  EFI_HANDLE Sata = ByPath(SataPath);
  EXPECT_EQ(Detail(Sata, gEfiPciIoProtocolGuid, false), u"<null>") << "nothing to say briefly";
  // The header dump shows the 64 bytes in memory order, four rows of 16, while the fields above it
  // are decoded. The bytes 86 80 and 22 29 are the little-endian IDs 8086 and 2922. At offset 8
  // stand the revision 02 and then 01 06 01, the class code with its lowest byte first; here it
  // reads the same both ways.
  EXPECT_EQ(Detail(Sata, gEfiPciIoProtocolGuid, true),
            u"  Segment #.....: 00\r\n"
            u"  Bus #.........: 00\r\n"
            u"  Device #......: 1F\r\n"
            u"  Function #....: 02\r\n"
            u"  ROM Size......: 0\r\n"
            u"  ROM Location..: 0\r\n"
            u"  Vendor ID.....: 8086\r\n"
            u"  Device ID.....: 2922\r\n"
            u"  Class Code....: 01 06 01\r\n"
            u"  Configuration Header :\r\n"
            u"       86802229000000000201060100000000\r\n"
            u"       00000000000000000000000000000000\r\n"
            u"       00000000000000000000000000000000\r\n"
            u"       00000000000000000000000000000000");
}

TEST_F(PciDetailTest, NetworkCardInformation) {
  EFI_HANDLE Nic = ByPath(NicPath);
  // Types are numbered from 1, and each known type is followed by its GUID name and its own
  // decoded fields.
  EXPECT_EQ(Detail(Nic, gEfiAdapterInformationProtocolGuid, true),
            u"  Supported Information Types: \r\n"
            u"    Guid[%H1%N] : D7C74207-A831-4A26-B1F5-D193065CE8B6 - %BgEfiAdapterInfoMediaStateGuid%N\r\n"
            u"    MediaState: %H0x00000000 - Success%N\r\n"
            u"    Guid[%H2%N] : 1FBD2960-4130-41E5-94AC-D2CF037FB37C - %BgEfiAdapterInfoNetworkBootGuid%N\r\n"
            u"    iSsciIpv4BootCapablity: %H0%N\r\n"
            u"    iScsiIpv6BootCapablity: %H0%N\r\n"
            u"    FCoeBootCapablity: %H0%N\r\n"
            u"    OffloadCapability: %H0%N\r\n"
            u"    iScsiMpioCapability: %H0%N\r\n"
            u"    iScsiIpv4Boot: %H0%N\r\n"
            u"    iScsiIpv6Boot: %H0%N\r\n"
            u"    FCoeBoot: %H0%N\r\n"
            u"    Guid[%H3%N] : 4BD56BE3-4975-4D8A-A0AD-C491204B5D4D - %BgEfiAdapterInfoUndiIpv6SupportGuid%N\r\n"
            u"    UndiIpv6Support: %H1%N\r\n");
  // The card without a cable reports it.
  std::u16string Unplugged = Detail(ByPath(u"PciRoot(0x0)/Pci(0x5,0x0)"), gEfiAdapterInformationProtocolGuid, true);
  // Searches for the one line that matters for this card. The status is shown in eight digits, so
  // 0000000C is the No Media code without the error bit, which is the highest bit of the full
  // status.
  EXPECT_NE(Unplugged.find(u"MediaState: %H0x0000000C - No Media%N"), std::u16string::npos)
      << Hosted::ToUtf8(Unplugged.c_str());
  EXPECT_EQ(Detail(Nic, gEfiAdapterInformationProtocolGuid, false), u"<null>");
}

TEST_F(PciDetailTest, BusSpecificOverrideNamesTheDriverItPrefers) {
  EFI_HANDLE Card = ByPath(u"PciRoot(0x0)/Pci(0x5,0x0)");
  EFI_HANDLE Driver = Hosted::NicDriverImage();
  char Index[8];
  // The index depends on what else is in the handle database, so the test asks for it and formats
  // it like the printer, with at least two hexadecimal digits.
  std::snprintf(Index, sizeof(Index), "%02lX", (unsigned long)HandleToIndex(Driver));
  EXPECT_EQ(Detail(Card, gEfiBusSpecificDriverOverrideProtocolGuid, true),
            U(std::string("     Drv[") + Index + "] File:%HFvFile(7B1D5B21-4E0C-4C5A-9D73-2A618E05C314)%N"));
  EXPECT_EQ(Detail(Card, gEfiBusSpecificDriverOverrideProtocolGuid, false), u"<null>");
  UINTN Count = 0;
  EFI_HANDLE *Drivers = nullptr;
  // The preferred driver must also be the one that really manages the card: the relationship query
  // finds it and no other.
  ASSERT_EQ(HandlesByRelationship(nullptr, Card, DriversOfController, &Count, &Drivers), EFI_SUCCESS);
  EXPECT_EQ(Take(Drivers), std::vector<EFI_HANDLE>{Driver});
}

TEST_F(PciDetailTest, TerminalTextModes) {
  EFI_HANDLE Terminal = ByPath(TerminalPath);
  auto *Out =
      static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(Hosted::FindProtocol(Terminal, gEfiSimpleTextOutProtocolGuid));
  // The printer shows the address of the interface itself, so the test needs the pointer before it
  // can build the expected text.
  ASSERT_NE(Out, nullptr);
  std::string Address = Hex(Out);
  // The star marks mode 0, the mode in use. Mode 1 stays in the list with -1 for both sizes,
  // whereas the graphics printer leaves out a mode that cannot be queried.
  EXPECT_EQ(Detail(Terminal, gEfiSimpleTextOutProtocolGuid, true),
            U("  Address: %H" + Address + "%N Attrib 07\r\n  *  mode 0: Col 80 Row 25\r\n     mode 1: Col -1 Row -1"));
  EXPECT_EQ(Detail(Terminal, gEfiSimpleTextOutProtocolGuid, false), u"<null>");
}

TEST_F(PciDetailTest, DevicePathsTerseAndVerbose) {
  EFI_HANDLE Terminal = ByPath(TerminalPath);
  // 57 characters: the terse form keeps the last 28 behind "..".
  EXPECT_EQ(Detail(Terminal, gEfiDevicePathProtocolGuid, false), u"..art(115200,8,N,1)/VenVt100()");
  // The verbose form is the whole path behind an indent of two spaces.
  EXPECT_EQ(Detail(Terminal, gEfiDevicePathProtocolGuid, true), std::u16string(u"  ") + TerminalPath);
  EXPECT_EQ(Detail(ByPath(NicPath), gEfiDevicePathProtocolGuid, false), NicPath) << "short paths stay whole";
}

// --- On instances the tests install ----------------------------------------------------

class FakeDetailTest : public ProtocolDetailTest {
 protected:
  void SetUp() override { TestMachine::Start(); }
};

TEST_F(FakeDetailTest, SupportedVersionAndPartitionInformation) {
  // The length 8 is the size of the record. The version has the major number in the upper half and
  // 70, which is 0x46, in the lower, so it prints as 0x00020046 in both forms.
  EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL Version = {8, (2 << 16) | 70};
  EFI_HANDLE V = WithProtocol(gEfiDriverSupportedEfiVersionProtocolGuid, &Version);
  EXPECT_EQ(Detail(V, gEfiDriverSupportedEfiVersionProtocolGuid, false), u"0x00020046");
  EXPECT_EQ(Detail(V, gEfiDriverSupportedEfiVersionProtocolGuid, true), u"0x00020046");

  // Only a System value of 1 reads as Yes; the 2 in the third row gives No. Type 3 is none of the
  // known partition types, and then nothing is printed, not even the system partition line.
  const struct {
    UINT32 Type;
    UINT8 System;
    std::u16string Text;
  } Cases[] = {
      {PARTITION_TYPE_GPT, 1, u"  Partition Type       : GPT\r\n  EFI System Partition : Yes"},
      {PARTITION_TYPE_MBR, 0, u"  Partition Type       : MBR\r\n  EFI System Partition : No"},
      {PARTITION_TYPE_OTHER, 2, u"  Partition Type       : Other\r\n  EFI System Partition : No"},
      {3, 1, u"<null>"},
  };
  for (auto &C : Cases) {
    auto *Info = new EFI_PARTITION_INFO_PROTOCOL{};
    // The instance is made anew for each case and installed on a handle of its own.
    Info->Type = C.Type;
    Info->System = C.System;
    EFI_HANDLE P = WithProtocol(gEfiPartitionInfoProtocolGuid, Info);
    EXPECT_EQ(Detail(P, gEfiPartitionInfoProtocolGuid, true), C.Text) << C.Type;
    EXPECT_EQ(Detail(P, gEfiPartitionInfoProtocolGuid, false), u"<null>");
    // The database still holds the address of Info, so the machine has to stop before the delete.
    // It is started again for the next case, and after the last one for TearDown to stop.
    TestMachine::Stop();  // before the interface goes
    delete Info;
    TestMachine::Start();
  }
}

TEST_F(FakeDetailTest, DebugSupportProcessors) {
  // The printer has names for three of these processors. X64 is not among them, so its machine
  // number is expected in hexadecimal instead.
  const struct {
    EFI_INSTRUCTION_SET_ARCHITECTURE Isa;
    std::u16string Text;
  } Cases[] = {{IsaIa32, u"  Isa = IA-32"},
               {IsaIpf, u"  Isa = IPF"},
               {IsaEbc, u"  Isa = EBC"},
               {IsaX64, u"  Unknown (%H0x8664%N)"}};
  for (auto &C : Cases) {
    EFI_DEBUG_SUPPORT_PROTOCOL Debug{};
    Debug.Isa = C.Isa;
    EFI_HANDLE H = WithProtocol(gEfiDebugSupportProtocolGuid, &Debug);
    EXPECT_EQ(Detail(H, gEfiDebugSupportProtocolGuid, true), C.Text);
    EXPECT_EQ(Detail(H, gEfiDebugSupportProtocolGuid, false), u"<null>");
    // Debug lives for one round of the loop, and the database would keep its address beyond that,
    // so the protocol is removed before the round ends.
    gBS->UninstallProtocolInterface(H, &gEfiDebugSupportProtocolGuid, &Debug);
  }
}

// After the length 9 and the descriptor type 4 come interface number 2, alternate setting 0 and
// two endpoints, then class 08, subclass 06 and protocol 50. The printer shows the number and the
// last three.
EFI_USB_INTERFACE_DESCRIPTOR TheInterface = {9, 4, 2, 0, 2, 0x08, 0x06, 0x50, 0};
EFI_STATUS EFIAPI GetInterface(EFI_USB_IO_PROTOCOL *, EFI_USB_INTERFACE_DESCRIPTOR *Out) {
  *Out = TheInterface;
  return EFI_SUCCESS;
}

TEST_F(FakeDetailTest, UsbInterface) {
  EFI_USB_IO_PROTOCOL Usb{};
  // The other members stay null, so the printer must get along with this one call.
  Usb.UsbGetInterfaceDescriptor = GetInterface;
  EFI_HANDLE H = WithProtocol(gEfiUsbIoProtocolGuid, &Usb);
  EXPECT_EQ(Detail(H, gEfiUsbIoProtocolGuid, true),
            u"  Interface Number #.....: 02\r\n  Interface Class #......: 08\r\n"
            u"  Interface Subclass #...: 06\r\n  Interface Protocol #...: 50");
}

// A block device that counts its reads, to see the refreshing empty read.
EFI_BLOCK_IO_MEDIA TheMedia;
// Set to zero before each verbose query, so the count belongs to that query alone.
int Reads;
// Succeeds for an empty read at block 0 and refuses other reads. The buffer is never touched, so
// the caller may pass none.
EFI_STATUS EFIAPI CountRead(EFI_BLOCK_IO_PROTOCOL *, UINT32, EFI_LBA Lba, UINTN Size, VOID *) {
  ++Reads;
  return Lba == 0 && Size == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

TEST_F(FakeDetailTest, BlockDevices) {
  EFI_BLOCK_IO_PROTOCOL BlockIo{};
  // The instance points at the global TheMedia, so each case below swaps the contents and needs no
  // new installation.
  BlockIo.Media = &TheMedia;
  BlockIo.ReadBlocks = CountRead;
  EFI_HANDLE H = WithProtocol(gEfiBlockIoProtocolGuid, &BlockIo);
  // Sizes follow from the last block number plus one: (2047 + 1) * 512 is 1,048,576 bytes and (0 +
  // 1) * 2048 is 2,048. Block size and last block are shown in hexadecimal, so 512 appears as 200
  // and 2047 as 7FF. The two rows have opposite flags, so both wordings of each flag are seen.
  const struct {
    EFI_BLOCK_IO_MEDIA Media;
    std::u16string Text;
  } Cases[] = {
      {{7, FALSE, TRUE, FALSE, FALSE, FALSE, 512, 0, 2047, 0, 0, 0},
       u"  Fixed MId:%H7%N bsize %H200%N, lblock 7FF (1,048,576), raw rw !cached"},
      {{1, TRUE, FALSE, TRUE, TRUE, TRUE, 2048, 0, 0, 0, 0, 0},
       u"  Removable not-present MId:%H1%N bsize %H800%N, lblock 0 (2,048), partition ro cached"},
  };
  for (auto &C : Cases) {
    TheMedia = C.Media;
    Reads = 0;
    EXPECT_EQ(Detail(H, gEfiBlockIoProtocolGuid, true), C.Text);
    // Exactly one read for a verbose query: none would leave the media data unrefreshed, and a
    // second would be needless.
    EXPECT_EQ(Reads, 1);
  }
  EXPECT_EQ(Detail(H, gEfiBlockIoProtocolGuid, false), u"<null>");
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Modes[2] = {
    {0, 1024, 768, PixelBlueGreenRedReserved8BitPerColor, {0xFF, 0xFF00, 0xFF0000, 0}, 1024},
    {0, 800, 600, PixelBitMask, {0xF800, 0x7E0, 0x1F, 0}, 800}};
// By the protocol's rules the caller frees the information block, so each answer is a fresh pool
// copy. Handing out the address of Modes would make the caller free static memory.
EFI_STATUS EFIAPI QueryGraphicsMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *, UINT32 Number, UINTN *Size,
                                    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info) {
  // The table has two modes, although the Mode record in the test announces three.
  if (Number >= 2) return EFI_INVALID_PARAMETER;
  *Size = sizeof(Modes[0]);
  *Info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(AllocateCopyPool(sizeof(Modes[0]), &Modes[Number]));
  return EFI_SUCCESS;
}

TEST_F(FakeDetailTest, GraphicsModes) {
  // Three modes are announced, of which number 1 is current, so its 800 by 600 appears as 320 by
  // 258 in hexadecimal. The frame buffer size 0x1D4C00 is 1,920,000 bytes, which is 800 * 600 * 4.
  // The information block is 36 bytes long, printed as 24 in hexadecimal.
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Mode = {3, 1, &Modes[1], sizeof(Modes[1]), 0x80000000, 0x1D4C00};
  // SetMode and Blt are null: describing the modes must neither switch them nor draw.
  EFI_GRAPHICS_OUTPUT_PROTOCOL Gop = {QueryGraphicsMode, nullptr, nullptr, &Mode};
  EFI_HANDLE H = WithProtocol(gEfiGraphicsOutputProtocolGuid, &Gop);
  EXPECT_EQ(Detail(H, gEfiGraphicsOutputProtocolGuid, false), u"GraphicsOutput");
  EXPECT_EQ(Detail(H, gEfiGraphicsOutputProtocolGuid, true),
            u"  Max Mode..............: %H0x00000003%N\r\n"
            u"  Current Mode..........: %H0x00000001%N\r\n"
            u"  Frame Buffer Base.....: %H0x0000000080000000%N\r\n"
            u"  Frame Buffer Size.....: %H0x00000000001D4C00%N\r\n"
            u"  Mode Info Size........: %H0x0000000000000024%N\r\n"
            u"  Version...............: %H0x00000000%N\r\n"
            u"  Horizontal Resolution.: %H0x00000320%N\r\n"
            u"  Vertical Resolution...: %H0x00000258%N\r\n"
            u"  Pixel Format..........: %HPixelBitMask%N\r\n"
            u"  Red Mask..............: %H0x0000F800%N\r\n"
            u"  Green Mask............: %H0x000007E0%N\r\n"
            u"  Blue Mask.............: %H0x0000001F%N\r\n"
            u"  Reserved Mask.........: %H0x00000000%N\r\n"
            u"  Pixels Per Scan Line..: %H0x00000320%N\r\n"
            u"  Supported Resolution List\r\n"
            u"    Resolution[%H0%N]:\r\n      Horizontal........: %H1024%N\r\n      Vertical..........: %H768%N\r\n"
            u"    Resolution[%H1%N]:\r\n      Horizontal........: %H800%N\r\n      Vertical..........: %H600%N")
      << "mode 2, which QueryMode refuses, is left out";
  // The masks mean nothing for the other formats.
  Mode.Info = &Modes[0];
  // Modes[0] does carry 0xFF as its red mask, so the zero shows that the printer suppresses it and
  // does not merely copy an empty field.
  EXPECT_NE(Detail(H, gEfiGraphicsOutputProtocolGuid, true).find(u"Red Mask..............: %H0x00000000%N"),
            std::u16string::npos);
  // Four bytes cannot hold the 36-byte information block, so the printer must give up before
  // reading its fields.
  Mode.SizeOfInfo = 4;
  EXPECT_EQ(Detail(H, gEfiGraphicsOutputProtocolGuid, true), u"<null>") << "an information block too small";
}

TEST_F(FakeDetailTest, EdidBlocks) {
  // Eighteen bytes fill one dump row of 16 and leave two for a second, which checks the padding
  // before the text column. Bytes that cannot be printed, such as 00 and FF, become dots there,
  // and a hyphen separates the two halves of a full row.
  UINT8 Bytes[18] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 'A', 'B', 'C', 'D', 1, 2, 3, 4, 'x', 'y'};
  EFI_EDID_DISCOVERED_PROTOCOL Edid = {sizeof(Bytes), Bytes};
  EFI_EDID_DISCOVERED_PROTOCOL Empty = {0, nullptr};
  EFI_HANDLE H = WithProtocol(gEfiEdidDiscoveredProtocolGuid, &Edid);
  // H already exists, so this adds a second protocol to the same handle. The two EDID protocols
  // must each print their own instance and their own name.
  EXPECT_EQ(gBS->InstallProtocolInterface(&H, &gEfiEdidActiveProtocolGuid, EFI_NATIVE_INTERFACE, &Empty), EFI_SUCCESS);
  EXPECT_EQ(Detail(H, gEfiEdidDiscoveredProtocolGuid, false), u"EDIDDiscovered");
  EXPECT_EQ(Detail(H, gEfiEdidDiscoveredProtocolGuid, true),
            u"  EDID Discovered Size : %H0x00000012%N\r\n"
            u"  EDID Discovered Data :\r\n"
            u"    00000000: 00 FF FF FF FF FF FF 00-41 42 43 44 01 02 03 04  *........ABCD....*\r\n"
            u"    00000010: 78 79                                            *xy*\r\n");
  EXPECT_EQ(Detail(H, gEfiEdidActiveProtocolGuid, false), u"EDIDActive");
  // With size zero the data heading is left out as well, and the null data pointer is not
  // followed.
  EXPECT_EQ(Detail(H, gEfiEdidActiveProtocolGuid, true), u"  EDID Active Size : %H0x00000000%N\r\n");
}

// A firmware-management instance whose image information the test sets.
std::vector<UINT8> ImageInfo;
// These are reported next to the bytes in ImageInfo but are set separately, so a test can make the
// driver's claims disagree with what it filled in.
UINT32 InfoVersion;
UINT8 InfoCount;
UINTN InfoStride;
// Follows the usual two-call pattern: a buffer that is too small gets the needed size back, and
// the second call gets the data. The package name is a new copy on each successful call, since the
// caller has to free it.
EFI_STATUS EFIAPI GetImageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *, UINTN *Size, EFI_FIRMWARE_IMAGE_DESCRIPTOR *Info,
                               UINT32 *Version, UINT8 *Count, UINTN *Stride, UINT32 *PackageVersion,
                               CHAR16 **PackageName) {
  // A first call with size 0 returns here as long as ImageInfo is not empty, so Info may be null
  // then.
  if (*Size < ImageInfo.size()) {
    *Size = ImageInfo.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Info, ImageInfo.data(), ImageInfo.size());
  *Size = ImageInfo.size();
  *Version = InfoVersion;
  *Count = InfoCount;
  *Stride = InfoStride;
  *PackageVersion = 0x10;
  *PackageName = StrDup(u"Package One");
  return EFI_SUCCESS;
}

// Lays the descriptors out back to back and makes count and stride agree with them. A test that
// wants a mismatch must change InfoCount or InfoStride after this call, which sets both again.
void SetImages(UINT32 Version, std::vector<EFI_FIRMWARE_IMAGE_DESCRIPTOR> Images) {
  InfoVersion = Version;
  InfoCount = (UINT8)Images.size();
  InfoStride = sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
  ImageInfo.assign(Images.size() * InfoStride, 0);
  // This copies the descriptors byte for byte, so the name fields remain pointers; the tests point
  // them at string literals, which last.
  std::memcpy(ImageInfo.data(), Images.data(), ImageInfo.size());
}

TEST_F(FakeDetailTest, FirmwareImages) {
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL Fmp{};
  Fmp.GetImageInfo = GetImageInfo;
  EFI_HANDLE H = WithProtocol(gEfiFirmwareManagementProtocolGuid, &Fmp);
  EFI_FIRMWARE_IMAGE_DESCRIPTOR A{};
  A.ImageIndex = 1;
  A.ImageTypeId = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
  A.ImageId = 0xAB;
  A.ImageIdName = const_cast<CHAR16 *>(u"Main");
  A.Version = 3;
  A.VersionName = const_cast<CHAR16 *>(u"v3");
  A.Size = 0x1000;
  A.AttributesSupported = 0x1F;
  // The two bits are 1 and 8, printed as 0x9 and then spelled out by name on a line of their own.
  A.AttributesSetting = IMAGE_ATTRIBUTE_IMAGE_UPDATABLE | IMAGE_ATTRIBUTE_IN_USE;
  A.LowestSupportedImageVersion = 2;
  A.HardwareInstance = 9;
  // B takes over A's ImageId as well. The repeated value is what brings out the closing notice
  // about IDs that are not unique, while B's empty setting must print as None.
  EFI_FIRMWARE_IMAGE_DESCRIPTOR B = A;
  B.ImageIndex = 2;
  B.AttributesSetting = 0;
  SetImages(3, {A, B});
  std::u16string Text = Detail(H, gEfiFirmwareManagementProtocolGuid, true);
  // The size of a descriptor depends on the build, so both sizes are computed: the total for two
  // images, and the stride for one.
  std::u16string Head = u"  ImageInfoSize.........: %H0x" + U(Hex((void *)(uintptr_t)(2 * sizeof(A)))) +
                        u"%N\r\n"
                        u"  DescriptorVersion.....: %H3%N\r\n"
                        u"  DescriptorCount.......: %H2%N\r\n"
                        u"  DescriptorSize........: %H0x" +
                        U(Hex((void *)(uintptr_t)sizeof(A))) +
                        u"%N\r\n"
                        u"  PackageVersion........: %H0x00000010%N\r\n"
                        u"  PackageVersionName....: %HPackage One%N\r\n";
  std::u16string First =
      u"  ImageInfo[0]:\r\n"
      u"    ImageIndex..........: %H1%N\r\n"
      u"    ImageTypeId.........: %H11111111-2222-3333-4444-555555555555%N\r\n"
      u"    ImageId.............: %H0xAB%N\r\n"
      u"    ImageIdName.........: %HMain%N\r\n"
      u"    Version.............: %H0x00000003%N\r\n"
      u"    VersionName.........: %Hv3%N\r\n"
      u"    Size................: %H0x1000%N\r\n"
      u"    AttributesSupported.: %H0x1F%N\r\n"
      u"    AttributesSetting...: %H0x9%N\r\n"
      u"    IMAGE_ATTRIBUTE_IMAGE_UPDATABLE IMAGE_ATTRIBUTE_IN_USE\r\n"
      u"    Compatibilities.....: %H0x0%N\r\n"
      u"    LowestSupportedImageVersion: %H0x00000002%N\r\n"
      u"    LastAttemptVersion..: %H0x00000000%N\r\n"
      u"    LastAttemptStatus...: %H0x00000000%N\r\n"
      u"    HardwareInstance....: %H0x9%N\r\n";
  // Compares the head and the first image exactly. For the second image it is enough to look for
  // its empty attribute setting.
  EXPECT_EQ(Text.substr(0, Head.size() + First.size()), Head + First);
  EXPECT_NE(Text.find(u"    AttributesSetting...: %H0x0%N\r\n     None\r\n"), std::u16string::npos);
  // The notice is 60 characters long, line break included. The size is tested first because
  // subtracting 60 from a shorter length would wrap around.
  EXPECT_TRUE(Text.size() > 60 &&
              Text.substr(Text.size() - 60) == u"  The ImageId value for each Firmware Image is not unique.\r\n")
      << "both images have ImageId 0xab";

  // Version 1 descriptors carry no fields past the compatibilities.
  B.ImageId = 0xAC;
  // Two things change at once: version 1 must drop the fields added later, and the distinct IDs
  // 0xAB and 0xAC must silence the notice.
  SetImages(1, {A, B});
  Text = Detail(H, gEfiFirmwareManagementProtocolGuid, true);
  EXPECT_EQ(Text.find(u"LowestSupportedImageVersion"), std::u16string::npos);
  EXPECT_EQ(Text.find(u"not unique"), std::u16string::npos);

  // What the driver says about its descriptors must fit what it filled.
  SetImages(3, {A, B});
  // Eight bytes cannot hold a descriptor of version 3, so walking the list by this stride would
  // read fields across descriptor borders.
  InfoStride = 8;
  EXPECT_EQ(Detail(H, gEfiFirmwareManagementProtocolGuid, true), u"<null>") << "a stride below the version's fields";
  SetImages(3, {A, B});
  // The buffer has bytes for two images, and a third descriptor would lie wholly behind its end.
  InfoCount = 3;
  EXPECT_EQ(Detail(H, gEfiFirmwareManagementProtocolGuid, true), u"<null>") << "more descriptors than bytes";
}

// An adapter whose answers the test chooses.
EFI_STATUS TypesStatus;
// Matches none of the known adapter information types, so the printer has to fall back to its text
// for unknown ones.
EFI_GUID ThePrivateType = {0x99999999, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
// The list is allocated for each call because the caller frees it. On failure the outputs stay
// unset, so the printer must check the status before it looks at them.
EFI_STATUS EFIAPI TestTypes(EFI_ADAPTER_INFORMATION_PROTOCOL *, EFI_GUID **Types, UINTN *Count) {
  if (EFI_ERROR(TypesStatus)) return TypesStatus;
  auto *List = static_cast<EFI_GUID *>(AllocatePool(3 * sizeof(EFI_GUID)));
  List[0] = gEfiAdapterInfoSanMacAddressGuid;
  List[1] = ThePrivateType;
  List[2] = gEfiAdapterInfoMediaStateGuid;
  *Types = List;
  *Count = 3;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI TestInformation(EFI_ADAPTER_INFORMATION_PROTOCOL *, EFI_GUID *Type, VOID **Block, UINTN *Size) {
  // The media state is offered in the type list and yet refused here, which gives a failure for
  // one type while the list itself was fine.
  if (CompareGuid(Type, &gEfiAdapterInfoMediaStateGuid)) return EFI_DEVICE_ERROR;
  // A MAC address block, and a block of a type no one knows; both shorter
  // than a MAC address record, which must not be read past.
  UINT8 Mac[6] = {0x00, 0x1B, 0x21, 0xAA, 0xBB, 0xCC};
  *Size = CompareGuid(Type, &gEfiAdapterInfoSanMacAddressGuid) ? sizeof(EFI_ADAPTER_INFO_SAN_MAC_ADDRESS) : 2;
  *Block = AllocateZeroPool(*Size);
  // Six bytes at most, and just two for the unknown type, whose block is no larger. The rest of
  // the MAC address record stays zero from the allocation.
  CopyMem(*Block, Mac, *Size < 6 ? *Size : 6);
  return EFI_SUCCESS;
}

TEST_F(FakeDetailTest, AdapterInformationFailuresAndUnknownTypes) {
  EFI_ADAPTER_INFORMATION_PROTOCOL Adapter = {TestInformation, nullptr, TestTypes};
  EFI_HANDLE H = WithProtocol(gEfiAdapterInformationProtocolGuid, &Adapter);
  // When the list of types cannot be read, the error line replaces the whole text, heading
  // included.
  TypesStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(Detail(H, gEfiAdapterInformationProtocolGuid, true),
            u"Unable to get supported types - %HDevice Error%N\r\n");
  TypesStatus = EFI_SUCCESS;
  // A failure for one type is reported under that type's own GUID line, and what was printed for
  // the earlier types stays. The MAC address comes out as six bytes, without the zeros that fill
  // the rest of its record.
  EXPECT_EQ(Detail(H, gEfiAdapterInformationProtocolGuid, true),
            u"  Supported Information Types: \r\n"
            u"    Guid[%H1%N] : 114DA5EF-2CF1-4E12-9BBB-C470B55205D9 - %BgEfiAdapterInfoSanMacAddressGuid%N\r\n"
            u"    SanMacAddressInfo: %H00-1B-21-AA-BB-CC%N\r\n"
            u"    Guid[%H2%N] : 99999999-0000-0000-0102-030405060708 - %BUnknownInfoType%N\r\n"
            u"    The 'InformationType' - %H99999999-0000-0000-0102-030405060708%N can't be recongnized\r\n"
            u"    Guid[%H3%N] : D7C74207-A831-4A26-B1F5-D193065CE8B6 - %BgEfiAdapterInfoMediaStateGuid%N\r\n"
            u"      Unable to get information - %HDevice Error%N\r\n");
}

// A firmware volume that holds one user-interface section.
EFI_GUID TheFile = {0xABCDEF01, 0x2345, 0x6789, {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89}};
EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *Name, EFI_SECTION_TYPE Type, UINTN,
                              VOID **Buffer, UINTN *Size, UINT32 *) {
  // Answers for one file and one section type, so the expected name appears only if the printer
  // takes the GUID from the image's file path and asks for the user-interface section.
  if (!CompareGuid(Name, &TheFile) || Type != EFI_SECTION_USER_INTERFACE) return EFI_NOT_FOUND;
  // Not terminated: the section's size is all there is.
  static const CHAR16 Ui[] = {u'F', u'v', u'D', u'r', u'v'};
  *Buffer = AllocateCopyPool(sizeof(Ui), Ui);
  *Size = sizeof(Ui);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NoEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

TEST_F(FakeDetailTest, LoadedImages) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL Volume{};
  Volume.ReadSection = ReadSection;
  EFI_HANDLE Fv = WithProtocol(gEfiFirmwareVolume2ProtocolGuid, &Volume);
#pragma pack(push, 1)
  // Packed, because a device path is walked by adding each node's length to its address. Padding
  // between File and End would put the end node where the walk does not find it.
  struct {
    MEDIA_FW_VOL_FILEPATH_DEVICE_PATH File;
    EFI_DEVICE_PATH_PROTOCOL End;
  } Path{};
#pragma pack(pop)
  // The length 20 is the 4-byte node header plus the 16-byte file GUID, stored low byte first.
  Path.File.Header = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, {20, 0}};
  Path.File.FvFileName = TheFile;
  SetDevicePathEndNode(&Path.End);
  EFI_HANDLE Image = nullptr;
  // The image is given Fv as its device and Path as its file, the two things the printer combines
  // to look up a driver's name.
  ASSERT_EQ(Hosted::CreateNativeImage(NoEntry, gImageHandle, Fv, &Path.File.Header, EfiBootServicesCode, &Image),
            EFI_SUCCESS);
  auto *Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Hosted::FindProtocol(Image, gEfiLoadedImageProtocolGuid));
  // The printer goes from the image to its device handle, from there to the firmware volume, and
  // reads the section for TheFile. The section has no terminator, so the five characters must be
  // taken by size.
  EXPECT_EQ(Detail(Image, gEfiLoadedImageProtocolGuid, false), u"FvDrv");

  // The debug file name comes from the image's own headers.
  std::vector<UINT8> Pe(0x400, 0);
  // Writes a 32-bit field at a byte offset. The copy avoids alignment trouble, as some offsets
  // used below are not multiples of eight or lie inside records.
  auto Put32 = [&](size_t At, UINT32 V) { std::memcpy(&Pe[At], &V, 4); };
  // A minimal PE image: the DOS header's field at 0x3C says that the PE signature is at 0x80.
  Pe[0] = 'M', Pe[1] = 'Z', Put32(0x3C, 0x80), Put32(0x80, 0x4550);
  // The optional header starts at 0x80 + 4 + 20 = 0x98, after the signature and the file header.
  // Magic 0x20B means PE32+, which has its count of data directories at 108 and the directories
  // from 112 on. The debug directory is number 6, hence 6 * 8 = 48, and it points at one 28-byte
  // entry at 0x200.
  Pe[0x98] = 0x0B, Pe[0x99] = 0x02, Put32(0x98 + 108, 16), Put32(0x98 + 112 + 48, 0x200), Put32(0x98 + 112 + 52, 28);
  // The debug entry has type 2, CodeView, a data size of 24 + 8, and its data at 0x240.
  Put32(0x200 + 12, 2), Put32(0x200 + 16, 24 + 8), Put32(0x200 + 20, 0x240);
  std::memcpy(&Pe[0x240], "RSDS", 4);
  // In an RSDS record the name follows the signature, a GUID and an age, which is 4 + 16 + 4 = 24
  // bytes. Seven bytes are copied, so the terminator is included.
  std::memcpy(&Pe[0x240 + 24], "fv.pdb", 7);
  Loaded->ImageBase = Pe.data();
  Loaded->ImageSize = Pe.size();
  // Only the size is set, so the expected text has 6 for the options size beside a null options
  // pointer.
  Loaded->LoadOptionsSize = 6;
  EXPECT_EQ(Detail(Image, gEfiLoadedImageProtocolGuid, true),
            U("  Name..........: %HFvDrv%N\r\n"
              "  Revision......: %H0x00001000%N\r\n"
              "  ParentHandle..: %H" +
              Hex(gImageHandle) +
              "%N\r\n"
              "  SystemTable...: %H" +
              Hex(gST) +
              "%N\r\n"
              "  DeviceHandle..: %H" +
              Hex(Fv) +
              "%N\r\n"
              "  FilePath......: %HFvFile(ABCDEF01-2345-6789-ABCD-EF0123456789)%N\r\n"
              "  PdbFileName...: %Hfv.pdb%N\r\n"
              "  OptionsSize...: %H6%N\r\n"
              "  LoadOptions...: %H0%N\r\n"
              "  ImageBase.....: %H" +
              Hex(Pe.data()) +
              "%N\r\n"
              "  ImageSize.....: %H400%N\r\n"
              "  CodeType......: %HEfiBootServicesCode%N\r\n"
              "  DataType......: %HEfiBootServicesData%N\r\n"
              "  Unload........: %H0%N"));

  // Without a volume to ask, the terse text is the file path.
  Loaded->DeviceHandle = nullptr;
  // The GUID form is 44 characters long and still appears whole; the shortening to 30 seen with
  // device paths is not applied here.
  EXPECT_EQ(Detail(Image, gEfiLoadedImageProtocolGuid, false), u"FvFile(ABCDEF01-2345-6789-ABCD-EF0123456789)");
  // Pe is destroyed when the test returns, before TearDown stops the machine, so the loaded image
  // must not point at it any longer.
  Loaded->ImageBase = nullptr;
  Loaded->ImageSize = 0;
}

TEST_F(FakeDetailTest, ImageDevicePath) {
  // Path owns the bytes that the handle refers to, so it has to last until the queries are done.
  std::vector<UINT8> Path = Hosted::FilePathNode(u"\\EFI\\BOOT\\A-FAIRLY-LONG-NAME.EFI");
  EFI_HANDLE H = WithProtocol(gEfiLoadedImageDevicePathProtocolGuid, Path.data());
  EXPECT_EQ(Detail(H, gEfiLoadedImageDevicePathProtocolGuid, true), u"  \\EFI\\BOOT\\A-FAIRLY-LONG-NAME.EFI");
  // The path has 32 characters, just over the limit, so the last 28 are kept behind the two dots.
  EXPECT_EQ(Detail(H, gEfiLoadedImageDevicePathProtocolGuid, false), u"..\\BOOT\\A-FAIRLY-LONG-NAME.EFI");
  EXPECT_EQ(Detail(H, gEfiDevicePathProtocolGuid, false), u"<null>") << "the handle has no device path";
}

}  // namespace
