// Disks from images and the drivers that bind to them: the device paths of
// each way a disk can be attached, partitions of GPT, MBR (with logical
// partitions) and El Torito tables, connect and disconnect building and
// tearing down the stack, block I/O rules, media changes, hot plugging and
// the fault-injection keys.
#include <Platform/Hosted/Machine.h>
#include <Platform/Hosted/Storage.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "StorageSupport.h"
#include "Support/TestMachine.h"

using namespace Storage;

namespace {

// The path a [disk] section gets when it names neither attach nor port: SATA, port 0. The 0xFFFF
// stands where a port multiplier number would go and means the disk hangs directly off the port.
const std::string SataRoot = "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)";

// Gives a test its own directory and shuts the machine down after it. A test makes its images in
// Dir first, then starts the machine on them. File objects local to a test body close when the
// body ends, so they still have a running machine to call into.
class StorageTest : public ::testing::Test {
 protected:
  // Runs after a skipped or failed body too, and after tests that stopped the machine themselves,
  // so Stop has to cope with nothing running. It comes before Dir is destroyed, which keeps the
  // images in place for as long as the machine may use them.
  void TearDown() override { TestMachine::Stop(); }
  TempDir Dir;

  // A FAT16 partition image with one file, hello.txt, holding Text.
  std::string Partition(const std::string &Name, const std::string &Text, unsigned KiB = 8192, int Bits = 16) {
    // Name must differ between the images of one test, as it is the file name in Dir. The host's
    // hello.txt is shared and overwritten by the next call, which does no harm because mcopy has
    // put its content into the image by then.
    std::string Image = Dir / Name;
    MakeFat(Image, KiB, Bits);
    TempDir::Write(Dir / "hello.txt", Text);
    // With -i, mtools takes the image file as its drive, and "::" names the root of that drive.
    MustRun("mcopy -i " + Quote(Image) + " " + Quote(Dir / "hello.txt") + " ::/hello.txt");
    return Image;
  }
  // Gives the text of hello.txt, or a marker string when the file cannot be opened, so that a
  // comparison with the expected text fails with a readable message.
  static std::string ReadHello(EFI_HANDLE Fs) {
    // Root is declared before F, so F closes first and the root last.
    File Root = OpenRoot(Fs), F;
    if (!Root || Open(Root, u"hello.txt", EFI_FILE_MODE_READ, F) != EFI_SUCCESS) return "<no hello.txt>";
    return ReadAll(F);
  }
};

// Follows one GPT disk from its table up to the files: paths first, then block I/O, then content
// and the system partition's tag.
TEST_F(StorageTest, GptPartitionsGetHardDriveNodesAndFileSystems) {
  REQUIRE_STORAGE_TOOLS();
  // The two differ in size and FAT type, so a mix-up of the partitions shows in their paths and
  // lengths as well as in their text.
  std::string A = Partition("a.img", "first"), B = Partition("b.img", "second", 4096, 12);
  std::vector<UINT64> Offsets = MakeDisk(Dir / "disk.img", {A, B}, "--seed 7 --esp");
  // The first partition starts at 1 MiB and is 8 MiB long, so the second starts at 9 MiB.
  ASSERT_EQ(Offsets, (std::vector<UINT64>{1 << 20, 9 << 20}));
  TestMachine::Start(Machine("[disk]\nimage = " + Dir / "disk.img\n"));

  // The GUIDs MakeDisk.py derives from --seed 7: partition N has 7000 + N.
  const std::string P1 = SataRoot + "/HD(1,GPT,00000000-0000-0000-0000-000000001B59,0x800,0x4000)";
  // 7002 is 0x1B5A. Start and size count 512-byte blocks: 0x4800 is 18432 blocks, or 9 MiB, and
  // 0x2000 is 8192 blocks, or 4 MiB, matching the offsets above and the size of b.img.
  const std::string P2 = SataRoot + "/HD(2,GPT,00000000-0000-0000-0000-000000001B5A,0x4800,0x2000)";
  EXPECT_EQ(PathsWith(gEfiBlockIoProtocolGuid), (std::vector<std::string>{SataRoot, P1, P2}));
  // The disk's own handle is missing here: it carries a partition table, so the file systems sit
  // on its children.
  EXPECT_EQ(PathsWith(gEfiSimpleFileSystemProtocolGuid), (std::vector<std::string>{P1, P2}));
  EXPECT_EQ(PathsWith(gEfiDiskIoProtocolGuid), (std::vector<std::string>{SataRoot, P1, P2}));

  auto *Disk = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(HandleAt(SataRoot), gEfiBlockIoProtocolGuid);
  auto *Part = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(HandleAt(P2), gEfiBlockIoProtocolGuid);
  ASSERT_NE(Disk, nullptr);
  ASSERT_NE(Part, nullptr);
  EXPECT_FALSE(Disk->Media->LogicalPartition);
  EXPECT_TRUE(Part->Media->LogicalPartition);
  // 4 MiB in 512-byte blocks is 0x2000 blocks, numbered from 0, so the last is 0x1FFF.
  EXPECT_EQ(Part->Media->LastBlock, 0x1FFFu);
  // A partition has no medium of its own; its ID has to follow the disk's so that a change of
  // medium shows at both levels.
  EXPECT_EQ(Part->Media->MediaId, Disk->Media->MediaId);
  // Block 0 of the partition is the disk's block at its start.
  std::vector<UINT8> FromPart(512), FromDisk(512);
  ASSERT_EQ(Part->ReadBlocks(Part, Part->Media->MediaId, 0, 512, FromPart.data()), EFI_SUCCESS);
  // 0x4800 is the start block from P2's path, given here to the whole disk.
  ASSERT_EQ(Disk->ReadBlocks(Disk, Disk->Media->MediaId, 0x4800, 512, FromDisk.data()), EFI_SUCCESS);
  EXPECT_EQ(FromPart, FromDisk);
  // Nothing past the partition's end through its block I/O.
  EXPECT_EQ(Part->ReadBlocks(Part, Part->Media->MediaId, 0x2000, 512, FromPart.data()), EFI_INVALID_PARAMETER);

  EXPECT_EQ(ReadHello(HandleAt(P1)), "first");
  EXPECT_EQ(ReadHello(HandleAt(P2)), "second");
  // The EFI system partition carries its tag protocol.
  EFI_GUID Esp = {0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
  // The partition type's GUID doubles as a protocol GUID on the partition's handle. With --esp the
  // first partition has that type and the second does not.
  EXPECT_EQ(PathsWith(Esp), (std::vector<std::string>{P1}));
}

// Writes through a partition land inside it: the volume checks clean and
// its neighbour is not touched.
TEST_F(StorageTest, WritesOnAPartitionStayInIt) {
  REQUIRE_STORAGE_TOOLS();
  std::string A = Partition("a.img", "a", 4096, 12), B = Partition("b.img", "b", 8192, 16);
  std::vector<UINT64> Offsets = MakeDisk(Dir / "disk.img", {A, B});
  // Taken before the machine starts, as the reference for the comparison at the end. 4 << 20 is
  // the full 4 MiB of the first partition.
  const std::string Before = ReadBytes(Dir / "disk.img", Offsets[0], 4 << 20);
  TestMachine::Start(Machine("[disk]\nimage = " + Dir / "disk.img\n"));
  std::vector<std::string> Volumes = PathsWith(gEfiSimpleFileSystemProtocolGuid);
  // Volumes is indexed below, so the test must end here if a partition is missing. The sorted
  // order puts HD(1 before HD(2, which makes Volumes[1] the partition at Offsets[1].
  ASSERT_EQ(Volumes.size(), 2u);
  {
    // The block ends the lives of F and Root before the machine stops; closing them calls the
    // firmware's file protocol, which must still be there.
    File Root = OpenRoot(HandleAt(Volumes[1])), F;
    ASSERT_EQ(Open(Root, u"written.txt", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, F),
              EFI_SUCCESS);
    // At one 512-byte sector per cluster, 70000 bytes take 137 clusters, so the write has to build
    // a long FAT chain as well as a directory entry.
    ASSERT_EQ(WriteAll(F, std::string(70000, 'w')), EFI_SUCCESS);
  }
  // The host tools below read the image file directly, so the machine has to be finished with it
  // first.
  TestMachine::Stop();
  std::string Report;
  // Exit code 0 from fsck.fat means it found no errors; otherwise its report becomes the failure
  // message.
  EXPECT_EQ(CheckFat(Dir / "disk.img", Offsets[1], &Report), 0) << Report;
  std::string Out = Dir / "out.txt";
  // In mtools, "@@" and a byte offset after the image name select a file system that starts inside
  // the file.
  MustRun("mcopy -i " + Quote(Dir / "disk.img") + "@@" + std::to_string(Offsets[1]) + " ::/written.txt " + Quote(Out));
  EXPECT_EQ(TempDir::Read(Out), std::string(70000, 'w'));
  EXPECT_EQ(ReadBytes(Dir / "disk.img", Offsets[0], 4 << 20), Before);
}

// Every way of attaching a disk, each with a floppy-sized FAT image and no
// partition table, so that the file system sits on the disk handle itself.
TEST_F(StorageTest, EachAttachmentHasTheDevicePathOfItsBus) {
  REQUIRE_STORAGE_TOOLS();
  struct Case {
    // The lines added to the [disk] section after its image. What they leave out takes the default
    // of that attachment, so the expected values also pin the defaults: cdrom, for example,
    // becomes removable, read-only and 2048-byte without a key for it.
    std::string Keys;
    std::string Path;
    bool Removable, ReadOnly;
    UINT32 BlockSize;
  } Cases[] = {
      {"attach = sata\nport = 2", "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x2,0xFFFF,0x0)", false, false, 512},
      {"attach = sata\ncontroller = 0x17,0x0\nmultiplier = 1\nlun = 3", "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x1,0x1,0x3)",
       false, false, 512},
      {"attach = usb\nport = 1", "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x1,0x0)", true, false, 512},
      {"attach = cdrom", "PciRoot(0x0)/Pci(0x1F,0x1)/Ata(Secondary,Master,0x0)", true, true, 2048},
      {"attach = floppy", "PciRoot(0x0)/Pci(0x1F,0x0)/Floppy(0x0)", true, false, 512},
      {"attach = nvme\neui = 0x0011223344556677\nremovable = true",
       "PciRoot(0x0)/Pci(0x1D,0x0)/NVMe(0x1,00-11-22-33-44-55-66-77)", true, false, 512},
      {"attach = scsi\ntarget = 3\nlun = 1\nread-only = true\nblock-size = 4096",
       "PciRoot(0x0)/Pci(0x3,0x0)/Scsi(0x3,0x1)", false, true, 4096},
  };
  // The disks go into one machine together, so the cases also show that their paths do not
  // collide.
  std::string Sections;
  int N = 0;
  for (const Case &C : Cases) {
    // The text in hello.txt carries the case number, which later proves that a path leads to its
    // own image and not to another disk.
    std::string Image = Partition("floppy" + std::to_string(N) + ".img", "disk " + std::to_string(N), 1440, 12);
    Sections += "[disk]\nimage = " + Image + "\n" + C.Keys + "\n";
    ++N;
  }
  TestMachine::Start(Machine(Sections));
  // Starts again from 0 so that N matches the number written into the image of the same case.
  N = 0;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Keys);
    EFI_HANDLE Disk = HandleAt(C.Path);
    ASSERT_NE(Disk, nullptr) << "disks at: " << ::testing::PrintToString(PathsWith(gEfiBlockIoProtocolGuid));
    auto *B = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(Disk, gEfiBlockIoProtocolGuid);
    ASSERT_NE(B, nullptr);
    EXPECT_EQ(B->Media->RemovableMedia, C.Removable);
    EXPECT_EQ(B->Media->ReadOnly, C.ReadOnly);
    EXPECT_EQ(B->Media->BlockSize, C.BlockSize);
    // The image is 1474560 bytes: 2880 blocks of 512, 720 of 2048 or 360 of 4096, so the last
    // block is 2879, 719 or 359.
    EXPECT_EQ(B->Media->LastBlock, 1440u * 1024 / C.BlockSize - 1);
    // The images are made the same way whatever the block size, so for the CD and the 4096-byte
    // disk this also reads a FAT volume whose sectors are smaller than the device's blocks.
    EXPECT_EQ(ReadHello(Disk), "disk " + std::to_string(N));
    ++N;
  }
}

