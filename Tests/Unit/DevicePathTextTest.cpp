// Device paths as text and back: every keyword round-trips in the forms the
// shell compares and the forms it shows; defaults fill omitted parameters;
// malformed text and malformed binary paths are refused without reading
// outside them; the firmware's converter is preferred when it is offered.
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Support/DevicePathText.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Located.h>
#include <Platform/Hosted/Firmware.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Support/TestMachine.h"

namespace {

std::string Narrow(const std::u16string &Text) { return std::string(Text.begin(), Text.end()); }

// Takes a pool text; "<null>" stands for no text at all.
std::u16string Owned(CHAR16 *Text) {
  if (Text == nullptr) return u"<null>";
  std::u16string Result(Text);
  FreePool(Text);
  return Result;
}

std::u16string AsText(const EFI_DEVICE_PATH_PROTOCOL *Path, bool DisplayOnly, bool AllowShortcuts,
                      UINTN Size = MaxDevicePathSize) {
  return Owned(DevicePathAsText(Path, DisplayOnly, AllowShortcuts, Size));
}

// Text -> path -> text; "<refused>" when the text does not parse.
std::u16string RoundTrip(const std::u16string &Text, bool DisplayOnly, bool AllowShortcuts) {
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(DevicePathFromTextForm(Text.c_str()));
  if (!Path) return u"<refused>";
  EXPECT_TRUE(DevicePathIsWellFormed(Path.Get())) << Narrow(Text);
  return AsText(Path.Get(), DisplayOnly, AllowShortcuts);
}

// Binary paths put together byte by byte, handed out in a buffer of exactly
// their size so that AddressSanitizer sees any read past the end.
class Bytes {
 public:
  Bytes &Node(UINT8 Type, UINT8 SubType, std::vector<UINT8> Data) {
    size_t Length = Data.size() + 4;
    Raw({Type, SubType, (UINT8)Length, (UINT8)(Length >> 8)});
    return Raw(Data);
  }
  Bytes &Raw(const std::vector<UINT8> &Data) {
    Buffer_.insert(Buffer_.end(), Data.begin(), Data.end());
    return *this;
  }
  Bytes &End() { return Node(0x7F, 0xFF, {}); }
  Bytes &EndInstance() { return Node(0x7F, 0x01, {}); }

  size_t Size() const { return Buffer_.size(); }
  const EFI_DEVICE_PATH_PROTOCOL *Path() {
    Exact_.reset(new UINT8[Buffer_.size()]);
    std::copy(Buffer_.begin(), Buffer_.end(), Exact_.get());
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Exact_.get());
  }

 private:
  std::vector<UINT8> Buffer_;
  std::unique_ptr<UINT8[]> Exact_;
};

// Live pool allocations, to see that failures leave nothing behind.
size_t LivePoolAllocations() {
  FILE *Sink = std::fopen("/dev/null", "w");
  size_t Count = Hosted::ReportLiveAllocations(Sink);
  std::fclose(Sink);
  return Count;
}

class DevicePathTextTest : public ::testing::Test {
 protected:
  void SetUp() override { TestMachine::Start(); }
  void TearDown() override { FreeCommandRegistry(); }
};

#define G "12345678-9ABC-DEF0-1122-334455667788"
#define ZERO6 "0000:0000:0000:0000:0000:0000:0000:0000"

// Compared: the text with display-only and shortcuts off. Shown: with both
// on, when it differs. Lossy: the shown form leaves out what the compared
// form says, so it cannot read back to the same node.
struct RoundTripCase {
  const char16_t *Compared;
  const char16_t *Shown = nullptr;
  bool Lossy = false;
};

