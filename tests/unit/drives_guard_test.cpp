// The path guard, tried the way an attacker would: "..", links at every depth, link roots,
// unplugged roots, missing files, folders where files are required.
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/storage/drives.h"
#include "fixtures/teslacam_tree.h"
#include "support/test_env.h"

namespace {

using core::storage::drives::_is_link_like;
using core::storage::drives::safe_external_path;
namespace fs = std::filesystem;

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    outer_ = fs::canonical(tmp_.path()).string();
    drive_ = outer_ + "/drive";
    testsupport::TeslacamTree d(drive_);
    d.file("TeslaCam/RecentClips/clip.mp4");
    d.dir("TeslaCam/SavedClips");
    d.symlink("TeslaCam/RecentClips/linkdir", drive_ + "/TeslaCam/SavedClips");
    d.symlink("TeslaCam/linkfile.mp4", drive_ + "/TeslaCam/RecentClips/clip.mp4");
    d.symlink("TeslaCam/RecentClips/relative.mp4", "clip.mp4");
    d.symlink("top", "TeslaCam");
    d.symlink("out", "../other");
    d.symlink("TeslaCam/RecentClips/outfile.mp4", outer_ + "/other/secret.mp4");
    d.symlink("dangling.mp4", drive_ + "/nowhere.mp4");
    testsupport::TeslacamTree(outer_).file("other/secret.mp4");
  }

  std::optional<std::string> guard(const std::string& path, bool regular_file = false) {
    return safe_external_path(path, {drive_}, regular_file);
  }

  testsupport::TempDir tmp_;
  std::string outer_, drive_;
};

