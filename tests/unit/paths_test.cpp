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
  EXPECT_EQ(core::paths::diag_log_path(), home.path() / ".corvaz" / "startup.log");
  EXPECT_EQ(core::paths::diag_log_path_for(Os::macos), home.path() / ".corvaz" / "startup.log");
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".corvaz"));
}

TEST(Paths, WindowsLogOutlivesTheDataFolder) {
  TempHome home;
  {
    ScopedEnv local("LOCALAPPDATA", "/somewhere/AppData/Local");
    EXPECT_EQ(core::paths::diag_log_path_for(Os::windows),
              std::filesystem::path("/somewhere/AppData/Local") / "Corvaz" / "startup.log");
  }
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv local("LOCALAPPDATA", value);
    EXPECT_EQ(core::paths::diag_log_path_for(Os::windows), home.path() / "Corvaz" / "startup.log");
  }
}

}  // namespace
