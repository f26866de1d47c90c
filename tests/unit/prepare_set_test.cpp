#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <latch>
#include <map>
#include <memory>
#include <thread>

#include "core/env.h"
#include "core/storage/drives.h"
#include "core/storage/footage.h"
#include "core/storage/footage_prepare.h"
#include "core/telemetry/fusion.h"
#include "core/telemetry/sei.h"
#include "platform/os.h"
#include "util/line_ends.h"
#include "util/sha256.h"
#include "fixtures/clip_generator.h"
#include "support/test_env.h"

namespace footage = core::storage::footage;
namespace sei = core::telemetry::sei;
namespace clips = fixtures::clips;
using json = nlohmann::ordered_json;
using testsupport::read_file;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// Central European time without tzdata: UTC+1, UTC+2 from the last Sunday of March (the Windows
// C library reads it too, with the US's change dates, which agree on the May dates below). Every
// test that stages anything sets it: the day logs follow the local zone. The code rereads TZ
// itself; the zone is not reread once TZ is restored, because under Wine, once the C library has
// read the system's zone, no later TZ gets summer time.
struct BerlinTime : testsupport::ScopedEnv {
  BerlinTime() : ScopedEnv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3") {}
};

// The text of a day log as written: CR LF line ends on Windows, where the system's text mode
// applies; its name's digest is over the LF text on every system.
std::string lf_text(const std::string& bytes) { return util::universal_newlines(bytes); }

// 2024-05-01 00:00:00 local summer time.
constexpr std::int64_t MAY_1 = 1714514400;

struct Cam {
  std::string camera;
  std::size_t frames = 150;
  float speed_mps = 10.0f;  // 36 km/h
  bool telemetry = true;
};

class Drive {
 public:
  Drive() { std::filesystem::create_directories(folder()); }
  std::filesystem::path folder() const { return dir_.path() / "TeslaCam" / "RecentClips"; }
  std::vector<std::string> roots() const { return {dir_.path().string()}; }
  std::string staging() const { return (staging_.path() / "stage").string(); }

  // A minute of the page: its clips written to the drive, the start at `seconds` after 1 May.
  json minute(const std::string& stem, std::int64_t ts, const std::vector<Cam>& cams) {
    json clips_json = json::array();
    std::uint64_t seq = 500;
    for (const auto& cam : cams) {
      clips::ClipOptions o;
      o.frames = clips::track_frames(cam.frames, 52.52, 13.40, cam.speed_mps, seq += 11);
      o.no_telemetry = !cam.telemetry;
      o.slice_bytes = 300;
      const auto path = folder() / (stem + "-" + cam.camera + ".mp4");
      clips::write_clip(path, o);
      clips_json.push_back({{"path", path.string()}, {"camera", cam.camera}});
    }
    return {{"stem", stem}, {"ts", ts}, {"clips", clips_json}};
  }

 private:
  TempDir dir_;
  TempDir staging_;
};

std::vector<std::string> keys(const json& record) {
  std::vector<std::string> out;
  for (const auto& [k, v] : record.items()) out.push_back(k);
  return out;
}

std::vector<bool> eligibility(const json& set) {
  std::vector<bool> out;
  for (const auto& v : set["verdicts"]) out.push_back(v["eligible"].get<bool>());
  return out;
}

std::string hash_of(const std::string& path) { return util::sha256::hex_of(read_file(path)); }

// The clips of the camera "unreadable" give their telemetry, but the rest of their bytes cannot be
// read (a failing drive).
sei::HashedMessages scan_with_unreadable_clips(const std::string& path) {
  sei::HashedMessages read = sei::extract_sei_messages_hashed(path);
  if (path.find("-unreadable.mp4") != std::string::npos) {
    read.sha256.clear();
    read.hash_error = std::make_exception_ptr(std::system_error(EIO, std::generic_category(), "cannot read '" + path + "'"));
  }
  return read;
}

}  // namespace

TEST(PrepareSet, EmptyMinutesCreateTheStagingFolder) {
  BerlinTime tz;
  Drive drive;
  const auto staging = drive.staging() + "/deeper";
  const json set = footage::prepare_upload_set(json::array(), drive.roots(), staging);
  EXPECT_EQ(set.dump(), R"({"clips":[],"sei":[],"fused":[],"gps":[],"no_valid_sei":0,"dropped_minutes":0,"verdicts":[]})");
  EXPECT_TRUE(std::filesystem::is_directory(staging));
}

