// Clip deletion: the listing by clip day and the removal, which trusts no path it is given.
#include <gtest/gtest.h>

#include "core/storage/footage.h"
#include "fixtures/teslacam_tree.h"
#include "support/test_env.h"

namespace {

namespace footage = core::storage::footage;
namespace fs = std::filesystem;
using namespace std::chrono;
using footage::json;

// A path as the code reports it: with the system's own separators.
std::string native(const std::string& path) { return testsupport::native_path(path); }

// Keeps the order of the listing, so comparing the result also checks how the listing is sorted.
std::vector<std::string> names(const json& clips) {
  std::vector<std::string> out;
  for (const auto& c : clips) out.push_back(c["name"]);
  return out;
}

class DeleteTest : public ::testing::Test {
 protected:
  // The path is made canonical first, so that links in the temporary path do not make expected and
  // reported paths differ. The drive sits one level below the temporary folder, which leaves room
  // for files that exist but lie outside the allowed root.
  void SetUp() override {
    root_ = fs::canonical(tmp_.path()).string() + "/drive";
    rc_ = root_ + "/TeslaCam/RecentClips";
    fs::create_directories(rc_);
  }
  testsupport::TeslacamTree tree() const { return testsupport::TeslacamTree(root_); }
  // The drive is passed both as the place to list and as the only allowed root. Today is fixed at
  // 7 October 2024, so the day limits do not depend on when the test runs.
  json list(std::optional<std::int64_t> days, year_month_day today = 2024y / October / 7) {
    return footage::list_deletable_clips(root_, {root_}, days, today);
  }

