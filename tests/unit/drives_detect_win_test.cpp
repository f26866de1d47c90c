// The drive list on Windows for real: every drive letter but the system drive and the network,
// optical and RAM drives is external. Under Wine the test set adds T: (a fixed disk) and N: (a
// network drive) to the prefix before it runs (tests/windows/wine_drives.cmake).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/storage/drives.h"
#include "platform/os.h"

namespace {

using core::storage::drives::external_roots;
using core::storage::drives::get_drives;

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(WindowsDrives, AddedFixedDriveIsExternalAndTheSystemAndNetworkDrivesAreNot) {
  if (platform::os::current_os() != platform::os::Os::windows) GTEST_SKIP() << "Windows drive letters";
  const auto roots = external_roots();
  EXPECT_TRUE(has(roots, "T:\\")) << "the added drive T: is missing";
  EXPECT_FALSE(has(roots, "C:\\")) << "the system drive is listed";
  EXPECT_FALSE(has(roots, "N:\\")) << "the network drive is listed";
}

TEST(WindowsDrives, RecordOfADriveLetterIsNamedByItsRootAndAddsUp) {
  if (platform::os::current_os() != platform::os::Os::windows) GTEST_SKIP() << "Windows drive letters";
  for (const auto& record : get_drives()) {
    if (record["path"] != "T:\\") continue;
    EXPECT_EQ(record["name"], "T:\\");
    EXPECT_EQ(record["device"], "T:\\");
    EXPECT_FALSE(record["total"].get<std::string>().empty());
    const double percent = record["percent"].get<double>();
    EXPECT_GE(percent, 0.0);
    EXPECT_LE(percent, 100.0);
    return;
  }
  FAIL() << "no record for T:";
}

}  // namespace
