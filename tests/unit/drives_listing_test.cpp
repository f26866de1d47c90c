// Folder listings and drive checks on real folders.
#include <gtest/gtest.h>

#include "core/storage/drives.h"
#include "core/storage/fs_ops.h"
#include "fixtures/teslacam_tree.h"
#include "platform/os.h"
#include "support/test_env.h"

namespace {

namespace drives = core::storage::drives;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Keeps the order of the items, so one comparison against a list checks both which entries were
// reported and how they were sorted.
std::vector<std::string> names(const drives::json& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item["name"].get<std::string>());
  return out;
}

class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temp path is resolved first, so expected paths built from root_ hold no links. The extra
    // "/drive" level leaves an existing parent folder that lies outside roots_, which the refusal
    // test needs.
    root_ = fs::canonical(tmp_.path()).string() + "/drive";
    fs::create_directories(root_);
    roots_ = {root_};
  }
  // A path below the drive as the listing reports it, as JSON text.
  std::string path_text(const std::string& rel) const { return drives::json(testsupport::native_path(root_ + rel)).dump(); }

  testsupport::TempDir tmp_;
  // Berlin's rules as a POSIX string, which the Windows C library reads too (by name, but with
  // the US's change dates: the times below lie in summer under both).
  testsupport::ScopedEnv tz_{"TZ", "CET-1CEST,M3.5.0,M10.5.0/3"};
  std::string root_;
  std::vector<std::string> roots_;
};

TEST_F(ListingTest, ListFilesFoldersFirstThenLowerCasedNames) {
  testsupport::TeslacamTree t(root_);
  // 2024-05-01 12:34:56 UTC is 14:34 in Berlin (summer time).
  const auto when = Clock::from_time_t(1714566896);
  // The names tell a lower-cased sort from a plain one: "Beta" would come before "alpha.MP4" by
  // raw code points, but "beta" follows "archive.tar.gz". "älter" comes after "zeta" because ä
  // lies above z. ".Trashes" must not be listed.
  t.dir("Zeta");
  t.dir("älter");
  t.dir(".Trashes");
  t.file("alpha.MP4", 1536, when);
  t.file("Beta", 3, when);
  t.file("archive.tar.gz", 0, when);
  t.file("dot.", 0, when);
  // The expected list names no link, so it holds whether or not the links could be made.
  if (testsupport::TeslacamTree::makes_links()) {
    t.symlink("linked", root_ + "/Zeta");
    t.symlink("linked.mp4", root_ + "/alpha.MP4");
  }
  // dir() takes no time here, so the folder gets its own; the "14:34" expected for items[0]
  // depends on it.
  t.set_mtime("Zeta", when);

  const auto items = drives::list_files(root_, roots_);
  // Windows drops the trailing dot of a file name: "dot." is stored as "dot" (no extension either way).
  const std::string dot = platform::os::current_os() == platform::os::Os::windows ? "dot" : "dot.";
  EXPECT_EQ(names(items), (std::vector<std::string>{"Zeta", "älter", "alpha.MP4", "archive.tar.gz", "Beta", dot}));
  // Comparing the dumped text pins the key order and the two spaces between date and time as well.
  // A folder has an empty size text and 0 bytes.
  EXPECT_EQ(items[0].dump(), R"({"name":"Zeta","path":)" + path_text("/Zeta") +
                                 R"(,"is_dir":true,"size":"","size_bytes":0,"type":"Folder","modified":"2024-05-01  14:34"})");
  // 1536 / 1024 = 1.5, hence "1.5 KB". The type upper-cases the extension.
  EXPECT_EQ(items[2].dump(), R"({"name":"alpha.MP4","path":)" + path_text("/alpha.MP4") +
                                 R"(,"is_dir":false,"size":"1.5 KB","size_bytes":1536,"type":"MP4 File","modified":"2024-05-01  14:34"})");
  // Only the last extension counts: "archive.tar.gz" is a GZ file.
  EXPECT_EQ(items[3]["type"], "GZ File");
  EXPECT_EQ(items[4]["type"], "File");
  EXPECT_EQ(items[5]["type"], "File");
}

TEST_F(ListingTest, RefusedOrUnlistablePathsGiveEmptyOrFalse) {
  testsupport::TeslacamTree t(root_);
  t.file("clip.mp4");
  t.dir("TeslaCam/RecentClips");
  const std::string outside = fs::canonical(tmp_.path()).string();
  // The file lies inside an allowed root, so it is refused for not being a folder.
  EXPECT_TRUE(drives::list_files(root_ + "/clip.mp4", roots_).empty());
  EXPECT_FALSE(drives::is_drive_readable(root_ + "/clip.mp4", roots_));
  // This folder exists and holds the drive, so the empty result comes from the roots check and not
  // from a missing path.
  EXPECT_TRUE(drives::list_files(outside, roots_).empty());
  EXPECT_TRUE(drives::list_all_files(outside, roots_).empty());
  EXPECT_FALSE(drives::is_drive_readable(outside, roots_));
  EXPECT_TRUE(drives::is_drive_readable(root_, roots_));
  EXPECT_TRUE(drives::is_drive_readable(root_ + "/TeslaCam", roots_));
  // An empty list of roots allows nothing, not even the drive itself.
  EXPECT_FALSE(drives::is_drive_readable(root_, {}));
}