// USB disks answer the interface descriptor the way mass-storage devices
// do, and the file system below finds it by its device path.
TEST_F(StorageTest, UsbDisksDescribeTheirInterface) {
  REQUIRE_STORAGE_TOOLS();
  std::string Stick = Partition("stick.img", "stick"), Floppy = Partition("floppy.img", "floppy", 1440, 12);
  // The three sticks cover three places for a file system: in an MBR partition, on the bare disk,
  // and in a boot image of a CD.
  MakeDisk(Dir / "stick-disk.img", {Stick}, "--mbr");
  MakeDisk(Dir / "cd.iso", {Partition("cd.img", "cd", 1440, 12)}, "--cdrom");
  // "/" binds tighter than "+", and adjacent literals are joined first. Each Dir / "..." therefore
  // takes the file name, the keys after it and, in the first one, the header of the next section
  // as a single string.
  TestMachine::Start(Machine("[disk]\nimage = " +
                             Dir / "stick-disk.img\nattach = usb\nport = 1\n"
                                   "[disk]\nimage = " +
                             Floppy +
                             "\nattach = usb\nport = 2\ninterface = 1\n"
                             "usb-subclass = 4\nusb-vendor = 0x1234\nusb-product = 0x5678\n"
                             "[disk]\nimage = " +
                             Dir / "cd.iso\nattach = usb\nport = 3\nusb-subclass = 2\n"));
  struct Case {
    // The handle to start from. For the first and third disk it lies one node below the USB
    // device, for the second it is the device itself.
    std::string FileSystem;
    // The first disk sets no usb keys, so its row holds the defaults: interface 0, subclass 6 and
    // vendor 0x0781. The other rows differ where their sections say so.
    UINT8 Interface, SubClass;
    UINT16 Vendor;
  } Cases[] = {
      {"PciRoot(0x0)/Pci(0x14,0x0)/USB(0x1,0x0)/HD(1,MBR,0x12345678,0x800,0x4000)", 0, 6, 0x0781},
      {"PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x1)", 1, 4, 0x1234},
      {"PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)/CDROM(0x0,0x15,0x2D0)", 0, 2, 0x0781},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.FileSystem);
    EFI_HANDLE Fs = HandleAt(C.FileSystem);
    ASSERT_NE(Fs, nullptr) << ::testing::PrintToString(PathsWith(gEfiSimpleFileSystemProtocolGuid));
    auto *Path = ProtocolOn<EFI_DEVICE_PATH_PROTOCOL>(Fs, gEfiDevicePathProtocolGuid);
    EFI_HANDLE Device = nullptr;
    // Finds the handle nearest the end of the path that has USB I/O, so a partition's path leads
    // to the stick that holds it. The call moves Path on to the part it did not match; Path is a
    // local pointer, and the protocol's own device path stays as it is.
    ASSERT_EQ(Boot()->LocateDevicePath(&gEfiUsbIoProtocolGuid, &Path, &Device), EFI_SUCCESS);
    auto *Usb = ProtocolOn<EFI_USB_IO_PROTOCOL>(Device, gEfiUsbIoProtocolGuid);
    ASSERT_NE(Usb, nullptr);
    EFI_USB_INTERFACE_DESCRIPTOR Interface{};
    ASSERT_EQ(Usb->UsbGetInterfaceDescriptor(Usb, &Interface), EFI_SUCCESS);
    EXPECT_EQ(Interface.InterfaceClass, USB_MASS_STORE_CLASS);
    EXPECT_EQ(Interface.InterfaceSubClass, C.SubClass);
    EXPECT_EQ(Interface.InterfaceNumber, C.Interface);
    EFI_USB_DEVICE_DESCRIPTOR Device0{};
    ASSERT_EQ(Usb->UsbGetDeviceDescriptor(Usb, &Device0), EFI_SUCCESS);
    EXPECT_EQ(Device0.IdVendor, C.Vendor);
    CHAR16 *Product = nullptr;
    // 0x0409 is the language ID of US English. The string comes back in pool memory that the
    // caller frees, as done below.
    ASSERT_EQ(Usb->UsbGetStringDescriptor(Usb, 0x0409, Device0.StrProduct, &Product), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(Product), u"Hosted USB Disk");
    Boot()->FreePool(Product);
    EXPECT_EQ(Usb->UsbGetStringDescriptor(Usb, 0x0407, Device0.StrProduct, &Product), EFI_NOT_FOUND);
    UINT32 Result = 0;
    UINTN Length = 0;
    UINT8 Data[8];
    // Bit 7 of the endpoint address marks the IN direction, so 0x81 is IN endpoint 1. The USB
    // interface describes the device but moves no bulk data; the content is reached through block
    // I/O.
    EXPECT_EQ(Usb->UsbBulkTransfer(Usb, 0x81, Data, &Length, 0, &Result), EFI_UNSUPPORTED);
  }
  // Only USB devices have it. A USB CD drive has a CD's blocks.
  EXPECT_EQ(PathsWith(gEfiUsbIoProtocolGuid), (std::vector<std::string>{"PciRoot(0x0)/Pci(0x14,0x0)/USB(0x1,0x0)",
                                                                        "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x1)",
                                                                        "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)"}));
  auto *Cd =
      ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(HandleAt("PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)"), gEfiBlockIoProtocolGuid);
  ASSERT_NE(Cd, nullptr);
  // The section has no block-size or read-only key, so both values checked here are defaults.
  EXPECT_EQ(Cd->Media->BlockSize, 2048u);
  EXPECT_TRUE(Cd->Media->ReadOnly);
}

