// The path guard, tried the way an attacker would: "..", links at every depth, link roots,
// unplugged roots, missing files, folders where files are required.
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "core/storage/drives.h"
#include "fixtures/teslacam_tree.h"
#include "support/test_env.h"

namespace {

using core::storage::drives::_is_link_like;
using core::storage::drives::safe_external_path;
namespace fs = std::filesystem;

// Each test gets its own tree: outer_ holds the folder "drive", the one root that guard() passes,
// and beside it "other" with secret.mp4. Paths that leave the drive therefore lead to a file that
// exists, and a refusal cannot be put down to a missing target.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The guard answers with resolved paths. The temporary folder may itself be reached through a
    // link, so it is resolved first; otherwise the expected strings built from drive_ would not
    // match.
    outer_ = fs::canonical(tmp_.path()).string();
    drive_ = outer_ + "/drive";
    testsupport::TeslacamTree d(drive_);
    d.file("TeslaCam/RecentClips/clip.mp4");
    d.dir("TeslaCam/SavedClips");
    if (testsupport::TeslacamTree::makes_links()) {
      d.symlink("TeslaCam/RecentClips/linkdir", drive_ + "/TeslaCam/SavedClips");
      d.symlink("TeslaCam/linkfile.mp4", drive_ + "/TeslaCam/RecentClips/clip.mp4");
      // A relative target counts from the folder that holds the link, so this one leads to the
      // real clip.mp4 beside it.
      d.symlink("TeslaCam/RecentClips/relative.mp4", "clip.mp4");
      d.symlink("top", "TeslaCam");
      // Counted from drive_, where the link lies, "../other" is outer_/other.
      d.symlink("out", "../other");
      d.symlink("TeslaCam/RecentClips/outfile.mp4", outer_ + "/other/secret.mp4");
      d.symlink("dangling.mp4", drive_ + "/nowhere.mp4");
      // A link to itself: following it never reaches an entry, so resolution has to fail rather
      // than go on.
      d.symlink("loop", "loop");
    }
    // This tree is rooted at outer_, so the file lands outside the drive. The links to it above
    // may be made first, because a symbolic link does not need its target to exist.
    testsupport::TeslacamTree(outer_).file("other/secret.mp4");
  }

  // The guard's answer is in the system's own form; the paths handed to it may use "/" anywhere.
  static std::string native(const std::string& path) { return testsupport::native_path(path); }

  std::optional<std::string> guard(const std::string& path, bool regular_file = false) {
    return safe_external_path(path, {drive_}, regular_file);
  }

  testsupport::TempDir tmp_;
  std::string outer_, drive_;
};

TEST_F(GuardTest, AdmitsPathsBelowTheRootInResolvedForm) {
  // Both path and expected are appended to drive_. The empty path is the root itself, which is
  // admitted as long as no regular file is asked for. The last case goes down two folders, up two
  // to the drive and down again, so it never rises above the root.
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
    EXPECT_EQ(guard(drive_ + c.path, c.regular_file), native(drive_ + c.expected)) << c.path;
  }
}

TEST_F(GuardTest, RefusesEscapesLinksAndWrongKinds) {
  // The path through other/../drive resolves to a folder inside the drive and is still refused, as
  // its names do not begin with those of the root. The last path needs its explicit length: 9
  // characters of "/TeslaCam", the zero character and 23 more make 33. Without the length the
  // string would end at the zero character and name the folder TeslaCam, which is admitted.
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
      // outside every root, and a name the system cannot hold
      {outer_ + "/other/secret.mp4", true},
      {drive_ + std::string("/TeslaCam\0/../../other/secret.mp4", 33), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guard(c.path, c.regular_file), std::nullopt) << c.path << " regular_file=" << c.regular_file;
  }
  // The links of the drive: on Windows their kin, reparse points, are tried in drives_guard_win_test.
  if (!testsupport::TeslacamTree::makes_links()) return;
  // Where the target exists, some case asks for the kind it has, so the link alone must bring the
  // refusal. In the case with "..", linkdir leads to SavedClips, ".." from there is TeslaCam, and
  // RecentClips/clip.mp4 below that is a real file of the drive.
  const Case link_cases[] = {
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
      {drive_ + "/loop/x.mp4", false},
  };
  for (const auto& c : link_cases) {
    EXPECT_EQ(guard(c.path, c.regular_file), std::nullopt) << c.path << " regular_file=" << c.regular_file;
  }
}