  testsupport::TempDir tmp_;
  // Auckland's rules as a POSIX string with names the Windows C library can read (three letters);
  // it applies the US's change dates instead, which agree on the dates below.
  testsupport::ScopedEnv tz_{"TZ", "NZT-12NZD,M9.5.0,M4.1.0/3"};
  std::string root_, rc_;
};

// A clip is listed when its day is no later than today minus the limit: with 7 October and 3 that
// is 4 October, included. A limit of 0 reaches today, -1 reaches the 8th, and no value lifts the
// limit. With 5 the last day is the 2nd, which leaves one clip.
TEST_F(DeleteTest, ListingByClipDay) {
  auto t = tree();
  // This is later than every date used in the names, so a listing that went by modification time
  // would leave the dated clips out under each numeric limit.
  const auto modified_later = system_clock::from_time_t(1730000000);  // late October 2024
  for (const char* day : {"03", "04", "05", "07", "08"}) {
    t.file(std::string("TeslaCam/RecentClips/2024-10-") + day + "_10-00-00-front.mp4", 7, modified_later);
  }
  t.file("TeslaCam/RecentClips/2024-10-02.mp4", 1, modified_later);
  // 2024-10-03 20:00 UTC is already 4 October in Auckland.
  t.file("TeslaCam/RecentClips/undated.mp4", 1, system_clock::from_time_t(1727985600));
  t.file("TeslaCam/RecentClips/notes.txt", 1, modified_later);
  struct Case {
    std::optional<std::int64_t> days;
    std::vector<std::string> listed;
  } cases[] = {
      {3,
       {"2024-10-02.mp4", "2024-10-03_10-00-00-front.mp4", "2024-10-04_10-00-00-front.mp4", "undated.mp4"}},
      {0,
       {"2024-10-02.mp4", "2024-10-03_10-00-00-front.mp4", "2024-10-04_10-00-00-front.mp4",
        "2024-10-05_10-00-00-front.mp4", "2024-10-07_10-00-00-front.mp4", "undated.mp4"}},
      {-1,
       {"2024-10-02.mp4", "2024-10-03_10-00-00-front.mp4", "2024-10-04_10-00-00-front.mp4",
        "2024-10-05_10-00-00-front.mp4", "2024-10-07_10-00-00-front.mp4", "2024-10-08_10-00-00-front.mp4",
        "undated.mp4"}},
      {std::nullopt,
       {"2024-10-02.mp4", "2024-10-03_10-00-00-front.mp4", "2024-10-04_10-00-00-front.mp4",
        "2024-10-05_10-00-00-front.mp4", "2024-10-07_10-00-00-front.mp4", "2024-10-08_10-00-00-front.mp4",
        "undated.mp4"}},
      {5, {"2024-10-02.mp4"}},
  };
  // The 999 only labels the row without a limit in a failure message.
  for (const auto& c : cases) EXPECT_EQ(names(list(c.days)), c.listed) << (c.days ? *c.days : 999);
  // The text comparison also fixes the order of the keys. The path goes through json's own dump so
  // that backslashes in a Windows path are escaped as in the result.
  EXPECT_EQ(list(3)[0].dump(), R"({"name":"2024-10-02.mp4","path":)" + json(native(rc_ + "/2024-10-02.mp4")).dump() +
                                    R"(,"size_bytes":1})");
}

TEST_F(DeleteTest, ListingKeepsEveryCopyAndSkipsWhatTheWalkSkips) {
  auto t = tree();
  t.file("TeslaCam/RecentClips/a/x.mp4");
  t.file("TeslaCam/RecentClips/b/x.mp4");
  t.file("TeslaCam/RecentClips/SavedClips/s.mp4");  // listed, though its deletion is refused
  t.file("TeslaCam/RecentClips/.hidden/h.mp4");
  t.file("TeslaCam/SentryClips/e/x.mp4");
  if (testsupport::TeslacamTree::makes_links()) {
    t.symlink("TeslaCam/RecentClips/link.mp4", rc_ + "/a/x.mp4");
    t.symlink("TeslaCam/RecentClips/linkdir", rc_ + "/b");
  }
  const auto clips = list(std::nullopt);
  // The two clips named x.mp4 both stay, ordered by path after the equal name. This is an ASSERT
  // because the next lines index into the list.
  ASSERT_EQ(names(clips), (std::vector<std::string>{"s.mp4", "x.mp4", "x.mp4"}));
  EXPECT_EQ(clips[1]["path"], native(rc_ + "/a/x.mp4"));
  EXPECT_EQ(clips[2]["path"], native(rc_ + "/b/x.mp4"));
  EXPECT_TRUE(footage::list_deletable_clips(root_, {}, std::nullopt).empty());
  // Here the folder asked for is the parent of the allowed root. Containing the root is not
  // enough; the folder must lie within it.
  EXPECT_TRUE(footage::list_deletable_clips(fs::canonical(tmp_.path()).string(), {root_}, std::nullopt).empty());
  fs::remove_all(root_ + "/TeslaCam/RecentClips");
  EXPECT_TRUE(list(std::nullopt).empty());
}

TEST_F(DeleteTest, DeletionRemovesOnlyRecentClipsOnTheDrive) {
  auto t = tree();
  const auto clip = t.file("TeslaCam/RecentClips/a.mp4").string();
  const auto upper = t.file("TeslaCam/RecentClips/sub/B.MP4").string();
  // Each entry breaks one rule: a protected folder below or beside RecentClips, no RecentClips
  // folder at all, a wrong or absent extension, a directory named like a clip, or a place outside
  // the drive.
  const std::vector<std::string> kept = {
      t.file("TeslaCam/RecentClips/SavedClips/s.mp4").string(),
      t.file("TeslaCam/SentryClips/e/x.mp4").string(),
      t.file("TeslaCam/x.mp4").string(),
      t.file("TeslaCam/RecentClips/notes.txt").string(),
      t.file("TeslaCam/RecentClips/noext").string(),
      t.dir("TeslaCam/RecentClips/folder.mp4").string(),
      testsupport::TeslacamTree(tmp_.path()).file("RecentClips/outside.mp4").string(),
  };
  // A link to a clip that may itself be deleted: the link is refused and the clip stays.
  const auto target = t.file("TeslaCam/RecentClips/sub/target.mp4").string();
  const bool links = testsupport::TeslacamTree::makes_links();
  const auto link = links ? t.symlink("TeslaCam/RecentClips/link.mp4", target).string() : std::string();
  // The third path has dots but resolves to B.MP4 on the drive, so it is deleted. The fourth
  // climbs three levels to the temporary folder and names an existing clip below a RecentClips
  // folder there, so only the root check can refuse it.
  std::vector<std::string> paths = {clip,
                                    clip,  // gone by now
                                    root_ + "/TeslaCam/RecentClips/../RecentClips/sub/B.MP4",
                                    root_ + "/TeslaCam/RecentClips/../../../RecentClips/outside.mp4",
                                    "",
                                    "relative/a.mp4"};
  if (links) paths.push_back(link);
  std::vector<std::string> all = paths;
  all.insert(all.end(), kept.begin(), kept.end());
  // Two deletions succeed, a.mp4 once and B.MP4. The repeated a.mp4 counts as failed because the
  // file is gone, so without links 13 paths give 2 deleted and 11 failed.
  EXPECT_EQ(footage::delete_clips(all, {root_}).dump(), R"({"deleted":2,"failed":)" + std::to_string(all.size() - 2) + "}");
  EXPECT_FALSE(fs::exists(clip));
  EXPECT_FALSE(fs::exists(upper));
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  if (links) {
    // is_symlink looks at the link itself, while exists would follow it and could not show that
    // the link is still there.
    EXPECT_TRUE(fs::is_symlink(link));
  }
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(footage::delete_clips(std::vector<std::string>{}, {root_}).dump(), R"({"deleted":0,"failed":0})");
}

// The protected names count in the whole path, including folders above the drive's root. The clip
// can therefore be listed and still be refused, which the listing size of 1 and the failed count
// of 1 show together.
TEST_F(DeleteTest, DriveMountedBelowASavedClipsFolderRefusesEveryDeletion) {
  const std::string root = fs::canonical(tmp_.path()).string() + "/SavedClips/usb";
  const auto clip = testsupport::TeslacamTree(root).file("TeslaCam/RecentClips/a.mp4").string();
  ASSERT_EQ(footage::list_deletable_clips(root, {root}, std::nullopt).size(), 1u);
  EXPECT_EQ(footage::delete_clips(std::vector<std::string>{clip}, {root}).dump(), R"({"deleted":0,"failed":1})");
  EXPECT_TRUE(fs::exists(clip));
}

// Entries are handled in order and nothing is undone: a.mp4 is already deleted when the number 5
// throws, and b.mp4 is never reached. The last call shows that b.mp4 was deletable, so only the
// exception kept it.
TEST_F(DeleteTest, PageListWithANonTextEntryFailsAtThatEntry) {
  auto t = tree();
  const auto first = t.file("TeslaCam/RecentClips/a.mp4").string();
  const auto second = t.file("TeslaCam/RecentClips/b.mp4").string();
  EXPECT_THROW(footage::delete_clips(json::array({first, 5, second}), {root_}), std::invalid_argument);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
  EXPECT_EQ(footage::delete_clips(json::array({second}), {root_}).dump(), R"({"deleted":1,"failed":0})");
}

// A path is inside when some folder in it is named RecentClips and none is named SavedClips or
// SentryClips, whatever the letter case and whichever comes first.
TEST(InsideRecentClips, EveryFolderComponentCounts) {
  struct Case {
    const char* path;
    bool inside;
  } cases[] = {
      {"/media/u/TeslaCam/RecentClips/a.mp4", true},
      {"/media/u/recentclips/deep/er/a.mp4", true},
      {"/media/RECENTCLIPS/u/a.mp4", true},
      {"/media/u/TeslaCam/RecentClips", false},  // the last component itself does not count
      {"/media/u/TeslaCam/a.mp4", false},
      {"/media/u/RecentClips/SavedClips/a.mp4", false},
      {"/media/u/SentryClips/RecentClips/a.mp4", false},
      {"/savedclips/u/RecentClips/a.mp4", false},
      {"/media/u/RecentClips/x/sentryclips/a.mp4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(footage::_inside_recent_clips(c.path), c.inside) << c.path;
}

// The removal itself, given a path that no longer matches what the guard saw: nothing is removed
// through a link, whichever component it is.
TEST_F(DeleteTest, RemovalOpensEveryFolderWithoutFollowingALink) {
  // A separate temporary folder, so that the links made below lead right out of the drive's tree.
  const testsupport::TempDir outside_dir;
  const std::string outside = fs::canonical(outside_dir.path()).string();
  testsupport::TeslacamTree(outside).file("x/clip.mp4");
  tree().file("TeslaCam/RecentClips/clip.mp4");
  tree().file("TeslaCam/RecentClips/x/keep.mp4");
  const bool links = testsupport::TeslacamTree::makes_links();
  if (links) {
    tree().symlink("TeslaCam/RecentClips/swapped", outside + "/x");
    tree().symlink("TeslaCam/RecentClips/link.mp4", outside + "/x/clip.mp4");
  }
  // The order of the rows matters. The row that removes clip.mp4 comes last, because the row with
  // dots must be refused while the file it leads to still exists; otherwise it would fail merely
  // as missing.
  struct Case {
    std::string path;
    bool removed;
    bool needs_links = false;
  } cases[] = {
      {rc_ + "/swapped/clip.mp4", false, true},  // a folder that is now a link
      {rc_ + "/link.mp4", false, true},          // the last name is now a link
      {rc_ + "/x", false},                 // a folder
      {rc_ + "/x/../clip.mp4", false},     // not a resolved path
      {"TeslaCam/RecentClips/clip.mp4", false},
      {rc_ + "/missing.mp4", false},
      {rc_ + "/clip.mp4", true},
  };
  for (const auto& c : cases) {
    if (c.needs_links && !links) continue;
    EXPECT_EQ(core::storage::fs::remove_regular_file(c.path), c.removed) << c.path;
  }
  // The clip outside is the target of both link rows, so its survival shows that neither route
  // reached it.
  EXPECT_TRUE(fs::exists(outside + "/x/clip.mp4"));
  if (links) {
    EXPECT_TRUE(fs::is_symlink(rc_ + "/link.mp4"));
  }
  EXPECT_TRUE(fs::exists(rc_ + "/x/keep.mp4"));
  EXPECT_FALSE(fs::exists(rc_ + "/clip.mp4"));
}

}  // namespace
