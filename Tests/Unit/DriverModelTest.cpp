// The simulated driver model of the hosted firmware: the [pci] description
// and its errors, configuration-space access through the root bridge and
// PCI I/O, the rules ConnectController and DisconnectController follow with
// these drivers (order, remaining device paths, recursion, children first),
// the console variables and the shell's ConnectConsoleVariable over them.
#include <Library/Commands/Driver/Driver.h>
#include <Platform/Hosted/Machine.h>
#include <Protocol/BusSpecificDriverOverride.h>
#include <Protocol/SimpleNetwork.h>
#include <gtest/gtest.h>

#include <cstring>

#include "DriverModelSupport.h"
#include "Support/Description.h"
#include "Support/TempDir.h"

using namespace DriverModel;

namespace {

// Each test starts a machine of its own from a text description and works on it through the boot
// services. Handles and protocol pointers are looked up again after every Start, since they belong
// to the machine that was running when they were found.
class DriverModelTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves a test early, so no machine leaks into the next test. Some
  // tests have already stopped theirs by then, so Stop is also called with nothing running.
  void TearDown() override { TestMachine::Stop(); }

  // Builds a machine by hand instead of through TestMachine, so that the errors can be collected
  // and compared as text. The result has one line per error and is empty for a good description.
  static std::string DescriptionErrors(const std::string &Description) {
    // The components are installed for the local machine M below, so one started earlier has to be
    // gone first.
    TestMachine::Stop();
    Hosted::Machine M;
    // Even the faulty descriptions in the table must parse: a value out of range is no syntax
    // error and is found only later.
    EXPECT_TRUE(M.Parse(Description, "test machine"));
    Hosted::InstallComponents(M);
    // Comes after InstallComponents, so that the components have had their turn at the sections
    // before leftover keys such as 'colour' are reported.
    M.CheckUnused();
    Hosted::ShutdownComponents();
    std::string Text;
    for (const auto &E : M.Errors) Text += E.Text() + "\n";
    return Text;
  }
  static EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridge() {
    return static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *>(
        Hosted::FindProtocol(ByPath(RootPath), gEfiPciRootBridgeIoProtocolGuid));
  }
  // Names the drivers that manage a controller, in the order they are first met. It goes through
  // every protocol on the handle and the open records of each. If the protocols can't be listed
  // the result is empty, so an empty list alone does not prove that the handle exists; check
  // ByPath first.
  static std::vector<std::u16string> DriversOf(EFI_HANDLE Controller) {
    std::vector<std::u16string> Names;
    EFI_GUID **Protocols = nullptr;
    UINTN Count = 0;
    if (gBS->ProtocolsPerHandle(Controller, &Protocols, &Count) != EFI_SUCCESS) return Names;
    for (UINTN P = 0; P < Count; ++P) {
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
      UINTN N = 0;
      if (gBS->OpenProtocolInformation(Controller, Protocols[P], &Entries, &N) != EFI_SUCCESS) continue;
      // Only opens made BY_DRIVER count as managing the controller. The bit test also accepts
      // BY_DRIVER combined with EXCLUSIVE, and passes over opens made for a child or by a plain
      // lookup.
      for (UINTN E = 0; E < N; ++E)
        if (Entries[E].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) {
          auto *Names2 = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(
              Hosted::FindProtocol(Entries[E].AgentHandle, gEfiComponentName2ProtocolGuid));
          // The name stays the property of the driver and is not freed. A driver without a usable
          // name shows as "?", so it still makes a comparison fail instead of vanishing.
          CHAR16 *Name = nullptr;
          if (Names2 == nullptr || Names2->GetDriverName(Names2, const_cast<CHAR8 *>("en"), &Name) != EFI_SUCCESS)
            Name = const_cast<CHAR16 *>(u"?");
          // A driver may hold several protocols of one controller; it is listed once. The
          // comparison is by text, as the vector holds strings, so two drivers that both show as
          // "?" become one entry.
          if (std::find(Names.begin(), Names.end(), Name) == Names.end()) Names.push_back(Name);
        }
      // Both the entry array and, after the loop, the protocol array are pool memory that the
      // caller of the boot service has to free.
      FreePool(Entries);
    }
    FreePool(Protocols);
    return Names;
  }
};