TEST_F(GuardTest, EmptyRootsAdmitNothing) {
  EXPECT_EQ(safe_external_path(drive_ + "/TeslaCam", {}), std::nullopt);
}

TEST_F(GuardTest, RelativePathsCountFromTheCurrentFolder) {
  // The current folder belongs to the whole process. All three answers are taken first and the old
  // folder is put back before they are checked, so later tests do not start inside a temporary
  // folder.
  const auto old = fs::current_path();
  fs::current_path(drive_ + "/TeslaCam");
  const auto inside = guard("RecentClips/clip.mp4", true);
  // From drive_/TeslaCam the two steps up reach outer_, so this names the existing
  // other/secret.mp4.
  const auto up = guard("../../other/secret.mp4", true);
  fs::current_path(outer_);
  const auto outside = guard("other/secret.mp4", true);
  fs::current_path(old);
  EXPECT_EQ(inside, native(drive_ + "/TeslaCam/RecentClips/clip.mp4"));
  EXPECT_EQ(up, std::nullopt);
  EXPECT_EQ(outside, std::nullopt);
}

TEST_F(GuardTest, RootThatIsALinkOrLiesBelowOneAdmitsWhatIsBelowIt) {
  if (!testsupport::TeslacamTree::makes_links()) GTEST_SKIP() << "the tests make no symbolic links on Windows";
  fs::create_directory_symlink(drive_, outer_ + "/rootlink");
  fs::create_directory_symlink(outer_, outer_ + "/alias");
  // The answer is spelt with drive_ and not with rootlink: links in the root are resolved away in
  // what the guard returns.
  EXPECT_EQ(safe_external_path(outer_ + "/rootlink/TeslaCam/RecentClips/clip.mp4", {outer_ + "/rootlink"}, true),
            drive_ + "/TeslaCam/RecentClips/clip.mp4");
  // Here the link lies above the root, in the part of the path that leads to it.
  EXPECT_EQ(safe_external_path(outer_ + "/alias/drive/TeslaCam", {outer_ + "/alias/drive"}),
            drive_ + "/TeslaCam");
  // The link root is trusted, not what lies below it.
  EXPECT_EQ(safe_external_path(outer_ + "/rootlink/top", {outer_ + "/rootlink"}), std::nullopt);
}

TEST_F(GuardTest, UnpluggedRootIsSkippedAndOthersStillTried) {
  // The first root does not exist, the second exists but does not hold the clip, and the third
  // admits it. Neither a failure nor a mismatch may end the search.
  const std::vector<std::string> roots = {outer_ + "/unplugged", outer_ + "/other", drive_};
  EXPECT_EQ(safe_external_path(drive_ + "/TeslaCam/RecentClips/clip.mp4", roots, true),
            native(drive_ + "/TeslaCam/RecentClips/clip.mp4"));
  // The answer does not depend on which root admits the path.
  EXPECT_EQ(safe_external_path(drive_ + "/TeslaCam/RecentClips/clip.mp4", {drive_ + "/TeslaCam", drive_}, true),
            safe_external_path(drive_ + "/TeslaCam/RecentClips/clip.mp4", {drive_}, true));
}

TEST_F(GuardTest, StagingFolderAsExtraRootAdmitsOnlyWhileItExists) {
  const std::string staging = outer_ + "/home/.corvaz/upload_staging";
  const std::vector<std::string> roots = {drive_, staging};
  EXPECT_EQ(safe_external_path(staging + "/x.sei", roots, true), std::nullopt);
  testsupport::TeslacamTree(staging).file("x.sei");
  EXPECT_EQ(safe_external_path(staging + "/x.sei", roots, true), native(staging + "/x.sei"));
  EXPECT_EQ(safe_external_path(staging + "/x.sei", {drive_}, true), std::nullopt);
  // Three steps up from upload_staging pass .corvaz and home and end at outer_, so the path names
  // the existing secret.mp4 and is refused for leaving its root.
  EXPECT_EQ(safe_external_path(staging + "/../../../other/secret.mp4", roots, true), std::nullopt);
}

