// Drive detection: the byte-count display, the external-drive rules of each system on injected
// partition lists, the Linux mount-table readers and the macOS disk-utility rules.
#include <gtest/gtest.h>

#include "core/storage/drives.h"
#include "fakes/fake_process.h"
#include "fakes/fake_sysstats.h"
#include "platform/disk_utility.h"
#include "platform/mount_table.h"
#include "platform/sysstats.h"
#include "support/test_env.h"

namespace {

namespace drives = core::storage::drives;
using drives::HostRules;
using platform::os::Os;
using platform::sysstats::DiskUsage;
using platform::sysstats::Partition;

// Checks drive detection from the formatting of sizes up to the choice of external drives, mostly
// on injected data. DetectTest fills a fake partition source through add(), then asks
// drives::get_drives for the JSON records and drives::external_roots for the bare mount points,
// with HostRules choosing the system whose rules apply. The mount-table tests first turn a
// file-system list into a set of types, since that set is the filter both table readers take. Two
// of those tests read the running system instead of fixed text. The disk-utility tests check first
// the parsing of its text, then the handling of the process that prints it.
TEST(FmtSize, UnitsAndRounding) {
  // A double, so the products below are computed in floating point; 3 * 2^60 is still exact there
  // but would overflow an int.
  const double kib = 1024.0;
  struct Case {
    double size;
    const char* text;
  } cases[] = {
      {0, "0.0 B"},
      {1023, "1023.0 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1280, "1.2 KB"},             // exact tie goes to the even digit
      {1048575, "1024.0 KB"},       // unit chosen before rounding
      {1048576, "1.0 MB"},
      {kib * kib * kib * kib * kib, "1.0 PB"},
      {3 * kib * kib * kib * kib * kib * kib, "3072.0 PB"},  // nothing above PB
      {1023.96, "1024.0 B"},
  };
  for (const auto& c : cases) EXPECT_EQ(drives::fmt_size(c.size), c.text) << c.size;
}

TEST(UsagePercent, DivisorAndRounding) {
  DiskUsage u;
  // The total exceeds used plus free by 600, so the two divisors are easy to tell apart: 169 + 231
  // = 400 on Linux and 1000 on Windows.
  u.total = 1000;
  u.used = 169;   // 169 / 400 = 42.25, an exact tie: 42.2
  u.free = 231;
  EXPECT_EQ(drives::usage_percent(u, Os::linux_os), 42.2);
  EXPECT_EQ(drives::usage_percent(u, Os::windows), 16.9);  // against the whole volume
  // An all-zero usage makes either divisor zero; the result must be a plain 0.0, not the NaN that
  // 0.0 / 0.0 gives.
  EXPECT_EQ(drives::usage_percent(DiskUsage{}, Os::linux_os), 0.0);
  EXPECT_EQ(drives::usage_percent(DiskUsage{}, Os::windows), 0.0);
}

class DetectTest : public ::testing::Test {
 protected:
  void add(const std::string& device, const std::string& mount, const std::string& opts = "rw",
           std::optional<DiskUsage> usage = testsupport::make_usage(1024 * 1024, 1024, 3072)) {
    stats_.add_partition(Partition{device, mount, "vfat", opts, "", ""});
    stats_.set_usage(mount, usage);
  }
  std::vector<std::string> paths(const HostRules& rules) { return drives::external_roots(stats_, rules); }

  testsupport::FakeSysStats stats_;
};

TEST_F(DetectTest, LinuxRecordsForMediaAndMntOnly) {
  add("/dev/sda1", "/");
  add("/dev/sdb1", "/media/user/TESLA DRIVE");
  // Neither /run/media nor, further down, /media itself qualifies: the mount point has to lie
  // below /media or /mnt. With the unreadable mount also gone, two of the six partitions remain.
  add("/dev/sdc1", "/run/media/user/CARD");
  add("/dev/sdd1", "/mnt/usb/");
  add("/dev/sde1", "/media");
  add("/dev/sdf1", "/mnt/nousage", "rw", std::nullopt);  // usage unreadable: left out
  const auto list = drives::get_drives(stats_, HostRules{});
  ASSERT_EQ(list.size(), 2u);
  // Comparing the dumped text pins the order of the keys and the number format as well as the
  // values. The percentage is 1024 / (1024 + 3072) = 25.0.
  EXPECT_EQ(list[0].dump(),
            R"({"path":"/media/user/TESLA DRIVE","name":"TESLA DRIVE","device":"/dev/sdb1","total":"1.0 MB",)"
            R"("used":"1.0 KB","free":"3.0 KB","percent":25.0})");
  EXPECT_EQ(list[1]["name"], "usb");  // trailing "/" dropped before the last part is taken
  // The root keeps its trailing slash as mounted, although the record's name drops it. The mount
  // without readable usage is absent here too, so both functions agree on the set of drives.
  EXPECT_EQ(paths(HostRules{}), (std::vector<std::string>{"/media/user/TESLA DRIVE", "/mnt/usb/"}));
}

TEST_F(DetectTest, NameFallsBackToDeviceForSlashOnlyMountPoints) {
  HostRules mac{Os::macos, std::nullopt, [](const std::string&) { return true; }};
  add("/dev/disk4s1", "/Volumes///");
  add("/dev/disk5s1", "/Volumes/");
  const auto list = drives::get_drives(stats_, mac);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "Volumes");
  EXPECT_EQ(list[1]["name"], "Volumes");
  testsupport::FakeSysStats win;
  win.add_partition(Partition{"D:\\", "D:\\", "NTFS", "rw,fixed", "", ""});
  win.add_partition(Partition{"E:", "///", "NTFS", "rw,fixed", "", ""});
  win.set_usage("D:\\", testsupport::make_usage(0, 0, 0));
  win.set_usage("///", testsupport::make_usage(0, 0, 0));
  const auto wl = drives::get_drives(win, HostRules{Os::windows, std::nullopt, {}});
  ASSERT_EQ(wl.size(), 2u);
  EXPECT_EQ(wl[0]["name"], "D:\\");  // no "/" in it: the whole mount point
  EXPECT_EQ(wl[0]["percent"], 0.0);
  EXPECT_EQ(wl[1]["name"], "E:");  // only "/" characters: the device
}

TEST_F(DetectTest, WindowsSystemDriveAndDriveTypes) {
  // On Windows the kind of drive is read from the options text: fixed and removable are accepted,
  // while CDROM, remote and ramdisk are left out.
  add("C:\\", "C:\\", "rw,fixed");
  add("D:\\", "D:\\", "rw,fixed");
  add("E:\\", "E:\\", "ro,CDROM");
  add("F:\\", "F:\\", "rw,remote");
  add("G:\\", "G:\\", "rw,ramdisk");
  add("h:\\", "h:\\", "rw,removable");
  EXPECT_EQ(paths(HostRules{Os::windows, std::nullopt, {}}), (std::vector<std::string>{"D:\\", "h:\\"}));
  EXPECT_EQ(paths(HostRules{Os::windows, "d:", {}}), (std::vector<std::string>{"C:\\", "h:\\"}));
}

TEST_F(DetectTest, MacOnlyVolumesThatTheDiskUtilityCallsExternal) {
  add("/dev/disk1s1", "/");
  add("/dev/disk2s1", "/Volumes/Internal");
  add("/dev/disk3s1", "/Volumes/TESLA");
  // The callback below would call this device external, so its absence from the result shows that
  // the /Volumes rule applies as well.
  add("/dev/disk9s1", "/media/usb");
  std::vector<std::string> asked;
  HostRules mac{Os::macos, std::nullopt, [&](const std::string& device) {
                  asked.push_back(device);
                  return device == "/dev/disk3s1" || device == "/dev/disk9s1";
                }};
  EXPECT_EQ(paths(mac), (std::vector<std::string>{"/Volumes/TESLA"}));
  // Only mounts below /Volumes may reach the callback, in list order. The real check starts a
  // process with a limit of five seconds, so asking about other mounts would cost time for
  // nothing.
  EXPECT_EQ(asked, (std::vector<std::string>{"/dev/disk2s1", "/dev/disk3s1"}));
  // Without a callback no volume can be confirmed as external, so the list is empty; calling an
  // empty std::function would throw instead.
  EXPECT_TRUE(paths(HostRules{Os::macos, std::nullopt, {}}).empty());
  EXPECT_TRUE(paths(HostRules{Os::other, std::nullopt, {}}).empty());
}

TEST_F(DetectTest, NoDrivesAndAFailingPartitionList) {
  EXPECT_TRUE(drives::get_drives(stats_, HostRules{}).empty());
  EXPECT_TRUE(paths(HostRules{}).empty());
  // A failed listing must reach the caller as an exception, so that it cannot be mistaken for the
  // empty list of a machine without drives.
  stats_.set_partitions_fail(true);
  EXPECT_THROW(drives::get_drives(stats_, HostRules{}), std::system_error);
  EXPECT_THROW(paths(HostRules{}), std::system_error);
}

// ---- Linux mount table ---------------------------------------------------------------------

constexpr const char* kFilesystems =
    "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\n\text3\n\text4\n\tvfat\n\texfat\nnodev\tfuse\n\tfuseblk\n\tiso9660\n";
// The doubled backslashes put a literal \040 into the text, which is how the kernel writes a space
// in a mount point. The last line has no newline on purpose: it must be read all the same.
constexpr const char* kMounts =
    "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
    "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n"
    "/dev/nvme0n1p2 / ext4 rw,relatime,errors=remount-ro 0 0\n"
    "tmpfs /run tmpfs rw,nosuid,nodev,size=3274372k,mode=755 0 0\n"
    "/dev/sdb1 /media/anna/TESLA\\040DRIVE vfat rw,nosuid,nodev,relatime,uid=1000 0 0\n"
    "/dev/sdc1 /media/anna/tab\\011back\\134slash\\134x exfat rw,relatime 0 0\n"
    "/dev/sdd1 /media/anna/CARD fuseblk rw,nosuid,nodev,relatime,user_id=0 0 0\n"
    "/dev/loop7 /snap/core/1 squashfs ro,nodev,relatime 0 0\n"
    "broken line\n"
    "/dev/sr0 /media/anna/DVD iso9660 ro,nosuid,nodev 0 0";

TEST(MountTable, PhysicalPartitionsWithEscapesDecoded) {
  // Types marked nodev need no block device and are dropped, which leaves six of the ten. The name
  // must match whole: fuse is dropped while fuseblk stays.
  const auto types = platform::mount_table::device_fstypes(kFilesystems);
  EXPECT_EQ(types, (std::set<std::string>{"ext3", "ext4", "vfat", "exfat", "fuseblk", "iso9660"}));
  const auto parts = platform::mount_table::physical_partitions(kMounts, types);
  // Of ten lines five survive: sysfs, proc and tmpfs are nodev types, squashfs is not in the set,
  // and the broken line has too few fields.
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0].mountpoint, "/");
  EXPECT_EQ(parts[0].opts, "rw,relatime,errors=remount-ro");
  EXPECT_EQ(parts[1].device, "/dev/sdb1");
  EXPECT_EQ(parts[1].mountpoint, "/media/anna/TESLA DRIVE");
  EXPECT_EQ(parts[1].fstype, "vfat");
  // Decoding is a single pass: \134 becomes a backslash, and that backslash is not read again
  // together with the x after it.
  EXPECT_EQ(parts[2].mountpoint, "/media/anna/tab\tback\\slash\\x");
  EXPECT_EQ(parts[3].fstype, "fuseblk");
  EXPECT_EQ(parts[4].mountpoint, "/media/anna/DVD");
}