TEST(PrepareSet, EligibleMinuteIsStagedWithItsItemsInOrder) {
  BerlinTime tz;
  Drive drive;
  const std::string stem = "2024-05-01_12-30-00";
  const std::int64_t ts = MAY_1 + 12 * 3600 + 1800;
  const json minutes = json::array({drive.minute(stem, ts, {{"back", 160}, {"front"}})});
  const json set = footage::prepare_upload_set(minutes, drive.roots(), drive.staging());
  const std::string st = drive.staging();

  EXPECT_EQ(keys(set), (std::vector<std::string>{"clips", "sei", "fused", "gps", "no_valid_sei", "dropped_minutes", "verdicts"}));
  EXPECT_EQ(set["verdicts"].dump(),
            R"([{"minute":"2024-05-01_12-30-00","eligible":true,"row_count":150,"samples_kmh":[36.0,36.0,36.0],"avg_speed_kmh":36.0,"hour":12}])");
  const std::vector<std::string> base = {"name", "path", "size", "size_bytes", "type", "ts", "minute", "camera", "hash"};

  ASSERT_EQ(set["clips"].size(), 2u);
  const json& back = set["clips"][0];
  EXPECT_EQ(keys(back), base);
  const std::string back_path = (drive.folder() / (stem + "-back.mp4")).string();
  EXPECT_EQ(back["name"], stem + "-back.mp4");
  EXPECT_EQ(back["path"], back_path);
  EXPECT_EQ(back["size_bytes"], std::filesystem::file_size(back_path));
  EXPECT_EQ(back["type"], "recent");
  EXPECT_EQ(back["ts"], ts);
  EXPECT_EQ(back["minute"], stem);
  EXPECT_EQ(back["camera"], "back");
  EXPECT_EQ(back["hash"], hash_of(back_path));
  EXPECT_EQ(set["clips"][1]["camera"], "front");

  ASSERT_EQ(set["sei"].size(), 2u);
  const json& csv = set["sei"][1];
  EXPECT_EQ(keys(csv), base);
  EXPECT_EQ(csv["name"], stem + "-front.sei");
  EXPECT_EQ(csv["path"], (std::filesystem::path(st) / (stem + "-front.sei")).string());
  EXPECT_EQ(csv["type"], "sei");
  EXPECT_EQ(csv["camera"], "front");
  const std::string csv_bytes = read_file(csv["path"].get<std::string>());
  EXPECT_EQ(csv_bytes, sei::sei_csv_text(sei::extract_sei_messages(set["clips"][1]["path"].get<std::string>())));
  EXPECT_EQ(csv["size_bytes"], csv_bytes.size());
  EXPECT_EQ(csv["size"], core::storage::drives::fmt_size(static_cast<double>(csv_bytes.size())));
  EXPECT_EQ(csv["hash"], hash_of(csv["path"]));

  ASSERT_EQ(set["fused"].size(), 1u);
  const json& fused = set["fused"][0];
  auto fused_keys = base;
  fused_keys.push_back("cameras");
  EXPECT_EQ(keys(fused), fused_keys);
  EXPECT_EQ(fused["name"], stem + ".fused.sei");
  EXPECT_EQ(fused["type"], "fused_sei");
  EXPECT_EQ(fused["camera"], nullptr);
  EXPECT_EQ(fused["cameras"], json::array({"back", "front"}));
  const auto want_fused = core::telemetry::fusion::fuse_sei_files(
      {{"back", read_file(st + "/" + stem + "-back.sei")}, {"front", csv_bytes}});
  EXPECT_EQ(read_file(fused["path"].get<std::string>()), want_fused.fused_bytes);
  EXPECT_EQ(fused["size_bytes"], want_fused.fused_bytes.size());
  EXPECT_EQ(fused["hash"], want_fused.digest);

  // One point per second of the front clip's 150 frames: seconds 0..4.
  ASSERT_EQ(set["gps"].size(), 1u);
  const json& log = set["gps"][0];
  EXPECT_EQ(keys(log), base);
  EXPECT_EQ(log["type"], "gps");
  EXPECT_EQ(log["ts"], MAY_1);
  EXPECT_EQ(log["minute"], nullptr);
  const std::string log_text = lf_text(read_file(log["path"].get<std::string>()));
  EXPECT_EQ(log_text.rfind(std::to_string(ts) + "000," + std::to_string(ts) + "000,52.52,13.4,0,10.0,0,0,0\n", 0), 0u);
  EXPECT_EQ(std::count(log_text.begin(), log_text.end(), '\n'), 5);
  EXPECT_EQ(log["name"], "2024-05-01-" + util::sha256::hex_of(log_text).substr(0, 8) + ".log");
  EXPECT_EQ(log["hash"], hash_of(log["path"]));

  // Unchanged clips prepared again: the same names and hashes.
  EXPECT_EQ(footage::prepare_upload_set(minutes, drive.roots(), drive.staging()), set);
}

