// The Windows system statistics and node number read from the running system: drive letters with
// the drive-type words the drive rules look for (and no volume question for the drives those rules
// skip), sane usage figures, CPU load and core counts.
#include <gtest/gtest.h>

#include "platform/os.h"

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/drive_queries_win.h"
#include "platform/net_identity.h"
#include "platform/sysstats.h"
#include "platform/win_text.h"

namespace {

using platform::sysstats::system_sysstats;

TEST(SysStatsWindows, DriveLettersAreListedWithTheirTypeWords) {
  const auto parts = system_sysstats().disk_partitions();
  ASSERT_FALSE(parts.empty());
  for (const auto& part : parts) {
    SCOPED_TRACE(part.device);
    // Fatal, because the next lines index into the text. A device is a drive root such as "C:\":
    // letter, colon, backslash.
    ASSERT_EQ(part.device.size(), 3u);
    // The cast matters: isalpha is undefined for a negative char.
    EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(part.device[0])));
    EXPECT_EQ(part.device.substr(1), ":\\");
    EXPECT_EQ(part.mountpoint, part.device);
    EXPECT_TRUE(part.opts.rfind("rw,", 0) == 0 || part.opts.rfind("ro,", 0) == 0) << part.opts;
  }
  const auto c = std::find_if(parts.begin(), parts.end(), [](const auto& p) { return p.device == "C:\\"; });
  // Fatal, because the iterator is dereferenced right after.
  ASSERT_NE(c, parts.end());
  EXPECT_NE(c->opts.find("fixed"), std::string::npos) << c->opts;
  EXPECT_FALSE(c->fstype.empty());
}

namespace windows_drives = platform::sysstats::windows_drives;

// The system's answers, with every drive whose volume was asked about noted.
class VolumeQuestionsSeen final : public windows_drives::DriveQueries {
 public:
  unsigned type(const std::wstring& root) const override { return windows_drives::system_queries().type(root); }
  std::optional<windows_drives::Volume> volume(const std::wstring& root) const override {
    // Noted before the question is passed on, so a drive counts as asked about even when the
    // system has no answer for it.
    asked.insert(platform::win_text::narrow(root));
    return windows_drives::system_queries().volume(root);
  }
  // Mutable because the overridden queries are const and still have to record.
  mutable std::set<std::string> asked;
};

// The test prefix has T: as a fixed disk and N: as a network drive (tests/windows/wine_drives.cmake).
TEST(SysStatsWindows, OnlyDrivesTheRulesKeepHaveTheirVolumeQueried) {
  const VolumeQuestionsSeen seen;
  const auto parts = windows_drives::list(seen);
  const auto find = [&parts](const std::string& device) {
    // The returned iterators point into parts, which stays unchanged for the rest of the test.
    return std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.device == device; });
  };
  const auto fixed = find("T:\\");
  const auto network = find("N:\\");
  ASSERT_NE(fixed, parts.end());
  ASSERT_NE(network, parts.end());
  EXPECT_EQ(fixed->opts, "rw,fixed");
  EXPECT_FALSE(fixed->fstype.empty());
  // Without a volume answer nothing says the drive is read-only, so the options fall back to "rw".
  EXPECT_EQ(network->opts, "rw,remote");
  EXPECT_TRUE(seen.asked.count("T:\\"));
  EXPECT_FALSE(seen.asked.count("N:\\")) << "a network drive's volume is never asked about";
}

// Made-up answers for one root, for the drive types the test prefix has no drive of.
class MadeUp final : public windows_drives::DriveQueries {
 public:
  MadeUp(unsigned type, std::optional<windows_drives::Volume> volume) : type_(type), volume_(std::move(volume)) {}
  unsigned type(const std::wstring&) const override { return type_; }
  std::optional<windows_drives::Volume> volume(const std::wstring&) const override {
    // Counted apart from the answer, since an empty answer looks the same as a question never put.
    ++asked;
    return volume_;
  }
  mutable int asked = 0;

 private:
  unsigned type_;
  std::optional<windows_drives::Volume> volume_;
};