const RoundTripCase RoundTrips[] = {
    // Generic forms, for nodes no keyword describes.
    {u"Path(200,5)"},
    {u"Path(32,1,0102)"},
    {u"HardwarePath(200,ABCD)"},
    {u"AcpiPath(9,00FF)"},
    {u"Msg(200,ABCD)"},
    {u"MediaPath(200,ABCD)"},
    {u"BbsPath(200,AB)"},
    // Hardware.
    {u"Pci(0x1F,0x7)"},
    {u"PcCard(0x3)"},
    {u"MemoryMapped(0xB,0xFED00000,0xFED003FF)"},
    {u"VenHw(" G ")"},
    {u"VenHw(" G ",0102AB)"},
    {u"Ctrl(0x2)"},
    {u"BMC(0x1,0xCA2)"},
    // ACPI: the well-known devices by name in both forms.
    {u"PciRoot(0x0)"},
    {u"PcieRoot(0x1)"},
    {u"Floppy(0x0)"},
    {u"Keyboard(0x0)"},
    {u"Serial(0x1)"},
    {u"ParallelPort(0x0)"},
    {u"Acpi(PNP0F13,0x0)"},
    {u"Acpi(0x12345678,0x5)"},
    {u"AcpiEx(PNP0A08,PNP0A03,0x0,HIDX,CIDX,UIDX)"},
    {u"AcpiExp(PNP0C09,0,EC0)"},
    {u"AcpiExp(PNP0A03,0,UID7)", u"PciRoot(UID7)"},
    {u"AcpiExp(PNP0A08,PNP0A03,root)", u"PcieRoot(root)"},
    {u"AcpiAdr(0x80010100,0x80010200)"},
    // Messaging.
    {u"Ata(Primary,Master,0x0)", u"Ata(0x0)"},
    {u"Ata(Secondary,Slave,0x2)", u"Ata(0x2)", true},
    {u"Scsi(0x1,0x2)"},
    {u"Fibre(0x1122334455667788,0x1)"},
    {u"FibreEx(0x1122334455667788,0x0000000000000001)"},
    {u"I1394(0011223344556677)"},
    {u"USB(0x1,0x0)"},
    {u"I2O(0x7)"},
    {u"Infiniband(0x1," G ",0x1,0x2,0x3)"},
    {u"VenMsg(" G ",AB)"},
    {u"VenPcAnsi()"},
    {u"VenVt100()"},
    {u"VenVt100Plus()"},
    {u"VenUtf8()"},
    {u"UartFlowCtrl(XonXoff)"},
    {u"UartFlowCtrl(Hardware)"},
    {u"UartFlowCtrl(None)"},
    {u"SAS(0x5000C500AABBCCDD,0x0,0x1,SATA,External,Expanded,3,0x0)"},
    {u"SAS(0x1,0x2,0x0,SAS,Internal,Direct,0,0x0)"},
    {u"SAS(0x1,0x0,0x0,NoTopology,0,0,0,0x7)"},
    {u"SAS(0x1,0x0,0x0,0x3,0,0,0,0x0)"},
    {u"SasEx(0x5000C500AABBCCDD,0x0000000000000000,0x1,SAS,Internal,Direct,0)"},
    {u"NVMe(0x1,01-23-45-67-89-AB-CD-EF)"},
    {u"UFS(0x0,0x1)"},
    {u"SD(0x1)"},
    {u"eMMC(0x0)"},
    {u"DebugPort()"},
    {u"MAC(525400123456,0x1)"},
    {u"IPv4(192.168.0.1,TCP,Static,192.168.0.2,192.168.0.254,255.255.255.0)"},
    {u"IPv4(0.0.0.0,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)"},
    {u"IPv6(FE80:0000:0000:0000:0000:0000:0000:0001,UDP,StatelessAutoConfigure," ZERO6 ",0x40," ZERO6 ")"},
    {u"Uart(115200,8,N,1)"},
    {u"Uart(9600,7,E,1.5)"},
    {u"Uart(DEFAULT,DEFAULT,D,D)"},
    {u"UsbClass(0x46D,0xC52B,0xFF,0x1,0x2)"},
    {u"UsbClass(0x1,0x2,0xFE,0x4,0x5)"},
    {u"UsbAudio(0x1,0x2,0x3,0x4)"},
    {u"UsbCDCControl(0x1,0x2,0x3,0x4)"},
    {u"UsbHID(0x46D,0xC52B,0x1,0x2)"},
    {u"UsbImage(0x1,0x2,0x3,0x4)"},
    {u"UsbPrinter(0x1,0x2,0x3,0x4)"},
    {u"UsbMassStorage(0x781,0x5567,0x6,0x50)"},
    {u"UsbHub(0x1,0x2,0x3,0x4)"},
    {u"UsbCDCData(0x1,0x2,0x3,0x4)"},
    {u"UsbSmartCard(0x1,0x2,0x3,0x4)"},
    {u"UsbVideo(0x1,0x2,0x3,0x4)"},
    {u"UsbDiagnostic(0x1,0x2,0x3,0x4)"},
    {u"UsbWireless(0x1,0x2,0x3,0x4)"},
    {u"UsbDeviceFirmwareUpdate(0x1,0x2,0x3)"},
    {u"UsbIrdaBridge(0x1,0x2,0x3)"},
    {u"UsbTestAndMeasurement(0x1,0x2,0x3)"},
    {u"UsbWwid(0x46D,0xC52B,0x0,\"SN123\")"},
    {u"Unit(0x3)"},
    {u"iSCSI(iqn.2001-04.com.example:disk,0x1,0x0000000000000005,CRC32C,None,CHAP_UNI,TCP)"},
    {u"iSCSI(t,0x0,0x0000000000000000,None,CRC32C,CHAP_BI,0x1)"},
    {u"Vlan(100)"},
    {u"Dns(8.8.8.8,1.1.1.1)"},
    {u"Dns(2001:4860:0000:0000:0000:0000:0000:8888)"},
    {u"Uri(http://boot.example/a/b.efi?x=1,2)"},
    {u"Bluetooth(001122334455)"},
    {u"Wi-Fi(HomeNet)"},
    {u"BluetoothLE(001122334455,0x1)"},
    {u"Sata(0x0,0xFFFF,0x0)"},
    // Media.
    {u"HD(1,GPT," G ",0x800,0x100000)"},
    {u"HD(2,MBR,0x12345678,0x3F,0x1000)"},
    {u"HD(3,0,0,0x0,0x0)"},
    {u"CDROM(0x0,0x10,0x20)"},
    {u"VenMedia(" G ")"},
    {u"\\EFI\\BOOT\\BOOTX64.EFI"},
    {u"\\EFI\\a(1).efi"},
    {u"Media(" G ")"},
    {u"Fv(" G ")"},
    {u"FvFile(" G ")"},
    {u"Offset(0x0,0x1FF)"},
    {u"RamDisk(0x1000,0x1FFF,0," G ")"},
    {u"VirtualDisk(0x1000,0x1FFF,0)"},
    {u"VirtualCD(0x1000,0x1FFF,1)"},
    {u"PersistentVirtualDisk(0x100000000,0x1FFFFFFFF,0)"},
    {u"PersistentVirtualCD(0x1000,0x1FFF,0)"},
    // BBS.
    {u"BBS(HD,Disk 0,0x0)"},
    {u"BBS(0x80,Other,0x1)"},
    // Whole paths and several instances.
    {u"PciRoot(0x0)/Pci(0x1,0x1)/Ata(Primary,Master,0x0)", u"PciRoot(0x0)/Pci(0x1,0x1)/Ata(0x0)"},
    {u"PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT," G ",0x800,0x100000)/\\EFI\\BOOT\\BOOTX64.EFI"},
    {u"PciRoot(0x0)/Pci(0x1,0x0),PciRoot(0x1)/Pci(0x2,0x0)/USB(0x1,0x0)"},
    {u"MAC(525400123456,0x1)/IPv4(0.0.0.0,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)/Uri(http://x/y,z)"},
    {u""},
};

