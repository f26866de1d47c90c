// The recent-clips scan: where it looks, what it counts, in which order, and the age limit on
// the local wall clock.
#include <gtest/gtest.h>

#include "core/storage/footage.h"
#include "fixtures/teslacam_tree.h"
#include "support/test_env.h"

namespace {

namespace footage = core::storage::footage;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using footage::json;

// 2024-11-20 12:00 in New York (standard time); 31 days earlier the clocks showed summer time.
const auto kNow = Clock::from_time_t(1732122000);
const auto kCutoff = Clock::from_time_t(1729440000);  // 2024-10-20 12:00 EDT on the wall
const auto kRecent = kNow - std::chrono::hours(1);

// Paths as the scan reports them: with the system's own separators.
std::vector<std::string> native(std::vector<std::string> paths) {
  for (auto& p : paths) p = testsupport::native_path(p);
  return paths;
}

std::vector<std::string> rel_paths(const json& items, const std::string& root) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item["path"].get<std::string>().substr(root.size() + 1));
  return out;
}

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path()).string() + "/drive";
    fs::create_directories(root_);
  }
  json scan(const std::string& path) { return footage::scan_footage(path, {root_}, kNow); }
  json scan() { return scan(root_); }

  testsupport::TempDir tmp_;
  // New York's rules as a POSIX string, which the Windows C library reads too.
  testsupport::ScopedEnv tz_{"TZ", "EST5EDT,M3.2.0,M11.1.0"};
  std::string root_;
  testsupport::TeslacamTree tree() { return testsupport::TeslacamTree(root_); }
};

TEST_F(ScanTest, OnlyClipsBelowRecentClipsBecomeItems) {
  auto t = tree();
  t.file("TeslaCam/RecentClips/2024-11-20_11-00-00-front.mp4", 1536, kRecent);
  t.file("TeslaCam/RecentClips/2024-11-20_11-00-00-back.mp4", 10, kRecent);
  t.file("TeslaCam/SentryClips/2024-11-19_10-00-00/2024-11-19_10-00-00-front.mp4", 10, kRecent);
  t.file("TeslaCam/SavedClips/2024-11-18_10-00-00/2024-11-18_10-00-00-front.mp4", 10, kRecent);
  const auto r = scan();
  EXPECT_EQ(rel_paths(r["eligible"], root_),
            native({"TeslaCam/RecentClips/2024-11-20_11-00-00-back.mp4",
                    "TeslaCam/RecentClips/2024-11-20_11-00-00-front.mp4"}));
  EXPECT_EQ(r["eligible"][1].dump(),
            R"({"name":"2024-11-20_11-00-00-front.mp4","path":)" +
                json(testsupport::native_path(root_ + "/TeslaCam/RecentClips/2024-11-20_11-00-00-front.mp4")).dump() +
                R"(,"size":"1.5 KB","size_bytes":1536,)"
                R"("type":"recent","ts":1732118400,"minute":"2024-11-20_11-00-00","camera":"front"})");
  EXPECT_EQ(r["skipped"].dump(), R"({"too_old":0,"encrypted":0,"no_valid_sei":0})");
  EXPECT_EQ(r["total_scanned"], 2);
}

TEST_F(ScanTest, RecentClipsFolderSearch) {
  struct Case {
    std::string name;
    std::vector<std::string> folders;
    std::optional<std::string> found;
  } cases[] = {
      {"lower case, no TeslaCam", {"footage/recentclips"}, "footage/recentclips"},
      {"upper case, deep", {"a/b/c/d/RECENTCLIPS"}, "a/b/c/d/RECENTCLIPS"},
      {"beside wins over below", {"x/y/RecentClips", "x/RecentClips"}, "x/RecentClips"},
      {"not inside sentry, saved or hidden folders",
       {"TeslaCam/SentryClips/RecentClips", "TeslaCam/savedclips/RecentClips", ".hide/RecentClips"},
       std::nullopt},
      {"beside a sentry folder", {"TeslaCam/SentryClips/RecentClips", "TeslaCam/RecentClips"}, "TeslaCam/RecentClips"},
      {"a hidden one is not it", {"TeslaCam/.RecentClips"}, std::nullopt},
      {"none", {"TeslaCam/Other"}, std::nullopt},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    const std::string root = fs::canonical(dir.path()).string();
    for (const auto& f : c.folders) fs::create_directories(root + "/" + f);
    const auto found = footage::_find_recent_clips_root(root);
    EXPECT_EQ(found, c.found ? std::optional<std::string>(testsupport::native_path(root + "/" + *c.found)) : std::nullopt)
        << c.name;
  }
  // The drive path itself is never the result.
  tree().dir("RecentClips");
  EXPECT_EQ(footage::_find_recent_clips_root(root_ + "/RecentClips"), std::nullopt);
}

