// The system table's own fields from the [firmware] section: the UEFI
// revision is read as a version number, so that 2.9 is 2.90.
#include <gtest/gtest.h>

#include <Platform/Hosted/Firmware.h>
#include <Platform/Hosted/Machine.h>

#include "Support/TestMachine.h"

namespace {

// Boots a machine per spelling of uefi-revision and reads the number back from the system table
// header, then gives malformed spellings to a bare Machine and looks for an error that names the
// key. The major number fills the upper 16 bits and the minor the lower, so 2.9 has the minor 90,
// 0x5A.
TEST(SystemTableTest, UefiRevisionReadsAsAVersion) {
  const std::pair<const char *, UINT32> Cases[] = {
      {"2.70", 0x00020046}, {"2.9", 0x0002005A}, {"2.09", 0x00020009}, {"2.10", 0x0002000A}, {"1.0", 0x00010000},
  };
  for (auto &[Text, Revision] : Cases) {
    std::string Description = TestMachine::Minimal;
    // 11 is the length of the section line with its newline, so the key lands directly under
    // [firmware].
    Description.replace(Description.find("[firmware]\n"), 11, std::string("[firmware]\nuefi-revision = ") + Text + "\n");
    TestMachine::Start(Description);
    EXPECT_EQ(Hosted::SystemTable()->Hdr.Revision, Revision) << Text;
  }
  TestMachine::Stop();
}

TEST(SystemTableTest, RevisionsThatAreNotVersionsAreDescriptionErrors) {
  for (const char *Text : {"2", "2.", "2.x", "2.700", "-2.7", "70000.0", "2.7.1"}) {
    Hosted::Machine M;
    ASSERT_TRUE(M.Parse(std::string("[firmware]\nuefi-revision = ") + Text + "\n", "test machine"));
    Hosted::InstallComponents(M);
    bool Reported = false;
    for (const auto &E : M.Errors) Reported |= E.Text().find("uefi-revision") != std::string::npos;
    EXPECT_TRUE(Reported) << Text;
    Hosted::ShutdownComponents();
  }
}

}  // namespace