TEST_F(GuardTest, LinkLikeMeansUnreadableOrSymbolicLink) {
  EXPECT_FALSE(_is_link_like(drive_ + "/TeslaCam"));
  EXPECT_FALSE(_is_link_like(drive_ + "/TeslaCam/RecentClips/clip.mp4"));
  // An entry that cannot be read counts as a link, so a caller that refuses links refuses it too.
  EXPECT_TRUE(_is_link_like(drive_ + "/missing"));
  if (!testsupport::TeslacamTree::makes_links()) return;
  EXPECT_TRUE(_is_link_like(drive_ + "/top"));
  EXPECT_TRUE(_is_link_like(drive_ + "/dangling.mp4"));
}

// The strict resolution follows links name by name from the folder it has reached: what it
// gives, and what it refuses, is what the system's own canonical form gives and refuses.
TEST_F(GuardTest, StrictResolutionAgreesWithTheSystemsCanonicalForm) {
  if (platform::os::current_os() == platform::os::Os::windows) GTEST_SKIP() << "Windows resolves by handle";
  if (!testsupport::TeslacamTree::makes_links()) GTEST_SKIP() << "no links here";
  testsupport::TeslacamTree d(drive_);
  // chain1 leads through chain2 and top to TeslaCam/RecentClips. "/chain1/../SavedClips" must then
  // give TeslaCam/SavedClips; dropping "chain1/.." from the text would look for SavedClips
  // directly below the drive, where there is none.
  d.symlink("chain1", "chain2");
  d.symlink("chain2", "top/RecentClips");
  d.symlink("abs", outer_ + "/other");
  d.symlink("slash", "TeslaCam/");
  d.symlink("updir", "TeslaCam/RecentClips/..");
  // An absolute target restarts the walk at "/", where ".." stays in place. "/rootlink" followed
  // by outer_ and "/other" thus comes back to the folder beside the drive.
  d.symlink("rootlink", "/");
  const std::vector<std::string> rels = {
      "", "/TeslaCam", "/TeslaCam/RecentClips/clip.mp4", "/top/RecentClips/../SavedClips", "/chain1/clip.mp4",
      "/chain1/../SavedClips", "/chain1/linkdir/..", "/abs/secret.mp4", "/out/secret.mp4", "/out/..", "/slash",
      "/slash/RecentClips", "/updir/SavedClips", "/rootlink", "/rootlink/..", "/rootlink" + outer_ + "/other",
      "/TeslaCam/RecentClips/clip.mp4/..", "/TeslaCam/RecentClips/relative.mp4", "/TeslaCam/linkfile.mp4",
      "/dangling.mp4", "/loop", "/loop/x", "/missing/..", "/../drive/TeslaCam", "/../../../../../../..",
  };
  std::vector<std::string> paths = {".", "no-such-folder/..", "../.."};  // from the current folder
  for (const auto& rel : rels) paths.push_back(drive_ + rel);
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    std::error_code ec;
    // No expected values are written down: the system's answer for the same path is the measure.
    // The form with an error code reports a failure without throwing, and only the fact of failure
    // is compared, not its reason.
    const auto want = fs::canonical(path, ec);
    const auto got = core::storage::fs::resolve_strict(path);
    if (ec) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      EXPECT_EQ(got, want.string());
    }
  }
}

// ---- Windows rules, on an injected file system ------------------------------------------------

using core::storage::fs::AbsoluteForm;
using core::storage::fs::absolute_form_in;
using platform::os::Os;

