// A real drive end to end: an ext4 image loop-mounted under a /media/ folder whose name holds
// blanks, filled with a dashcam tree, seen by detection, listed, scanned, cleaned, then pulled.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/storage/drives.h"
#include "core/storage/footage.h"
#include "fixtures/loop_drive.h"
#include "fixtures/teslacam_tree.h"
#include "support/test_env.h"

namespace {

namespace drives = core::storage::drives;
namespace footage = core::storage::footage;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using footage::json;

std::vector<std::string> names(const json& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item["name"]);
  return out;
}

// Sizes as df reports them, for a check independent of the program's own reader.
struct DfFigures {
  double total = 0, used = 0, avail = 0;
};
DfFigures df(const std::string& mount) {
  testsupport::TempDir tmp;
  const auto out = tmp.path() / "df.txt";
  // df writes to standard output; capture it through a file with a shell-free run.
  const std::string script = "df -B1 --output=size,used,avail \"$1\" > \"$2\"";
  EXPECT_EQ(testsupport::run_tool({"sh", "-c", script, "sh", mount, out.string()}), 0);
  std::istringstream lines(testsupport::read_file(out));
  std::string header;
  std::getline(lines, header);
  DfFigures f;
  lines >> f.total >> f.used >> f.avail;
  return f;
}

// Every path-taking call refuses the drive's paths.
void expect_refused(const std::string& mp, const std::string& clip, const std::vector<std::string>& roots) {
  EXPECT_TRUE(drives::list_files(mp, roots).empty());
  EXPECT_TRUE(drives::list_all_files(mp, roots).empty());
  EXPECT_FALSE(drives::is_drive_readable(mp, roots));
  EXPECT_EQ(drives::check_tesla_structure(mp, roots)["reason"], "unreadable");
  EXPECT_EQ(footage::scan_footage(mp, roots).dump(), footage::EMPTY_SCAN().dump());
  EXPECT_TRUE(footage::list_deletable_clips(mp, roots, 0).empty());
  EXPECT_EQ(footage::delete_clips(std::vector<std::string>{clip}, roots).dump(), R"({"deleted":0,"failed":1})");
  EXPECT_EQ(drives::safe_external_path(mp, roots), std::nullopt);
}

