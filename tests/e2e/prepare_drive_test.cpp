// Preparation of an upload set from a real loop-mounted drive, with the drive roots as the
// running system reports them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "core/storage/drives.h"
#include "core/storage/footage_prepare.h"
#include "fixtures/clip_generator.h"
#include "fixtures/loop_drive.h"
#include "support/test_env.h"

namespace footage = core::storage::footage;
namespace clips = fixtures::clips;
using json = nlohmann::ordered_json;

TEST(PrepareDrive, StagesTheEligibleMinutesOfAMountedDrive) {
  if (auto why = testsupport::LoopDrive::skip_reason()) GTEST_SKIP() << *why;
  testsupport::LoopDrive drive({.size_mb = 64, .label = "TESLA", .mount_name = "zentu prepare"});
  testsupport::TempDir staging;
  const std::vector<std::string> cameras = {"front", "back", "left_repeater", "right_repeater"};
  const auto written = clips::write_drive(drive.mount_point(), {{"2024-05-01_12-30-00", cameras, 400},
                                                                {"2024-05-01_12-31-00", cameras, 400}});
  // A recording cut short by pulling the drive: no index atom, so no telemetry.
  clips::ClipOptions cut;
  cut.frames = clips::track_frames(400, 52.52, 13.4, 10.0f);
  cut.layout = clips::Layout::no_moov;
  const auto cut_path = drive.mount_point() / "TeslaCam" / "RecentClips" / "2024-05-01_12-32-00-front.mp4";
  clips::write_clip(cut_path, cut);
  ::sync();

  const auto roots = core::storage::drives::external_roots();
  ASSERT_NE(std::find(roots.begin(), roots.end(), drive.path()), roots.end()) << "the loop drive is not detected";

  json minutes = json::array();
  for (std::size_t m = 0; m < 2; ++m) {
    json group = {{"stem", written[m * 4].stem}, {"ts", 1714559400 + 60 * static_cast<int>(m)}, {"clips", json::array()}};
    for (std::size_t c = 0; c < 4; ++c) {
      group["clips"].push_back({{"path", written[m * 4 + c].path.string()}, {"camera", written[m * 4 + c].camera}});
    }
    minutes.push_back(group);
  }
  minutes.push_back({{"stem", "2024-05-01_12-32-00"}, {"ts", 1714559520}, {"clips", {{{"path", cut_path.string()}, {"camera", "front"}}}}});

  const json set = footage::prepare_upload_set(minutes, roots, staging.path().string());
  EXPECT_EQ(set["clips"].size(), 8u);
  EXPECT_EQ(set["sei"].size(), 8u);
  EXPECT_EQ(set["fused"].size(), 2u);
  EXPECT_EQ(set["gps"].size(), 1u);
  EXPECT_EQ(set["no_valid_sei"], 1);
  EXPECT_EQ(set["dropped_minutes"], 1);
  ASSERT_EQ(set["verdicts"].size(), 2u);
  for (const auto& item : set["clips"]) {
    EXPECT_EQ(item["path"].get<std::string>().rfind(drive.path() + "/TeslaCam/RecentClips/", 0), 0u) << item.dump();
    EXPECT_EQ(item["hash"].get<std::string>().size(), 64u);
  }
  for (const auto& kind : {"sei", "fused", "gps"}) {
    for (const auto& item : set[kind]) EXPECT_TRUE(std::filesystem::is_regular_file(item["path"].get<std::string>()));
  }
  // The fused file of a minute whose four cameras share one track has one row per frame.
  const std::string fused = testsupport::read_file(set["fused"][0]["path"].get<std::string>());
  EXPECT_EQ(std::count(fused.begin(), fused.end(), '\n'), 401);
  EXPECT_NE(fused.find(",front,1011,front|back|left_repeater|right_repeater\r\n"), std::string::npos);

  // The drive pulled: every clip is refused, every minute dropped; what was staged stays.
  drive.unmount();
  const json after = footage::prepare_upload_set(minutes, roots, staging.path().string());
  EXPECT_EQ(after["dropped_minutes"], 3);
  EXPECT_EQ(after["no_valid_sei"], 0);
  EXPECT_TRUE(after["verdicts"].empty());
  EXPECT_TRUE(after["gps"].empty());
  EXPECT_TRUE(std::filesystem::exists(set["fused"][1]["path"].get<std::string>()));
}

namespace {

// Reads completed and bytes read by a block device so far (/sys/block/<dev>/stat).
std::pair<std::uint64_t, std::uint64_t> device_reads(const std::string& device) {
  std::ifstream in("/sys/block/" + std::filesystem::path(device).filename().string() + "/stat");
  std::uint64_t ios = 0, merges = 0, sectors = 0;
  in >> ios >> merges >> sectors;
  return {ios, sectors * 512};
}

}  // namespace

// A drive just plugged in: nothing of its clips in the page cache. The preparation reads each
// clip from the device once, in large requests, hash included.
TEST(PrepareDrive, ReadsEachClipOnceInLargeRequestsFromAColdDrive) {
  if (auto why = testsupport::LoopDrive::skip_reason()) GTEST_SKIP() << *why;
  testsupport::LoopDrive drive({.size_mb = 160, .label = "TESLA", .mount_name = "zentu cold"});
  testsupport::TempDir staging;
  const std::vector<std::string> cameras = {"front", "back", "left_repeater", "right_repeater"};
  std::vector<clips::MinutePlan> plans = {{"2024-05-01_12-30-00", cameras, 600}, {"2024-05-01_12-31-00", cameras, 600}};
  for (auto& p : plans) p.slice_bytes = 14500;  // the car's frames: about 30 MiB a minute
  const auto written = clips::write_drive(drive.mount_point(), plans);
  ::sync();
  json minutes = json::array();
  std::uint64_t clip_bytes = 0;
  for (std::size_t m = 0; m < 2; ++m) {
    json group = {{"stem", plans[m].stem}, {"ts", 1714559400 + 60 * static_cast<int>(m)}, {"clips", json::array()}};
    for (std::size_t c = 0; c < 4; ++c) {
      const auto& clip = written[m * 4 + c];
      group["clips"].push_back({{"path", clip.path.string()}, {"camera", clip.camera}});
      clip_bytes += std::filesystem::file_size(clip.path);
      const int fd = ::open(clip.path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
      ::close(fd);
    }
    minutes.push_back(group);
  }

  const auto [ios_before, bytes_before] = device_reads(drive.device());
  const json set = footage::prepare_upload_set(minutes, {drive.path()}, staging.path().string());
  const auto [ios_after, bytes_after] = device_reads(drive.device());
  ASSERT_EQ(set["clips"].size(), 8u);
  const std::uint64_t bytes = bytes_after - bytes_before, ios = ios_after - ios_before;
  // Each byte once (a little more for the file system's own blocks), in requests of 64 KiB and
  // more on average, where one small read per unit made thousands a clip.
  EXPECT_LE(bytes, clip_bytes + clip_bytes / 20) << bytes << " bytes read for " << clip_bytes;
  EXPECT_GE(bytes, clip_bytes);
  EXPECT_LE(ios, clip_bytes / 65536) << ios << " reads for " << clip_bytes << " bytes";
}