// The outputs of a drive whose clips span several read windows, against a digest recorded from
// the small-read extraction and separate hashing of earlier versions: item records without their
// folders, and every staged file's bytes through the hashes the items carry.
// Paths are UTF-8 text on every system: what the set reports under a staging folder with a
// non-ASCII name is what the upload's guard then finds there.
TEST(PrepareSet, StagedFilesAreFoundWhereTheirUtf8PathsSay) {
  BerlinTime tz;
  Drive drive;
  const std::string staging = drive.staging() + "/J\u00f6rg \u65e5\u672c";
  const json minutes = json::array({drive.minute("2024-05-01_12-30-00", MAY_1 + 45000, {{"front"}})});
  const json set = footage::prepare_upload_set(minutes, drive.roots(), staging);
  ASSERT_EQ(set["sei"].size(), 1u);
  ASSERT_EQ(set["fused"].size(), 1u);
  ASSERT_EQ(set["gps"].size(), 1u);
  for (const char* list : {"sei", "fused", "gps"}) {
    const std::string path = set[list][0]["path"];
    EXPECT_EQ(path.rfind(staging, 0), 0u) << path;
    EXPECT_TRUE(core::storage::drives::safe_external_path(path, {staging}, true)) << path;
  }
}

TEST(PrepareSet, OutputsOfALargerDriveStayByteIdentical) {
  BerlinTime tz;
  TempDir dir, staging;
  std::vector<clips::MinutePlan> plans;
  for (int m = 0; m < 4; ++m) {
    clips::MinutePlan p;
    p.stem = std::string(m == 3 ? "2024-05-01_23-" : "2024-05-01_12-") + "0" + std::to_string(m) + "-00";
    p.cameras = {"back", "front", "left_repeater"};
    p.frames = 300 + 7 * static_cast<std::size_t>(m);
    p.slice_bytes = 9000 + 1000 * static_cast<std::size_t>(m);
    p.lat = 52.52 + 0.01 * m;
    plans.push_back(p);
  }
  const auto written = clips::write_drive(dir.path(), plans);
  json minutes = json::array();
  for (std::size_t m = 0; m < plans.size(); ++m) {
    json group = {{"stem", plans[m].stem}, {"ts", MAY_1 + 43200 + 60 * static_cast<std::int64_t>(m)}, {"clips", json::array()}};
    for (const auto& c : written) {
      if (c.stem == plans[m].stem) group["clips"].push_back({{"path", c.path.string()}, {"camera", c.camera}});
    }
    minutes.push_back(group);
  }
  json set = footage::prepare_upload_set(minutes, {dir.path().string()}, staging.path().string());
  // On Windows a day log holds its LF text with CR LF line ends; in its LF form its record is the
  // one recorded.
  if (platform::os::current_os() == platform::os::Os::windows) {
    for (auto& log : set["gps"]) {
      const std::string bytes = read_file(log["path"].get<std::string>());
      const std::string lf = lf_text(bytes);
      EXPECT_EQ(bytes, util::crlf_newlines(lf));
      log["size_bytes"] = lf.size();
      log["hash"] = util::sha256::hex_of(lf);
    }
  }
  for (const char* list : {"clips", "sei", "fused", "gps"}) {
    for (auto& it : set[list]) it["path"] = std::filesystem::path(it["path"].get<std::string>()).filename().string();
  }
  EXPECT_EQ(set["clips"].size(), 9u);
  EXPECT_EQ(util::sha256::hex_of(set.dump()), "376fe695353f98b2d2a810ae80974e3451f8dd0e7f776a7561e4ffcbda8c8593");
}