TEST(SysStatsWindows, DriveTypesDecideTheQuestionsAndTheOptions) {
  struct Case {
    unsigned type;
    std::optional<windows_drives::Volume> volume;
    bool asked;
    std::optional<std::string> opts;  // nothing: not listed
    std::string fstype;
  };
  const windows_drives::Volume ntfs{"NTFS", false};
  const windows_drives::Volume read_only{"CDFS", true};
  // Rows that must not ask still offer a volume. The DRIVE_CDROM row offers a read-only CDFS one
  // and expects "rw,cdrom" with no file system, so a stray question would show in the result as
  // well as in the count.
  const std::vector<Case> cases = {
      {DRIVE_FIXED, ntfs, true, "rw,fixed", "NTFS"},
      {DRIVE_REMOVABLE, read_only, true, "ro,removable", "CDFS"},
      {DRIVE_REMOVABLE, std::nullopt, true, "rw,removable", ""},  // a card-reader slot without a card
      {DRIVE_REMOTE, ntfs, false, "rw,remote", ""},
      {DRIVE_CDROM, read_only, false, "rw,cdrom", ""},
      {DRIVE_RAMDISK, ntfs, false, "rw,ramdisk", ""},
      {DRIVE_UNKNOWN, ntfs, false, std::nullopt, ""},
      {DRIVE_NO_ROOT_DIR, ntfs, false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const MadeUp queries(c.type, c.volume);
    const auto part = windows_drives::describe(L"Q:\\", queries);
    // Only whether the question was put is compared, not how often.
    EXPECT_EQ(queries.asked > 0, c.asked);
    // Fatal, so that past the next line both the description and the expected options are known to
    // exist and can be dereferenced.
    ASSERT_EQ(part.has_value(), c.opts.has_value());
    if (!part) continue;
    EXPECT_EQ(part->device, "Q:\\");
    EXPECT_EQ(part->mountpoint, "Q:\\");
    EXPECT_EQ(part->opts, *c.opts);
    EXPECT_EQ(part->fstype, c.fstype);
  }
}

TEST(SysStatsWindows, UsageOfTheSystemDriveAddsUp) {
  const auto usage = system_sysstats().disk_usage("C:\\");
  ASSERT_TRUE(usage);
  EXPECT_GT(usage->total, 0u);
  EXPECT_GT(usage->free, 0u);
  EXPECT_EQ(usage->used + usage->free, usage->total);
  // The tolerance is half of a 0.1 step, which admits a percentage rounded to one decimal: 45.678
  // reported as 45.7 is 0.022 away.
  EXPECT_NEAR(usage->percent, static_cast<double>(usage->used) / static_cast<double>(usage->total) * 100.0, 0.05);
  // A folder on the drive answers for the drive.
  const auto folder = system_sysstats().disk_usage("C:\\windows");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->total, usage->total);
}

TEST(SysStatsWindows, UnusablePathsHaveNoUsage) {
  // The explicit length of 6 keeps the null character inside the path; built from the literal
  // alone, the string would end at "C:\a". The last path holds bytes that are not valid UTF-8, so
  // it has no wide form to ask Windows about.
  for (const std::string& path : {std::string("C:\\no\\such\\folder\\zentu"), std::string(""),
                                 std::string("C:\\a\0b", 6), std::string("C:\\\xff\xfe")}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(system_sysstats().disk_usage(path));
  }
}

TEST(SysStatsWindows, CpuAndNetworkFiguresAreSane) {
  const auto logical = system_sysstats().cpu_count(true);
  const auto physical = system_sysstats().cpu_count(false);
  ASSERT_TRUE(logical);
  ASSERT_TRUE(physical);
  EXPECT_GT(*physical, 0);
  // Equal on a processor with one thread per core, larger where cores run several threads.
  EXPECT_GE(*logical, *physical);
  const auto load = system_sysstats().cpu_percent(std::chrono::milliseconds(200));
  ASSERT_TRUE(load);
  EXPECT_GE(*load, 0.0);
  EXPECT_LE(*load, 100.0);
  // Exact comparison works because a value already rounded this way comes back unchanged: 12.3
  // becomes 123, then 12.3 again.
  EXPECT_EQ(*load, std::round(*load * 10.0) / 10.0) << "one decimal";
  const auto before = system_sysstats().net_io_counters();
  ASSERT_TRUE(before);
  const auto after = system_sysstats().net_io_counters();
  ASSERT_TRUE(after);
  // Not strictly greater, since no traffic need pass between two readings taken back to back.
  EXPECT_GE(after->bytes_recv, before->bytes_recv);
  EXPECT_GE(after->bytes_sent, before->bytes_sent);
}

TEST(NetIdentityWindows, NodeNumberIsFortyEightBitsAndStable) {
  const auto node = platform::net_identity::node_number();
  ASSERT_TRUE(node);
  // Nothing may be left above the 48 bits of a hardware address.
  EXPECT_EQ(*node >> 48, 0u);
  // A hardware address is read once and kept; only the random substitute may change.
  if (((*node >> 40) & 1U) == 0) {
    // Bit 40 is the lowest bit of the first address byte, the multicast bit. Network cards have it
    // clear, and a random substitute sets it so that it cannot match a real card; a node of
    // 0x010000000000 would skip this comparison.
    EXPECT_EQ(platform::net_identity::node_number(), node);
  }
}

}  // namespace

#else

// Keeps the suite visible as skipped on other systems. The assertion fails if the build's _WIN32
// branch and the program's own idea of the system disagree.
TEST(SysStatsWindows, RunsOnWindowsOnly) {
  ASSERT_NE(platform::os::current_os(), platform::os::Os::windows);
  GTEST_SKIP() << "the Windows system statistics are tested on Windows";
}

#endif
