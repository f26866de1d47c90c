#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "app/api.h"
#include "core/signin/signin.h"
#include "core/storage/footage_prepare.h"
#include "fakes/fake_sysstats.h"
#include "fixtures/http_sink.h"
#include "fixtures/upload_helpers.h"
#include "support/test_env.h"
#include "oauth_test_support.h"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using testsupport::FakeSysStats;

TEST(NetworkSpeed, TwoReadingsHalfASecondApartDoubled) {
  // Answers one reading after another, like counters that move between the two reads.
  struct Moving final : platform::sysstats::SysStats {
    mutable int reads = 0;
    std::vector<std::optional<platform::sysstats::NetCounters>> answers;
    std::vector<platform::sysstats::Partition> disk_partitions() const override { return {}; }
    std::optional<platform::sysstats::DiskUsage> disk_usage(const std::string&) const override { return {}; }
    std::optional<platform::sysstats::NetCounters> net_io_counters() const override {
      return answers.at(static_cast<std::size_t>(std::min<int>(reads++, static_cast<int>(answers.size()) - 1)));
    }
    std::optional<double> cpu_percent(std::chrono::milliseconds) const override { return {}; }
    std::optional<int> cpu_count(bool) const override { return {}; }
  };
  struct Case {
    std::vector<std::optional<platform::sysstats::NetCounters>> answers;
    json expected;
    bool sleeps;
  };
  const Case cases[] = {
      {{platform::sysstats::NetCounters{1000, 5000}, platform::sysstats::NetCounters{1600, 9000}},
       {{"upload", 1200}, {"download", 8000}}, true},
      {{std::nullopt}, {{"upload", 0}, {"download", 0}}, false},
      {{platform::sysstats::NetCounters{1000, 5000}, std::nullopt}, {{"upload", 0}, {"download", 0}}, true},
      // A counter that goes back (an interface went away) gives no speed for it.
      {{platform::sysstats::NetCounters{1000, 5000}, platform::sysstats::NetCounters{900, 5100}},
       {{"upload", 0}, {"download", 200}}, true},
  };
  for (const auto& c : cases) {
    Moving stats;
    stats.answers = c.answers;
    const auto start = Clock::now();
    const json result = app::api::_network_speed(stats);
    const auto took = Clock::now() - start;
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(result.begin().key(), "upload");
    if (c.sleeps) {
      EXPECT_GE(took, std::chrono::milliseconds(500));
    } else {
      EXPECT_LT(took, std::chrono::milliseconds(500));
    }
  }
}

TEST(ApiStorage, CancelStopsUploadsUntilTheNextBatch) {
  testsupport::ensure_ca_bundle();
  testsupport::TempHome home;
  const auto staging = std::filesystem::path(core::storage::footage::STAGING_DIR());
  ASSERT_EQ(staging, home.data_dir() / "upload_staging");
  testsupport::write_file(staging / "2024-05-01_12-34.fused.sei", "fused minute");
  const std::string file = (staging / "2024-05-01_12-34.fused.sei").string();
  testsupport::HttpSink sink;
  oauth_test::UnusedBrowser unused_browser;
  core::signin::SignIn signin{unused_browser};
  app::api::Api api{signin};
  const auto upload = [&] { return api.upload_file_bytes(file, sink.url(), 100); };

  // Uploads work before any batch was started, and a staged file is accepted.
  EXPECT_EQ(upload(), json({{"ok", true}}));
  ASSERT_TRUE(sink.wait_for_requests(1, std::chrono::seconds(30)));

  EXPECT_EQ(api.cancel_upload(), nullptr);
  EXPECT_EQ(api.cancel_upload(), nullptr);
  EXPECT_EQ(upload(), json({{"ok", false}, {"reason", "cancelled"}}));
  EXPECT_EQ(upload(), json({{"ok", false}, {"reason", "cancelled"}}));
  EXPECT_EQ(sink.requests().size(), 1u);

  EXPECT_EQ(api.start_upload_batch(), nullptr);
  EXPECT_EQ(upload(), json({{"ok", true}}));
  ASSERT_TRUE(sink.wait_for_requests(2, std::chrono::seconds(30)));
  EXPECT_EQ(sink.requests().back().body, "fused minute");

  // The staging folder is among the upload roots only.
  EXPECT_EQ(api.list_files(staging.string()), json::array());
  EXPECT_EQ(api.scan_footage(staging.string())["total_scanned"], 0);
  EXPECT_EQ(api.upload_file_bytes("/etc/hostname", sink.url(), 100),
            json({{"ok", false}, {"reason", "path is not a regular file on an external drive"}}));
}