TEST_F(ListingTest, ListAllFilesWalksInCodePointOrderParentsFilesFirst) {
  testsupport::TeslacamTree t(root_);
  t.file("B.mp4");
  t.file("a.mp4");
  t.file(".hidden.mp4");
  t.file("sub/z.mp4");
  t.file("sub/deeper/y.mp4");
  t.file("Sub2/x.mp4");
  t.file(".Trash/t.mp4");
  t.file("elsewhere/real.mp4");
  if (testsupport::TeslacamTree::makes_links()) {
    t.symlink("linkdir", root_ + "/elsewhere");
    t.symlink("link.mp4", root_ + "/a.mp4");
    t.symlink("sub/out", "/etc");
  }
  const auto items = drives::list_all_files(root_, roots_);
  // Case counts here, unlike in list_files: B (0x42) sorts before a (0x61), and the folders run
  // Sub2, elsewhere, sub. A folder's own files come before its subfolders', so z.mp4 precedes
  // y.mp4. Dot names and links are absent; following "linkdir" would report real.mp4 twice.
  EXPECT_EQ(names(items), (std::vector<std::string>{"B.mp4", "a.mp4", "x.mp4", "real.mp4", "z.mp4", "y.mp4"}));
  EXPECT_EQ(items[4]["path"], testsupport::native_path(root_ + "/sub/z.mp4"));
  EXPECT_EQ(items[4]["type"], "MP4 File");
}

TEST_F(ListingTest, TeslaStructureLooksExactlyTwoLevelsDown) {
  struct Case {
    std::string name;
    std::function<void(testsupport::TeslacamTree&)> build;
    bool ok;
    // A null reason stands for JSON null in the expected result.
    const char* reason;
    bool needs_links = false;
  } cases[] = {
      {"usual", [](auto& t) { t.dir("TeslaCam/RecentClips"); }, true, nullptr},
      {"any case", [](auto& t) { t.dir("teslacam/RECENTCLIPS"); }, true, nullptr},
      {"empty RecentClips passes", [](auto& t) { t.dir("TESLACAM/recentclips"); }, true, nullptr},
      {"nothing", [](auto&) {}, false, "no_teslacam"},
      {"file named TeslaCam", [](auto& t) { t.file("TeslaCam"); }, false, "no_teslacam"},
      {"one level deeper", [](auto& t) { t.dir("x/TeslaCam/RecentClips"); }, false, "no_teslacam"},
      {"link named TeslaCam",
       [](auto& t) {
         // The link's target has its own RecentClips, so a check that followed links would pass
         // this case.
         t.dir("real/RecentClips");
         t.symlink("TeslaCam", "real");
       },
       false, "no_teslacam", true},
      {"no RecentClips", [](auto& t) { t.dir("TeslaCam/SentryClips"); }, false, "no_recentclips"},
      {"RecentClips a file", [](auto& t) { t.file("TeslaCam/RecentClips"); }, false, "no_recentclips"},
      {"RecentClips a link",
       [](auto& t) {
         t.dir("TeslaCam/other");
         t.symlink("TeslaCam/RecentClips", "other");
       },
       false, "no_recentclips", true},
  };
  for (const auto& c : cases) {
    if (c.needs_links && !testsupport::TeslacamTree::makes_links()) continue;
    // Each case gets a fresh folder, so nothing built for one row can satisfy or spoil the next.
    testsupport::TempDir dir;
    const std::string root = fs::canonical(dir.path()).string();
    testsupport::TeslacamTree t(root);
    c.build(t);
    const auto r = drives::check_tesla_structure(root, {root});
    // The null test comes first because a JSON string cannot be built from a null pointer.
    const drives::json expected = {{"ok", c.ok}, {"reason", c.reason ? drives::json(c.reason) : drives::json()}};
    EXPECT_EQ(r.dump(), expected.dump()) << c.name;
  }
  // A refused root has its own reason, distinct from "no_teslacam", which is given for a readable
  // drive without the folder.
  EXPECT_EQ(drives::check_tesla_structure(root_, {}).dump(), R"({"ok":false,"reason":"unreadable"})");
}

TEST(LowerCase, UnicodeLettersAndInvalidBytes) {
  using core::storage::fs::lower;
  EXPECT_EQ(lower("ÄÖÜ TeslaCam RECENTCLIPS"), "äöü teslacam recentclips");
  // The bytes 0xff and 0xfe never occur in valid UTF-8. They must pass through unchanged, while
  // the letters on both sides are still lowered.
  EXPECT_EQ(lower("ΣΑΒ\xff\xfeX"), "σαβ\xff\xfex");
  EXPECT_EQ(core::storage::fs::upper("mp4 ä"), "MP4 Ä");
}

}  // namespace