TEST_F(GuardTest, AdmitsPathsBelowTheRootInResolvedForm) {
  struct Case {
    std::string path;
    bool regular_file;
    std::string expected;  // below drive_
  } cases[] = {
      {"", false, ""},
      {"/", false, ""},
      {"/TeslaCam", false, "/TeslaCam"},
      {"/TeslaCam/", false, "/TeslaCam"},
      {"//TeslaCam/./RecentClips//clip.mp4", true, "/TeslaCam/RecentClips/clip.mp4"},
      {"/TeslaCam/../TeslaCam", false, "/TeslaCam"},
      {"/TeslaCam/RecentClips/../../TeslaCam/RecentClips/clip.mp4", true, "/TeslaCam/RecentClips/clip.mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guard(drive_ + c.path, c.regular_file), drive_ + c.expected) << c.path;
  }
}

TEST_F(GuardTest, RefusesEscapesLinksAndWrongKinds) {
  struct Case {
    std::string path;
    bool regular_file;
  } cases[] = {
      // a folder is not a regular file; the root itself neither
      {drive_, true},
      {drive_ + "/TeslaCam", true},
      // missing, whatever the flag
      {drive_ + "/missing.mp4", false},
      {drive_ + "/missing.mp4", true},
      // ".." that leaves the root once resolved, or as written
      {drive_ + "/../other/secret.mp4", true},
      {drive_ + "/TeslaCam/../../other/secret.mp4", false},
      {outer_ + "/other/../drive/TeslaCam", false},
      // a link at the first depth, in the middle, at the last component
      {drive_ + "/top", false},
      {drive_ + "/top/RecentClips/clip.mp4", true},
      {drive_ + "/TeslaCam/RecentClips/linkdir", false},
      {drive_ + "/TeslaCam/linkfile.mp4", true},
      {drive_ + "/TeslaCam/linkfile.mp4", false},
      {drive_ + "/TeslaCam/RecentClips/relative.mp4", true},
      // a link stepped through with ".." that resolves back inside the drive
      {drive_ + "/TeslaCam/RecentClips/linkdir/../RecentClips/clip.mp4", true},
      // links out of the drive
      {drive_ + "/out", false},
      {drive_ + "/out/secret.mp4", true},
      {drive_ + "/TeslaCam/RecentClips/outfile.mp4", true},
      {drive_ + "/dangling.mp4", false},
      // outside every root, and a name the system cannot hold
      {outer_ + "/other/secret.mp4", true},
      {drive_ + std::string("/TeslaCam\0/../../other/secret.mp4", 33), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guard(c.path, c.regular_file), std::nullopt) << c.path << " regular_file=" << c.regular_file;
  }
}

TEST_F(GuardTest, EmptyRootsAdmitNothing) {
  EXPECT_EQ(safe_external_path(drive_ + "/TeslaCam", {}), std::nullopt);
}

TEST_F(GuardTest, RelativePathsCountFromTheCurrentFolder) {
  const auto old = fs::current_path();
  fs::current_path(drive_ + "/TeslaCam");
  const auto inside = guard("RecentClips/clip.mp4", true);
  const auto up = guard("../../other/secret.mp4", true);
  fs::current_path(outer_);
  const auto outside = guard("other/secret.mp4", true);
  fs::current_path(old);
  EXPECT_EQ(inside, drive_ + "/TeslaCam/RecentClips/clip.mp4");
  EXPECT_EQ(up, std::nullopt);
  EXPECT_EQ(outside, std::nullopt);
}

TEST_F(GuardTest, RootThatIsALinkOrLiesBelowOneAdmitsWhatIsBelowIt) {
  fs::create_directory_symlink(drive_, outer_ + "/rootlink");
  fs::create_directory_symlink(outer_, outer_ + "/alias");
  EXPECT_EQ(safe_external_path(outer_ + "/rootlink/TeslaCam/RecentClips/clip.mp4", {outer_ + "/rootlink"}, true),
            drive_ + "/TeslaCam/RecentClips/clip.mp4");
  EXPECT_EQ(safe_external_path(outer_ + "/alias/drive/TeslaCam", {outer_ + "/alias/drive"}),
            drive_ + "/TeslaCam");
  // The link root is trusted, not what lies below it.
  EXPECT_EQ(safe_external_path(outer_ + "/rootlink/top", {outer_ + "/rootlink"}), std::nullopt);
}

TEST_F(GuardTest, UnpluggedRootIsSkippedAndOthersStillTried) {
  const std::vector<std::string> roots = {outer_ + "/unplugged", outer_ + "/other", drive_};
  EXPECT_EQ(safe_external_path(drive_ + "/TeslaCam/RecentClips/clip.mp4", roots, true),
            drive_ + "/TeslaCam/RecentClips/clip.mp4");
  // The answer does not depend on which root admits the path.
  EXPECT_EQ(safe_external_path(drive_ + "/TeslaCam/RecentClips/clip.mp4", {drive_ + "/TeslaCam", drive_}, true),
            safe_external_path(drive_ + "/TeslaCam/RecentClips/clip.mp4", {drive_}, true));
}

TEST_F(GuardTest, StagingFolderAsExtraRootAdmitsOnlyWhileItExists) {
  const std::string staging = outer_ + "/home/.corvaz/upload_staging";
  const std::vector<std::string> roots = {drive_, staging};
  EXPECT_EQ(safe_external_path(staging + "/x.sei", roots, true), std::nullopt);
  testsupport::TeslacamTree(staging).file("x.sei");
  EXPECT_EQ(safe_external_path(staging + "/x.sei", roots, true), staging + "/x.sei");
  EXPECT_EQ(safe_external_path(staging + "/x.sei", {drive_}, true), std::nullopt);
  EXPECT_EQ(safe_external_path(staging + "/../../../other/secret.mp4", roots, true), std::nullopt);
}

TEST_F(GuardTest, LinkLikeMeansUnreadableOrSymbolicLink) {
  EXPECT_FALSE(_is_link_like(drive_ + "/TeslaCam"));
  EXPECT_FALSE(_is_link_like(drive_ + "/TeslaCam/RecentClips/clip.mp4"));
  EXPECT_TRUE(_is_link_like(drive_ + "/top"));
  EXPECT_TRUE(_is_link_like(drive_ + "/dangling.mp4"));
  EXPECT_TRUE(_is_link_like(drive_ + "/missing"));
}

}  // namespace
