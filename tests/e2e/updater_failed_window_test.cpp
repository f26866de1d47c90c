// A failed update on the real web-view host under Xvfb: the hidden main window is shown, the
// progress window is gone, and the process ends with status 0 once the main window closes.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/test_env.h"
#include "util/program_location.h"

namespace {

TEST(UpdaterFailedWindow, TheMainWindowIsRevealedAndTheProgressWindowClosed) {
  testsupport::TempHome home;
  const auto helper = util::executable_dir() / "updater_flow_helper";
  const auto r = platform::process::system_runner().run({"xvfb-run", "-a", helper.string()}, std::chrono::minutes(3));
  ASSERT_TRUE(r.started) << "xvfb-run is missing";
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("BEFORE Updating Zentu Desktop visible=1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("BEFORE Zentu Desktop main visible=0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("TOPLEVEL Zentu Desktop main visible=1"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("TOPLEVEL Updating Zentu Desktop"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("EXIT 0"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("APPLIED"), std::string::npos);
  EXPECT_EQ(r.out.find("RETURNED"), std::string::npos);
  const std::string log = testsupport::read_file(home.data_dir() / "startup.log");
  const auto available = log.find("[updater] update available: v1.0.0 -> v2.0.0");
  const auto failed = log.find(
      "[updater] update FAILED, launching installed version: UpdateError('artifact ended at 4 bytes, expected signed size 10')");
  EXPECT_NE(available, std::string::npos) << log;
  EXPECT_NE(failed, std::string::npos) << log;
  EXPECT_LT(available, failed);
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "last_update.json"));
}

}  // namespace
