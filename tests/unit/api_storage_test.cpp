/*
 * Drives the page's calls into app::api::Api for uploads, footage listing and deletion, and
 * sign-in waits, over fake services and temporary folders. page_call gives the bare result, while
 * platform::bridge::call gives an Outcome whose ok flag and value show a refusal and its message.
 * Uploads share one cancel flag on the Api, which cancel_upload sets and start_upload_batch
 * clears, so the order of calls matters in the upload tests. The argument tests fix what is
 * refused while a call is being decoded. _network_speed is tested by itself, on scripted counters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>

#include "app/api.h"
#include "core/signin/signin.h"
#include "core/storage/footage_prepare.h"
#include "fakes/fake_sysstats.h"
#include "fakes/page_calls.h"
#include "fixtures/http_sink.h"
#include "fixtures/upload_helpers.h"
#include "platform/os.h"
#include "support/test_env.h"
#include "oauth_test_support.h"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using testsupport::FakeSysStats;
using fakes::page_call;

// The bridge over fakes of every service but the system's statistics, which the drive listing
// and the uploads read; `data_dir` is the data folder.
struct Bridge {
  explicit Bridge(std::filesystem::path data_dir)
      : fake(std::move(data_dir)), api(fake.services(platform::sysstats::system_sysstats())) {}
  // Must stay above `api`: members are built in this order and destroyed in reverse, so the
  // services exist before the Api is made from them and outlive it.
  fakes::FakeServices fake;
  app::api::Api api;
};

// Each case scripts the counters that one call sees, then checks both the speeds and the time
// spent. A speed is the difference of the two readings times two, because half a second lies
// between them.
TEST(NetworkSpeed, TwoReadingsHalfASecondApartDoubled) {
  // Answers one reading after another, like counters that move between the two reads.
  struct Moving final : platform::sysstats::SysStats {
    // Mutable because net_io_counters is const, yet each read has to step on to the next answer.
    mutable int reads = 0;
    std::vector<std::optional<platform::sysstats::NetCounters>> answers;
    std::vector<platform::sysstats::Partition> disk_partitions() const override { return {}; }
    std::optional<platform::sysstats::DiskUsage> disk_usage(const std::string&) const override { return {}; }
    std::optional<platform::sysstats::NetCounters> net_io_counters() const override {
      // Reads past the end repeat the last answer: with two answers the indexes go 0, 1, 1. The
      // list must hold at least one entry, since an empty one gives index -1, which at() rejects
      // with an exception once it is cast to an unsigned size.
      return answers.at(static_cast<std::size_t>(std::min<int>(reads++, static_cast<int>(answers.size()) - 1)));
    }
    std::optional<double> cpu_percent(std::chrono::milliseconds) const override { return {}; }
    std::optional<int> cpu_count(bool) const override { return {}; }
  };
  struct Case {
    std::vector<std::optional<platform::sysstats::NetCounters>> answers;
    json expected;
    // Whether the half second is spent. Without a first reading there is nothing to compare with,
    // so the call has to return at once.
    bool sleeps;
  };
  // First case: (1600 - 1000) * 2 = 1200 up and (9000 - 5000) * 2 = 8000 down. In the last one
  // upload falls from 1000 to 900 and counts as 0, while download still gives (5100 - 5000) * 2 =
  // 200.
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
    // A new object for each case, so that the read count starts at 0 again.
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

// The cancel is a lasting state, not a single event: it refuses each later upload until
// start_upload_batch is called. The sink's request count shows whether a refused upload still sent
// something.
TEST(ApiStorage, CancelStopsUploadsUntilTheNextBatch) {
  testsupport::ensure_ca_bundle();
  testsupport::TempHome home;
  const auto staging = std::filesystem::path(core::storage::footage::STAGING_DIR());
  // The staging path follows the temporary home, so it is read only after `home` exists. The
  // assertion ends the test before anything is written if the path points elsewhere.
  ASSERT_EQ(staging, home.data_dir() / "upload_staging");
  testsupport::write_file(staging / "2024-05-01_12-34.fused.sei", "fused minute");
  const std::string file = (staging / "2024-05-01_12-34.fused.sei").string();
  testsupport::HttpSink sink;
  Bridge bridge(home.data_dir());
  auto& api = bridge.api;
  const auto upload = [&] { return page_call(api, "upload_file_bytes", json::array({file, sink.url(), 100})); };

  // Uploads work before any batch was started, and a staged file is accepted.
  EXPECT_EQ(upload(), json({{"ok", true}}));
  ASSERT_TRUE(sink.wait_for_requests(1, std::chrono::seconds(30)));

  EXPECT_EQ(page_call(api, "cancel_upload"), nullptr);
  // A second cancel finds the flag already set and must answer just like the first.
  EXPECT_EQ(page_call(api, "cancel_upload"), nullptr);
  EXPECT_EQ(upload(), json({{"ok", false}, {"reason", "cancelled"}}));
  EXPECT_EQ(upload(), json({{"ok", false}, {"reason", "cancelled"}}));
  // Still the one request from before the cancel: neither refused upload reached the sink.
  EXPECT_EQ(sink.requests().size(), 1u);

  EXPECT_EQ(page_call(api, "start_upload_batch"), nullptr);
  EXPECT_EQ(upload(), json({{"ok", true}}));
  // The request has to be in before back() is read, or back() could still be the first one.
  ASSERT_TRUE(sink.wait_for_requests(2, std::chrono::seconds(30)));
  EXPECT_EQ(sink.requests().back().body, "fused minute");

  // The staging folder is among the upload roots only.
  EXPECT_EQ(page_call(api, "list_files", json::array({staging.string()})), json::array());
  EXPECT_EQ(page_call(api, "scan_footage", json::array({staging.string()}))["total_scanned"], 0);
  // A file of the system disk. On Windows every fixed drive but the system drive is external
  // (under Wine the Linux tree is one), so the file there is one in the home folder, on the system drive.
  std::string system_file = "/etc/hostname";
  if (platform::os::current_os() == platform::os::Os::windows) {
    testsupport::write_file(home.path() / "notes.txt", "private");
    system_file = (home.path() / "notes.txt").string();
  }
  EXPECT_EQ(page_call(api, "upload_file_bytes", json::array({system_file, sink.url(), 100})),
            json({{"ok", false}, {"reason", "path is not a regular file on an external drive"}}));
}

// The uploads are held at the CPU gate by a fake reading above their limit. Then an unrelated call
// must be answered while they wait, and one cancel must end them all with the reason "cancelled".
TEST(ApiStorage, OneCancelEndsSeventyUploadsWaitingOnTheCpuGateWhileOtherCallsGoOn) {
  // More uploads than any fixed share of threads, each holding its call while the machine is
  // busy: the cancel, and any other call, must still get through at once.
  testsupport::ensure_ca_bundle();
  testsupport::TempDir data;
  const auto file = data.path() / "upload_staging" / "2024-05-01_12-34.fused.sei";
  testsupport::write_file(file, "fused minute");
  fakes::FakeServices fake(data.path());
  // A load of 100 against the uploads' cpu_limit of 60 keeps the gate shut for the whole test, so
  // only the cancel can end the wait.
  fake.stats.set_cpu_percent({100.0});
  // The 6 comes back below as the answer of get_cpu_core_count.
  fake.stats.set_cpu_count(false, 6);
  // Built here instead of through Bridge, which would put the system's statistics in place of the
  // scripted load.
  app::api::Api api(fake.services());
  constexpr std::size_t uploads = 70;
  std::vector<std::future<platform::bridge::Outcome>> held;
  // A failed expectation must not leave calls running on the bridge below.
  struct Drain {
    app::api::Api& api;
    std::vector<std::future<platform::bridge::Outcome>>& held;
    // Runs before `held` and `api` are destroyed, because `drain` is declared after them. It sets
    // the flag directly, so it needs no further bridge call to succeed, and then waits for the
    // uploads. Futures already emptied by get() are no longer valid, and wait() must not be called
    // on those.
    ~Drain() {
      api._cancel_upload.set();
      for (auto& f : held) {
        if (f.valid()) f.wait();
      }
    }
  } drain{api, held};
  for (std::size_t i = 0; i < uploads; ++i) {
    held.push_back(fakes::call_as_host(api, "upload_file_bytes", json::array({file.string(), "https://127.0.0.1:9/u", 60})));
  }
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (fake.stats.cpu_intervals().size() < uploads && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The loop above also ends at its deadline, so the count is checked again to tell arrival from a
  // timeout.
  ASSERT_GE(fake.stats.cpu_intervals().size(), uploads) << "the uploads never reached the CPU gate";

  auto other = fakes::call_as_host(api, "get_cpu_core_count");
  ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto core_count = other.get();
  EXPECT_TRUE(core_count.ok && core_count.value == 6) << core_count.value.dump();
  // A wait of zero seconds only polls: timeout here means that the upload is still held, so the
  // other call was answered beside it and not after it.
  for (auto& upload : held) EXPECT_EQ(upload.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  auto cancel = fakes::call_as_host(api, "cancel_upload");
  ASSERT_EQ(cancel.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto cancelled = cancel.get();
  EXPECT_TRUE(cancelled.ok) << cancelled.value.dump();
  for (auto& upload : held) {
    ASSERT_EQ(upload.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto outcome = upload.get();
    EXPECT_TRUE(outcome.ok) << outcome.value.dump();
    EXPECT_EQ(outcome.value, json({{"ok", false}, {"reason", "cancelled"}}));
  }
}

// Missing trailing arguments take the table's defaults, while a surplus or a missing required
// argument is refused. The steps after the loop check that the refused calls left no trace.
TEST(ApiStorage, TheTableFillsDefaultsAndRejectsExtraArguments) {
  testsupport::TempDir data;
  testsupport::TempDir dir;
  testsupport::write_file(dir.path() / "TeslaCam/RecentClips/2024-05-01_12-34-56-front.mp4", "clip");
  const std::string clip = (dir.path() / "TeslaCam/RecentClips/2024-05-01_12-34-56-front.mp4").string();
  Bridge bridge(data.path());
  auto& api = bridge.api;
  struct Case {
    const char* method;
    json args;
    bool ok;
  };
  // prepare_upload_set is accepted with its second argument left out, null or an empty record.
  // delete_footage is refused both with one argument too many and with none.
  const Case cases[] = {
      {"list_deletable_footage", json::array({dir.path().string()}), true},
      {"prepare_upload_set", json::array({json::array()}), true},
      {"prepare_upload_set", json::array({json::array(), nullptr}), true},
      {"prepare_upload_set", json::array({json::array(), json::object()}), true},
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
  EXPECT_EQ(page_call(api, "list_deletable_footage", json::array({dir.path().string(), nullptr})), json::array());
  // The clip exists but lies outside the drives, so it counts as one failure in a normal result;
  // the call itself is not an error.
  EXPECT_EQ(page_call(api, "delete_footage", json::array({json::array({clip})})), json({{"deleted", 0}, {"failed", 1}}));
  EXPECT_TRUE(std::filesystem::exists(clip));
  // The refused cancel_upload with its extra argument must not have set the flag, or later uploads
  // would be turned away.
  EXPECT_FALSE(api._cancel_upload.is_set());

  // The argument is a list, so it passes the check for "paths must be a list of text"; its element
  // 7 is then refused with a message of its own.
  const auto fault = platform::bridge::call(api, "delete_footage", json::array({json::array({7})}));
  ASSERT_FALSE(fault.ok);
  EXPECT_EQ(fault.value["name"], "std::invalid_argument");
  EXPECT_EQ(fault.value["message"], "every path must be text");
}

TEST(ApiStorage, ADayCountThatIsNoNumberIsRejected) {
  // The listing's own comparison is checked on a real drive (webview_bridge_test); here only what
  // the bridge refuses before anything is listed.
  testsupport::TempDir data;
  Bridge bridge(data.path());
  auto& api = bridge.api;
  struct Case {
    json days;
    bool ok;
  };
  // Size does not matter, only kind: 1e20, infinity and the largest uint64 are beyond int64 and
  // still accepted. NaN is a JSON number by type but is refused, and true does not pass as 1.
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
    // NaN and infinity both dump as null, so the trace reads the same for these two cases.
    SCOPED_TRACE(c.days.dump());
    // The folder need not exist: an accepted day count gives ok even for this path.
    const auto out = platform::bridge::call(api, "list_deletable_footage", json::array({"/nowhere", c.days}));
    EXPECT_EQ(out.ok, c.ok) << out.value.dump();
    if (!c.ok) {
      EXPECT_EQ(out.value["name"], "std::invalid_argument");
      EXPECT_NE(out.value["message"].get<std::string>().find("older_than_days"), std::string::npos);
    }
  }
}

TEST(ApiStorage, ArgumentsOfTheWrongKindAreRefusedWithTheirMessages) {
  // Nothing runs: each call is refused while its arguments are read, the last wrong one named,
  // in one wording for every method: "<name> must be <kind>".
  testsupport::TempDir data;
  Bridge bridge(data.path());
  struct Case {
    const char* method;
    json args;
    const char* message;
    // Used by the cases that give no name. The two about members inside a record set it, because
    // those faults come as another exception type.
    const char* name = "std::invalid_argument";
  };
  // The upload_file_bytes cases show the order: with 7, 8, "x" all three are wrong and cpu_limit
  // is named; once that is 1, presigned_url is named; once that is text too, path is.
  const Case cases[] = {
      {"list_files", json::array({7}), "path must be text"},
      {"scan_footage", json::array({nullptr}), "path must be text"},
      {"upload_file_bytes", json::array({7, 8, "x"}), "cpu_limit must be a number"},
      {"upload_file_bytes", json::array({7, 8, 1}), "presigned_url must be text"},
      {"upload_file_bytes", json::array({7, "u", 1}), "path must be text"},
      {"list_deletable_footage", json::array({7, "3"}), "older_than_days must be a number of days or null"},
      {"list_deletable_footage", json::array({7, nullptr}), "path must be text"},
      {"prepare_upload_set", json::array({json::array(), json::array()}), "thresholds must be a record or null"},
      {"prepare_upload_set", json::array({json::array(), "fast"}), "thresholds must be a record or null"},
      {"prepare_upload_set", json::array({json::object(), nullptr}), "minutes must be a list"},
      {"prepare_upload_set", json::array({"x", 5}), "thresholds must be a record or null"},
      // Members of the page's records are named the same way.
      {"prepare_upload_set", json::array({json::array(), {{"min_speed_kmh", "5"}}}),
       "threshold min_speed_kmh must be a number", "core::env::InvalidValueError"},
      {"prepare_upload_set", json::array({json::array({{{"stem", "s"}, {"ts", 1}, {"clips", 5}}})}),
       "minute \"clips\" must be a list", "core::env::InvalidValueError"},
      {"delete_footage", json::array({"x"}), "paths must be a list of text"},
      {"log_backend_call", json::array({5}), "entry must be a record"},
      {"open_google_signin", json::array({5, "soon"}), "timeout must be a number of seconds or null"},
      {"open_apple_signin", json::array({5}), "url must be text"},
      {"open_tesla_signin", json::array({json::array()}), "url must be text"},
      {"wait_for_tesla_callback", json::array({"x"}), "timeout must be a number of seconds or null"},
      {"wait_for_reset_password_callback", json::array({true}), "timeout must be a number of seconds or null"},
      {"connect_phantom", json::array({"soon"}), "timeout must be a number of seconds or null"},
      {"sign_phantom_transaction", json::array({"t", "k", "soon"}), "timeout must be a number of seconds or null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    const auto out = platform::bridge::call(bridge.api, c.method, c.args);
    ASSERT_FALSE(out.ok);
    EXPECT_EQ(out.value["name"], c.name);
    EXPECT_EQ(out.value["message"], c.message);
  }
  // The refused sign-in calls must not have opened a page in the browser.
  EXPECT_TRUE(bridge.fake.browser.urls().empty());
}

TEST(ApiStorage, AGenerationThatIsNoWholeInt64NeverMatches) {
  // Only the opening's own generation matches; none of these can be it.
  testsupport::TempDir data;
  Bridge bridge(data.path());
  // 1e20 and -1e300 lie outside int64, 2.5 has a fraction, and the largest uint64 would turn into
  // -1 if it were simply cast. The text "1" is answered as superseded too, not refused as a wrong
  // argument.
  for (const json& generation : {json(1e20), json(-1e300), json(2.5), json(std::numeric_limits<std::uint64_t>::max()), json("1")}) {
    SCOPED_TRACE(generation.dump());
    EXPECT_EQ(page_call(bridge.api, "wait_for_tesla_callback", json::array({0, generation})), json({{"ok", false}, {"error", "superseded"}}));
  }
}

TEST(ApiStorage, DeviceAndCoreCountComeFromTheirModules) {
  testsupport::TempDir data;
  Bridge bridge(data.path());
  EXPECT_TRUE(page_call(bridge.api, "get_device_mac").is_string());
  // The count is that of the machine running the test, so only a lower bound can be fixed.
  EXPECT_GE(page_call(bridge.api, "get_cpu_core_count").get<int>(), 1);
}

}  // namespace
