// A real drive end to end: an ext4 image loop-mounted under a /media/ folder whose name holds
// blanks, filled with a dashcam tree, seen by detection, listed, scanned, cleaned, then pulled;
// a deletion racing a folder swapped for a link; bind mounts of the drive under /media.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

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

// Keeps the array's order, so comparing the result with a literal list checks sorting as well as
// content.
std::vector<std::string> names(const json& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item["name"]);
  return out;
}

// Sizes as df reports them, for a check independent of the program's own reader.
struct DfFigures {
  // Bytes, held as doubles so that the percentage worked out from them further down is not an
  // integer division.
  double total = 0, used = 0, avail = 0;
};
DfFigures df(const std::string& mount) {
  testsupport::TempDir tmp;
  const auto out = tmp.path() / "df.txt";
  // df writes to standard output; capture it through a file with a shell-free run.
  const std::string script = "df -B1 --output=size,used,avail \"$1\" > \"$2\"";
  // The mount path travels as the positional argument $1 (the second "sh" fills $0), so the shell
  // does not split it at its blanks.
  EXPECT_EQ(testsupport::run_tool({"sh", "-c", script, "sh", mount, out.string()}), 0);
  std::istringstream lines(testsupport::read_file(out));
  std::string header;
  // The first line holds df's column titles; the figures follow in the order given to --output.
  std::getline(lines, header);
  DfFigures f;
  lines >> f.total >> f.used >> f.avail;
  return f;
}