TEST(WindowsPathForm, AnchorsSeparatorsAndCurrentFolder) {
  // The current folder and the system are arguments, so these rules can be tried anywhere. In the
  // second case the empty part and "." are dropped but ".." is kept, leaving TeslaCam, x, ".." and
  // y: 4 names. "E:TeslaCam" counts from the current folder when that is on E:, while "F:TeslaCam"
  // starts at the top of F:. For a network path, server and share together are the anchor, so
  // "//nas/share" has 0 names.
  struct Case {
    const char* path;
    const char* cwd;
    const char* text;
    std::size_t names;
  } cases[] = {
      {"E:\\TeslaCam\\RecentClips\\", "C:\\Users", "E:\\TeslaCam\\RecentClips", 2},
      {"e:/TeslaCam//./x/../y", "C:\\", "e:\\TeslaCam\\x\\..\\y", 4},
      {"TeslaCam\\a.mp4", "E:\\", "E:\\TeslaCam\\a.mp4", 2},
      {"\\TeslaCam", "E:\\Deep\\Down", "E:\\TeslaCam", 1},
      {"E:TeslaCam", "E:\\Deep", "E:\\Deep\\TeslaCam", 2},
      {"F:TeslaCam", "E:\\Deep", "F:\\TeslaCam", 1},
      {"\\\\nas\\share\\TeslaCam", "C:\\", "\\\\nas\\share\\TeslaCam", 1},
      {"//nas/share", "C:\\", "\\\\nas\\share\\", 0},
  };
  for (const auto& c : cases) {
    const auto form = absolute_form_in(c.path, c.cwd, Os::windows);
    EXPECT_EQ(form.text(), c.text) << c.path;
    EXPECT_EQ(form.names.size(), c.names) << c.path;
  }
  EXPECT_EQ(absolute_form_in("a/./b//", "/media/x", Os::linux_os).text(), "/media/x/a/b");
}

TEST(WindowsPathForm, LexicalComparisonFoldsCaseOnlyWhenAsked) {
  const auto drive = absolute_form_in("E:\\", "C:\\", Os::windows);
  const auto clip = absolute_form_in("e:/teslacam/A.mp4", "C:\\", Os::windows);
  EXPECT_TRUE(core::storage::drives::lexically_under(clip, drive, true));
  // Unfolded, the two already differ in the drive letter, "e:" against "E:".
  EXPECT_FALSE(core::storage::drives::lexically_under(clip, drive, false));
  EXPECT_FALSE(core::storage::drives::lexically_under(drive, clip, true));
}

// A small Windows volume: names compared without case, stored case returned on resolution,
// junctions carrying the reparse-point attribute.
class FakeWindowsFs {
 public:
  struct Node {
    std::string stored;
    bool is_dir = true;
    std::optional<std::string> junction;  // target of a reparse point
  };
  // Parents are not added along with an entry. resolve() looks up the anchor and each name on the
  // way, so a test must add every level, from "E:\\" down, or nothing below the gap can be
  // reached.
  void add(const std::string& stored, bool is_dir = true, std::optional<std::string> junction = {}) {
    nodes_[key(form(stored))] = Node{stored, is_dir, std::move(junction)};
  }
  // The functions returned hold a pointer to this volume, which must outlive them; cwd is copied
  // into the first one.
  core::storage::drives::GuardFs guard_fs(std::string cwd) const {
    return {[cwd](const std::string& p) { return std::optional<AbsoluteForm>(absolute_form_in(p, cwd, Os::windows)); },
            [this](const std::string& p) { return resolve(p, 0); },
            [this](const std::string& p) {
              // The entry is looked up where the text puts it, without following junctions, so a
              // junction is seen as itself. A missing entry counts as a link, as with
              // _is_link_like.
              const auto* n = find(lexical(form(p)));
              return n == nullptr || n->junction.has_value();
            },
            [this](const std::string& p) {
              const auto r = resolve(p, 0);
              const auto* n = r ? find(form(*r)) : nullptr;
              return n != nullptr && !n->is_dir;
            },
            true,
            nullptr};
  }