TEST_F(StorageTest, MbrPrimaryAndLogicalPartitions) {
  REQUIRE_STORAGE_TOOLS();
  // A becomes the primary partition, B and C the logical ones; their texts name the partition
  // numbers expected for them.
  std::string A = Partition("a.img", "one", 4096, 12), B = Partition("b.img", "five", 2048, 12),
              C = Partition("c.img", "six", 2048, 12);
  // --logical 2 makes the last two parts logical.
  std::vector<UINT64> Offsets = MakeDisk(Dir / "disk.img", {A, B, C}, "--mbr --logical 2");
  // A fills 1 to 5 MiB. The logical partitions each start after a gap of 1 MiB: B at 6 MiB, ending
  // at 8, and C at 9 MiB.
  ASSERT_EQ(Offsets, (std::vector<UINT64>{1 << 20, 6 << 20, 9 << 20}));
  TestMachine::Start(Machine("[disk]\nimage = " + Dir / "disk.img\n"));
  const std::string Hd = SataRoot + "/HD(";
  // Numbers 1 to 4 belong to the four entries of the MBR itself, so logical partitions count from
  // 5 even with one primary. Their starts are counted from the beginning of the disk: 0x3000
  // blocks of 512 bytes is 6 MiB and 0x4800 is 9 MiB.
  EXPECT_EQ(PathsWith(gEfiSimpleFileSystemProtocolGuid),
            (std::vector<std::string>{Hd + "1,MBR,0x12345678,0x800,0x2000)", Hd + "5,MBR,0x12345678,0x3000,0x1000)",
                                      Hd + "6,MBR,0x12345678,0x4800,0x1000)"}));
  EXPECT_EQ(ReadHello(HandleAt(Hd + "1,MBR,0x12345678,0x800,0x2000)")), "one");
  EXPECT_EQ(ReadHello(HandleAt(Hd + "5,MBR,0x12345678,0x3000,0x1000)")), "five");
  EXPECT_EQ(ReadHello(HandleAt(Hd + "6,MBR,0x12345678,0x4800,0x1000)")), "six");
}