TEST(StorageDrive, RealDriveEndToEnd) {
  if (auto why = testsupport::LoopDrive::skip_reason()) GTEST_SKIP() << *why;
  testsupport::ScopedEnv tz("TZ", "Europe/London");
  testsupport::LoopDrive drive({64, "TESLA DRIVE", "zentu storage drive"});
  const std::string mp = drive.path();
  ASSERT_NE(mp.find(' '), std::string::npos);

  // ---- The dashcam tree ----
  const auto now = Clock::now();
  const auto recent = now - std::chrono::hours(2);
  const auto old = now - std::chrono::hours(24 * 40);
  testsupport::TeslacamTree t(mp);
  const std::string rc = "TeslaCam/RecentClips/";
  t.file(rc + "2024-05-01_12-34-56-front.mp4", 4096, recent);
  t.file(rc + "2024-05-01_12-34-56-back.mp4", 2048, recent);
  t.file(rc + "2024-05-01_12-35-56-front.MP4", 100, recent);
  t.file(rc + "clip with blank.mp4", 10, recent);
  t.file(rc + "ümlaut.mp4", 10, recent);
  t.file(rc + "2024-13-01_00-00-00-front.mp4", 10, recent);
  t.file(rc + "2024-04-01_00-00-00-front.mp4", 10, old);
  t.file(rc + ".2024-05-01_12-34-56-left.mp4", 10, recent);
  t.file(rc + "2024-05-01_12-34-56-front.mp4.part", 10, recent);
  t.file(rc + "notes.txt", 10, recent);
  t.file(rc + "older/2024-05-01_12-34-56-front.mp4", 10, recent);  // a name already seen
  t.file(rc + "older/2024-05-02_08-00-00-right_repeater.mp4", 10, recent);
  t.file(rc + "SavedClips/kept.mp4", 10, recent);
  t.file(rc + ".Trashes/gone.mp4", 10, recent);
  t.file("TeslaCam/SentryClips/2024-05-01_10-00-00/2024-05-01_10-00-00-front.mp4", 10, recent);
  t.file("TeslaCam/SavedClips/2024-05-01_09-00-00/2024-05-01_09-00-00-front.mp4", 10, recent);
  t.file("TeslaCam/.hidden/x.mp4", 10, recent);
  t.symlink(rc + "sentry-link", mp + "/TeslaCam/SentryClips/2024-05-01_10-00-00");
  t.symlink(rc + "file-link.mp4", mp + "/TeslaCam/SavedClips/2024-05-01_09-00-00/2024-05-01_09-00-00-front.mp4");
  t.symlink(rc + "escape.mp4", "/etc/hostname");

  // ---- Detection ----
  const auto list = drives::get_drives();
  const json* record = nullptr;
  for (const auto& r : list) {
    if (r["path"] == mp) record = &r;
  }
  ASSERT_NE(record, nullptr) << list.dump();
  EXPECT_EQ((*record)["name"], fs::path(mp).filename().string());
  EXPECT_EQ((*record)["device"], drive.device());
  const auto figures = df(mp);
  EXPECT_EQ((*record)["total"], drives::fmt_size(figures.total));
  EXPECT_EQ((*record)["used"], drives::fmt_size(figures.used));
  EXPECT_EQ((*record)["free"], drives::fmt_size(figures.avail));
  EXPECT_NEAR((*record)["percent"].get<double>(), figures.used / (figures.used + figures.avail) * 100, 0.051);
  const auto roots = drives::external_roots();
  ASSERT_NE(std::find(roots.begin(), roots.end(), mp), roots.end());

  // ---- Listings and checks ----
  EXPECT_TRUE(drives::is_drive_readable(mp, roots));
  EXPECT_EQ(drives::check_tesla_structure(mp, roots).dump(), R"({"ok":true,"reason":null})");
  EXPECT_EQ(names(drives::list_files(mp, roots)), (std::vector<std::string>{"lost+found", "TeslaCam"}));
  EXPECT_EQ(drives::list_all_files(mp + "/TeslaCam/SentryClips", roots).size(), 1u);

  // ---- Scan ----
  const auto scan = footage::scan_footage(mp, roots);
  EXPECT_EQ(names(scan["eligible"]),
            (std::vector<std::string>{"2024-05-01_12-34-56-back.mp4", "2024-05-01_12-34-56-front.mp4",
                                      "2024-05-01_12-35-56-front.MP4", "2024-13-01_00-00-00-front.mp4",
                                      "clip with blank.mp4", "ümlaut.mp4", "kept.mp4",
                                      "2024-05-02_08-00-00-right_repeater.mp4"}));
  EXPECT_EQ(scan["skipped"]["too_old"], 1);
  EXPECT_EQ(scan["total_scanned"], 9);
  const auto& front = scan["eligible"][1];
  EXPECT_EQ(front["path"], mp + "/" + rc + "2024-05-01_12-34-56-front.mp4");
  EXPECT_EQ(front["size"], "4.0 KB");
  EXPECT_EQ(front["ts"], 1714563296);  // 12:34:56 British summer time
  EXPECT_EQ(front["minute"], "2024-05-01_12-34-56");
  EXPECT_EQ(front["camera"], "front");

  // ---- Deletion ----
  const auto deletable = footage::list_deletable_clips(mp, roots, std::nullopt);
  EXPECT_EQ(deletable.size(), 10u);  // every recent MP4 clip, old and duplicate names included
  std::vector<std::string> paths;
  for (const auto& c : deletable) paths.push_back(c["path"]);
  const std::string stuck = mp + "/" + rc + "ümlaut.mp4";
  ASSERT_EQ(testsupport::run_tool({"chattr", "+i", stuck}), 0);  // the system refuses to remove it
  paths.push_back(mp + "/" + rc + "file-link.mp4");
  paths.push_back(mp + "/TeslaCam/SentryClips/2024-05-01_10-00-00/2024-05-01_10-00-00-front.mp4");
  paths.push_back(mp + "/" + rc + "sentry-link/2024-05-01_10-00-00-front.mp4");
  paths.push_back(mp + "/" + rc + "notes.txt");
  const auto result = footage::delete_clips(paths, drives::external_roots());
  // Refused: SavedClips below RecentClips, the immutable clip and the four paths added above.
  EXPECT_EQ(result.dump(), R"({"deleted":8,"failed":6})");
  testsupport::run_tool({"chattr", "-i", stuck});
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_TRUE(fs::exists(mp + "/" + rc + "SavedClips/kept.mp4"));
  EXPECT_TRUE(fs::exists(mp + "/" + rc + "notes.txt"));
  EXPECT_TRUE(fs::exists(mp + "/" + rc + ".Trashes/gone.mp4"));
  EXPECT_TRUE(fs::exists(mp + "/TeslaCam/SentryClips/2024-05-01_10-00-00/2024-05-01_10-00-00-front.mp4"));
  EXPECT_TRUE(fs::exists(mp + "/TeslaCam/SavedClips/2024-05-01_09-00-00/2024-05-01_09-00-00-front.mp4"));
  EXPECT_FALSE(fs::exists(mp + "/" + rc + "2024-05-01_12-34-56-front.mp4"));
  EXPECT_FALSE(fs::exists(mp + "/" + rc + "older/2024-05-01_12-34-56-front.mp4"));
  EXPECT_EQ(names(footage::list_deletable_clips(mp, roots, std::nullopt)),
            (std::vector<std::string>{"ümlaut.mp4", "kept.mp4"}));

  // ---- Pulled ----
  // First with the empty mount folder left behind, judged with the roots of the moment; then
  // with the folder gone, judged also with the roots from before.
  drive.unmount(false);
  ASSERT_TRUE(fs::is_directory(mp));
  const auto after = drives::external_roots();
  EXPECT_EQ(std::find(after.begin(), after.end(), mp), after.end());
  expect_refused(mp, stuck, after);
  drive.unmount();
  ASSERT_FALSE(fs::exists(mp));
  expect_refused(mp, stuck, roots);
}

}  // namespace