// Every path-taking call refuses the drive's paths.
void expect_refused(const std::string& mp, const std::string& clip, const std::vector<std::string>& roots) {
  // A refusal shows as the call's own empty or failed value, not as an exception, so these checks
  // also fail if a call starts to throw.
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
  // A clip's time is read from its name as local time, so the zone is fixed here; otherwise the
  // timestamp expected below would depend on the machine.
  testsupport::ScopedEnv tz("TZ", "Europe/London");
  testsupport::LoopDrive drive({64, "TESLA DRIVE", "zentu storage drive"});
  const std::string mp = drive.path();
  // Guards the premise of the test: with no blank in the folder name, the run would pass without
  // covering such paths.
  ASSERT_NE(mp.find(' '), std::string::npos);

  // ---- The dashcam tree ----
  const auto now = Clock::now();
  const auto recent = now - std::chrono::hours(2);
  // The clip names carry dates from 2024 in both groups, so it is this file time, not the name,
  // that separates the eligible clips (2 hours) from the one counted as too old (40 days).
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
  // A leading dot, a ".part" ending and a ".txt" ending each keep a file out of the scan and out
  // of the deletable list.
  t.file(rc + ".2024-05-01_12-34-56-left.mp4", 10, recent);
  t.file(rc + "2024-05-01_12-34-56-front.mp4.part", 10, recent);
  t.file(rc + "notes.txt", 10, recent);
  t.file(rc + "older/2024-05-01_12-34-56-front.mp4", 10, recent);  // a name already seen
  t.file(rc + "older/2024-05-02_08-00-00-right_repeater.mp4", 10, recent);
  // This clip is scanned and even listed as deletable, yet deletion refuses it because of the
  // SavedClips folder in its path.
  t.file(rc + "SavedClips/kept.mp4", 10, recent);
  t.file(rc + ".Trashes/gone.mp4", 10, recent);
  t.file("TeslaCam/SentryClips/2024-05-01_10-00-00/2024-05-01_10-00-00-front.mp4", 10, recent);
  t.file("TeslaCam/SavedClips/2024-05-01_09-00-00/2024-05-01_09-00-00-front.mp4", 10, recent);
  t.file("TeslaCam/.hidden/x.mp4", 10, recent);
  // Three kinds of link: to a folder on the drive, to a clip on the drive, and to a file off the
  // drive. None of them may add an entry to the scan or to the deletable list.
  t.symlink(rc + "sentry-link", mp + "/TeslaCam/SentryClips/2024-05-01_10-00-00");
  t.symlink(rc + "file-link.mp4", mp + "/TeslaCam/SavedClips/2024-05-01_09-00-00/2024-05-01_09-00-00-front.mp4");
  t.symlink(rc + "escape.mp4", "/etc/hostname");

  // ---- Detection ----
  const auto list = drives::get_drives();
  const json* record = nullptr;
  for (const auto& r : list) {
    // The pointer refers into `list`, which therefore has to stay alive and unchanged while
    // `record` is used.
    if (r["path"] == mp) record = &r;
  }
  ASSERT_NE(record, nullptr) << list.dump();
  EXPECT_EQ((*record)["name"], fs::path(mp).filename().string());
  EXPECT_EQ((*record)["device"], drive.device());
  const auto figures = df(mp);
  EXPECT_EQ((*record)["total"], drives::fmt_size(figures.total));
  EXPECT_EQ((*record)["used"], drives::fmt_size(figures.used));
  EXPECT_EQ((*record)["free"], drives::fmt_size(figures.avail));
  // The percentage is taken of used plus available, not of the total, because ext4 may hold back
  // reserved blocks: with 10 used, 40 available and a total of 52 it is 20, not 19.2. The
  // tolerance leaves room for a value rounded to one decimal.
  EXPECT_NEAR((*record)["percent"].get<double>(), figures.used / (figures.used + figures.avail) * 100, 0.051);
  const auto roots = drives::external_roots();
  // The calls below accept paths under these roots, so without this entry they would all refuse
  // the drive and the later failures would mislead.
  ASSERT_NE(std::find(roots.begin(), roots.end(), mp), roots.end());

  // ---- Listings and checks ----
  EXPECT_TRUE(drives::is_drive_readable(mp, roots));
  EXPECT_EQ(drives::check_tesla_structure(mp, roots).dump(), R"({"ok":true,"reason":null})");
  // The order ignores case: sorted by bytes, the capital T would come before the small l.
  EXPECT_EQ(names(drives::list_files(mp, roots)), (std::vector<std::string>{"lost+found", "TeslaCam"}));
  // SentryClips holds one folder with one clip in it, and the single entry shows that folders are
  // not counted beside their files.
  EXPECT_EQ(drives::list_all_files(mp + "/TeslaCam/SentryClips", roots).size(), 1u);

  // ---- Scan ----
  const auto scan = footage::scan_footage(mp, roots);
  // A folder's own files come first in byte order, then its subfolders: SavedClips precedes older
  // because capitals sort before small letters. The second 12-34-56-front clip, in older, is
  // missing since its name was already seen.
  EXPECT_EQ(names(scan["eligible"]),
            (std::vector<std::string>{"2024-05-01_12-34-56-back.mp4", "2024-05-01_12-34-56-front.mp4",
                                      "2024-05-01_12-35-56-front.MP4", "2024-13-01_00-00-00-front.mp4",
                                      "clip with blank.mp4", "ümlaut.mp4", "kept.mp4",
                                      "2024-05-02_08-00-00-right_repeater.mp4"}));
  EXPECT_EQ(scan["skipped"]["too_old"], 1);
  // Eight eligible clips plus the one too old. The repeated name, hidden files, links and other
  // file types are not counted.
  EXPECT_EQ(scan["total_scanned"], 9);
  const auto& front = scan["eligible"][1];
  EXPECT_EQ(front["path"], mp + "/" + rc + "2024-05-01_12-34-56-front.mp4");
  EXPECT_EQ(front["size"], "4.0 KB");
  // The clock time is one hour ahead of UTC, so this is 11:34:56 UTC: 1714521600 for midnight plus
  // 41696 seconds.
  EXPECT_EQ(front["ts"], 1714563296);  // 12:34:56 British summer time
  EXPECT_EQ(front["minute"], "2024-05-01_12-34-56");
  EXPECT_EQ(front["camera"], "front");

  // ---- Deletion ----
  const auto deletable = footage::list_deletable_clips(mp, roots, std::nullopt);
  EXPECT_EQ(deletable.size(), 10u);  // every recent MP4 clip, old and duplicate names included
  std::vector<std::string> paths;
  for (const auto& c : deletable) paths.push_back(c["path"]);
  const std::string stuck = mp + "/" + rc + "ümlaut.mp4";
  // An immutable file cannot be unlinked even by root. Stopping here on failure matters, since the
  // clip would otherwise be deleted and the counts below would read 9 and 5.
  ASSERT_EQ(testsupport::run_tool({"chattr", "+i", stuck}), 0);  // the system refuses to remove it
  // Four paths that the listing did not give: a link to a clip, a Sentry clip by its real path,
  // the same clip through a linked folder inside RecentClips, and a file that is not a clip.
  paths.push_back(mp + "/" + rc + "file-link.mp4");
  paths.push_back(mp + "/TeslaCam/SentryClips/2024-05-01_10-00-00/2024-05-01_10-00-00-front.mp4");
  paths.push_back(mp + "/" + rc + "sentry-link/2024-05-01_10-00-00-front.mp4");
  paths.push_back(mp + "/" + rc + "notes.txt");
  const auto result = footage::delete_clips(paths, drives::external_roots());
  // Refused: SavedClips below RecentClips, the immutable clip and the four paths added above.
  EXPECT_EQ(result.dump(), R"({"deleted":8,"failed":6})");
  // The check above does not end the test when it fails, so the flag is cleared in that case too.
  testsupport::run_tool({"chattr", "-i", stuck});
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_TRUE(fs::exists(mp + "/" + rc + "SavedClips/kept.mp4"));
  EXPECT_TRUE(fs::exists(mp + "/" + rc + "notes.txt"));
  EXPECT_TRUE(fs::exists(mp + "/" + rc + ".Trashes/gone.mp4"));
  EXPECT_TRUE(fs::exists(mp + "/TeslaCam/SentryClips/2024-05-01_10-00-00/2024-05-01_10-00-00-front.mp4"));
  // This is the target of file-link.mp4, so its survival shows that deletion did not go through
  // the link.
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
  // The folder still exists here, on the host's own disk, so the refusal has to come from the
  // roots no longer naming it.
  expect_refused(mp, stuck, after);
  drive.unmount();
  ASSERT_FALSE(fs::exists(mp));
  // These roots still name the drive, so the refusal now has to come from the path itself being
  // gone.
  expect_refused(mp, stuck, roots);
}