TEST_F(DevicePathTextTest, EveryKeywordRoundTripsInBothForms) {
  for (const RoundTripCase &C : RoundTrips) {
    std::u16string Compared = C.Compared, Shown = C.Shown ? C.Shown : C.Compared;
    EXPECT_EQ(Narrow(RoundTrip(Compared, false, false)), Narrow(Compared));
    EXPECT_EQ(Narrow(RoundTrip(Compared, true, true)), Narrow(Shown)) << "shown form of " << Narrow(Compared);
    if (!C.Lossy)
      EXPECT_EQ(Narrow(RoundTrip(Shown, false, false)), Narrow(Compared)) << "read back from " << Narrow(Shown);
  }
}

// Texts that read, with what they read as: defaults for what is left out,
// other spellings of the same values.
TEST_F(DevicePathTextTest, OmittedParametersTakeTheirDefaults) {
  const std::pair<const char16_t *, const char16_t *> Cases[] = {
      {u"Pci(1,31)", u"Pci(0x1,0x1F)"},
      {u"Pci( 0x1 , 0X2 )", u"Pci(0x1,0x2)"},
      {u"PciRoot()", u"PciRoot(0x0)"},
      {u"Acpi(PNP0A03)", u"PciRoot(0x0)"},
      {u"Acpi(0x0A0341D0,2)", u"PciRoot(0x2)"},
      {u"Ata(0x3)", u"Ata(Primary,Master,0x3)"},
      {u"Ata(1,1,0)", u"Ata(Secondary,Slave,0x0)"},
      {u"UsbClass()", u"UsbClass(0xFFFF,0xFFFF,0xFF,0xFF,0xFF)"},
      {u"UsbHID(0x1,0x2)", u"UsbHID(0x1,0x2,0xFF,0xFF)"},
      {u"UsbIrdaBridge()", u"UsbIrdaBridge(0xFFFF,0xFFFF,0xFF)"},
      {u"Uart()", u"Uart(DEFAULT,DEFAULT,D,D)"},
      {u"Uart(115200,8,N,2)", u"Uart(115200,8,N,2)"},
      {u"IPv4(10.0.0.1)", u"IPv4(10.0.0.1,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)"},
      {u"IPv4(10.0.0.1,17)", u"IPv4(10.0.0.1,UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)"},
      {u"IPv6(::1)", u"IPv6(0000:0000:0000:0000:0000:0000:0000:0001,0x0,Static," ZERO6 ",0x0," ZERO6 ")"},
      {u"IPv6(fe80::2:1,TCP)", u"IPv6(FE80:0000:0000:0000:0000:0000:0002:0001,TCP,Static," ZERO6 ",0x0," ZERO6 ")"},
      {u"MAC(525400123456)", u"MAC(525400123456,0x0)"},
      {u"HD(1,MBR,0x1)", u"HD(1,MBR,0x00000001,0x0,0x0)"},
      {u"CDROM(0x1)", u"CDROM(0x1,0x0,0x0)"},
      {u"SAS(0x1)", u"SAS(0x1,0x0,0x0,NoTopology,0,0,0,0x0)"},
      {u"SAS(0x1,0x0,0x0,SATA)", u"SAS(0x1,0x0,0x0,SATA,Internal,Direct,0,0x0)"},
      {u"SasEx(0x1)", u"SasEx(0x0000000000000001,0x0000000000000000,0x0,NoTopology,0,0,0)"},
      {u"iSCSI(iqn.x)", u"iSCSI(iqn.x,0x0,0x0000000000000000,None,None,None,TCP)"},
      {u"UsbWwid(1,2,3)", u"UsbWwid(0x1,0x2,0x3,\"\")"},
      {u"BBS(HD)", u"BBS(HD,,0x0)"},
      {u"BBS(Network,\"Boot, then more\")", u"BBS(Network,Boot, then more,0x0)"},
      {u"VirtualCD(0x1,0x2)", u"VirtualCD(0x1,0x2,0)"},
      {u"I1394(0x0011223344556677)", u"I1394(0011223344556677)"},
      {u"Wi-Fi(\"My Net\")", u"Wi-Fi(My Net)"},
      {u"UartFlowCtrl(2)", u"UartFlowCtrl(XonXoff)"},
      {u"Pci(0x0,0x0)/Pci(0x1,0x0)", u"Pci(0x0,0x0)/Pci(0x1,0x0)"},
  };
  for (auto &[Text, Expected] : Cases)
    EXPECT_EQ(Narrow(RoundTrip(Text, false, false)), Narrow(Expected)) << Narrow(Text);
}

