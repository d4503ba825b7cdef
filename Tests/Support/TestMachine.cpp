// In-process machines for unit tests.
#include "Support/TestMachine.h"

#include <gtest/gtest.h>

#include <Library/Support/Globals.h>
#include <Library/Support/Located.h>
#include <Platform/Hosted/Firmware.h>
#include <Platform/Hosted/Machine.h>

namespace TestMachine {

// Keeps one hosted machine at a time for the test program: Start stops the previous one, parses a
// description, installs its components and binds the library globals to an image handle. Running
// records that start-up was completed, so Stop does nothing when called twice or before any Start.
const char *const Minimal = R"(
[firmware]
vendor = Test Firmware
[console]
model = screen
columns = 80
rows = 25
[clock]
mode = virtual
)";

namespace {
bool Running = false;
EFI_HANDLE Image = nullptr;
// Outlives Stop: the object is replaced by the next Start, after the old components were shut
// down.
std::unique_ptr<Hosted::Machine> Current;

EFI_STATUS EFIAPI NeverStarted(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
}  // namespace

void Start(const std::string &Description) {
  Stop();
  Current = std::make_unique<Hosted::Machine>();
  ASSERT_TRUE(Current->Parse(Description, "test machine"));
  ASSERT_EQ(Hosted::InstallComponents(*Current), EFI_SUCCESS);
  Current->CheckUnused();
  // ADD_FAILURE is not fatal, so each error is listed and start-up goes on.
  for (const auto &E : Current->Errors) ADD_FAILURE() << E.Text();
  ASSERT_EQ(Hosted::CreateNativeImage(NeverStarted, nullptr, nullptr, nullptr, EfiLoaderCode, &Image), EFI_SUCCESS);
  SetFirmwareTables(Image, Hosted::SystemTable());
  ForgetLocatedProtocols();
  Running = true;
}

void Stop() {
  if (!Running) return;
  Hosted::ShutdownComponents();
  Running = false;
  Image = nullptr;
}

EFI_HANDLE ImageHandle() { return Image; }

namespace {
// The last machine of a test program stops before static objects go.
class StopAtEnd : public ::testing::Environment {
  void TearDown() override { Stop(); }
};
// The comma expression gives the registration a value to initialize with; GoogleTest owns and
// deletes the environment.
const bool Registered = (::testing::AddGlobalTestEnvironment(new StopAtEnd), true);
}  // namespace

}  // namespace TestMachine