// Files directly in a folder.
std::set<std::string> file_names(const fs::path& folder) {
  // A link given as `folder` would be followed and its target listed, so callers must know that
  // the real folder is in place.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

TEST(StorageDrive, DeletionNeverFollowsAFolderSwappedForALinkMeanwhile) {
  if (auto why = testsupport::LoopDrive::skip_reason()) GTEST_SKIP() << *why;
  testsupport::LoopDrive drive({64, "TESLA DRIVE", "zentu race drive"});
  const std::string mp = drive.path();
  testsupport::TempDir outside_dir;
  const fs::path outside = outside_dir.path() / "sub";
  const fs::path sub = fs::path(mp) / "TeslaCam/RecentClips/sub";
  const fs::path other = fs::path(mp) / "TeslaCam/RecentClips/sub-link";
  constexpr int kClips = 1000;
  // Hides the helper function of the same name for the rest of this test.
  std::vector<std::string> names;
  for (int i = 0; i < kClips; ++i) names.push_back("clip-" + std::to_string(i) + ".mp4");
  testsupport::TeslacamTree far(outside_dir.path());
  for (const auto& n : names) far.file("sub/" + n, 16);
  testsupport::TeslacamTree(mp).dir("TeslaCam/RecentClips/sub");
  // The link sits beside the real folder on the same drive, because a rename cannot exchange
  // entries across file systems.
  fs::create_directory_symlink(outside, other);
  const auto roots = drives::external_roots();

  // Rounds of a full deletion while another thread keeps exchanging the clips' folder with a
  // link to a folder off the drive holding files of the same names; bounded to a few seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int rounds = 0;
  long swaps = 0;
  do {
    testsupport::TeslacamTree t(mp);
    for (const auto& n : names) t.file("TeslaCam/RecentClips/sub/" + n, 16);
    std::vector<std::string> paths;
    for (const auto& n : names) paths.push_back((sub / n).string());
    // The flag is atomic because both threads use it. The plain counter beside it belongs to the
    // swapper until join() and is read here only afterwards.
    std::atomic<bool> done{false};
    long round_swaps = 0;
    std::thread swapper([&] {
      while (!done) {
        // The exchange is atomic: the clips' path leads to the real folder or to the link, but is
        // not missing in between. A failed call is simply tried again.
        if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) ++round_swaps;
      }
      // Back to the real folder at its own name.
      if (round_swaps % 2 == 1) ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    });
    const auto result = footage::delete_clips(paths, roots);
    done = true;
    // Joining comes before the checks: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the program. It also guarantees that the real folder is
    // back at its name.
    swapper.join();
    swaps += round_swaps;
    ++rounds;
    ASSERT_TRUE(fs::is_symlink(other));
    ASSERT_EQ(file_names(outside).size(), static_cast<std::size_t>(kClips)) << "removed off the drive in round " << rounds;
    // What was counted as deleted is exactly what went from the drive.
    const auto left = file_names(sub).size();
    // If 380 clips remain, exactly 620 must be reported as deleted; a clip reached through the
    // link has to count as failed.
    EXPECT_EQ(result["deleted"].get<std::size_t>(), kClips - left);
    EXPECT_EQ(result["deleted"].get<std::int64_t>() + result["failed"].get<std::int64_t>(), kClips);
    // Clears what survived so that the next round starts from an empty folder. The names were
    // collected first, so nothing is removed while the folder is being read.
    for (const auto& n : file_names(sub)) fs::remove(sub / n);
  } while (std::chrono::steady_clock::now() < until);
  // Without one successful exchange the race did not take place and the rounds above prove
  // nothing.
  EXPECT_GT(swaps, 0);
}

