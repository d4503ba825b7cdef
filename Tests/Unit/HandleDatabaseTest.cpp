// Handle indexes and driver-model relationships, checked against the PCI
// machine whose structure is known (DriverModelSupport.h): the numbering
// rules, every relationship question as a table, children, driver and
// device names.
#include <Library/HandleDatabase/HandleDatabase.h>
#include <Protocol/SimpleNetwork.h>
#include <gtest/gtest.h>

#include <map>

#include "DriverModelSupport.h"

using namespace DriverModel;

namespace {

// Builds a fresh PCI machine for each test and asks the handle database about it. SetUp records
// the interesting handles under short names, so tables can be written in names; H turns a name
// into a handle for the call, and NameOf and Names turn the answer back for the comparison. The
// recorded handles are a snapshot: a test that unloads a driver or disconnects a controller leaves
// stale values in the map and has to look new handles up by path.
class HandleDatabaseTest : public ::testing::Test {
 protected:
  // The machine has to be running before any path can be looked up. A missing device is a fatal
  // failure here, so the test body is skipped instead of running with null handles.
  void SetUp() override {
    TestMachine::Start(PciMachine());
    for (auto [Name, Path] : std::initializer_list<std::pair<const char *, const char16_t *>>{{"R", RootPath},
                                                                                              {"N", NicPath},
                                                                                              {"N2", BrokenNicPath},
                                                                                              {"S", SerialPath},
                                                                                              {"U", UartPath},
                                                                                              {"T", TerminalPath},
                                                                                              {"A", SataPath}}) {
      Handles[Name] = ByPath(Path);
      ASSERT_NE(Handles[Name], nullptr) << Name;
    }
    // Driver images are fetched from the hosted machine itself; only the devices are found by
    // path.
    Handles["Bus"] = Hosted::PciBusDriverImage();
    Handles["Nic"] = Hosted::NicDriverImage();
    Handles["Ser"] = Hosted::SerialDriverImage();
    Handles["Term"] = Hosted::TerminalDriverImage();
  }
  void TearDown() override { TestMachine::Stop(); }

  // An empty name stands for a null handle, which lets a table row leave out the driver or the
  // controller. A misspelt name throws from at() instead of quietly adding a null entry to the
  // map.
  EFI_HANDLE H(const std::string &Name) { return Name.empty() ? nullptr : Handles.at(Name); }
  // An unrecorded handle becomes "?", so an unexpected one shows up in a failed comparison instead
  // of disappearing.
  std::string NameOf(EFI_HANDLE Handle) {
    for (auto &[Name, Value] : Handles)
      if (Value == Handle) return Name;
    return "?";
  }
  // Keeps the order of the array, so comparisons against a list of names check the order of the
  // answer as well as its content.
  std::vector<std::string> Names(EFI_HANDLE *Array) {
    std::vector<std::string> Result;
    for (EFI_HANDLE Handle : Take(Array)) Result.push_back(NameOf(Handle));
    return Result;
  }
  // Picks out the roles of one handle from a full classification. List and Roles run in parallel,
  // Roles[I] belonging to List[I], and both are the caller's to free. A handle that is not listed
  // yields 0. The status is checked with EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  HandleRoles RolesOf(EFI_HANDLE Driver, EFI_HANDLE Controller, EFI_HANDLE Of) {
    UINTN Count = 0;
    EFI_HANDLE *List = nullptr;
    HandleRoles *Roles = nullptr;
    EXPECT_EQ(ClassifyHandles(Driver, Controller, &Count, &List, &Roles), EFI_SUCCESS);
    HandleRoles Found = 0;
    for (UINTN I = 0; I < Count; ++I)
      if (List[I] == Of) Found = Roles[I];
    FreePool(List);
    FreePool(Roles);
    return Found;
  }
  std::map<std::string, EFI_HANDLE> Handles;
};