TEST_F(DevicePathTextTest, InstancesAreSeparatedByEndOfInstanceNodes) {
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(DevicePathFromTextForm(u"Pci(0x0,0x1),Pci(0x2,0x3)"));
  ASSERT_TRUE(Path);
  const UINT8 Expected[] = {1, 1, 6, 0, 1, 0, 0x7F, 0x01, 4, 0, 1, 1, 6, 0, 3, 2, 0x7F, 0xFF, 4, 0};
  ASSERT_EQ(GetDevicePathSize(Path.Get()), sizeof(Expected));
  EXPECT_EQ(0, std::memcmp(Path.Get(), Expected, sizeof(Expected)));

  // And from binary: no '/' before the first node of an instance.
  Bytes Two;
  Two.Node(1, 1, {0, 3}).Node(3, 5, {1, 0}).EndInstance().Node(4, 4, {'a', 0, 0, 0}).End();
  EXPECT_EQ(Narrow(AsText(Two.Path(), false, false, Two.Size())), "Pci(0x3,0x0)/USB(0x1,0x0),a");
}

// Nodes the table does not know, and known nodes too short for their own
// layout, show their bytes in the generic form.
TEST_F(DevicePathTextTest, UnknownAndShortNodesUseTheGenericForm) {
  struct Case {
    UINT8 Type, SubType;
    std::vector<UINT8> Data;
    const char *Expected;
  };
  const Case Cases[] = {
      {3, 200, {0xAB, 0xCD}, "Msg(200,ABCD)"},
      {0x20, 1, {}, "Path(32,1)"},
      {0x7F, 0x05, {}, "Path(127,5)"},
      {1, 1, {0x07}, "HardwarePath(1,07)"},                     // Pci without its device byte
      {4, 1, {1, 0, 0, 0, 0, 0}, "MediaPath(1,010000000000)"},  // HD cut after the partition number
      {2,
       2,
       {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 'A', 0, 'B'},  // AcpiEx strings running out
       "AcpiPath(2,D041030A0000000000000000410042)"},
      {3, 0x1F, {0}, "Msg(31,00)"},  // Dns without an address
  };
  for (const Case &C : Cases) {
    Bytes Path;
    Path.Node(C.Type, C.SubType, C.Data).End();
    EXPECT_EQ(Narrow(AsText(Path.Path(), false, false, Path.Size())), C.Expected);
  }
  // An IPv4 node from before gateway and mask were added still shows its fields.
  Bytes Old;
  Old.Node(3, 12, {10, 0, 0, 2, 10, 0, 0, 1, 0, 0, 0, 0, 6, 0, 1}).End();
  EXPECT_EQ(Narrow(AsText(Old.Path(), false, false, Old.Size())), "IPv4(10.0.0.1,TCP,Static,10.0.0.2)");
}

// A URI is printed bare, so only one the parser takes back byte for byte
// is shown as Uri(...); the others keep the generic form, which reads back.
TEST_F(DevicePathTextTest, StringsThatWouldNotReadBackUseTheGenericForm) {
  struct Case {
    UINT8 SubType;
    std::vector<UINT8> Data;
    const char *Expected;
  };
  const Case Cases[] = {
      {24, {'a', '"', 'b'}, "Msg(24,612262)"},  // a quote would open a string that never ends
      {24, {'"', 'x', '"'}, "Msg(24,227822)"},
      {24, {'a', '(', 'b'}, "Msg(24,612862)"},
      {24, {'a', ')'}, "Msg(24,6129)"},
      {24, {'a', 0x80}, "Msg(24,6180)"},
      {24, {'a', 0x0A}, "Msg(24,610A)"},
      {24, {'h', ':', '/', '/', 'x', ',', 'y'}, "Uri(h://x,y)"},
      // A USB serial number is written between quotes: one holding a quote
      // would end early.
      {16, {1, 0, 2, 0, 3, 0, 'a', 0, '"', 0, 'b', 0}, "Msg(16,010002000300610022006200)"},
      {16, {1, 0, 2, 0, 3, 0, 'a', 0, ',', 0, ')', 0}, "UsbWwid(0x2,0x3,0x1,\"a,)\")"},
  };
  for (const auto &[SubType, Data, Expected] : Cases) {
    Bytes Path;
    Path.Node(3, SubType, Data).End();
    std::u16string Text = AsText(Path.Path(), false, false, Path.Size());
    EXPECT_EQ(Narrow(Text), Expected);
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Again(DevicePathFromTextForm(Text.c_str()));
    ASSERT_TRUE(Again) << Expected;
    ASSERT_EQ(GetDevicePathSize(Again.Get()), Path.Size()) << Expected;
    EXPECT_EQ(0, std::memcmp(Again.Get(), Path.Path(), Path.Size())) << Expected;
  }
}