TEST_F(DriverModelTest, DescriptionErrorsNameTheirLines) {
  const struct {
    const char *Section;
    const char *Error;
  } Cases[] = {
      {"[pci]\nvendor-id = 0x8086\n", "test machine:1: [pci] needs 'device' (0 to 0x1F)"},
      {"[pci]\ndevice = 0x20\nvendor-id = 1\n", "test machine:2: 'device' is 0 to 0x1F"},
      {"[pci]\ndevice = 1\nfunction = 8\nvendor-id = 1\n", "test machine:3: 'function' is 0 to 7"},
      {"[pci]\ndevice = 1\nconfig = 86 8G\n", "test machine:3: 'config' is up to 4096 hexadecimal bytes"},
      {"[pci]\ndevice = 1\nconfig = 86 80 123\n", "test machine:3: 'config' is up to 4096 hexadecimal bytes"},
      {"[pci]\ndevice = 1\n", "test machine:1: a PCI function needs a vendor id"},
      {"[pci]\ndevice = 1\nvendor-id = 0xFFFF\n", "test machine:3: a PCI function needs a vendor id"},
      {"[pci]\ndevice = 1\nvendor-id = 0x10000\n", "test machine:3: 'vendor-id' does not fit its field"},
      {"[pci]\ndevice = 1\nvendor-id = 1\ndriver-override = gpu\n",
       "test machine:4: 'driver-override' is nic or serial, not 'gpu'"},
      {"[pci]\ndevice = 1\nvendor-id = 1\nmac = 1:2:3\n", "test machine:4: 'mac' is six hexadecimal bytes"},
      {"[pci]\ndevice = 1\nvendor-id = 1\n[pci]\ndevice = 1\nvendor-id = 2\n",
       "test machine:5: two [pci] sections describe the same function"},
      {"[pci]\ndevice = 1\nvendor-id = 1\ncolour = red\n", "test machine:4: unknown key 'colour' in [pci]"},
  };
  for (auto &C : Cases) {
    std::string Errors = DescriptionErrors(C.Section);
    // Searches for the expected line instead of comparing the whole text, because one faulty
    // section may give further errors as well.
    EXPECT_NE(Errors.find(C.Error), std::string::npos) << C.Section << "gave:\n" << Errors;
  }
  // Here the whole text has to be empty: the description the other tests build on gives neither
  // errors nor unknown keys.
  EXPECT_EQ(DescriptionErrors(std::string(TestMachine::Minimal) + PciSections() + "[pci-root]\nconnect = false\n"), "");
}

TEST_F(DriverModelTest, ConfigurationSpaceFromBytesFilesAndKeys) {
  TempDir Dir;
  std::string Raw(0x100, '\0');
  // Configuration space is little-endian, so bytes 34 12 are vendor id 0x1234. Neither section
  // below has a vendor-id key; their ids come from the bytes. Offset 0xFF is the last byte of the
  // file and shows that it was read to its end.
  Raw[0] = 0x34, Raw[1] = 0x12, Raw[0x2C] = 0x5A, Raw[0xFF] = 0x77;
  TempDir::Write(Dir / "config.bin", Raw);
  TestMachine::Start(PciMachine("[pci]\ndevice = 9\nconfig-file = " + Dir / "config.bin" +
                                "\ndevice-id = 0xBEEF\n[pci]\ndevice = 10\nconfig = 0x11 22 33 44\n"));
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *R = RootBridge();
  ASSERT_NE(R, nullptr);
  UINT32 Ids = 0;
  ASSERT_EQ(R->Pci.Read(R, EfiPciWidthUint32, EFI_PCI_ADDRESS(0, 9, 0, 0), 1, &Ids), EFI_SUCCESS);
  // The vendor id is the low half and comes from the file; the device id is the high half, zero in
  // the file and set to 0xBEEF by the key.
  EXPECT_EQ(Ids, 0xBEEF1234u) << "the key sets the device id over the file's bytes";
  UINT8 Byte = 0;
  ASSERT_EQ(R->Pci.Read(R, EfiPciWidthUint8, EFI_PCI_ADDRESS(0, 9, 0, 0xFF), 1, &Byte), EFI_SUCCESS);
  EXPECT_EQ(Byte, 0x77);
  ASSERT_EQ(R->Pci.Read(R, EfiPciWidthUint32, EFI_PCI_ADDRESS(0, 10, 0, 0), 1, &Ids), EFI_SUCCESS);
  // Bytes 11 22 33 44 read as one little-endian word. The 0x prefix and the spaces in the
  // description are only notation.
  EXPECT_EQ(Ids, 0x44332211u);
}