// A CD with two boot images: the default entry and one in an EFI section.
TEST_F(StorageTest, ElToritoBootImagesBecomeCdromPartitions) {
  REQUIRE_STORAGE_TOOLS();
  std::string A = Partition("a.img", "default", 1440, 12), B = Partition("b.img", "section", 1440, 12);
  MakeDisk(Dir / "cd.iso", {A, B}, "--cdrom");
  TestMachine::Start(Machine("[disk]\nimage = " + Dir / "cd.iso\nattach = cdrom\n"));
  const std::string Drive = "PciRoot(0x0)/Pci(0x1F,0x1)/Ata(Secondary,Master,0x0)";
  // Images from CD sector 21 on, 1440 KiB (720 sectors) each.
  const std::string First = Drive + "/CDROM(0x0,0x15,0x2D0)", Second = Drive + "/CDROM(0x1,0x2E5,0x2D0)";
  // In CDROM(entry,start,size) the numbers count 2048-byte sectors: 0x15 is 21 and 0x2D0 is 720,
  // so the second image starts at 741, which is 0x2E5. The drive itself has no file system, just
  // its two boot images.
  ASSERT_EQ(PathsWith(gEfiSimpleFileSystemProtocolGuid), (std::vector<std::string>{First, Second}));
  EXPECT_EQ(ReadHello(HandleAt(First)), "default");
  EXPECT_EQ(ReadHello(HandleAt(Second)), "section");
  // The medium is read-only, and so is everything on it.
  File Root = OpenRoot(HandleAt(First)), F;
  // Creating a file is refused at Open, before anything is written.
  EXPECT_EQ(Open(Root, u"new.txt", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, F),
            EFI_WRITE_PROTECTED);
  std::vector<UINT8> Record = Info(Root, gEfiFileSystemInfoGuid);
  EXPECT_TRUE(reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(Record.data())->ReadOnly);
}

// The open records of one protocol on a handle: (agent's driver name or
// "?", attributes, the controller's device path).
std::vector<std::string> Opens(EFI_HANDLE Handle, EFI_GUID &Protocol) {
  // Stays empty when nothing can be listed, so a caller comparing it with expected records sees
  // the difference.
  std::vector<std::string> Result;
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  if (Boot()->OpenProtocolInformation(Handle, &Protocol, &Entries, &Count) != EFI_SUCCESS) return Result;
  for (UINTN I = 0; I < Count; ++I) {
    // The agent is the driver's handle, and its name is read from the component name protocol
    // there. An agent without that protocol, or without an English name, comes out as "?".
    auto *Name = ProtocolOn<EFI_COMPONENT_NAME2_PROTOCOL>(Entries[I].AgentHandle, gEfiComponentName2ProtocolGuid);
    CHAR16 *Text = nullptr;
    std::string Agent = Name && Name->GetDriverName(Name, (CHAR8 *)"en", &Text) == EFI_SUCCESS ? Utf8(Text) : "?";
    // Compares the whole attribute value, not single bits, so a combination such as BY_DRIVER with
    // EXCLUSIVE comes out as "other".
    const char *How = Entries[I].Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER             ? "BY_DRIVER"
                      : Entries[I].Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER ? "BY_CHILD_CONTROLLER"
                      : Entries[I].Attributes == EFI_OPEN_PROTOCOL_GET_PROTOCOL        ? "GET_PROTOCOL"
                                                                                       : "other";
    Result.push_back(Agent + " " + How + " " + PathOf(Entries[I].ControllerHandle));
  }
  // OpenProtocolInformation allocates the array and leaves it to the caller to free. The strings
  // in Result are copies and outlive it.
  Boot()->FreePool(Entries);
  // Lets the tests compare whole lists without depending on the order in which the protocols were
  // opened.
  std::sort(Result.begin(), Result.end());
  return Result;
}