TEST_F(DevicePathTextTest, MalformedBinaryPathsAreRefused) {
  struct Case {
    const char *What;
    Bytes Path;
  };
  std::vector<Case> Cases(6);
  Cases[0].What = "node shorter than its header";
  Cases[0].Path.Raw({1, 1, 3, 0, 0, 0}).End();
  Cases[1].What = "node longer than the buffer";
  Cases[1].Path.Raw({1, 1, 0x40, 0, 0, 0}).End();
  Cases[2].What = "no end node";
  Cases[2].Path.Node(1, 1, {0, 0}).Node(1, 1, {1, 0});
  Cases[3].What = "file name without its null";
  Cases[3].Path.Node(4, 4, {'A', 0, 'B', 0}).End();
  Cases[4].What = "end node longer than 4 bytes";
  Cases[4].Path.Node(1, 1, {0, 0}).Node(0x7F, 0xFF, {0, 0});
  Cases[5].What = "file name of odd length";
  Cases[5].Path.Node(4, 4, {'A', 0, 0}).End();
  for (Case &C : Cases) {
    EXPECT_EQ(Narrow(AsText(C.Path.Path(), false, false, C.Path.Size())), "<null>") << C.What;
    EXPECT_EQ(Narrow(AsText(C.Path.Path(), true, true, C.Path.Size())), "<null>") << C.What;
  }
  EXPECT_EQ(DevicePathAsText(nullptr, false, false), nullptr);
  // The end node alone is the empty path.
  Bytes Empty;
  Empty.End();
  EXPECT_EQ(Narrow(AsText(Empty.Path(), false, false, Empty.Size())), "");
}

TEST_F(DevicePathTextTest, MalformedTextIsRefused) {
  std::u16string ManyAdrs = u"AcpiAdr(";
  for (int I = 0; I < 33; ++I) ManyAdrs += I ? u",0x1" : u"0x1";
  ManyAdrs += u")";
  const std::u16string Cases[] = {
      u"Bogus(1)",      // unknown keyword
      u"pci(0x1,0x1)",  // keywords are exact
      u"Pci(0x1,0x1",   // unbalanced parentheses
      u"Pci(0x1,0x1))",
      u"Pci0x1,0x1)",
      u"Pci(0x1,0x1)x",  // text after the parameters
      u"Pci(0x1,0x1)(2)",
      u"Pci(0xG,0x1)",  // bad numbers
      u"Pci(0x,0x1)",
      u"Pci(1a,0x1)",
      u"Pci(-1,0)",
      u"Pci(0x100,0x1)",  // too big for the field
      u"Scsi(0x10000,0)",
      u"Fibre(0x10000000000000000,0)",
      u"Pci(1)",  // too few parameters
      u"Pci()",
      u"Pci(1,)",  // a required parameter left empty
      u"Ata(1,1)",
      u"Pci(1,2,3)",  // too many parameters
      u"VenPcAnsi(1)",
      u"Sata(1,2,3,4)",
      ManyAdrs,
      u"HD(1,XYZ,0x1)",  // bad words, GUIDs and addresses
      u"HD(1,GPT,12345678-9ABC-DEF0-1122-33445566778)",
      u"VenHw(12345678-9ABC-DEF0-1122_334455667788)",
      u"Uart(115200,8,X,1)",
      u"SAS(0x1,0x0,0x0,SATA,Outside)",
      u"SAS(0x1,0x0,0x0,SAS,Internal,Direct,257)",
      u"iSCSI(t,0,0,MD5)",
      u"IPv4(256.0.0.1)",
      u"IPv4(1.2.3)",
      u"IPv4(1.2.3.4.5)",
      u"IPv6(1::2::3)",
      u"IPv6(1:2:3:4:5:6:7)",
      u"IPv6(1:2:3:4:5:6:7:8:9)",
      u"IPv6(12345::1)",
      u"NVMe(0x1,01-23)",
      u"Msg(200,ABC)",  // odd hex data
      u"MAC(52540012345)",
      u"Bluetooth(0011223344)",
      u"Wi-Fi(0123456789012345678901234567890123)",
      u"Path(127,255)",  // an end node inside the text
      u"MediaPath(4)",        // a file-path node with no terminating null
      u"MediaPath(4,410042)",  // ... nor whole characters
      u"PciRoot(0x1x)",
      u"Floppy(name)",                // only root bridges take a text UID
      u"BBS(HD,\"open)",              // an unterminated quote
      u"Pci(0x1,0x1)//Pci(0x1,0x1)",  // empty nodes and instances
      u"Pci(0x1,0x1)/",
      u"Pci(0x1,0x1),",
      u",Pci(0x1,0x1)",
      u"/",
      u"\\EFI)",
  };
  size_t Before = LivePoolAllocations();
  for (const std::u16string &Text : Cases)
    EXPECT_EQ(Narrow(RoundTrip(Text, false, false)), "<refused>") << Narrow(Text);
  EXPECT_EQ(DevicePathFromTextForm(nullptr), nullptr);
  EXPECT_EQ(LivePoolAllocations(), Before);
}