TEST_F(HandleDatabaseTest, IndexesFollowTheFirmwareOrderAndAreNeverReused) {
  std::vector<EFI_HANDLE> All = Hosted::AllHandles();
  ASSERT_FALSE(All.empty());
  EXPECT_EQ(IndexToHandle(1), All[0]) << "the first handle the firmware reports is 1";
  // Numbers start at 1 and All starts at 0, so the last handle's number equals the count. Number 0
  // is kept for "no such handle".
  EXPECT_EQ(HandleToIndex(All.back()), All.size());
  EXPECT_EQ(HandleToIndex(nullptr), 0u);
  EXPECT_EQ(IndexToHandle(0), nullptr);
  EXPECT_EQ(IndexToHandle(All.size() + 1), nullptr) << "not handed out yet";

  // A handle that goes away loses its number for good; the next new handle
  // gets a number above it.
  EFI_HANDLE Gone = nullptr;
  EFI_GUID Marker = {0x1234, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Installing a protocol on a null handle makes the firmware create a new handle.
  ASSERT_EQ(gBS->InstallProtocolInterface(&Gone, &Marker, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  UINTN GoneIndex = HandleToIndex(Gone);
  EXPECT_EQ(GoneIndex, All.size() + 1);
  // The marker is the only protocol on this handle, so removing it removes the handle itself.
  ASSERT_EQ(gBS->UninstallProtocolInterface(Gone, &Marker, nullptr), EFI_SUCCESS);
  EXPECT_EQ(IndexToHandle(GoneIndex), nullptr);
  EXPECT_EQ(HandleToIndex(Gone), 0u);
  EFI_HANDLE Next = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Next, &Marker, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  // With n handles at the start, the lost one had n + 1 and this one gets n + 2; the gap stays.
  EXPECT_EQ(HandleToIndex(Next), GoneIndex + 1);
  EXPECT_EQ(IndexToHandle(GoneIndex + 1), Next);
  gBS->UninstallProtocolInterface(Next, &Marker, nullptr);
}

TEST_F(HandleDatabaseTest, AnUnloadedDriversNumberStaysUnused) {
  UINTN Driver = HandleToIndex(H("Nic"));
  ASSERT_NE(Driver, 0u);
  // Read before the unload, so that the number expected for the next image does not depend on what
  // the unload removes.
  UINTN Highest = HandleToIndex(Hosted::AllHandles().back());
  ASSERT_EQ(gBS->UnloadImage(H("Nic")), EFI_SUCCESS);
  EXPECT_EQ(IndexToHandle(Driver), nullptr);
  EXPECT_EQ(gBS->ConnectController(H("N"), nullptr, nullptr, FALSE), EFI_NOT_FOUND) << "the card lost its driver";
  EFI_HANDLE Loaded = nullptr;
  // The image only has to exist as a new handle. Its entry point does nothing and is not started
  // here.
  ASSERT_EQ(Hosted::CreateNativeImage([](EFI_HANDLE, EFI_SYSTEM_TABLE *) EFIAPI -> EFI_STATUS { return 0; }, nullptr,
                                      nullptr, nullptr, EfiBootServicesCode, &Loaded),
            EFI_SUCCESS);
  EXPECT_EQ(HandleToIndex(Loaded), Highest + 1);
  EXPECT_EQ(IndexToHandle(Driver), nullptr) << "still no handle for the unloaded driver's number";
}

TEST_F(HandleDatabaseTest, DisconnectTakesChildrenAwayAndConnectMakesThemAgain) {
  std::vector<EFI_HANDLE> Children = {H("N"), H("N2"), H("S"), H("A")};
  // The numbers must be noted while the handles still exist; after the disconnect there is nothing
  // left to ask about.
  std::vector<UINTN> Numbers;
  for (EFI_HANDLE C : Children) Numbers.push_back(HandleToIndex(C));
  // A null driver and a null child mean every driver and every child of the controller.
  ASSERT_EQ(gBS->DisconnectController(H("R"), nullptr, nullptr), EFI_SUCCESS);
  for (UINTN N : Numbers) EXPECT_EQ(IndexToHandle(N), nullptr);
  EXPECT_EQ(ByPath(UartPath), nullptr) << "the children's children went first";
  // TRUE connects recursively. Without it only the root's own children would return, and the UART
  // and terminal paths looked up below would be missing.
  ASSERT_EQ(gBS->ConnectController(H("R"), nullptr, nullptr, TRUE), EFI_SUCCESS);
  for (const char16_t *Path : {NicPath, BrokenNicPath, SerialPath, SataPath, UartPath, TerminalPath}) {
    EFI_HANDLE Again = ByPath(Path);
    ASSERT_NE(Again, nullptr);
    // The last number noted is the SATA function's, the highest of the four because the children
    // are listed in database order.
    EXPECT_GT(HandleToIndex(Again), Numbers.back()) << "new handles, new numbers";
  }
}

// One question and its full answer. An empty Driver or Controller is passed as a null handle, and
// Found lists the expected handles in order.
struct RelationCase {
  const char *Driver;
  const char *Controller;
  HandleRoles Mask;
  EFI_STATUS Status;
  std::vector<std::string> Found;
};

TEST_F(HandleDatabaseTest, RelationshipQueries) {
  // A handle matches only if it has every bit of the mask. The network card shows this: its driver
  // is found as a driver of the controller, but asking for RoleDeviceDriver and RoleBusDriver
  // together finds nothing, since that driver has made no children.
  const RelationCase Cases[] = {
      // Drivers managing a controller.
      {"", "R", DriversOfController, EFI_SUCCESS, {"Bus"}},
      {"", "N", DriversOfController, EFI_SUCCESS, {"Nic"}},
      {"", "S", DriversOfController, EFI_SUCCESS, {"Ser"}},
      {"", "U", DriversOfController, EFI_SUCCESS, {"Term"}},
      {"", "N2", DriversOfController, EFI_NOT_FOUND, {}},
      {"", "A", DriversOfController, EFI_NOT_FOUND, {}},
      // Bus drivers of a controller: the NIC driver makes no children.
      {"", "R", RoleDeviceDriver | RoleBusDriver, EFI_SUCCESS, {"Bus"}},
      {"", "N", RoleDeviceDriver | RoleBusDriver, EFI_NOT_FOUND, {}},
      // Parents.
      {"", "S", ParentsOfController, EFI_SUCCESS, {"R"}},
      {"", "U", ParentsOfController, EFI_SUCCESS, {"S"}},
      {"", "T", ParentsOfController, EFI_SUCCESS, {"U"}},
      {"", "R", ParentsOfController, EFI_NOT_FOUND, {}},
      // Controllers a driver manages.
      {"Bus", "", ControllersOfDriver, EFI_SUCCESS, {"R"}},
      {"Ser", "", ControllersOfDriver, EFI_SUCCESS, {"S"}},
      {"Term", "", ControllersOfDriver, EFI_SUCCESS, {"U"}},
      {"Nic", "", RoleDeviceDriver, EFI_SUCCESS, {"Nic"}},
      // Children a driver made under a controller, in database order.
      {"Bus", "R", ChildrenOfDriver, EFI_SUCCESS, {"N", "N2", "S", "A"}},
      {"Ser", "S", ChildrenOfDriver, EFI_SUCCESS, {"U"}},
      {"Term", "U", ChildrenOfDriver, EFI_SUCCESS, {"T"}},
      {"Nic", "N", ChildrenOfDriver, EFI_NOT_FOUND, {}},
      {"Ser", "R", ChildrenOfDriver, EFI_NOT_FOUND, {}},
      // A child question needs its driver.
      {"", "R", ChildrenOfDriver, EFI_INVALID_PARAMETER, {}},
  };
  for (const RelationCase &C : Cases) {
    SCOPED_TRACE(std::string(C.Driver) + "," + C.Controller + " mask " + std::to_string(C.Mask));
    // Starts at a wrong value on purpose: rows that find nothing, and the row with a bad
    // parameter, expect the call to set it to 0.
    UINTN Count = 99;
    EFI_HANDLE *List = nullptr;
    EXPECT_EQ(HandlesByRelationship(H(C.Driver), H(C.Controller), C.Mask, &Count, &List), C.Status);
    EXPECT_EQ(Count, C.Found.size());
    EXPECT_EQ(Names(List), C.Found);
  }
  UINTN Count = 0;
  // The list pointer may be null when only the count is wanted.
  EXPECT_EQ(HandlesByRelationship(nullptr, nullptr, 0, &Count, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Count, Hosted::AllHandles().size()) << "mask 0 matches every handle";
}

// Questions about a controller mask the answer, because a handle may carry further bits. The last
// three name neither driver nor controller and compare the whole value, so a stray relationship
// bit would fail them.
TEST_F(HandleDatabaseTest, RolesOfABusDriverItsChildAndItsParent) {
  // Relative to the serial port: its driver made a child there.
  EXPECT_EQ(RolesOf(nullptr, H("S"), H("Ser")) & (RoleDeviceDriver | RoleBusDriver), RoleDeviceDriver | RoleBusDriver);
  EXPECT_EQ(RolesOf(nullptr, H("S"), H("U")) & (RoleChild | RoleDevice), RoleChild | RoleDevice);
  EXPECT_EQ(RolesOf(nullptr, H("S"), H("S")) & (RoleController | RoleDevice), RoleController | RoleDevice);
  // The controller in question is one even when nothing has opened its
  // protocols (no driver manages the SATA function).
  EXPECT_EQ(RolesOf(nullptr, H("A"), H("A")) & (RoleController | RoleDevice), RoleController | RoleDevice);
  // Naming the bus driver, which made this function as its child, must not cost the function its
  // controller role.
  EXPECT_EQ(RolesOf(H("Bus"), H("A"), H("A")) & (RoleController | RoleDevice), RoleController | RoleDevice);
  // Relative to the UART, the serial port is a parent.
  EXPECT_EQ(RolesOf(nullptr, H("U"), H("S")) & (RoleParent | RoleDevice), RoleParent | RoleDevice);
  // The protocols' own bits: the bus driver has names, the terminal driver none.
  EXPECT_EQ(RolesOf(nullptr, nullptr, H("Bus")), RoleImage | RoleDriverBinding | RoleComponentName);
  EXPECT_EQ(RolesOf(nullptr, nullptr, H("Term")), RoleImage | RoleDriverBinding);
  EXPECT_EQ(RolesOf(nullptr, nullptr, H("A")), RoleDevice);
}

TEST_F(HandleDatabaseTest, AVanishedDriverIsNoPlaceInTheRoleList) {
  // Only the old handle value is kept. It no longer names anything once the image is unloaded.
  EFI_HANDLE Stale = H("Nic");
  ASSERT_EQ(gBS->UnloadImage(Stale), EFI_SUCCESS);
  UINTN Count = 0;
  EFI_HANDLE *List = nullptr;
  HandleRoles *Roles = nullptr;
  ASSERT_EQ(ClassifyHandles(Stale, H("N"), &Count, &List, &Roles), EFI_SUCCESS);
  // The call still succeeds with the stale driver, but no handle may be given a driver or child
  // role on its account.
  for (UINTN I = 0; I < Count; ++I) EXPECT_EQ(Roles[I] & (RoleDeviceDriver | RoleChild), 0u) << I;
  FreePool(List);
  FreePool(Roles);
}

TEST_F(HandleDatabaseTest, ChildrenAndProtocolUnions) {
  // A nonzero start shows that the count is really written. For the network card the call succeeds
  // with 0 and a null list, because a driver manages it but made no children; a controller without
  // a driver is an error instead.
  UINTN Count = 9;
  EFI_HANDLE *Children = nullptr;
  ASSERT_EQ(ChildrenOfController(H("R"), &Count, &Children), EFI_SUCCESS);
  EXPECT_EQ(Count, 4u);
  EXPECT_EQ(Names(Children), (std::vector<std::string>{"N", "N2", "S", "A"}));
  ASSERT_EQ(ChildrenOfController(H("N"), &Count, &Children), EFI_SUCCESS);
  EXPECT_EQ(Count, 0u);
  EXPECT_EQ(Children, nullptr);
  EXPECT_EQ(ChildrenOfController(H("A"), &Count, &Children), EFI_NOT_FOUND) << "no driver manages it";

  // The list ends with a null pointer, and its order shapes the result. The network protocol gives
  // N, PCI I/O adds N2, S and A without repeating N, and serial I/O adds U last.
  const EFI_GUID *NicFirst[] = {&gEfiSimpleNetworkProtocolGuid, &gEfiPciIoProtocolGuid, &gEfiSerialIoProtocolGuid,
                                nullptr};
  EXPECT_EQ(Names(HandlesWithAnyProtocol(NicFirst)), (std::vector<std::string>{"N", "N2", "S", "A", "U"}));
  EFI_GUID Nobody = {0xDEAD, 0, 0, {}};
  const EFI_GUID *None[] = {&Nobody, nullptr};
  // No match gives a null pointer, not an empty array.
  EXPECT_EQ(HandlesWithAnyProtocol(None), nullptr);
  EXPECT_EQ(Take(ListHandles(&gEfiSerialIoProtocolGuid)), std::vector<EFI_HANDLE>{H("U")});
  EXPECT_EQ(ListHandles(&Nobody), nullptr);
  EXPECT_EQ(Take(ListHandles(nullptr)), Hosted::AllHandles());
}

TEST_F(HandleDatabaseTest, DriverNamesFromEitherComponentNameProtocol) {
  // Found names are compared as strings, missing ones as null pointers, because a string cannot be
  // built from null.
  EXPECT_EQ(std::u16string(DriverDisplayName(H("Bus"), nullptr)), u"PCI Bus Driver");
  EXPECT_EQ(std::u16string(DriverDisplayName(H("Nic"), "en-US")), u"Hosted Network Card Driver") << "version 2 only";
  EXPECT_EQ(std::u16string(DriverDisplayName(H("Ser"), nullptr)), u"Hosted Serial Port Driver") << "original only";
  EXPECT_EQ(DriverDisplayName(H("Term"), nullptr), nullptr) << "no names at all";
  EXPECT_EQ(DriverDisplayName(H("N"), nullptr), nullptr) << "not a driver";
}

TEST_F(HandleDatabaseTest, ProtocolLanguageChoice) {
  // PlatformLang is en-US on the test machine.
  const struct {
    const char *Supported;
    const char *Requested;
    const char *Chosen;
  } Cases[] = {
      {"en", nullptr, "en"},    {"eng", nullptr, "eng"},        {"fr;en-US", nullptr, "en-US"},
      {"fr;de", "de-DE", "de"}, {"fr-FR;de", nullptr, "fr-FR"}, {"", nullptr, nullptr},
  };
  for (auto &C : Cases) {
    PoolPtr<CHAR8> Chosen(PickProtocolLanguage(C.Supported, C.Requested));
    if (C.Chosen == nullptr)
      EXPECT_EQ(Chosen.Get(), nullptr) << C.Supported;
    else
      EXPECT_STREQ(Chosen.Get(), C.Chosen) << C.Supported;
  }
}

TEST_F(HandleDatabaseTest, DeviceNames) {
  // Separate bits that can be combined. With both set the name is tried first and the path is the
  // fallback: the terminal has no name, so it fails with Names alone but yields its path with
  // both. The constant Names hides the fixture's method of that name in this test.
  constexpr UINT32 Names = 1, Path = 2;
  const struct {
    const char *Device;
    UINT32 Flags;
    EFI_STATUS Status;
    std::u16string Name;
  } Cases[] = {
      {"N", Names, EFI_SUCCESS, u"Network Card 52:54:00:12:34:56"},
      {"S", Names, EFI_SUCCESS, u"Serial Controller"},
      // The terminal driver has no names: the serial driver names its child.
      {"U", Names, EFI_SUCCESS, u"Serial Port"},
      // No driver: the bus driver names it as its child.
      {"A", Names, EFI_SUCCESS, u"PCI Function 1F.2"},
      {"A", Path, EFI_SUCCESS, SataPath},
      {"T", Names, EFI_NOT_FOUND, u""},
      {"T", Names | Path, EFI_SUCCESS, TerminalPath},
      {"N", 0, EFI_INVALID_PARAMETER, u""},
      {"", Names, EFI_INVALID_PARAMETER, u""},
  };
  for (auto &C : Cases) {
    // Reset for each row, so a name from the row before cannot pass for this one's; a null result
    // is compared as an empty text.
    CHAR16 *Name = nullptr;
    EXPECT_EQ(DeviceNameOf(H(C.Device), C.Flags, "en", &Name), C.Status) << C.Device << " " << C.Flags;
    EXPECT_EQ(Name != nullptr ? Text(Name) : u"", C.Name) << C.Device << " " << C.Flags;
  }
}

}  // namespace