TEST_F(StorageTest, DisconnectTearsTheStackDownAndConnectBuildsItAgain) {
  REQUIRE_STORAGE_TOOLS();
  // Elements of a braced list are evaluated from left to right, so the two Partition calls, which
  // share one hello.txt, do not get in each other's way.
  MakeDisk(Dir / "disk.img", {Partition("a.img", "a", 4096, 12), Partition("b.img", "b", 4096, 12)}, "--seed 3");
  TestMachine::Start(Machine("[disk]\nimage = " + Dir / "disk.img\n"));
  EFI_HANDLE Disk = HandleAt(SataRoot);
  ASSERT_NE(Disk, nullptr);
  const std::vector<std::string> Volumes = PathsWith(gEfiSimpleFileSystemProtocolGuid);
  // Both lists are kept as text and compared after each rebuild. Partition handles go away on
  // disconnect, so anything that must survive it is remembered by path, not by handle.
  const std::vector<std::string> Blocks = PathsWith(gEfiBlockIoProtocolGuid);
  ASSERT_EQ(Volumes.size(), 2u);
  const std::string P1 = Volumes[0], P2 = Volumes[1];

  // Each driver holds what it builds on the way real drivers do.
  EXPECT_EQ(Opens(Disk, gEfiBlockIoProtocolGuid),
            (std::vector<std::string>{"Disk I/O Driver BY_DRIVER " + SataRoot,
                                      "Partition Driver (MBR, GPT, El Torito) GET_PROTOCOL " + SataRoot}));
  // The partition driver holds the disk's disk I/O once for itself and once for each partition it
  // made. The child records name the partition as controller, which ties the children to this disk
  // for the recursive connect and the single-child disconnect below.
  EXPECT_EQ(Opens(Disk, gEfiDiskIoProtocolGuid),
            (std::vector<std::string>{"Partition Driver (MBR, GPT, El Torito) BY_CHILD_CONTROLLER " + P1,
                                      "Partition Driver (MBR, GPT, El Torito) BY_CHILD_CONTROLLER " + P2,
                                      "Partition Driver (MBR, GPT, El Torito) BY_DRIVER " + SataRoot}));
  EXPECT_EQ(Opens(HandleAt(P1), gEfiDiskIoProtocolGuid),
            (std::vector<std::string>{"FAT File System Driver BY_DRIVER " + P1}));

  // With null for driver and child, every driver lets go of the disk and the children are
  // destroyed.
  ASSERT_EQ(Boot()->DisconnectController(Disk, nullptr, nullptr), EFI_SUCCESS);
  // The disk's own block I/O stays, because the machine put it there and not one of the drivers.
  // That leaves Disk valid for the connect that follows.
  EXPECT_EQ(PathsWith(gEfiBlockIoProtocolGuid), (std::vector<std::string>{SataRoot}));
  EXPECT_TRUE(PathsWith(gEfiDiskIoProtocolGuid).empty());
  EXPECT_TRUE(PathsWith(gEfiSimpleFileSystemProtocolGuid).empty());
  EXPECT_EQ(HandleAt(P1), nullptr);

  // Not recursive: the partitions come back, their file systems do not.
  ASSERT_EQ(Boot()->ConnectController(Disk, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(PathsWith(gEfiBlockIoProtocolGuid), Blocks);
  EXPECT_TRUE(PathsWith(gEfiSimpleFileSystemProtocolGuid).empty());
  // Recursive: no new driver on the disk itself (so EFI_NOT_FOUND), but its
  // children are connected.
  EXPECT_EQ(Boot()->ConnectController(Disk, nullptr, nullptr, TRUE), EFI_NOT_FOUND);
  EXPECT_EQ(PathsWith(gEfiSimpleFileSystemProtocolGuid), Volumes);
  EXPECT_EQ(ReadHello(HandleAt(P2)), "b");

  // One child alone: the other partition and the driver on the disk stay.
  ASSERT_EQ(Boot()->DisconnectController(Disk, nullptr, HandleAt(P1)), EFI_SUCCESS);
  // The handle for this disconnect was looked up anew by path, as the one from before the teardown
  // no longer stands for the partition.
  EXPECT_EQ(PathsWith(gEfiSimpleFileSystemProtocolGuid), (std::vector<std::string>{P2}));
  // Disk I/O on SataRoot is still there, so losing one child did not unbind the driver from the
  // disk.
  EXPECT_EQ(PathsWith(gEfiDiskIoProtocolGuid), (std::vector<std::string>{SataRoot, P2}));
}

TEST_F(StorageTest, DriversHaveImagesAndNames) {
  // No disks and no image tools are needed: the drivers are there with the plain test machine.
  TestMachine::Start();
  std::vector<std::string> Names;
  for (EFI_HANDLE H : HandlesWith(gEfiDriverBindingProtocolGuid)) {
    auto *Binding = ProtocolOn<EFI_DRIVER_BINDING_PROTOCOL>(H, gEfiDriverBindingProtocolGuid);
    auto *Name2 = ProtocolOn<EFI_COMPONENT_NAME2_PROTOCOL>(H, gEfiComponentName2ProtocolGuid);
    auto *Name1 = ProtocolOn<EFI_COMPONENT_NAME_PROTOCOL>(H, gEfiComponentNameProtocolGuid);
    // Driver bindings without both name protocols are passed over. The search for three known
    // names at the end makes sure that the storage drivers were not among them.
    if (Name2 == nullptr || Name1 == nullptr) continue;
    CHAR16 *English = nullptr, *Iso = nullptr;
    // The two protocols spell languages differently: the newer takes RFC 4646 tags such as "en",
    // the older three-letter ISO 639-2 codes such as "eng".
    ASSERT_EQ(Name2->GetDriverName(Name2, (CHAR8 *)"en", &English), EFI_SUCCESS);
    ASSERT_EQ(Name1->GetDriverName(Name1, (CHAR8 *)"eng", &Iso), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(English), std::u16string(Iso));
    // The old form of the code is refused by the new protocol, not translated.
    EXPECT_EQ(Name2->GetDriverName(Name2, (CHAR8 *)"eng", &English), EFI_UNSUPPORTED);
    EXPECT_EQ(Name2->GetControllerName(Name2, H, nullptr, (CHAR8 *)"en", &English), EFI_UNSUPPORTED);
    // The binding sits on the driver's own image, loaded from the firmware.
    EXPECT_EQ(Binding->ImageHandle, H);
    auto *Loaded = ProtocolOn<EFI_LOADED_IMAGE_PROTOCOL>(H, gEfiLoadedImageProtocolGuid);
    ASSERT_NE(Loaded, nullptr);
    // rfind from position 0 matches at the start or not at all, so this tests for the prefix: the
    // image path must begin with a firmware volume file node.
    EXPECT_EQ(PathText(Loaded->FilePath).rfind("FvFile(", 0), 0u) << PathText(Loaded->FilePath);
    EXPECT_EQ(Loaded->ImageCodeType, EfiBootServicesCode);
    Names.push_back(Utf8(Iso));
  }
  std::sort(Names.begin(), Names.end());
  for (const char *Expected : {"Disk I/O Driver", "FAT File System Driver", "Partition Driver (MBR, GPT, El Torito)"})
    EXPECT_NE(std::find(Names.begin(), Names.end(), Expected), Names.end()) << Expected;
}

// Uses raw images without a file system, written directly, so it needs none of the FAT tools.
TEST_F(StorageTest, BlockAndDiskIoKeepTheRules) {
  std::string Image = Dir / "raw.img";
  TempDir::Write(Image, std::string(64 * 1024, '\0'));
  std::string Locked = Dir / "locked.img";
  // Filled with a letter so that the check at the end would notice a write that got through the
  // read-only flag.
  TempDir::Write(Locked, std::string(8 * 1024, 'L'));
  TestMachine::Start(
      Machine("[disk]\nimage = " + Image + "\n[disk]\nimage = " + Locked + "\nread-only = true\nport = 1\n"));
  auto *B = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(HandleAt(SataRoot), gEfiBlockIoProtocolGuid);
  auto *D = ProtocolOn<EFI_DISK_IO_PROTOCOL>(HandleAt(SataRoot), gEfiDiskIoProtocolGuid);
  auto *R = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(HandleAt("PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x1,0xFFFF,0x0)"),
                                              gEfiBlockIoProtocolGuid);
  ASSERT_TRUE(B && D && R);
  UINT32 Id = B->Media->MediaId;
  // 64 KiB is 128 blocks of 512 bytes, numbered 0 to 127.
  EXPECT_EQ(B->Media->LastBlock, 127u);
  // Two blocks long, the largest transfer asked for below.
  std::vector<UINT8> Buf(1024, 0xAB);
  // The calls run while the array is being filled, in the order written; the loop after it just
  // compares. The far case uses the highest block number there is, where adding one block wraps
  // round to 0 and a simple check of the sum would pass. The disk I/O case starts two bytes before
  // the end and asks for four.
  struct Case {
    const char *What;
    EFI_STATUS Got, Expected;
  } Cases[] = {
      {"last block", B->ReadBlocks(B, Id, 127, 512, Buf.data()), EFI_SUCCESS},
      {"past the end", B->ReadBlocks(B, Id, 127, 1024, Buf.data()), EFI_INVALID_PARAMETER},
      {"far past the end", B->ReadBlocks(B, Id, ~0ull, 512, Buf.data()), EFI_INVALID_PARAMETER},
      {"part of a block", B->ReadBlocks(B, Id, 0, 100, Buf.data()), EFI_BAD_BUFFER_SIZE},
      {"no buffer", B->ReadBlocks(B, Id, 0, 512, nullptr), EFI_INVALID_PARAMETER},
      {"nothing", B->ReadBlocks(B, Id, 0, 0, Buf.data()), EFI_SUCCESS},
      {"another medium", B->ReadBlocks(B, Id + 1, 0, 512, Buf.data()), EFI_MEDIA_CHANGED},
      {"write to read-only", R->WriteBlocks(R, R->Media->MediaId, 0, 512, Buf.data()), EFI_WRITE_PROTECTED},
      {"disk I/O past the end", D->ReadDisk(D, Id, 64 * 1024 - 2, 4, Buf.data()), EFI_INVALID_PARAMETER},
      {"disk I/O on another medium", D->ReadDisk(D, Id + 1, 0, 4, Buf.data()), EFI_MEDIA_CHANGED},
  };
  for (const Case &C : Cases) EXPECT_EQ(C.Got, C.Expected) << C.What;

  // Writes land in the image: whole blocks, and bytes across a block boundary.
  std::vector<UINT8> Block(512, 0x11);
  // Fills bytes 1024 to 1535, which the unaligned write below then partly overwrites.
  ASSERT_EQ(B->WriteBlocks(B, Id, 2, 512, Block.data()), EFI_SUCCESS);
  UINT8 Across[6] = {1, 2, 3, 4, 5, 6};
  // Covers bytes 1021 to 1026: three at the end of block 1 and three at the start of block 2. Disk
  // I/O has to keep the rest of both blocks as it was.
  ASSERT_EQ(D->WriteDisk(D, Id, 1021, sizeof Across, Across), EFI_SUCCESS);
  UINT8 Back[6] = {};
  ASSERT_EQ(D->ReadDisk(D, Id, 1021, sizeof Back, Back), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Back, Across, sizeof Back), 0);
  // The image is read from the host next, while the machine still runs, so the writes are flushed
  // first.
  ASSERT_EQ(B->FlushBlocks(B), EFI_SUCCESS);
  std::string Bytes = TempDir::Read(Image);
  EXPECT_EQ(Bytes.substr(1021, 6), std::string("\1\2\3\4\5\6"));
  // The 509 bytes from 1027 to 1535 are what remains of block 2 after its first three were
  // replaced; they must still hold the earlier block write.
  EXPECT_EQ(Bytes.substr(1027, 512 - 3), std::string(509, '\x11'));
  EXPECT_EQ(TempDir::Read(Locked), std::string(8 * 1024, 'L'));
}

TEST_F(StorageTest, InjectedFaultsFailBlockTransfers) {
  std::string Image = Dir / "raw.img";
  TempDir::Write(Image, std::string(16 * 1024, 'x'));
  // Lets one write through and fails those after it.
  TestMachine::Start(Machine("[disk]\nimage = " + Image + "\nfail-writes-after = 1\n"));
  EFI_HANDLE Disk = HandleAt(SataRoot);
  auto *B = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(Disk, gEfiBlockIoProtocolGuid);
  ASSERT_NE(B, nullptr);
  std::vector<UINT8> Buf(512, 'y');
  EXPECT_EQ(B->WriteBlocks(B, B->Media->MediaId, 1, 512, Buf.data()), EFI_SUCCESS);
  EXPECT_EQ(B->WriteBlocks(B, B->Media->MediaId, 2, 512, Buf.data()), EFI_DEVICE_ERROR);
  // The fault lasts: a repeated write fails like the first one did.
  EXPECT_EQ(B->WriteBlocks(B, B->Media->MediaId, 2, 512, Buf.data()), EFI_DEVICE_ERROR);
  // Reads have a count of their own and still work. The 'x' that comes back shows that the failed
  // writes to block 2 left it alone.
  EXPECT_EQ(B->ReadBlocks(B, B->Media->MediaId, 2, 512, Buf.data()), EFI_SUCCESS);
  EXPECT_EQ(Buf[0], 'x');
  // Counted from the call: two reads, then failures; writes back on.
  ASSERT_EQ(Hosted::SetDiskFaults(Disk, 2, UINT64_MAX), EFI_SUCCESS);
  EXPECT_EQ(B->ReadBlocks(B, B->Media->MediaId, 0, 512, Buf.data()), EFI_SUCCESS);
  EXPECT_EQ(B->ReadBlocks(B, B->Media->MediaId, 0, 512, Buf.data()), EFI_SUCCESS);
  EXPECT_EQ(B->ReadBlocks(B, B->Media->MediaId, 0, 512, Buf.data()), EFI_DEVICE_ERROR);
  // UINT64_MAX is more writes than a test could make, so it amounts to no limit and lifts the
  // fault set in the machine description.
  EXPECT_EQ(B->WriteBlocks(B, B->Media->MediaId, 3, 512, Buf.data()), EFI_SUCCESS);
  std::string Bytes = TempDir::Read(Image);
  EXPECT_EQ(Bytes.substr(512, 512), std::string(512, 'y'));
  // Block 2, bytes 1024 to 1535, on the host's side: the failed writes did not reach the image
  // file either.
  EXPECT_EQ(Bytes.substr(1024, 512), std::string(512, 'x'));
}

// A disk whose reads all fail has nothing above it; the machine still runs.
TEST_F(StorageTest, ADiskThatCannotBeReadHasNoPartitions) {
  REQUIRE_STORAGE_TOOLS();
  // The disk has a valid table and a good volume, so an empty result below comes from the failing
  // reads and not from a bad image.
  MakeDisk(Dir / "disk.img", {Partition("a.img", "a", 4096, 12)});
  TestMachine::Start(Machine("[disk]\nimage = " + Dir / "disk.img\nfail-reads-after = 0\n"));
  // The disk keeps its own block I/O, since that does not depend on reading anything.
  EXPECT_EQ(PathsWith(gEfiBlockIoProtocolGuid), (std::vector<std::string>{SataRoot}));
  EXPECT_TRUE(PathsWith(gEfiSimpleFileSystemProtocolGuid).empty());
}

TEST_F(StorageTest, AChangedMediumRebuildsWhatWasOnIt) {
  REQUIRE_STORAGE_TOOLS();
  std::string A = Partition("a.img", "from a", 1440, 12), B = Partition("b.img", "from b", 1440, 12);
  TestMachine::Start(Machine("[disk]\nimage = " + A + "\nattach = usb\n"));
  const std::string Stick = "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x0,0x0)";
  EFI_HANDLE Disk = HandleAt(Stick);
  auto *Blocks = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(Disk, gEfiBlockIoProtocolGuid);
  ASSERT_NE(Blocks, nullptr);
  // Copied out, because Media keeps describing the drive's present medium and its ID changes
  // below.
  UINT32 FirstId = Blocks->Media->MediaId;
  // Root and Hello stay open across the change on purpose: they belong to the volume on the first
  // medium and are used again after it is gone.
  File Root = OpenRoot(Disk), Hello;
  ASSERT_EQ(Open(Root, u"hello.txt", EFI_FILE_MODE_READ, Hello), EFI_SUCCESS);

  ASSERT_EQ(Hosted::ChangeMedia(Disk, B), EFI_SUCCESS);
  // The block I/O interface outlives the change, so a pointer fetched earlier sees the new
  // medium's ID.
  EXPECT_NE(Blocks->Media->MediaId, FirstId);
  char Byte;
  UINTN Size = 1;
  EXPECT_EQ(Hello->Read(Hello.Get(), &Size, &Byte), EFI_MEDIA_CHANGED);
  File Other;
  // Opening from the old root fails as well, so an old directory handle cannot reach files on the
  // new medium.
  EXPECT_EQ(Open(Root, u"hello.txt", EFI_FILE_MODE_READ, Other), EFI_MEDIA_CHANGED);
  // Works on the same disk handle because ReadHello opens a fresh root instead of using the old
  // one.
  EXPECT_EQ(ReadHello(Disk), "from b");  // the volume opened again

  File OnB = OpenRoot(Disk);
  ASSERT_EQ(Hosted::ChangeMedia(Disk, ""), EFI_SUCCESS);
  // Without a medium the file system goes, but the drive's handle and its block I/O remain to
  // report the state.
  EXPECT_FALSE(Blocks->Media->MediaPresent);
  EXPECT_EQ(Open(OnB, u"hello.txt", EFI_FILE_MODE_READ, Other), EFI_NO_MEDIA);
  EXPECT_TRUE(PathsWith(gEfiSimpleFileSystemProtocolGuid).empty());
  std::vector<UINT8> Buf(512);
  // Passes the current media ID, so the result reflects the missing medium and not an outdated ID.
  EXPECT_EQ(Blocks->ReadBlocks(Blocks, Blocks->Media->MediaId, 0, 512, Buf.data()), EFI_NO_MEDIA);
  // Closing what was open on a medium that went is fine.
  Hello.Close();
  OnB.Close();
  ASSERT_EQ(Hosted::ChangeMedia(Disk, A), EFI_SUCCESS);
  // The first image is back, and a newly opened root reads it, so the earlier removal leaves
  // nothing behind that blocks the drive.
  EXPECT_EQ(ReadHello(Disk), "from a");
}

// An empty drive: its disk is there without a medium until one goes in.
TEST_F(StorageTest, ADriveCanStartEmpty) {
  REQUIRE_STORAGE_TOOLS();
  std::string Cd = Partition("cd.img", "inserted", 1440, 12);
  MakeDisk(Dir / "cd.iso", {Cd}, "--cdrom");
  // A [disk] section may leave out image when it says media-present = false.
  TestMachine::Start(Machine("[disk]\nattach = cdrom\nmedia-present = false\n"));
  const std::string Drive = "PciRoot(0x0)/Pci(0x1F,0x1)/Ata(Secondary,Master,0x0)";
  EFI_HANDLE Disk = HandleAt(Drive);
  auto *B = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(Disk, gEfiBlockIoProtocolGuid);
  ASSERT_NE(B, nullptr);
  EXPECT_FALSE(B->Media->MediaPresent);
  std::vector<UINT8> Buf(2048);
  // One whole CD block into a buffer of that size, so the missing medium is the reason for the
  // failure and not the request.
  EXPECT_EQ(B->ReadBlocks(B, B->Media->MediaId, 0, 2048, Buf.data()), EFI_NO_MEDIA);
  EXPECT_TRUE(PathsWith(gEfiSimpleFileSystemProtocolGuid).empty());
  ASSERT_EQ(Hosted::ChangeMedia(Disk, Dir / "cd.iso"), EFI_SUCCESS);
  // The partition and its file system appear without a call to ConnectController: changing the
  // medium builds the stack by itself.
  EXPECT_EQ(PathsWith(gEfiSimpleFileSystemProtocolGuid), (std::vector<std::string>{Drive + "/CDROM(0x0,0x15,0x2D0)"}));
  EXPECT_EQ(ReadHello(HandleAt(Drive + "/CDROM(0x0,0x15,0x2D0)")), "inserted");
}

TEST_F(StorageTest, DisksCanBePluggedInAndOutWhileTheMachineRuns) {
  REQUIRE_STORAGE_TOOLS();
  std::string Stick = Partition("stick.img", "hot", 1440, 12);
  TestMachine::Start();
  EFI_HANDLE Disk = nullptr;
  std::string Error;
  // Takes the keys of a [disk] section as pairs. On success the drivers are already connected,
  // which is why the file system can be checked straight away.
  ASSERT_EQ(Hosted::AttachDisk({{"image", Stick}, {"attach", "usb"}, {"port", "3"}}, &Disk, &Error), EFI_SUCCESS)
      << Error;
  const std::string Path = "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)";
  EXPECT_EQ(PathOf(Disk), Path);
  EXPECT_EQ(PathsWith(gEfiSimpleFileSystemProtocolGuid), (std::vector<std::string>{Path}));
  EXPECT_EQ(ReadHello(Disk), "hot");
  // The same place twice is refused, and so are bad keys.
  EFI_HANDLE Again = nullptr;
  EXPECT_NE(Hosted::AttachDisk({{"image", Stick}, {"attach", "usb"}, {"port", "3"}}, &Again, &Error), EFI_SUCCESS);
  // Names no attach, so this one would go on SATA: its failure comes from the image file that does
  // not exist, not from the USB port in use.
  EXPECT_EQ(Hosted::AttachDisk({{"image", Dir / "none.img"}}, &Again, &Error), EFI_INVALID_PARAMETER);
  EXPECT_NE(Error.find("cannot be opened"), std::string::npos) << Error;
  EXPECT_EQ(Hosted::AttachDisk({{"image", Stick}, {"colour", "blue"}}, &Again, &Error), EFI_INVALID_PARAMETER);
  EXPECT_NE(Error.find("unknown key 'colour'"), std::string::npos) << Error;

  ASSERT_EQ(Hosted::DetachDisk(Disk), EFI_SUCCESS);
  // The machine goes on running when its disk is pulled out.
  EXPECT_FALSE(Hosted::BootServices() == nullptr);
  EXPECT_TRUE(PathsWith(gEfiSimpleFileSystemProtocolGuid).empty());
  EXPECT_TRUE(PathsWith(gEfiBlockIoProtocolGuid).empty());
  // The handle's value outlives the disk, and detaching it a second time is reported, not carried
  // out.
  EXPECT_EQ(Hosted::DetachDisk(Disk), EFI_NOT_FOUND);
}

// A host directory and a disk side by side: the drivers leave the host
// volume alone, and both answer.
TEST_F(StorageTest, HostDirectoriesStayBesideDisks) {
  REQUIRE_STORAGE_TOOLS();
  std::string Floppy = Partition("floppy.img", "on the disk", 1440, 12);
  std::filesystem::create_directory(Dir / "host");
  TempDir::Write(Dir / "host/hello.txt", "on the host");
  TestMachine::Start(
      Machine("[filesystem]\npath = " + Dir / "host" + "\n[disk]\nimage = " + Floppy + "\nattach = floppy\n"));
  std::vector<EFI_HANDLE> Volumes = HandlesWith(gEfiSimpleFileSystemProtocolGuid);
  ASSERT_EQ(Volumes.size(), 2u);
  // The order of the handles is not relied on: the host directory is recognised by the vendor
  // hardware node its device path starts with, and the disk is the other one.
  EFI_HANDLE Host = PathOf(Volumes[0]).rfind("VenHw(", 0) == 0 ? Volumes[0] : Volumes[1];
  EFI_HANDLE Disk = Host == Volumes[0] ? Volumes[1] : Volumes[0];
  EXPECT_EQ(ReadHello(Host), "on the host");
  EXPECT_EQ(ReadHello(Disk), "on the disk");
  // EFI_NOT_FOUND means that no driver took the handle, which is the point here: it offers a file
  // system but no block I/O to build on.
  EXPECT_EQ(Boot()->ConnectController(Host, nullptr, nullptr, TRUE), EFI_NOT_FOUND);
  EXPECT_EQ(ProtocolOn<EFI_DISK_IO_PROTOCOL>(Host, gEfiDiskIoProtocolGuid), nullptr);
  // Reads once more, now that the drivers have been offered the handle.
  EXPECT_EQ(ReadHello(Host), "on the host");
}

// A machine can boot the shell from a disk: its first file system holds it.
TEST_F(StorageTest, TheShellImageCanComeFromADisk) {
  REQUIRE_STORAGE_TOOLS();
  // The two volumes hold different texts, so reading hello.txt from the shell's device tells which
  // one was chosen.
  MakeDisk(Dir / "disk.img", {Partition("esp.img", "esp", 4096, 12), Partition("data.img", "data", 4096, 12)},
           "--esp --seed 2");
  TestMachine::Start(Machine("[disk]\nimage = " + Dir / "disk.img\nshell-image = \\EFI\\BOOT\\BOOTX64.EFI\n"));
  const Hosted::ImageLocation &From = Hosted::ShellImageLocation();
  // The paths are sorted, so the first belongs to HD(1, the system partition.
  EXPECT_EQ(PathOf(From.Device), PathsWith(gEfiSimpleFileSystemProtocolGuid).at(0));
  EXPECT_EQ(From.Path, u"\\EFI\\BOOT\\BOOTX64.EFI");
  EXPECT_EQ(ReadHello(From.Device), "esp");
  TestMachine::Stop();
  // Asks again after the stop: the location is cleared with the machine, so it does not keep a
  // handle from a machine that is gone.
  EXPECT_EQ(Hosted::ShellImageLocation().Device, nullptr);
}

TEST_F(StorageTest, DescriptionErrorsNameTheirLines) {
  // The test parses a description and installs the components itself, so it begins with no machine
  // running.
  TestMachine::Stop();
  std::string Image = Dir / "raw.img";
  TempDir::Write(Image, std::string(4096, '\0'));
  std::string Text = std::string(TestMachine::Minimal) +  // 9 lines
                     "[disk]\nimage = " + Image +
                     "\nattach = ide\n"  // 10-12
                     "[disk]\nimage = " +
                     Image +
                     "\nblock-size = 1000\n"             // 13-15
                     "[disk]\nattach = usb\nport = 9\n"  // 16-18
                     "[disk]\nimage = " +
                     Image +
                     "\nshape = round\nport = 4\n"  // 19-22
                     "[disk]\nimage = " +
                     Image + "\ncontroller = 0x40,0x9\nport = 5\n";  // 23-26
  Hosted::Machine M;
  // Parsing succeeds because the syntax is fine; the bad values come to light when the disks are
  // set up.
  ASSERT_TRUE(M.Parse(Text, "t"));
  // Succeeds in spite of the bad sections, whose errors are gathered in M.Errors, so one run
  // reports them together.
  ASSERT_EQ(Hosted::InstallComponents(M), EFI_SUCCESS);
  M.CheckUnused();
  std::vector<std::string> Errors;
  for (const auto &E : M.Errors) Errors.push_back(E.Text());
  // Undoes the direct InstallComponents call. The messages were copied as text before it.
  Hosted::ShutdownComponents();
  EXPECT_EQ(Errors, (std::vector<std::string>{
                        "t:12: 'attach' is sata, usb, cdrom, floppy, nvme or scsi, not 'ide'",
                        "t:15: 'block-size' is a power of two from 512 to 65536",
                        "t:16: [disk] needs an 'image' (or media-present = false)",
                        "t:25: 'controller' is the PCI device and function, such as 0x1F,0x2",
                        "t:21: unknown key 'shape' in [disk]",
                    }));
}

}  // namespace