// The building blocks the rest of the shell makes paths with: what each
// gives for null and malformed arguments, and the bytes it makes.
TEST_F(DevicePathTextTest, DevicePathUtilitiesBuildWhatTheyAreAskedFor) {
  auto Text = [](EFI_DEVICE_PATH_PROTOCOL *Path) { return Narrow(Owned(DevicePathAsText(Path, false, false))); };
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Root(DevicePathFromTextForm(u"PciRoot(0x0)"));
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Pci(DevicePathFromTextForm(u"Pci(0x1,0x2)/Ctrl(0x3)"));
  ASSERT_TRUE(Root && Pci);
  Bytes Broken;
  Broken.Raw({1, 1, 3, 0}).End();
  auto *Bad = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Broken.Path());

  EXPECT_EQ(GetDevicePathSize(nullptr), 0u);
  EXPECT_EQ(GetDevicePathSize(Bad), 0u);
  EXPECT_EQ(GetDevicePathSize(Pci.Get()), 6u + 8u + 4u);
  EXPECT_EQ(DuplicateDevicePath(Bad), nullptr);
  EXPECT_EQ(Text(PoolPtr<EFI_DEVICE_PATH_PROTOCOL>(DuplicateDevicePath(Pci.Get())).Get()), "Pci(0x1,0x2)/Ctrl(0x3)");

  // Append: the first without its end node, then the whole second.
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Both(AppendDevicePath(Root.Get(), Pci.Get()));
  EXPECT_EQ(Text(Both.Get()), "PciRoot(0x0)/Pci(0x1,0x2)/Ctrl(0x3)");
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> EndOnly(AppendDevicePath(nullptr, nullptr));
  ASSERT_TRUE(EndOnly);
  EXPECT_EQ(GetDevicePathSize(EndOnly.Get()), 4u);
  EXPECT_EQ(Text(PoolPtr<EFI_DEVICE_PATH_PROTOCOL>(AppendDevicePath(nullptr, Pci.Get())).Get()),
            "Pci(0x1,0x2)/Ctrl(0x3)");
  EXPECT_EQ(Text(PoolPtr<EFI_DEVICE_PATH_PROTOCOL>(AppendDevicePath(Root.Get(), nullptr)).Get()), "PciRoot(0x0)");
  EXPECT_EQ(AppendDevicePath(Root.Get(), Bad), nullptr);
  EXPECT_EQ(AppendDevicePath(Bad, Root.Get()), nullptr);
  EXPECT_EQ(AppendDevicePath(nullptr, Bad), nullptr);

  // One node: a null node copies the path, or gives the end-only path.
  EXPECT_EQ(Text(PoolPtr<EFI_DEVICE_PATH_PROTOCOL>(AddDevicePathNode(Root.Get(), Pci.Get())).Get()),
            "PciRoot(0x0)/Pci(0x1,0x2)");
  EXPECT_EQ(Text(PoolPtr<EFI_DEVICE_PATH_PROTOCOL>(AddDevicePathNode(nullptr, Pci.Get())).Get()), "Pci(0x1,0x2)");
  EXPECT_EQ(Text(PoolPtr<EFI_DEVICE_PATH_PROTOCOL>(AddDevicePathNode(Root.Get(), nullptr)).Get()), "PciRoot(0x0)");
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> NoNode(AddDevicePathNode(nullptr, nullptr));
  ASSERT_TRUE(NoNode);
  EXPECT_EQ(GetDevicePathSize(NoNode.Get()), 4u);
  EXPECT_EQ(AddDevicePathNode(Root.Get(), Bad), nullptr);

  EXPECT_EQ(CreateDeviceNode(1, 1, 3), nullptr);
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Node(CreateDeviceNode(3, 200, 7));
  ASSERT_TRUE(Node);
  const UINT8 Blank[] = {3, 200, 7, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(Node.Get(), Blank, sizeof(Blank)));

  // A file path: the name with its null, after the handle's own path.
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> File(MakeFileDevicePath(nullptr, u"\\a.efi"));
  ASSERT_TRUE(File);
  const UINT8 FileBytes[] = {4, 4, 18, 0, '\\', 0, 'a', 0, '.', 0, 'e', 0, 'f', 0, 'i', 0, 0, 0, 0x7F, 0xFF, 4, 0};
  ASSERT_EQ(GetDevicePathSize(File.Get()), sizeof(FileBytes));
  EXPECT_EQ(0, std::memcmp(File.Get(), FileBytes, sizeof(FileBytes)));
  EFI_HANDLE Device = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Device, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, Both.Get()),
            EFI_SUCCESS);
  EXPECT_EQ(Text(PoolPtr<EFI_DEVICE_PATH_PROTOCOL>(MakeFileDevicePath(Device, u"\\a.efi")).Get()),
            "PciRoot(0x0)/Pci(0x1,0x2)/Ctrl(0x3)/\\a.efi");
  EXPECT_EQ(gBS->UninstallProtocolInterface(Device, &gEfiDevicePathProtocolGuid, Both.Get()), EFI_SUCCESS);
  EXPECT_EQ(MakeFileDevicePath(nullptr, nullptr), nullptr);
}