// A folder mounted again somewhere else (under /media unless told), unmounted and removed when
// the object goes, with the folders made for it.
class BindMount {
 public:
  BindMount(const fs::path& source, const std::string& name, const fs::path& parent = "/media")
      : target_(parent / (name + " " + std::to_string(::getpid()))) {
    for (fs::path at = target_; !fs::exists(at); at = at.parent_path()) made_.push_back(at);
    fs::create_directories(target_);
    mounted_ = testsupport::run_tool({"mount", "--bind", source.string(), target_.string()}) == 0;
  }
  ~BindMount() {
    if (mounted_) testsupport::run_tool({"umount", target_.string()});
    std::error_code ec;
    for (const auto& folder : made_) fs::remove(folder, ec);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  bool mounted() const { return mounted_; }
  std::string path() const { return target_.string(); }

 private:
  fs::path target_;
  std::vector<fs::path> made_;  // innermost first
  bool mounted_ = false;
};

TEST(StorageDrive, ADriveMountedAgainByABindMountIsListedOnce) {
  if (auto why = testsupport::LoopDrive::skip_reason()) GTEST_SKIP() << *why;
  testsupport::LoopDrive drive({32, "TESLA DRIVE", "zentu bound drive"});
  testsupport::TeslacamTree(drive.path()).file("TeslaCam/RecentClips/2024-05-01_12-34-56-front.mp4", 64);
  // The empty name binds the whole drive, the others a folder inside it.
  for (const std::string folder : {"", "TeslaCam", "TeslaCam/RecentClips"}) {
    SCOPED_TRACE("bound: '" + folder + "'");
    // Built inside the loop, so it is unmounted before the next round reuses the same target name
    // and before the drive itself goes.
    BindMount bind(drive.mount_point() / folder, "zentu bind");
    ASSERT_TRUE(bind.mounted());
    std::vector<std::string> of_drive;
    for (const auto& r : drives::get_drives()) {
      // A bind mount has the same device as the mount it repeats, so a second listing would show
      // up here as a second path.
      if (r["device"] == drive.device()) of_drive.push_back(r["path"]);
    }
    EXPECT_EQ(of_drive, std::vector<std::string>{drive.path()});
    const auto roots = drives::external_roots();
    EXPECT_EQ(std::find(roots.begin(), roots.end(), bind.path()), roots.end());
    EXPECT_NE(std::find(roots.begin(), roots.end(), drive.path()), roots.end());
  }
}

// Some desktops mount drives under /run/media/<user>/. Mounted there first, the drive is not
// shown there; mounted again under /mnt (whole, or a folder of it) it is shown at that mount.
TEST(StorageDrive, ADriveFirstMountedWhereItIsNotShownIsListedAtItsNextMount) {
  if (auto why = testsupport::LoopDrive::skip_reason()) GTEST_SKIP() << *why;
  for (const std::string folder : {"", "TeslaCam"}) {
    SCOPED_TRACE("mounted again: '" + folder + "'");
    testsupport::LoopDrive drive({32, "TESLA DRIVE", "zentu desktop drive"});
    testsupport::TeslacamTree(drive.path()).file("TeslaCam/RecentClips/2024-05-01_12-34-56-front.mp4", 64);
    const std::string device = drive.device();
    // The desktop's mount stays; the /media one goes, so the first mount in the table is outside.
    BindMount desktop(drive.mount_point(), "CAR", "/run/media/zentu-user");
    ASSERT_TRUE(desktop.mounted());
    drive.unmount();
    BindMount again(fs::path(desktop.path()) / folder, "zentu again", "/mnt");
    ASSERT_TRUE(again.mounted());
    std::vector<std::string> of_drive;
    for (const auto& r : drives::get_drives()) {
      if (r["device"] == device) of_drive.push_back(r["path"]);
    }
    EXPECT_EQ(of_drive, std::vector<std::string>{again.path()});
    const auto listed = drives::list_files(again.path(), drives::external_roots());
    EXPECT_FALSE(listed.empty());
  }
}

}  // namespace
