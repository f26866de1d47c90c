#include "util/program_location.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/os.h"
#include "support/test_env.h"

namespace {

using platform::os::current_os;
using platform::os::Os;

// The test programs are built into the build folder's "tests" folder.
TEST(ProgramLocation, ExecutableDirIsTheFolderOfThisProgram) {
  const auto dir = util::executable_dir();
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(dir.is_absolute()) << dir;
  EXPECT_TRUE(std::filesystem::equivalent(dir, std::filesystem::path(ZENTU_BINARY_DIR) / "tests")) << dir;
  const auto exe = util::executable_path();
  EXPECT_TRUE(exe.is_absolute()) << exe;
  EXPECT_EQ(exe.parent_path(), dir);
  EXPECT_EQ(exe.stem(), "unit_program_location_test") << exe;
}

// Only a start path with a folder part names a folder; a bare name came through PATH.
TEST(ProgramLocation, ProgramPathDirOnlyForAPathWithAFolder) {
  const auto here = std::filesystem::current_path();
  struct Case {
    const char* argv0;
    std::optional<std::filesystem::path> dir;
  };
  std::vector<Case> cases = {{"", std::nullopt}, {"zentu-desktop", std::nullopt}, {"./zentu-desktop", here}};
  if (current_os() == Os::windows) {
    cases.push_back({"zentu-desktop.exe", std::nullopt});
    cases.push_back({".\\zentu-desktop.exe", here});
  } else {
    cases.push_back({"a\\b", std::nullopt});  // a backslash is part of a name here
  }
  for (const auto& c : cases) {
    util::record_program_path(c.argv0);
    const auto dir = util::program_path_dir();
    ASSERT_EQ(dir.has_value(), c.dir.has_value()) << c.argv0;
    if (dir) {
      EXPECT_TRUE(std::filesystem::equivalent(*dir, *c.dir)) << c.argv0 << " " << *dir;
    }
  }
  util::record_program_path("");
}

}  // namespace
