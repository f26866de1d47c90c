// Names that are not UTF-8, on a real drive and through the real program: a drive mounted at a
// folder whose name holds the byte 0xe9, with a clip and a folder named the same way (as another
// system writes them). The page lists, browses, scans and deletes them with the very bytes on
// the drive: its paths come back to the host as the host gave them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/storage/drives.h"
#include "core/storage/footage.h"
#include "fixtures/app_instance.h"
#include "fixtures/loop_drive.h"
#include "fixtures/teslacam_tree.h"
#include "platform/bridge.h"
#include "support/test_env.h"

namespace {

namespace drives = core::storage::drives;
namespace footage = core::storage::footage;
using json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

class StorageNames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::LoopDrive::skip_reason()) GTEST_SKIP() << *why;
    drive_ = std::make_unique<testsupport::LoopDrive>(testsupport::LoopDriveOptions{32, "TESLA DRIVE", "caf\xe9 names"});
    const std::string mp = drive_->path();
    ASSERT_NE(mp.find('\xe9'), std::string::npos);
    testsupport::TeslacamTree tree(drive_->mount_point());
    const auto recent = Clock::now() - std::chrono::hours(2);
    clip_ = tree.file("TeslaCam/RecentClips/caf\xe9.mp4", 300, recent).string();
    kept_ = tree.file("TeslaCam/RecentClips/2024-05-01_12-34-56-front.mp4", 200, recent).string();
    tree.file("TeslaCam/RecentClips/\xc3\xbcmlaut.mp4", 100, recent);
    tree.file("Mus\xe9" "e/r\xe9sum\xe9.txt", 10);
    ASSERT_FALSE(testsupport::virtual_display().empty()) << "Xvfb did not start";
    app_.drive_stand_in_page(control_);
    program_ = app_.launch();
    ASSERT_TRUE(control_.wait_ready()) << app_.log();
    // The page finds its drive by the ASCII end of the folder name, then works with its path.
    const std::string tail = mp.substr(mp.rfind(' '));
    const json drive = page("zentu.api.get_drives().then(ds => ds.find(d => d.path.endsWith(" + json(tail).dump() +
                            "))).then(d => { window.drivePath = d && d.path; return d; })");
    json expected = nullptr;
    for (const auto& d : drives::get_drives()) {
      if (d["path"] == mp) expected = d;
    }
    ASSERT_FALSE(expected.is_null());
    ASSERT_TRUE(drive == expected) << drive.dump(-1, ' ', false, json::error_handler_t::replace);
  }

  void TearDown() override {
    if (program_) {
      EXPECT_TRUE(app_.close_windows());
      EXPECT_EQ(program_->wait(std::chrono::seconds(30)).status, 0) << app_.log();
    }
  }

  // The value of a page expression, taken the way the page sends values to the host: through
  // JSON.stringify, whose text keeps a lone surrogate as its escape.
  json page(const std::string& expression) {
    const auto r = control_.eval("(async () => JSON.stringify(await (" + expression + ")))()");
    if (!r || (*r)["ok"] != true || !(*r)["value"].is_string()) {
      ADD_FAILURE() << expression << " gave " << (r ? r->dump() : "no answer");
      return nullptr;
    }
    const auto value = platform::bridge::parse_page_json((*r)["value"].get<std::string>());
    if (!value) ADD_FAILURE() << "not JSON: " << (*r)["value"].dump();
    return value.value_or(nullptr);
  }

  static std::string shown(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

  std::unique_ptr<testsupport::LoopDrive> drive_;
  std::string clip_;
  std::string kept_;
  testsupport::ControlServer control_;
  testsupport::AppInstance app_;
  std::unique_ptr<testsupport::Launch> program_;
};

TEST_F(StorageNames, TheDriveItsFoldersAndItsClipsKeepTheirBytes) {
  const std::string mp = drive_->path();
  const auto roots = [] { return drives::external_roots(); };

  const json top = page("zentu.api.list_files(window.drivePath)");
  EXPECT_TRUE(top == drives::list_files(mp, roots())) << shown(top);
  EXPECT_EQ(top.size(), 3u) << shown(top);  // lost+found, Mus\xe9e, TeslaCam
  const json all = page("zentu.api.list_all_files(window.drivePath)");
  EXPECT_TRUE(all == drives::list_all_files(mp, roots())) << shown(all);
  EXPECT_EQ(all.size(), 4u) << shown(all);
  EXPECT_EQ(page("zentu.api.is_drive_readable(window.drivePath)"), true);
  EXPECT_EQ(page("zentu.api.check_tesla_structure(window.drivePath)"), json({{"ok", true}, {"reason", nullptr}}));

  // A folder of such a name is browsed by the path the listing gave.
  const json inner = page(
      "zentu.api.list_files(window.drivePath).then(items => zentu.api.list_files(items.find(i => i.is_dir && "
      "i.name.startsWith('Mus')).path))");
  ASSERT_EQ(inner.size(), 1u) << shown(inner);
  EXPECT_TRUE(inner[0]["name"] == "r\xe9sum\xe9.txt") << shown(inner);
  EXPECT_TRUE(inner == drives::list_files(mp + "/Mus\xe9" "e", roots())) << shown(inner);

  const json scan = page("zentu.api.scan_footage(window.drivePath)");
  EXPECT_TRUE(scan == footage::scan_footage(mp, roots())) << shown(scan);
  EXPECT_EQ(scan["total_scanned"], 3);
  bool scanned = false;
  for (const auto& item : scan["eligible"]) scanned = scanned || item["path"] == clip_;
  EXPECT_TRUE(scanned) << shown(scan);

  const json listed = page("zentu.api.list_deletable_footage(window.drivePath)");
  EXPECT_TRUE(listed == footage::list_deletable_clips(mp, roots(), std::nullopt)) << shown(listed);
  // The page deletes the clip by the path it was given: the same bytes reach the drive.
  const json deleted = page(
      "zentu.api.list_deletable_footage(window.drivePath).then(clips => zentu.api.delete_footage(clips.filter(c => "
      "c.name.startsWith('caf')).map(c => c.path)))");
  EXPECT_EQ(deleted, json({{"deleted", 1}, {"failed", 0}}));
  EXPECT_FALSE(std::filesystem::exists(clip_));
  EXPECT_TRUE(std::filesystem::exists(kept_));
}

}  // namespace