TEST(PrepareSet, VerdictLimitsAndThresholds) {
  BerlinTime tz;
  Drive drive;
  auto at = [&](const std::string& hh, std::vector<Cam> cams) {
    return drive.minute("2024-05-01_" + hh + "-00-00", MAY_1 + std::stoll(hh) * 3600, cams);
  };
  // Night hours 22-4 by default; exactly 100 rows, 5 and 65 km/h pass.
  const json minutes = json::array({
      at("21", {{"front"}}), at("22", {{"front"}}), at("23", {{"front"}}), at("00", {{"front"}}),
      at("04", {{"front"}}), at("05", {{"front"}}),
      at("12", {{"front", 100}}), at("13", {{"front", 99}}),
      at("14", {{"front", 150, 1.3888889f}}),   // 4.9999998 km/h, sampled 5.0
      at("15", {{"front", 150, 1.3861111f}}),   // 4.99
      at("16", {{"front", 150, 18.055555f}}),   // 64.999999, sampled 65.0
      at("17", {{"front", 150, 18.1f}}),        // 65.16
  });
  const json set = footage::prepare_upload_set(minutes, drive.roots(), drive.staging());
  EXPECT_EQ(eligibility(set), (std::vector<bool>{true, false, false, false, false, true, true, false, true, false, true, false}));
  EXPECT_EQ(set["verdicts"][8]["avg_speed_kmh"], 5.0);
  EXPECT_EQ(set["verdicts"][7]["row_count"], 99);
  EXPECT_EQ(set["fused"].size(), 5u);
  EXPECT_EQ(footage::prepare_upload_set(minutes, drive.roots(), drive.staging(), json::object()), set);

  struct Case {
    json thresholds;
    std::vector<bool> eligible;
  };
  const json few = json::array({at("23", {{"front", 10}}), at("03", {{"front", 150, 30.0f}}), at("12", {{"front", 150, 2.0f}})});
  const std::vector<Case> cases = {
      {json::object(), {false, false, true}},
      {{{"min_sei_rows_per_minute", 0}, {"night_start_time", 24}, {"night_end_time", 0}}, {true, false, true}},
      {{{"min_sei_rows_per_minute", 0}, {"night_start_time", 24}, {"night_end_time", 0}, {"min_speed_kmh", 0}, {"max_speed_kmh", 200}},
       {true, true, true}},
      {{{"min_sei_rows_per_minute", 0}, {"night_start_time", 5}, {"night_end_time", 5}, {"min_speed_kmh", 0}}, {false, false, false}},
      {{{"night_start_time", 2}, {"night_end_time", 24}, {"min_speed_kmh", 7.2}, {"min_sei_rows_per_minute", 5.5}}, {false, false, false}},
      {{{"night_start_time", 24}, {"night_end_time", 0}, {"min_speed_kmh", 7.2}, {"max_speed_kmh", 108}}, {false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thresholds.dump());
    EXPECT_EQ(eligibility(footage::prepare_upload_set(few, drive.roots(), drive.staging(), c.thresholds)), c.eligible);
  }
  EXPECT_THROW(footage::prepare_upload_set(few, drive.roots(), drive.staging(), {{"min_speed_kmh", "fast"}}),
               core::env::InvalidValueError);
  EXPECT_THROW(footage::prepare_upload_set(few, drive.roots(), drive.staging(), {{"max_speed_kmh", nullptr}}),
               core::env::InvalidValueError);
}

TEST(PrepareSet, TelemetrySourceIsTheLastFrontClipElseTheFirst) {
  BerlinTime tz;
  Drive drive;
  const json minutes = json::array({
      drive.minute("2024-05-01_12-00-00", MAY_1, {{"back", 120, 20.0f}, {"front", 130, 10.0f}, {"left", 140, 5.0f}}),
      drive.minute("2024-05-01_12-01-00", MAY_1, {{"front", 120, 20.0f}, {"front", 130, 10.0f}}),
      drive.minute("2024-05-01_12-02-00", MAY_1, {{"Front", 120, 20.0f}, {"back", 130, 10.0f}}),
  });
  const json set = footage::prepare_upload_set(minutes, drive.roots(), drive.staging());
  ASSERT_EQ(set["verdicts"].size(), 3u);
  EXPECT_EQ(set["verdicts"][0]["row_count"], 130);
  EXPECT_EQ(set["verdicts"][0]["avg_speed_kmh"], 36.0);
  EXPECT_EQ(set["verdicts"][1]["row_count"], 130);
  EXPECT_EQ(set["verdicts"][2]["row_count"], 120);
  EXPECT_EQ(set["verdicts"][2]["avg_speed_kmh"], 72.0);
}

TEST(PrepareSet, FailedClipsDropTheirMinute) {
  BerlinTime tz;
  Drive drive;
  json outside = drive.minute("2024-05-01_12-01-00", MAY_1 + 43260, {{"front"}, {"back"}});
  TempDir elsewhere;
  clips::ClipOptions o;
  o.frames = clips::track_frames(150, 1, 1, 10);
  clips::write_clip(elsewhere.path() / "x-left.mp4", o);
  outside["clips"].push_back({{"path", (elsewhere.path() / "x-left.mp4").string()}, {"camera", "left"}});
  json missing = drive.minute("2024-05-01_12-03-00", MAY_1 + 43380, {{"front"}});
  missing["clips"].push_back({{"path", (drive.folder() / "gone.mp4").string()}, {"camera", "back"}});
  const json minutes = json::array({
      drive.minute("2024-05-01_12-00-00", MAY_1 + 43200, {{"front"}, {"back"}, {"left", 150, 10, false}, {"right"}}),
      outside,
      drive.minute("2024-05-01_12-02-00", MAY_1 + 43320, {{"front", 150, 10, false}, {"back", 150, 10, false}}),
      missing,
      drive.minute("2024-05-01_12-04-00", MAY_1 + 43440, {{"front"}}),
      {{"clips", json::array()}},  // nothing to judge: dropped; no stem needed
  });
  const json set = footage::prepare_upload_set(minutes, drive.roots(), drive.staging());
  EXPECT_EQ(set["no_valid_sei"], 3);
  EXPECT_EQ(set["dropped_minutes"], 5);
  ASSERT_EQ(set["verdicts"].size(), 1u);
  EXPECT_EQ(set["verdicts"][0]["minute"], "2024-05-01_12-04-00");
  EXPECT_EQ(set["clips"].size(), 1u);
  // Only the kept minute's five seconds reach the day log.
  ASSERT_EQ(set["gps"].size(), 1u);
  const std::string log = read_file(set["gps"][0]["path"].get<std::string>());
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 5);
}