TEST_F(DevicePathTextTest, PathsAreBoundedByTheLargestDevicePath) {
  // Each Pci node is 6 bytes: 10,000 fit below 64 KiB, 11,000 do not.
  auto Nodes = [](int Count) {
    std::u16string Text;
    for (int I = 0; I < Count; ++I) Text += I ? u"/Pci(0x0,0x0)" : u"Pci(0x0,0x0)";
    return Text;
  };
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Fits(DevicePathFromTextForm(Nodes(10000).c_str()));
  ASSERT_TRUE(Fits);
  EXPECT_EQ(GetDevicePathSize(Fits.Get()), 60004u);
  EXPECT_EQ(DevicePathFromTextForm(Nodes(11000).c_str()), nullptr);
  // A node cannot outgrow its 16-bit length.
  std::u16string LongName(40000, u'x');
  EXPECT_EQ(DevicePathFromTextForm(LongName.c_str()), nullptr);
}

TEST_F(DevicePathTextTest, RunningOutOfMemoryGivesNullAndLeaksNothing) {
  const CHAR16 *Text =
      u"PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT," G ",0x800,0x100000)/\\EFI\\BOOT\\A.EFI";
  size_t Before = LivePoolAllocations();
  bool ParsedOnce = false, ShownOnce = false;
  for (UINT64 Nth = 1; Nth < 200 && !(ParsedOnce && ShownOnce); ++Nth) {
    Hosted::SetAllocationFailure({Hosted::AllocationCount() + Nth, 0});
    EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromTextForm(Text);
    Hosted::SetAllocationFailure({});
    if (Path == nullptr) continue;
    ParsedOnce = true;
    Hosted::SetAllocationFailure({Hosted::AllocationCount() + Nth, 0});
    CHAR16 *Shown = DevicePathAsText(Path, true, true);
    Hosted::SetAllocationFailure({});
    if (Shown != nullptr) {
      ShownOnce = true;
      EXPECT_EQ(Narrow(Shown), Narrow(Text));
      FreePool(Shown);
    }
    FreePool(Path);
  }
  EXPECT_TRUE(ParsedOnce && ShownOnce);
  EXPECT_EQ(LivePoolAllocations(), Before);
}

// --- The firmware's converter ---------------------------------------------------------

const char *const WithFirmwareText = R"(
[firmware]
device-path-to-text = true
[console]
model = screen
[clock]
mode = virtual
)";

// Spies on the firmware: how often the shell looks the protocol up, and
// what it asks the protocol to convert.
int Lookups;
decltype(EFI_BOOT_SERVICES::LocateProtocol) RealLocateProtocol;
EFI_STATUS EFIAPI CountingLocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  if (std::memcmp(Protocol, &gEfiDevicePathToTextProtocolGuid, sizeof(EFI_GUID)) == 0) ++Lookups;
  return RealLocateProtocol(Protocol, Registration, Interface);
}

struct FirmwareCall {
  BOOLEAN DisplayOnly, AllowShortcuts;
};
std::vector<FirmwareCall> Calls;
CHAR16 *(EFIAPI *RealConvert)(const EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, BOOLEAN);
CHAR16 *EFIAPI RecordingConvert(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  Calls.push_back({DisplayOnly, AllowShortcuts});
  return RealConvert(Path, DisplayOnly, AllowShortcuts);
}

class FirmwareTextTest : public DevicePathTextTest {
 protected:
  void SetUp() override {
    TestMachine::Start(WithFirmwareText);
    void *Interface = nullptr;
    ASSERT_EQ(gBS->LocateProtocol(&gEfiDevicePathToTextProtocolGuid, nullptr, &Interface), EFI_SUCCESS);
    auto *Found = static_cast<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *>(Interface);
    RealConvert = Found->ConvertDevicePathToText;
    Found->ConvertDevicePathToText = RecordingConvert;
    RealLocateProtocol = gBS->LocateProtocol;
    gBS->LocateProtocol = CountingLocateProtocol;
    Protocol = Found;
    Lookups = 0;
    Calls.clear();
  }
  void TearDown() override {
    if (Protocol != nullptr) {  // the spies are in place only when set-up got that far
      gBS->LocateProtocol = RealLocateProtocol;
      Protocol->ConvertDevicePathToText = RealConvert;
    }
    DevicePathTextTest::TearDown();
  }
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *Protocol = nullptr;
};