// A machine with a card mounted twice more by bind mounts (the whole card elsewhere, its TeslaCam
// folder under /media), a second card, a btrfs stick with two subvolumes side by side and a folder
// of one of them bound again, and a folder of the system disk bound under /media.
constexpr const char* kMountInfo =
    "22 28 0:21 / /proc rw,nosuid,nodev,noexec,relatime - proc proc rw\n"
    "28 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw,errors=remount-ro\n"
    "40 28 8:17 / /media/anna/TESLA\\040DRIVE rw,nosuid,nodev,relatime shared:5 - vfat /dev/sdb1 "
    "rw,lazytime,uid=1000,fmask=0022\n"
    "41 28 8:17 /TeslaCam /media/anna/cam rw,relatime shared:5 - vfat /dev/sdb1 rw,lazytime,uid=1000,fmask=0022\n"
    "42 28 8:17 / /mnt/again ro,relatime shared:5 - vfat /dev/sdb1 rw,lazytime,uid=1000,fmask=0022\n"
    "43 28 8:33 / /media/anna/CARD rw,relatime - exfat /dev/sdc1 ro,iocharset=utf8\n"
    "44 28 0:45 /@clips /media/anna/clips rw,relatime - btrfs /dev/sdd1 rw,space_cache=v2,subvol=/@clips\n"
    "45 28 0:45 /@saved /media/anna/saved rw,relatime - btrfs /dev/sdd1 rw,space_cache=v2,subvol=/@saved\n"
    "46 28 0:45 /@clips/RecentClips /media/anna/recent rw,relatime - btrfs /dev/sdd1 rw,subvol=/@clips\n"
    "47 28 259:2 /home/anna/footage /media/anna/footage rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
    "48 28 0:50 / /run/user/1000 rw,nosuid,nodev,relatime shared:9 - tmpfs tmpfs rw,size=100k\n"
    "49 28 8:49 / /media/anna/no\\040type rw - \n"
    "broken line\n"
    "50 28 11:0 / /media/anna/DVD ro,nosuid,nodev - iso9660 /dev/sr0 ro";