TEST(PrepareSet, IneligibleMinutesStillFeedTheDayLogsOfEachLocalDate) {
  BerlinTime tz;
  Drive drive;
  const json minutes = json::array({
      drive.minute("2024-05-02_23-59-00", MAY_1 + 86400 + 86340, {{"front", 150, 1.0f}}),   // too slow
      drive.minute("2024-05-01_12-00-00", MAY_1 + 43200, {{"front", 150, 10.0f}}),
      drive.minute("2024-05-03_00-00-30", MAY_1 + 2 * 86400 + 30, {{"front", 150, 10.0f}}),  // night
  });
  const json set = footage::prepare_upload_set(minutes, drive.roots(), drive.staging());
  EXPECT_EQ(eligibility(set), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(set["clips"].size(), 1u);
  EXPECT_EQ(set["fused"].size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(drive.staging() + "/2024-05-02_23-59-00-front.sei"));
  // Points sorted by time land in their own local dates, in date order.
  ASSERT_EQ(set["gps"].size(), 3u);
  for (int d = 0; d < 3; ++d) {
    SCOPED_TRACE(d);
    const json& log = set["gps"][static_cast<std::size_t>(d)];
    EXPECT_EQ(log["name"].get<std::string>().substr(0, 11), "2024-05-0" + std::to_string(d + 1) + "-");
    EXPECT_EQ(log["ts"], MAY_1 + d * 86400);
  }
  // The minute at 23:59 on 2 May: its 5 seconds all stay on that date.
  const std::string day2 = read_file(set["gps"][1]["path"].get<std::string>());
  EXPECT_EQ(std::count(day2.begin(), day2.end(), '\n'), 5);
  EXPECT_EQ(day2.substr(0, 13), std::to_string(MAY_1 + 86400 + 86340) + "000");
}

TEST(PrepareSet, FaultsEndTheCallAndLeaveWhatWasStaged) {
  BerlinTime tz;
  Drive drive;
  const json good = drive.minute("2024-05-01_12-00-00", MAY_1 + 43200, {{"front"}});
  json no_stem = drive.minute("2024-05-01_12-01-00", MAY_1 + 43260, {{"front"}});
  no_stem.erase("stem");
  json bad_hour = drive.minute("2024-05-01_xx-02-00", MAY_1, {{"front"}});
  json no_path = good;
  no_path["clips"].push_back({{"camera", "back"}});
  json no_camera = good;
  no_camera["clips"][0].erase("camera");
  json no_ts = good;
  no_ts.erase("ts");
  for (const json& bad : {no_stem, bad_hour, no_path, no_camera, no_ts, json{{"stem", "x"}, {"ts", 0}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_ANY_THROW(footage::prepare_upload_set(json::array({good, bad}), drive.roots(), drive.staging()));
  }
  EXPECT_TRUE(std::filesystem::exists(drive.staging() + "/2024-05-01_12-00-00-front.sei"));
  EXPECT_TRUE(std::filesystem::exists(drive.staging() + "/2024-05-01_12-00-00.fused.sei"));

  // A staging folder that cannot be created.
  testsupport::write_file(drive.staging() + "/file", "x");
  EXPECT_THROW(footage::prepare_upload_set(json::array(), drive.roots(), drive.staging() + "/file/sub"),
               std::filesystem::filesystem_error);
}

// A clip that cannot be hashed ends the call at its place in the page's order: the files of the
// minutes before it and of the clips before it in its minute are staged, nothing after it.
TEST(PrepareSet, ClipThatCannotBeHashedEndsTheCallInPageOrder) {
  BerlinTime tz;
  Drive drive;
  const json minutes = json::array({
      drive.minute("2024-05-01_23-00-00", MAY_1 + 82800, {{"front"}, {"unreadable"}}),  // night: never hashed
      drive.minute("2024-05-01_12-00-00", MAY_1 + 43200, {{"front"}, {"back"}}),
      drive.minute("2024-05-01_12-01-00", MAY_1 + 43260, {{"front"}, {"unreadable"}, {"left"}}),
      drive.minute("2024-05-01_12-02-00", MAY_1 + 43320, {{"unreadable"}, {"front"}}),
      drive.minute("2024-05-01_12-03-00", MAY_1 + 43380, {{"front"}}),
  });
  const std::string unreadable = (drive.folder() / "2024-05-01_12-01-00-unreadable.mp4").string();
  try {
    footage::_prepare_upload_set(minutes, drive.roots(), drive.staging(), nullptr, &scan_with_unreadable_clips);
    ADD_FAILURE() << "the call passed";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot read '" + unreadable + "'", 0), 0u) << e.what();
    EXPECT_EQ(e.code(), std::error_code(EIO, std::generic_category()));
  }
  std::vector<std::string> staged;
  for (const auto& f : std::filesystem::directory_iterator(drive.staging())) staged.push_back(f.path().filename().string());
  std::sort(staged.begin(), staged.end());
  EXPECT_EQ(staged, (std::vector<std::string>{"2024-05-01_12-00-00-back.sei", "2024-05-01_12-00-00-front.sei",
                                              "2024-05-01_12-00-00.fused.sei", "2024-05-01_12-01-00-front.sei"}));
}

// Two preparations of the same hour run at once into one staging folder, as two page calls do:
// every file either returns matches what the folder holds once both are done, and the folder
// holds exactly what a lone call stages.
TEST(PrepareSet, OverlappingCallsOverTheSameMinutesStageWholeFiles) {
  BerlinTime tz;
  Drive drive;
  json minutes = json::array();
  for (int m = 0; m < 60; ++m) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "2024-05-01_12-%02d-00", m);
    minutes.push_back(
        drive.minute(stem, MAY_1 + 43200 + 60 * m, {{"front"}, {"back"}, {"left_repeater"}, {"right_repeater"}}));
  }
  // The folder's files by name, and a set with its staged paths made relative to the folder.
  const auto staged = [](const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& f : std::filesystem::directory_iterator(folder)) {
      files[f.path().filename().string()] = read_file(f.path().string());
    }
    return files;
  };
  const auto relative = [](json set, const std::string& folder) {
    for (const char* list : {"sei", "fused", "gps"}) {
      for (auto& it : set[list]) it["path"] = std::filesystem::relative(it["path"].get<std::string>(), folder).string();
    }
    return set;
  };
  const std::string lone_folder = drive.staging() + "/lone";
  const json lone = relative(footage::prepare_upload_set(minutes, drive.roots(), lone_folder), lone_folder);
  ASSERT_EQ(lone["fused"].size(), 60u);
  const auto lone_files = staged(lone_folder);

  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string folder = drive.staging() + "/both" + std::to_string(round);
    std::latch go(2);
    json sets[2];
    std::thread other([&] {
      go.arrive_and_wait();
      sets[1] = footage::prepare_upload_set(minutes, drive.roots(), folder);
    });
    go.arrive_and_wait();
    sets[0] = footage::prepare_upload_set(minutes, drive.roots(), folder);
    other.join();
    for (const json& set : sets) {
      for (const char* list : {"sei", "fused", "gps"}) {
        for (const json& it : set[list]) {
          const std::string bytes = read_file(it["path"].get<std::string>());
          EXPECT_EQ(it["size_bytes"], bytes.size()) << it["path"];
          EXPECT_EQ(it["hash"], util::sha256::hex_of(bytes)) << it["path"];
        }
      }
      EXPECT_TRUE(relative(set, folder) == lone) << "the set differs from a lone call's";
    }
    EXPECT_TRUE(staged(folder) == lone_files);
  }
}