 private:
  // The fixed current folder matters only for relative paths: here they would count from C:, not
  // from the cwd given to guard_fs().
  static AbsoluteForm form(const std::string& p) { return absolute_form_in(p, "C:\\", Os::windows); }
  // Lower-casing the key makes the lookup ignore case: "E:\\TeslaCam" and "e:/teslacam" share one
  // key, and adding both would keep only the later node.
  static std::string key(const AbsoluteForm& f) { return core::storage::fs::lower(f.text()); }
  // Folds ".." by the text alone, and drops it at the anchor: teslacam, "..", TeslaCam becomes
  // TeslaCam. resolve() instead steps up from the folder it has really reached.
  static AbsoluteForm lexical(AbsoluteForm f) {
    std::vector<std::string> names;
    for (const auto& n : f.names) {
      if (n != "..") {
        names.push_back(n);
      } else if (!names.empty()) {
        names.pop_back();
      }
    }
    f.names = names;
    return f;
  }
  const Node* find(const AbsoluteForm& f) const {
    const auto it = nodes_.find(key(f));
    return it == nodes_.end() ? nullptr : &it->second;
  }
  std::optional<std::string> resolve(const std::string& p, int depth) const {
    // depth counts nested junctions. The limit turns junctions that lead to each other into a
    // failure instead of endless recursion.
    if (depth > 8) return std::nullopt;
    const auto f = form(p);
    // A drive that was never added has no anchor node, which is how an unplugged root looks here.
    const auto* anchor = find(AbsoluteForm{f.anchor, {}, '\\'});
    if (anchor == nullptr) return std::nullopt;
    AbsoluteForm current = form(anchor->stored);
    for (const auto& name : f.names) {
      if (name == "..") {
        // Past a junction this is the parent of its target: "E:\\Out\\.." first moves to C:\\Users
        // and then up to C:\\.
        if (!current.names.empty()) current.names.pop_back();
        continue;
      }
      AbsoluteForm next = current;
      next.names.push_back(name);
      const auto* n = find(next);
      // Each name must exist, even one that a following ".." would step back over.
      if (n == nullptr) return std::nullopt;
      if (n->junction) {
        const auto target = resolve(*n->junction, depth + 1);
        if (!target) return std::nullopt;
        current = form(*target);
      } else {
        // Taking the stored path, not the name asked for, is what turns CLIP.MP4 into Clip.mp4 in
        // the answer.
        current = form(n->stored);
      }
    }
    return current.text();
  }
  std::map<std::string, Node> nodes_;
};

TEST(WindowsGuard, SpellingAndCaseOfThePageDoNotMatterJunctionsDo) {
  FakeWindowsFs vol;
  vol.add("C:\\");
  vol.add("C:\\Users");
  vol.add("C:\\Users\\secret.mp4", false);
  vol.add("E:\\");
  vol.add("E:\\TeslaCam");
  vol.add("E:\\TeslaCam\\RecentClips");
  vol.add("E:\\TeslaCam\\RecentClips\\Clip.mp4", false);
  // Jump stays inside the drive and Out leaves it; the guard must refuse both, and also what lies
  // below them.
  vol.add("E:\\TeslaCam\\Jump", true, "E:\\TeslaCam\\RecentClips");
  vol.add("E:\\Out", true, "C:\\Users");
  const auto gfs = vol.guard_fs("E:\\");
  const auto guard = [&](const std::string& p, const std::vector<std::string>& roots, bool file) {
    return core::storage::drives::safe_external_path(p, roots, file, gfs);
  };
  const std::string clip = "E:\\TeslaCam\\RecentClips\\Clip.mp4";
  EXPECT_EQ(guard("e:/teslacam/recentclips/CLIP.MP4", {"E:\\"}, true), clip);
  // A root given as a bare drive letter, in the other case, stands for the top of that drive.
  EXPECT_EQ(guard(clip, {"e:"}, true), clip);
  EXPECT_EQ(guard("TeslaCam\\RecentClips\\Clip.mp4", {"E:\\"}, true), clip);
  EXPECT_EQ(guard("E:\\teslacam\\..\\TeslaCam", {"E:\\"}, false), "E:\\TeslaCam");
  EXPECT_EQ(guard("E:\\TeslaCam\\Jump", {"E:\\"}, false), std::nullopt);
  EXPECT_EQ(guard("E:\\TeslaCam\\Jump\\Clip.mp4", {"E:\\"}, true), std::nullopt);
  EXPECT_EQ(guard("E:\\Out\\secret.mp4", {"E:\\"}, true), std::nullopt);
  EXPECT_EQ(guard("C:\\Users\\secret.mp4", {"E:\\"}, true), std::nullopt);
  EXPECT_EQ(guard("E:\\TeslaCam", {"E:\\"}, true), std::nullopt);
  EXPECT_EQ(guard("E:\\TeslaCam", {"F:\\", "E:\\"}, false), "E:\\TeslaCam");
}

}  // namespace
