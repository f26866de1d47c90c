/*
 * Checks where the program puts its data folder and its startup log, with the environment
 * variables that decide those places replaced for the length of a test. The log's place can also
 * be asked for by system, so the Windows and macOS rules are checked on whichever system runs the
 * tests.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace {

using platform::os::Os;
using testsupport::ScopedEnv;
using testsupport::TempHome;

TEST(Paths, DataDirAndLogLiveInTheHomeFolderWithoutTouchingTheDisk) {
  TempHome home;
  EXPECT_EQ(core::paths::data_dir(), home.path() / ".corvaz");
  if (platform::os::current_os() == Os::windows) {
    EXPECT_EQ(core::paths::diag_log_path(), core::paths::diag_log_path_for(Os::windows));
  } else {
    EXPECT_EQ(core::paths::diag_log_path(), home.path() / ".corvaz" / "startup.log");
  }
  EXPECT_EQ(core::paths::diag_log_path_for(Os::macos), home.path() / ".corvaz" / "startup.log");
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".corvaz"));
}

// Without the variable (HOME, on Windows USERPROFILE) the folder the system records for the
// user stands in: the password database's entry, on Windows the profile folder.
TEST(Paths, HomeFolderWithoutTheVariable) {
  ScopedEnv unset(platform::os::current_os() == Os::windows ? "USERPROFILE" : "HOME", std::nullopt);
  const auto home = core::paths::home_dir();
  EXPECT_TRUE(home.is_absolute()) << home;
  EXPECT_TRUE(std::filesystem::is_directory(home)) << home;
  EXPECT_EQ(core::paths::data_dir(), home / ".corvaz");
}

TEST(Paths, WindowsLogOutlivesTheDataFolder) {
  TempHome home;
  {
    ScopedEnv local("LOCALAPPDATA", "/somewhere/AppData/Local");
    EXPECT_EQ(core::paths::diag_log_path_for(Os::windows),
              std::filesystem::path("/somewhere/AppData/Local") / "Corvaz" / "startup.log");
  }
  // An unset and an empty LOCALAPPDATA count alike: the log falls back to a Corvaz folder straight
  // under the home folder. That folder has no leading dot, so even then the log stays outside
  // .corvaz.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv local("LOCALAPPDATA", value);
    EXPECT_EQ(core::paths::diag_log_path_for(Os::windows), home.path() / "Corvaz" / "startup.log");
  }
}

}  // namespace