// The system refuses one of the helper threads: the call fails with that refusal, and the helpers
// already started have been stopped and joined (the process goes on).
TEST(PrepareSet, RefusedHelperThreadFailsTheCallOnceTheOthersAreJoined) {
  BerlinTime tz;
  Drive drive;
  const json minutes = json::array({
      drive.minute("2024-05-01_12-00-00", MAY_1 + 43200, {{"front"}, {"back"}, {"left"}, {"right"}}),
      drive.minute("2024-05-01_12-01-00", MAY_1 + 43260, {{"front"}, {"back"}, {"left"}, {"right"}}),
  });
  for (std::size_t refused = 0; refused < footage::PREPARE_HELPER_THREADS; ++refused) {
    SCOPED_TRACE(refused);
    std::size_t started = 0;
    std::atomic<std::size_t> ended{0};
    const footage::ThreadStarter start = [&](std::function<void()> body) {
      if (started == refused) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
      ++started;
      return std::thread([&ended, body = std::move(body)] {
        body();
        ++ended;
      });
    };
    try {
      footage::_prepare_upload_set(minutes, drive.roots(), drive.staging(), nullptr, &sei::extract_sei_messages_hashed,
                                   start);
      ADD_FAILURE() << "the call passed";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::error_code(EAGAIN, std::generic_category()));
    }
    EXPECT_EQ(started, refused);
    EXPECT_EQ(ended.load(), started);
  }
}

TEST(PrepareSet, ShaOfFileAndDefaultStagingFolder) {
  BerlinTime tz;
  TempDir dir;
  const auto path = (dir.path() / "f").string();
  testsupport::write_file(path, "abc");
  EXPECT_EQ(footage::_sha256_file(path), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  testsupport::write_file(path, std::string(3 * 1048576 + 5, 'a'));
  EXPECT_EQ(footage::_sha256_file(path), util::sha256::hex_of(std::string(3 * 1048576 + 5, 'a')));
  EXPECT_THROW(footage::_sha256_file((dir.path() / "none").string()), std::system_error);

  // The default folder is fixed on first use, so it is looked at in a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testsupport::TempHome home;
        const bool named = footage::STAGING_DIR() == (home.data_dir() / "upload_staging").string();
        const bool absent = !std::filesystem::exists(footage::STAGING_DIR());
        footage::prepare_upload_set(json::array(), {}, std::string());
        std::exit(named && absent && std::filesystem::is_directory(footage::STAGING_DIR()) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