TEST_F(ScanTest, SilentFiltersAndWalkOrder) {
  auto t = tree();
  const std::string rc = "TeslaCam/RecentClips/";
  for (const char* name : {".x.mp4", "x.mp4.part", "x.mov", "x.", "noext", "B.mp4", "a.Mp4"}) t.file(rc + name, 1, kRecent);
  t.file(rc + "Zsub/z.mp4", 1, kRecent);
  t.file(rc + "asub/B.mp4", 1, kRecent);  // same name as the folder's own: skipped silently
  t.file(rc + "asub/y.mp4", 1, kRecent);
  t.file(rc + ".hidden/h.mp4", 1, kRecent);
  t.dir(rc + "asub/deeper");
  t.file(rc + "asub/deeper/d.mp4", 1, kRecent);
  t.file("elsewhere/e.mp4", 1, kRecent);
  if (testsupport::TeslacamTree::makes_links()) {
    t.symlink(rc + "linkdir", root_ + "/elsewhere");
    t.symlink(rc + "link.mp4", root_ + "/elsewhere/e.mp4");
    t.symlink(rc + "Zsub/up", "..");
  }
  const auto r = scan();
  EXPECT_EQ(rel_paths(r["eligible"], root_),
            native({rc + "B.mp4", rc + "a.Mp4", rc + "Zsub/z.mp4", rc + "asub/y.mp4", rc + "asub/deeper/d.mp4"}));
  EXPECT_EQ(r["total_scanned"], 5);
}

TEST_F(ScanTest, SeenNamesAreHeldOnlyByReadableCopies) {
  auto t = tree();
  const std::string rc = "TeslaCam/RecentClips/";
  // A refused copy (a link) does not hold the name: the copy below takes it.
  t.file("elsewhere/dup.mp4", 1, kRecent);
  if (testsupport::TeslacamTree::makes_links()) t.symlink(rc + "dup.mp4", root_ + "/elsewhere/dup.mp4");
  t.file(rc + "sub/dup.mp4", 1, kRecent);
  // A too-old copy does hold it: a newer copy later in the walk is skipped silently.
  t.file(rc + "a/old.mp4", 1, kCutoff - std::chrono::hours(48));
  t.file(rc + "b/old.mp4", 1, kRecent);
  const auto r = scan();
  EXPECT_EQ(rel_paths(r["eligible"], root_), native({rc + "sub/dup.mp4"}));
  EXPECT_EQ(r["skipped"]["too_old"], 1);
  EXPECT_EQ(r["total_scanned"], 2);
}

TEST_F(ScanTest, AgeLimitOnTheLocalWallClock) {
  auto t = tree();
  const std::string rc = "TeslaCam/RecentClips/";
  t.file(rc + "2020-01-01_00-00-00-front.mp4", 1, kRecent);                    // old name, new file
  t.file(rc + "at-cutoff.mp4", 1, kCutoff);                                     // equal: eligible
  t.file(rc + "before-cutoff.mp4", 1, kCutoff - std::chrono::microseconds(1));  // too old
  t.file(rc + "thirty-two-days.mp4", 1, kNow - std::chrono::hours(24 * 32));    // too old
  // 12:30 summer time on the cutoff day: later on the wall than 12:00, though less than 31 * 24
  // hours before now.
  t.file(rc + "wall-clock.mp4", 1, Clock::from_time_t(1729441800));
  const auto r = scan();
  std::vector<std::string> names;
  for (const auto& item : r["eligible"]) names.push_back(item["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"2020-01-01_00-00-00-front.mp4", "at-cutoff.mp4", "wall-clock.mp4"}));
  EXPECT_EQ(r["eligible"][0]["ts"], 1577854800);  // from the name, not the modification time
  EXPECT_EQ(r["eligible"][1]["ts"], 1729440000);  // no date in the name: the modification time
  EXPECT_EQ(r["eligible"][1]["minute"], nullptr);
  EXPECT_EQ(r["skipped"]["too_old"], 2);
  EXPECT_EQ(r["total_scanned"], 5);
}

TEST_F(ScanTest, UnscannableDrivesGiveTheEmptyResult) {
  auto t = tree();
  t.file("TeslaCam/SentryClips/x/2024-11-20_11-00-00-front.mp4", 1, kRecent);
  const std::string empty = footage::EMPTY_SCAN().dump();
  EXPECT_EQ(scan().dump(), empty);                                                      // no recent-clips folder
  t.file("TeslaCam/RecentClips/2024-11-20_11-00-00-front.mp4", 1, kRecent);
  EXPECT_EQ(footage::scan_footage(root_, {}, kNow).dump(), empty);                     // no roots
  EXPECT_EQ(scan(fs::canonical(tmp_.path()).string()).dump(), empty);                 // outside the root
  EXPECT_EQ(scan(root_ + "/TeslaCam/RecentClips/2024-11-20_11-00-00-front.mp4").dump(), empty);  // a file
  EXPECT_EQ(scan(root_ + "/missing").dump(), empty);
  EXPECT_EQ(scan()["total_scanned"], 1);
}

}  // namespace