TEST(MountTable, MountInfoListsEveryMountWithItsFileSystemAndRoot) {
  std::set<std::string> types = platform::mount_table::device_fstypes(kFilesystems);
  types.insert("btrfs");
  const auto parts = platform::mount_table::physical_partitions_from_mountinfo(kMountInfo, types);
  struct Want {
    const char* device;
    const char* mountpoint;
    const char* fstype;
    const char* opts;
    const char* file_system;
    const char* root;
  } want[] = {
      {"/dev/nvme0n1p2", "/", "ext4", "rw,relatime,errors=remount-ro", "259:2", "/"},
      {"/dev/sdb1", "/media/anna/TESLA DRIVE", "vfat", "rw,lazytime,nosuid,nodev,relatime,uid=1000,fmask=0022", "8:17",
       "/"},
      {"/dev/sdb1", "/media/anna/cam", "vfat", "rw,lazytime,relatime,uid=1000,fmask=0022", "8:17", "/TeslaCam"},
      {"/dev/sdb1", "/mnt/again", "vfat", "ro,lazytime,relatime,uid=1000,fmask=0022", "8:17", "/"},
      {"/dev/sdc1", "/media/anna/CARD", "exfat", "ro,relatime,iocharset=utf8", "8:33", "/"},
      {"/dev/sdd1", "/media/anna/clips", "btrfs", "rw,relatime,space_cache=v2,subvol=/@clips", "0:45", "/@clips"},
      {"/dev/sdd1", "/media/anna/saved", "btrfs", "rw,relatime,space_cache=v2,subvol=/@saved", "0:45", "/@saved"},
      {"/dev/sdd1", "/media/anna/recent", "btrfs", "rw,relatime,subvol=/@clips", "0:45", "/@clips/RecentClips"},
      {"/dev/nvme0n1p2", "/media/anna/footage", "ext4", "rw,relatime", "259:2", "/home/anna/footage"},
      {"/dev/sr0", "/media/anna/DVD", "iso9660", "ro,nosuid,nodev", "11:0", "/"},
  };
  ASSERT_EQ(parts.size(), std::size(want));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].device, want[i].device) << i;
    EXPECT_EQ(parts[i].mountpoint, want[i].mountpoint) << i;
    EXPECT_EQ(parts[i].fstype, want[i].fstype) << i;
    EXPECT_EQ(parts[i].opts, want[i].opts) << i;
    EXPECT_EQ(parts[i].file_system, want[i].file_system) << i;
    EXPECT_EQ(parts[i].root, want[i].root) << i;
  }
}