TEST_F(DriverModelTest, ConfigurationAccessWidthsAndBounds) {
  TestMachine::Start(PciMachine());
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *R = RootBridge();
  ASSERT_NE(R, nullptr);
  // The register is the low byte of the address and is 0 here, so offsets below 0x100 can simply
  // be added. From 0x100 on, the register goes into the bits from 32 up, as further down.
  const UINT64 Sata = EFI_PCI_ADDRESS(0, 0x1F, 2, 0);
  UINT8 Bytes[8] = {};
  // FIFO reads the same register each time; fill writes one value across.
  ASSERT_EQ(R->Pci.Read(R, EfiPciWidthFifoUint8, Sata, 4, Bytes), EFI_SUCCESS);
  // An ordinary read of four bytes would give 86 80 22 29, the vendor id and device id 0x2922; the
  // FIFO width stays on the first byte.
  EXPECT_EQ(std::vector<UINT8>(Bytes, Bytes + 4), (std::vector<UINT8>{0x86, 0x86, 0x86, 0x86}));
  UINT8 Value = 0xA5;
  // Only one source byte is read, however large the count; it lands in registers 0x40 to 0x43,
  // which the 32-bit read then sees as one word.
  ASSERT_EQ(R->Pci.Write(R, EfiPciWidthFillUint8, Sata + 0x40, 4, &Value), EFI_SUCCESS);
  UINT32 Word = 0;
  ASSERT_EQ(R->Pci.Read(R, EfiPciWidthUint32, Sata + 0x40, 1, &Word), EFI_SUCCESS);
  EXPECT_EQ(Word, 0xA5A5A5A5u);
  UINT64 Wide = 0;
  ASSERT_EQ(R->Pci.Read(R, EfiPciWidthUint64, Sata + 0x08, 1, &Wide), EFI_SUCCESS);
  // Revision is the byte at 0x08 and the class takes the three above it: 0x010601 shifted left by
  // 8, plus 2, is 0x01060102. The mask drops the upper four bytes, which belong to other fields.
  EXPECT_EQ(Wide & 0xFFFFFFFF, 0x01060102u) << "revision 2, class 01 06 01";
  // The identification fields ignore writes; others keep them.
  UINT16 Vendor = 0x1234;
  // The write reports success although it changes nothing. The read goes into the same variable,
  // so 0x1234 would still be there if the write had stuck.
  ASSERT_EQ(R->Pci.Write(R, EfiPciWidthUint16, Sata, 1, &Vendor), EFI_SUCCESS);
  ASSERT_EQ(R->Pci.Read(R, EfiPciWidthUint16, Sata, 1, &Vendor), EFI_SUCCESS);
  EXPECT_EQ(Vendor, 0x8086);
  // Functions that are not there read as all ones.
  ASSERT_EQ(R->Pci.Read(R, EfiPciWidthUint32, EFI_PCI_ADDRESS(0, 7, 0, 0), 1, &Word), EFI_SUCCESS);
  EXPECT_EQ(Word, 0xFFFFFFFFu);
  // Device 3 does exist on bus 0, so only the bus number makes this one absent.
  ASSERT_EQ(R->Pci.Read(R, EfiPciWidthUint32, EFI_PCI_ADDRESS(1, 3, 0, 0), 1, &Word), EFI_SUCCESS);
  EXPECT_EQ(Word, 0xFFFFFFFFu) << "there is no bus 1";
  // Absent functions read as ones, but requests that cannot be valid are refused. Two bytes from
  // 0xFFF would end at 0x1001, one past the space. With 8-byte accesses a count of 2^62 makes 2^65
  // bytes, which is 0 in 64 bits, so a check of the product alone would let it through.
  const struct {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width;
    UINT64 Address;
    UINTN Count;
  } Refused[] = {
      {EfiPciWidthUint32, Sata + 2, 1},                       // unaligned
      {EfiPciWidthUint8, Sata | (0xFFFull << 32), 2},         // past the 4 KiB of configuration space
      {EfiPciWidthUint64, Sata, (UINTN)1 << 62},              // a count whose size wraps
      {EfiPciWidthMaximum, Sata, 1},                          // no such width
      {EfiPciWidthUint8, EFI_PCI_ADDRESS(0, 0x20, 0, 0), 1},  // no such device
  };
  for (auto &C : Refused) EXPECT_EQ(R->Pci.Read(R, C.Width, C.Address, C.Count, Bytes), EFI_INVALID_PARAMETER);
  // A function's PCI I/O reaches the same bytes, the extended ones too.
  auto *PciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(Hosted::FindProtocol(ByPath(SataPath), gEfiPciIoProtocolGuid));
  ASSERT_NE(PciIo, nullptr);
  // PCI I/O takes a flat offset, 0x100, where the root bridge wants the same register in the upper
  // half of the address. Reading back through the other protocol shows that both reach one store.
  UINT32 Extended = 0xCAFEF00D;
  ASSERT_EQ(PciIo->Pci.Write(PciIo, EfiPciIoWidthUint32, 0x100, 1, &Extended), EFI_SUCCESS);
  ASSERT_EQ(R->Pci.Read(R, EfiPciWidthUint32, Sata | (0x100ull << 32), 1, &Word), EFI_SUCCESS);
  EXPECT_EQ(Word, 0xCAFEF00Du);
  EXPECT_EQ(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, 0xFFF, 2, Bytes), EFI_INVALID_PARAMETER);
}

