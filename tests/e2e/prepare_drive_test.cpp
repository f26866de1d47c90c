// Preparation of an upload set from a real loop-mounted drive, with the drive roots as the
// running system reports them.
#include <gtest/gtest.h>

#include <algorithm>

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