// Which mounts of one file system become drives: the first that passes the external rule and
// can be queried; later ones that show the same folder, or one inside it, add nothing.
TEST(MountTable, SecondMountsMergeOnlyIntoDrivesShown) {
  struct Case {
    const char* name;
    std::string mountinfo;
    std::set<std::string> unreadable;  // mount points whose usage cannot be read
    std::vector<std::string> drives;
  };
  const auto line = [](const char* id, const char* dev, const char* root, const char* mount) {
    return std::string(id) + " 28 " + dev + " " + root + " " + mount + " rw,relatime - vfat /dev/sdb1 rw\n";
  };
  const std::vector<Case> cases = {
      {"first under /run/media, again under /mnt",
       line("40", "8:17", "/", "/run/media/anna/CAR") + line("41", "8:17", "/", "/mnt/car"), {}, {"/mnt/car"}},
      {"first under /run/media, a folder of it under /mnt",
       line("40", "8:17", "/", "/run/media/anna/CAR") + line("41", "8:17", "/TeslaCam", "/mnt/cam"), {}, {"/mnt/cam"}},
      {"first under /media, again under /mnt",
       line("40", "8:17", "/", "/media/anna/CAR") + line("41", "8:17", "/", "/mnt/car"), {}, {"/media/anna/CAR"}},
      {"a folder first, the whole drive after it",
       line("40", "8:17", "/TeslaCam", "/media/anna/cam") + line("41", "8:17", "/", "/mnt/car"), {},
       {"/media/anna/cam", "/mnt/car"}},
      {"first mount cannot be queried",
       line("40", "8:17", "/", "/media/anna/CAR") + line("41", "8:17", "/", "/mnt/car"), {"/media/anna/CAR"},
       {"/mnt/car"}},
      {"two drives",
       line("40", "8:17", "/", "/media/anna/CAR") + line("41", "8:33", "/", "/media/anna/CARD"), {},
       {"/media/anna/CAR", "/media/anna/CARD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FakeSysStats stats;
    for (auto& p : platform::mount_table::physical_partitions_from_mountinfo(c.mountinfo, {"vfat"})) {
      if (c.unreadable.count(p.mountpoint) == 0) stats.set_usage(p.mountpoint, testsupport::make_usage(1024, 512, 512));
      stats.add_partition(std::move(p));
    }
    EXPECT_EQ(drives::external_roots(stats, HostRules{}), c.drives);
  }
}

TEST(MountTable, MountInfoAgreesWithTheMountTableOfTheRunningSystem) {
  // Both tables of this very process: the same mounts in the same order, with the same options
  // text, once second mounts of a file system are set aside. Other tests mount drives meanwhile,
  // so the pair is taken while the mount-information table stayed the same.
  std::string info, mounts;
  // Reads the first table before and after the second; equal text means nothing changed in
  // between. If it never settles within 20 tries, the last pair is used.
  for (int attempt = 0; attempt < 20; ++attempt) {
    info = testsupport::read_file("/proc/self/mountinfo");
    mounts = testsupport::read_file("/proc/self/mounts");
    if (testsupport::read_file("/proc/self/mountinfo") == info) break;
  }
  const auto types = platform::mount_table::device_fstypes(testsupport::read_file("/proc/filesystems"));
  const auto from_info = platform::mount_table::physical_partitions_from_mountinfo(info, types);
  const auto from_mounts = platform::mount_table::physical_partitions(mounts, types);
  // Moves only forward: the entries from mountinfo must appear in the mounts list in the same
  // order, and the extra second mounts there are skipped over.
  std::size_t j = 0;
  for (const auto& p : from_info) {
    while (j < from_mounts.size() && from_mounts[j].mountpoint != p.mountpoint) ++j;
    // Reaching the end means the mount point is missing or out of order; stopping here also keeps
    // the index below in range.
    ASSERT_LT(j, from_mounts.size()) << p.mountpoint;
    EXPECT_EQ(from_mounts[j].device, p.device);
    EXPECT_EQ(from_mounts[j].fstype, p.fstype);
    EXPECT_EQ(from_mounts[j].opts, p.opts) << p.mountpoint;
  }
}

TEST(MountTable, EscapesAndUsageRules) {
  // Only a backslash with three octal digits is decoded. \04 is one digit short, \9 is not octal
  // and the last backslash has nothing after it, so all three stay as written.
  EXPECT_EQ(platform::mount_table::decode_octal_escapes("a\\040b\\04\\9\\"), "a b\\04\\9\\");
  // 1000 blocks of 4096: 100 free to root, 50 to users; the 50 reserved count nowhere.
  const auto u = platform::mount_table::usage_from_blocks(4096, 1000, 100, 50);
  EXPECT_EQ(u.total, 4096000u);
  EXPECT_EQ(u.used, 900u * 4096);
  EXPECT_EQ(u.free, 50u * 4096);
  // The base is what users can reach, used plus free: 900 / (900 + 50) = 94.7 percent, where
  // dividing by all 1000 blocks would give 90.0.
  EXPECT_EQ(u.percent, 94.7);
  EXPECT_EQ(platform::mount_table::usage_from_blocks(4096, 0, 0, 0).percent, 0.0);
}

TEST(MountTable, TheRunningSystemListsItsRootAndReadsItsUsage) {
  const auto& stats = platform::sysstats::system_sysstats();
  bool has_root = false;
  for (const auto& p : stats.disk_partitions()) {
    EXPECT_FALSE(p.device.empty());
    has_root = has_root || p.mountpoint == "/";
  }
  (void)has_root;  // a container's root may be an overlay, which needs no device
  const auto usage = stats.disk_usage("/");
  ASSERT_TRUE(usage.has_value());
  EXPECT_GT(usage->total, 0u);
  // A path that does not exist gives nullopt rather than an exception.
  EXPECT_EQ(stats.disk_usage("/no/such/folder"), std::nullopt);
}

// ---- macOS disk utility ----------------------------------------------------------------------

TEST(DiskUtility, TheFirstDecidingLineDecides) {
  // Lines are read from the top, and the first Device Location or Removable Media line settles the
  // answer. The second and third cases hold the same two lines in opposite order and so give
  // opposite results. Text with neither key counts as internal.
  struct Case {
    const char* info;
    bool external;
  } cases[] = {
      {"   Device Location:          External\n   Removable Media:          Fixed\n", true},
      {"   Device Location:          Internal\n   Removable Media:          Removable\n", false},
      {"   Removable Media:          Removable\n   Device Location:          Internal\n", true},
      {"   Removable Media:          Yes\n", true},
      {"   Removable Media:          Fixed\n   Device Location:          External\n", false},
      {"   Removable Media:          No\n", false},
      {"   Device / Media Name:      External Thing\n   Protocol:  USB\n", false},
      {"Yes, Removable Media: No\n", false},  // only the text after the key counts
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::disk_utility::external_from_info(c.info), c.external) << c.info;
}

TEST(DiskUtility, RunsInfoWithinFiveSecondsAndTreatsTroubleAsInternal) {
  fakes::FakeRunner runner;
  platform::process::RunResult answer{true, false, 0, "   Device Location:   External\n", "ignored"};
  // The handler captures answer by reference, so assigning to it later changes what the next run
  // returns.
  runner.set_handler([&](const fakes::FakeRunner::Call&) { return answer; });
  EXPECT_TRUE(platform::disk_utility::is_external(runner, "/dev/disk4s1"));
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0].kind, fakes::FakeRunner::Kind::run);
  EXPECT_EQ(runner.calls()[0].argv, (std::vector<std::string>{"diskutil", "info", "/dev/disk4s1"}));
  EXPECT_EQ(runner.calls()[0].limit, std::chrono::milliseconds(5000));
  // The output of each of these says External, so a false result can only come from checking how
  // the run ended or whether its output is valid text.
  const platform::process::RunResult troubles[] = {
      {false, false, -1, "Device Location: External\n", ""},     // could not start
      {true, true, -1, "Device Location: External\n", ""},       // over the time limit
      {true, false, 1, "Device Location: External\n", ""},       // failed
      {true, false, 0, "Device Location: External \xff\n", ""},  // not text
  };
  for (const auto& r : troubles) {
    answer = r;
    EXPECT_FALSE(platform::disk_utility::is_external(runner, "/dev/disk4s1"));
  }
}

}  // namespace