TEST(ApiStorage, TheTableFillsDefaultsAndRejectsExtraArguments) {
  testsupport::TempHome home;
  testsupport::TempDir dir;
  testsupport::write_file(dir.path() / "TeslaCam/RecentClips/2024-05-01_12-34-56-front.mp4", "clip");
  const std::string clip = (dir.path() / "TeslaCam/RecentClips/2024-05-01_12-34-56-front.mp4").string();
  oauth_test::UnusedBrowser unused_browser;
  core::signin::SignIn signin{unused_browser};
  app::api::Api api{signin};
  struct Case {
    const char* method;
    json args;
    bool ok;
  };
  const Case cases[] = {
      {"list_deletable_footage", json::array({dir.path().string()}), true},
      {"prepare_upload_set", json::array({json::array()}), true},
      {"delete_footage", json::array({json::array({clip}), "extra"}), false},
      {"delete_footage", json::array(), false},
      {"cancel_upload", json::array({true}), false},
      {"upload_file_bytes", json::array({clip}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const auto out = platform::bridge::call(api, c.method, c.args);
    EXPECT_EQ(out.ok, c.ok) << out.value.dump();
  }
  // Outside every drive root: nothing to list, nothing deleted, and a rejected call changes nothing.
  EXPECT_EQ(api.list_deletable_footage(dir.path().string(), nullptr), json::array());
  EXPECT_EQ(api.delete_footage(json::array({clip})), json({{"deleted", 0}, {"failed", 1}}));
  EXPECT_TRUE(std::filesystem::exists(clip));
  EXPECT_FALSE(api._cancel_upload.is_set());

  const auto fault = platform::bridge::call(api, "delete_footage", json::array({json::array({7})}));
  ASSERT_FALSE(fault.ok);
  EXPECT_EQ(fault.value["name"], "std::invalid_argument");
  EXPECT_EQ(fault.value["message"], "every path must be text");
}

TEST(ApiStorage, ADayCountThatIsNoNumberIsRejected) {
  // The listing's own comparison is checked on a real drive (webview_bridge_test); here only what
  // the bridge refuses before anything is listed.
  testsupport::TempHome home;
  oauth_test::UnusedBrowser unused_browser;
  core::signin::SignIn signin{unused_browser};
  app::api::Api api{signin};
  struct Case {
    json days;
    bool ok;
  };
  const Case cases[] = {
      {json(std::nan("")), false},
      {json("3"), false},
      {json(true), false},
      {json::object(), false},
      {json::array({3}), false},
      {json(1e20), true},
      {json(-1e20), true},
      {json(3.5), true},
      {json(std::numeric_limits<double>::infinity()), true},
      {json(std::numeric_limits<std::uint64_t>::max()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days.dump());
    const auto out = platform::bridge::call(api, "list_deletable_footage", json::array({"/nowhere", c.days}));
    EXPECT_EQ(out.ok, c.ok) << out.value.dump();
    if (!c.ok) {
      EXPECT_EQ(out.value["name"], "std::invalid_argument");
      EXPECT_NE(out.value["message"].get<std::string>().find("older_than_days"), std::string::npos);
    }
  }
}

TEST(ApiStorage, AGenerationThatIsNoWholeInt64NeverMatches) {
  // Only the opening's own generation matches; none of these can be it.
  testsupport::TempHome home;
  oauth_test::UnusedBrowser unused_browser;
  core::signin::SignIn signin{unused_browser};
  app::api::Api api{signin};
  for (const json& generation : {json(1e20), json(-1e300), json(2.5), json(std::numeric_limits<std::uint64_t>::max()), json("1")}) {
    SCOPED_TRACE(generation.dump());
    EXPECT_EQ(api.wait_for_tesla_callback(0, generation), json({{"ok", false}, {"error", "superseded"}}));
  }
}

TEST(ApiStorage, DeviceAndCoreCountComeFromTheirModules) {
  oauth_test::UnusedBrowser unused_browser;
  core::signin::SignIn signin{unused_browser};
  app::api::Api api{signin};
  EXPECT_TRUE(api.get_device_mac().is_string());
  EXPECT_GE(api.get_cpu_core_count().get<int>(), 1);
}

}  // namespace