TEST_F(FirmwareTextTest, IsLocatedOnceAndDoesTheConversion) {
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(DevicePathFromTextForm(u"PciRoot(0x0)/Pci(0x1,0x1)/Ata(Primary,Master,0x0)"));
  ASSERT_TRUE(Path);
  EXPECT_EQ(Narrow(AsText(Path.Get(), true, true)), "PciRoot(0x0)/Pci(0x1,0x1)/Ata(0x0)");
  EXPECT_EQ(Narrow(AsText(Path.Get(), false, false)), "PciRoot(0x0)/Pci(0x1,0x1)/Ata(Primary,Master,0x0)");
  EXPECT_EQ(CompareDevicePathsByText(Path.Get(), Path.Get()), 0);
  ASSERT_EQ(Calls.size(), 4u);
  EXPECT_TRUE(Calls[0].DisplayOnly && Calls[0].AllowShortcuts);
  for (size_t I = 1; I < 4; ++I) EXPECT_FALSE(Calls[I].DisplayOnly || Calls[I].AllowShortcuts);
  EXPECT_EQ(Lookups, 1);
  // A new image start looks again.
  ForgetLocatedProtocols();
  Owned(DevicePathAsText(Path.Get(), false, false));
  EXPECT_EQ(Lookups, 2);
}

TEST_F(FirmwareTextTest, MalformedPathsNeverReachTheFirmware) {
  Bytes Broken;
  Broken.Raw({1, 1, 0x40, 0, 0, 0}).End();
  EXPECT_EQ(Narrow(AsText(Broken.Path(), false, false, Broken.Size())), "<null>");
  EXPECT_TRUE(Calls.empty());
}

// The firmware's renderer and the shell's agree on the common nodes: the
// order of mappings does not depend on which one does the work.
TEST_F(FirmwareTextTest, AgreesWithTheBuiltInConverterOnCommonNodes) {
  const char16_t *Paths[] = {
      u"PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x1,0xFFFF,0x0)/HD(1,GPT," G ",0x800,0x100000)/\\EFI\\BOOT\\BOOTX64.EFI",
      u"PcieRoot(0x1)/Pci(0x0,0x0)/NVMe(0x1,01-23-45-67-89-AB-CD-EF)/HD(2,MBR,0x0000ABCD,0x3F,0x1000)",
      u"PciRoot(0x0)/Pci(0x1,0x1)/Ata(Secondary,Slave,0x0)/CDROM(0x0,0x10,0x20)",
      u"PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)/Scsi(0x0,0x1)",
      u"Acpi(PNP0501,0x0)/Uart(115200,8,N,1)/VenVt100Plus(),Keyboard(0x0)",
      u"PciRoot(0x0)/Pci(0x3,0x0)/MAC(525400123456,0x1)",
      u"VenHw(" G ",0102)/Ctrl(0x1)/Fv(" G ")/FvFile(" G ")",
      u"Acpi(PNP0F13,0x0)/Msg(200,ABCD)",
  };
  for (const char16_t *Text : Paths) {
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(DevicePathFromTextForm(Text));
    ASSERT_TRUE(Path) << Narrow(Text);
    for (bool Display : {false, true})
      for (bool Shortcuts : {false, true})
        EXPECT_EQ(Narrow(AsText(Path.Get(), Display, Shortcuts)),
                  Narrow(Owned(DevicePathAsTextBuiltin(Path.Get(), Display, Shortcuts))))
            << Narrow(Text) << " display " << Display << " shortcuts " << Shortcuts;
  }
  EXPECT_FALSE(Calls.empty());
  // Single nodes too, for callers that show one node at a time.
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Pci(DevicePathFromTextForm(u"Pci(0x1F,0x2)"));
  ASSERT_TRUE(Pci);
  EXPECT_EQ(Narrow(Owned(Protocol->ConvertDeviceNodeToText(Pci.Get(), FALSE, FALSE))), "Pci(0x1F,0x2)");
}

TEST_F(DevicePathTextTest, WithoutTheFirmwareProtocolTheBuiltInConverterWorks) {
  void *Interface = nullptr;
  EXPECT_EQ(gBS->LocateProtocol(&gEfiDevicePathToTextProtocolGuid, nullptr, &Interface), EFI_NOT_FOUND);
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(DevicePathFromTextForm(u"PciRoot(0x0)/Pci(0x1,0x1)"));
  ASSERT_TRUE(Path);
  EXPECT_EQ(Narrow(AsText(Path.Get(), true, true)), "PciRoot(0x0)/Pci(0x1,0x1)");
}

}  // namespace