TEST_F(DriverModelTest, RemainingPathsAndRecursion) {
  TestMachine::Start(PciMachine("[pci-root]\nconnect = false\n"));
  EFI_HANDLE Root = ByPath(RootPath);
  ASSERT_NE(Root, nullptr);
  EXPECT_EQ(ByPath(NicPath), nullptr) << "nothing is connected when the machine says so";
  // An end node: the bus driver starts but makes no child.
  EFI_DEVICE_PATH_PROTOCOL End;
  // A device path that consists of the end node alone is four bytes, which is just this structure.
  SetDevicePathEndNode(&End);
  EXPECT_EQ(gBS->ConnectController(Root, nullptr, &End, FALSE), EFI_SUCCESS);
  EXPECT_EQ(DriversOf(Root), std::vector<std::u16string>{u"PCI Bus Driver"});
  EXPECT_EQ(ByPath(NicPath), nullptr);
  // A PCI node: only that function's child, and its drivers only when recursive.
  PCI_DEVICE_PATH Node{{HARDWARE_DEVICE_PATH, HW_PCI_DP, {6, 0}}, 3, 0x16};
  // Six bytes of PCI node and four of end node, laid out without a gap, because a reader finds the
  // next node by adding the length of this one.
  UINT8 Remaining[10];
  std::memcpy(Remaining, &Node, 6);
  SetDevicePathEndNode(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Remaining + 6));
  // The bus driver already holds the root bridge from the call before, yet the connect succeeds:
  // it can be asked again for children it has not made.
  EXPECT_EQ(gBS->ConnectController(Root, nullptr, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Remaining), FALSE),
            EFI_SUCCESS);
  EXPECT_NE(ByPath(SerialPath), nullptr);
  EXPECT_EQ(ByPath(NicPath), nullptr);
  EXPECT_EQ(ByPath(UartPath), nullptr) << "not recursive";
  // Without a path, the other functions follow, and recursion reaches the terminal.
  EXPECT_EQ(gBS->ConnectController(Root, nullptr, nullptr, TRUE), EFI_SUCCESS);
  for (const char16_t *Path : {NicPath, BrokenNicPath, SataPath, UartPath, TerminalPath})
    EXPECT_NE(ByPath(Path), nullptr) << Hosted::ToUtf8(Path);
  EXPECT_EQ(DriversOf(ByPath(NicPath)), std::vector<std::u16string>{u"Hosted Network Card Driver"});
  EXPECT_EQ(DriversOf(ByPath(BrokenNicPath)), std::vector<std::u16string>{}) << "its Start failed and let go";
  // A connect that starts no driver reports EFI_NOT_FOUND. The card's driver is tried again here
  // and fails again.
  EXPECT_EQ(gBS->ConnectController(ByPath(BrokenNicPath), nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(gBS->ConnectController(Root, nullptr, nullptr, TRUE), EFI_NOT_FOUND) << "nothing left to start";
}

TEST_F(DriverModelTest, DisconnectStopsChildrenFirst) {
  TestMachine::Start(PciMachine());
  // Both handles are fetched while the whole stack is up. Uart is not used again once the serial
  // port is disconnected, as its handle is gone then.
  EFI_HANDLE Serial = ByPath(SerialPath), Uart = ByPath(UartPath);
  // Only the terminal: the UART stays with its serial driver.
  ASSERT_EQ(gBS->DisconnectController(Uart, nullptr, ByPath(TerminalPath)), EFI_SUCCESS);
  EXPECT_EQ(ByPath(TerminalPath), nullptr);
  EXPECT_EQ(gBS->DisconnectController(Uart, nullptr, Serial), EFI_SUCCESS) << "not a child of it: nothing to do";
  // The serial port with everything above it.
  ASSERT_EQ(gBS->ConnectController(Uart, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // The terminal driver sits directly on the UART, so connecting the UART without recursion was
  // enough to bring it back.
  ASSERT_NE(ByPath(TerminalPath), nullptr);
  // With neither a driver nor a child named, every driver of the port is stopped. The UART's own
  // driver has to go before the UART can, so the terminal disappears as well.
  ASSERT_EQ(gBS->DisconnectController(Serial, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ByPath(UartPath), nullptr);
  EXPECT_EQ(ByPath(TerminalPath), nullptr);
  EXPECT_EQ(DriversOf(Serial), std::vector<std::u16string>{});
  EXPECT_EQ(gBS->DisconnectController(Serial, nullptr, nullptr), EFI_SUCCESS) << "no drivers: success";
}

// Two drivers that both want a controller's protocol: whoever starts first
// keeps it.
EFI_GUID Toy = {0x70790000, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
// Tests by opening the protocol the way Start will, then closes it again. Left open, it would make
// the same driver's Start fail as already started. If another driver holds the protocol the open
// fails, and that status tells ConnectController to pass this driver over.
EFI_STATUS EFIAPI ToySupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  void *I = nullptr;
  EFI_STATUS S =
      gBS->OpenProtocol(Controller, &Toy, &I, This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (!EFI_ERROR(S)) gBS->CloseProtocol(Controller, &Toy, This->DriverBindingHandle, Controller);
  return S;
}
// The open record is all the state a toy driver has: leaving the protocol open marks the
// controller as managed, and Holder in the test below reads that record.
EFI_STATUS EFIAPI ToyStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  void *I = nullptr;
  return gBS->OpenProtocol(Controller, &Toy, &I, This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
}
// Gives up the open made by ToyStart, so that another driver can win the next connect. The toy
// drivers make no children, so the child list is ignored.
EFI_STATUS EFIAPI ToyStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
  return gBS->CloseProtocol(Controller, &Toy, This->DriverBindingHandle, Controller);
}
// The image handle NameFavourite hands out; a test sets it before it installs the override.
EFI_HANDLE Favourite;
// The caller starts with a null handle and passes the last answer back to get the next. One driver
// is named, then EFI_NOT_FOUND ends the list; without that check the caller would get the same
// driver for ever.
EFI_STATUS EFIAPI NameFavourite(EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL *, EFI_HANDLE *Driver) {
  if (*Driver != nullptr) return EFI_NOT_FOUND;
  *Driver = Favourite;
  return EFI_SUCCESS;
}

TEST_F(DriverModelTest, DriverOrderListThenBusOverrideThenVersion) {
  TestMachine::Start();
  // The two drivers differ only in their version, 1 against 9, so only the order in which they are
  // tried decides who gets the controller.
  EFI_DRIVER_BINDING_PROTOCOL Low = {ToySupported, ToyStart, ToyStop, 1, nullptr, nullptr};
  EFI_DRIVER_BINDING_PROTOCOL High = {ToySupported, ToyStart, ToyStop, 9, nullptr, nullptr};
  for (EFI_DRIVER_BINDING_PROTOCOL *B : {&Low, &High}) {
    ASSERT_EQ(
        gBS->InstallProtocolInterface(&B->DriverBindingHandle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, B),
        EFI_SUCCESS);
    // The driver list and the bus override name drivers by image handle. These drivers have no
    // loaded image, so their binding handle, made by the install above, serves as both.
    B->ImageHandle = B->DriverBindingHandle;
  }
  EFI_HANDLE Controller = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Controller, &Toy, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  // The agent that has the toy protocol open, or null unless there is exactly one. Two openers
  // would mean that both drivers had started.
  auto Holder = [&] {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *E = nullptr;
    UINTN N = 0;
    EFI_HANDLE Agent = nullptr;
    if (gBS->OpenProtocolInformation(Controller, &Toy, &E, &N) == EFI_SUCCESS && N == 1) Agent = E[0].AgentHandle;
    FreePool(E);
    return Agent;
  };
  ASSERT_EQ(gBS->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Holder(), High.DriverBindingHandle) << "the higher version first";
  // Without this the first winner would keep the protocol open, and the next connect could not
  // show a new order.
  gBS->DisconnectController(Controller, nullptr, nullptr);
  EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL Override = {NameFavourite};
  Favourite = Low.ImageHandle;
  // Controller is no longer null, so the override joins the handle that already carries the toy
  // protocol.
  ASSERT_EQ(gBS->InstallProtocolInterface(&Controller, &gEfiBusSpecificDriverOverrideProtocolGuid, EFI_NATIVE_INTERFACE,
                                          &Override),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Holder(), Low.DriverBindingHandle) << "the bus names a driver before the versions count";
  gBS->DisconnectController(Controller, nullptr, nullptr);
  // The list holds image handles and ends with a null. The override is still installed and still
  // names Low, so High can win only if the list comes first.
  EFI_HANDLE Chosen[] = {High.ImageHandle, nullptr};
  ASSERT_EQ(gBS->ConnectController(Controller, Chosen, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Holder(), High.DriverBindingHandle) << "the caller's list before the bus's";
}

TEST_F(DriverModelTest, NetworkCardStates) {
  TestMachine::Start(PciMachine());
  auto *Snp =
      static_cast<EFI_SIMPLE_NETWORK_PROTOCOL *>(Hosted::FindProtocol(ByPath(NicPath), gEfiSimpleNetworkProtocolGuid));
  ASSERT_NE(Snp, nullptr);
  UINT8 Frame[64] = {};
  // The interface goes from stopped to started to initialized, and each call is tried one state
  // too early before it is made to succeed.
  EXPECT_EQ(Snp->Initialize(Snp, 0, 0), EFI_NOT_STARTED);
  EXPECT_EQ(Snp->Start(Snp), EFI_SUCCESS);
  EXPECT_EQ(Snp->Start(Snp), EFI_ALREADY_STARTED);
  // Started but not yet initialized, so there is nothing to send with.
  EXPECT_EQ(Snp->Transmit(Snp, 0, sizeof(Frame), Frame, nullptr, nullptr, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(Snp->Initialize(Snp, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(std::vector<UINT8>(Snp->Mode->CurrentAddress.Addr, Snp->Mode->CurrentAddress.Addr + 6),
            (std::vector<UINT8>{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}));
  // A header size of 0 says that the frame already contains its media header, which is why both
  // addresses and the protocol may be null.
  EXPECT_EQ(Snp->Transmit(Snp, 0, sizeof(Frame), Frame, nullptr, nullptr, nullptr), EFI_SUCCESS);
  UINT32 Interrupts = 0;
  void *Sent = nullptr;
  EXPECT_EQ(Snp->GetStatus(Snp, &Interrupts, &Sent), EFI_SUCCESS);
  EXPECT_EQ(Sent, Frame) << "the buffer comes back once sent";
  UINTN Size = sizeof(Frame);
  // Nothing has arrived for the card. The frame that was sent does not come back as received.
  EXPECT_EQ(Snp->Receive(Snp, nullptr, &Size, Frame, nullptr, nullptr, nullptr), EFI_NOT_READY);
  // Back down in reverse order: Shutdown undoes Initialize, then Stop undoes Start.
  EXPECT_EQ(Snp->Shutdown(Snp), EFI_SUCCESS);
  EXPECT_EQ(Snp->Stop(Snp), EFI_SUCCESS);
}

TEST_F(DriverModelTest, TerminalTextGoesToTheSerialOutput) {
  TempDir Dir;
  std::string Machine = PciMachine();
  // The key has to stand inside the serial port's own section, so it is put right after the class
  // line instead of appended at the end. 16 is the length of the text searched for, which occurs
  // once in the description.
  Machine.replace(Machine.find("class = 0x070002"), 16, "class = 0x070002\nserial-output = " + Dir / "serial.txt");
  TestMachine::Start(Machine);
  auto *Out = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(
      Hosted::FindProtocol(ByPath(TerminalPath), gEfiSimpleTextOutProtocolGuid));
  ASSERT_NE(Out, nullptr);
  ASSERT_EQ(Out->OutputString(Out, const_cast<CHAR16 *>(u"h\u00e9llo\r\n")), EFI_SUCCESS);
  // One UTF-16 unit, U+00E9, comes out as the two UTF-8 bytes C3 A9, and the line end passes
  // unchanged. The escape \xa9 ends there because 'l' is no hexadecimal digit.
  EXPECT_EQ(TempDir::Read(Dir / "serial.txt"), "h\xc3\xa9llo\r\n");
}

// --- The console variables and ConnectConsoleVariable -------------------------------------

std::u16string VariableText(const char16_t *Name) {
  UINT8 Data[512];
  UINTN Size = sizeof(Data);
  if (gRT->GetVariable(const_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid, nullptr, &Size, Data) != EFI_SUCCESS)
    return u"<none>";
  return Text(DevicePathAsText(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Data), true, true, Size));
}

// The tests expect this console in ConIn, ConOut and ConOutDev, and the second one below in
// ErrOut.
constexpr const char16_t *Console0 = u"VenHw(3E5C9F27-81B4-4D0A-B652-7A1D94C30E68)/Ctrl(0x0)/VenVt100()";
constexpr const char16_t *Console1 = u"VenHw(3E5C9F27-81B4-4D0A-B652-7A1D94C30E68)/Ctrl(0x1)/VenVt100()";

TEST_F(DriverModelTest, ConsoleVariablesNameTheConsolesAndSerialTerminals) {
  TestMachine::Start(PciMachine("[console-variables]\n[variables]\nset = ErrOutDev,global,bs+rt,hex:7FFF0400\n"));
  // A console variable can hold several device paths as instances of one value; the text form
  // separates them with a comma.
  const std::u16string Both = std::u16string(Console0) + u"," + TerminalPath;
  EXPECT_EQ(VariableText(u"ConOut"), Both);
  EXPECT_EQ(VariableText(u"ConIn"), Both);
  EXPECT_EQ(VariableText(u"ConOutDev"), Both);
  EXPECT_EQ(VariableText(u"ErrOut"), std::u16string(Console1) + u"," + TerminalPath);
  EXPECT_EQ(VariableText(u"ErrOutDev"), u"") << "the description's own value stays";
  TestMachine::Stop();
  TestMachine::Start(PciMachine("[console-variables]\nserial = false\n"));
  EXPECT_EQ(VariableText(u"ConOut"), Console0);
  TestMachine::Stop();
  TestMachine::Start(PciMachine());
  EXPECT_EQ(VariableText(u"ConOut"), u"<none>") << "only machines that ask have them";
}

TEST_F(DriverModelTest, ConnectConsoleVariableBuildsThePathStepByStep) {
  TestMachine::Start(PciMachine("[console-variables]\n[pci-root]\nconnect = false\n"));
  // ConOut already names the terminal although no handle for it exists yet, which is what gives
  // the call below something to build.
  EXPECT_EQ(ByPath(TerminalPath), nullptr);
  EXPECT_EQ(ConnectConsoleVariable(u"ConOut"), EFI_SUCCESS);
  EXPECT_NE(ByPath(TerminalPath), nullptr) << "root bridge, function, UART, terminal: one step each";
  EXPECT_EQ(ByPath(NicPath), nullptr) << "only what the path names";
  EXPECT_EQ(ConnectConsoleVariable(u"ConOut"), EFI_SUCCESS) << "connected already";
  EXPECT_EQ(ConnectConsoleVariable(u"NoSuchVariable"), EFI_NOT_FOUND);
}

TEST_F(DriverModelTest, ConsoleVariablesThatAreNoPaths) {
  // Truncated inside a node, no end node, an end node of the wrong length,
  // a node shorter than its header, and nothing but the end.
  const struct {
    const char *Value;
    EFI_STATUS Status;
  } Cases[] = {
      {"hex:02010C00D041030A", EFI_UNSUPPORTED},
      {"hex:02010C00D041030A00000000", EFI_UNSUPPORTED},
      {"hex:02010C00D041030A000000007FFF0500AA", EFI_UNSUPPORTED},
      {"hex:0101020000", EFI_UNSUPPORTED},
      {"hex:7FFF0400", EFI_UNSUPPORTED},
      // A well-formed path to nothing on this machine.
      {"hex:01041400000000000000000000000000000000007FFF0400", EFI_NOT_FOUND},
      // A USB console: the root bridges and USB host controllers are asked;
      // there is no USB host controller here.
      {"hex:030F0B00FFFFFFFF030101"
       "7FFF0400",
       EFI_NOT_FOUND},
  };
  for (auto &C : Cases) {
    TestMachine::Start(PciMachine(std::string("[variables]\nset = ConOut,global,nv+bs+rt,") + C.Value + "\n"));
    // EFI_UNSUPPORTED means that the value is no usable device path; EFI_NOT_FOUND means that the
    // path is well formed but leads to nothing here.
    EXPECT_EQ(ConnectConsoleVariable(u"ConOut"), C.Status) << C.Value;
    // The variable is part of the description, so each case needs a fresh machine.
    TestMachine::Stop();
  }
}

// A device-path utilities protocol that hands out a malformed instance: the
// shell checks the firmware's copies as it checks the variable.
UINT8 BadInstance[6] = {0x01, 0x01, 0x09, 0x00, 0x00, 0x00};
// Setting the rest of the path to null ends the caller's walk after this one instance. The
// instance is a pool copy because the caller owns and frees what it gets, which must not happen to
// the static array.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI BadNext(EFI_DEVICE_PATH_PROTOCOL **Path, UINTN *Size) {
  *Path = nullptr;
  *Size = sizeof(BadInstance);
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateCopyPool(sizeof(BadInstance), BadInstance));
}

TEST_F(DriverModelTest, FirmwareInstancesAreCheckedToo) {
  TestMachine::Start(PciMachine("[console-variables]\n[pci-root]\nconnect = false\n"));
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL Utilities{};
  // The other members stay null, so this protocol serves only callers that split a path into
  // instances.
  Utilities.GetNextDevicePathInstance = BadNext;
  EFI_HANDLE H = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&H, &gEfiDevicePathUtilitiesProtocolGuid, EFI_NATIVE_INTERFACE, &Utilities),
            EFI_SUCCESS);
  // The variable itself is well formed, unlike in the test above, so the answer is not
  // EFI_UNSUPPORTED: the bad instance connects nothing, and nothing is found.
  EXPECT_EQ(ConnectConsoleVariable(u"ConOut"), EFI_NOT_FOUND);
  EXPECT_EQ(ByPath(SerialPath), nullptr) << "the bad instance was not followed";
}

}  // namespace
