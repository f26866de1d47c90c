// The page's bridge calls in the real window, against a loop-mounted drive: records come back
// as the storage code made them, calls run at once, wrong calls are refused before they run,
// faults reject with their message, name and stack, and the cancel event works as a protocol.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <set>

#include "core/storage/drives.h"
#include "core/storage/footage.h"
#include "fixtures/app_instance.h"
#include "fixtures/http_sink.h"
#include "fixtures/loop_drive.h"
#include "fixtures/teslacam_tree.h"
#include "fixtures/upload_helpers.h"
#include "support/test_env.h"

namespace {

using json = nlohmann::ordered_json;

// A JSON string is also a valid JavaScript literal, quotes included, so paths and URLs can be
// pasted into expressions with its escaping: a"b becomes "a\"b".
std::string js_text(const std::string& text) { return json(text).dump(); }

// Collects all matches instead of stopping at the first, so a drive listed twice shows up as a
// size of 2.
json records_at(const json& drives, const std::string& path) {
  json found = json::array();
  for (const auto& d : drives) {
    if (d["path"] == path) found.push_back(d);
  }
  return found;
}

class WebviewBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves SetUp at once and the test body does not run, but TearDown still does. That
    // is why TearDown checks program_ first.
    if (auto why = testsupport::LoopDrive::skip_reason()) GTEST_SKIP() << *why;
    testsupport::ensure_ca_bundle();
    drive_ = std::make_unique<testsupport::LoopDrive>();
    testsupport::TeslacamTree tree(drive_->mount_point());
    // The clips are dated today in local time, at 00:01:00. tm_year counts from 1900 and tm_mon
    // from 0, hence the additions below.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    for (const char* camera : {"front", "back", "left_repeater"}) {
      clips_.push_back(tree.file("TeslaCam/RecentClips/" + testsupport::clip_name(local.tm_year + 1900, local.tm_mon + 1,
                                                                                 local.tm_mday, 0, 1, 0, camera),
                                 4096)
                           .string());
    }
    // With the three clips of today this one makes the four that the scan must count. The text
    // file and the empty folder below must not be counted.
    tree.file("TeslaCam/RecentClips/2019-01-01_10-00-00-front.mp4", 10);
    tree.file("notes.txt", 5);
    tree.dir("Music");
    ASSERT_FALSE(testsupport::virtual_display().empty()) << "Xvfb did not start";
    // The page has to be prepared before the launch, since the wait below depends on it reporting
    // to the control server.
    app_.drive_stand_in_page(control_);
    program_ = app_.launch();
    ASSERT_TRUE(control_.wait_ready()) << app_.log();
  }

  void TearDown() override {
    // Null when SetUp skipped or failed before the launch. Otherwise the program must end by
    // itself, with status 0, once its windows are closed.
    if (program_) {
      EXPECT_TRUE(app_.close_windows());
      EXPECT_EQ(program_->wait(std::chrono::seconds(30)).status, 0) << app_.log();
    }
  }

  // The value of a call that should resolve, or the error of one that should reject.
  json settled(const std::string& expression, bool resolves) {
    const auto r = control_.eval(expression);
    if (!r) {
      // A non-fatal failure, because a fatal assertion can't be used in a function that returns a
      // value. The test goes on with null.
      ADD_FAILURE() << "no answer to " << expression;
      return nullptr;
    }
    if ((*r)["ok"] != resolves) ADD_FAILURE() << expression << " settled the other way: " << r->dump();
    // Picks the field by what the caller expected, not by what the promise did.
    return resolves ? (*r)["value"] : (*r)["error"];
  }
  json eval_ok(const std::string& expression) { return settled(expression, true); }
  json eval_error(const std::string& expression) { return settled(expression, false); }

  // Members are destroyed in reverse order, so the drive, declared first, goes last, after the
  // program that uses it.
  std::unique_ptr<testsupport::LoopDrive> drive_;
  std::vector<std::string> clips_;
  testsupport::ControlServer control_;
  testsupport::AppInstance app_;
  std::unique_ptr<testsupport::Launch> program_;
};

TEST_F(WebviewBridge, StorageRecordsReachThePageUnchanged) {
  namespace drives = core::storage::drives;
  namespace footage = core::storage::footage;
  const std::string root = drive_->path();
  const std::string p = js_text(root);
  // Asks for the roots anew at each use. The direct calls below run in the test's own process and
  // give the records that the page's answers are compared with.
  const auto roots = [] { return drives::external_roots(); };

  const json page_drives = eval_ok("zentu.api.get_drives()");
  ASSERT_EQ(records_at(page_drives, root).size(), 1u) << page_drives.dump();
  EXPECT_EQ(records_at(page_drives, root), records_at(drives::get_drives(), root));
  EXPECT_EQ(eval_ok("zentu.api.list_files(" + p + ")"), drives::list_files(root, roots()));
  EXPECT_EQ(eval_ok("zentu.api.list_all_files(" + p + ")"), drives::list_all_files(root, roots()));
  EXPECT_EQ(eval_ok("zentu.api.is_drive_readable(" + p + ")"), true);
  EXPECT_EQ(eval_ok("zentu.api.check_tesla_structure(" + p + ")"), json({{"ok", true}, {"reason", nullptr}}));
  const json scan = eval_ok("zentu.api.scan_footage(" + p + ")");
  EXPECT_EQ(scan, footage::scan_footage(root, roots()));
  EXPECT_EQ(scan["total_scanned"], 4);
  // The page leaves the day count out, which must mean the same as nullopt here.
  EXPECT_EQ(eval_ok("zentu.api.list_deletable_footage(" + p + ")"), footage::list_deletable_clips(root, roots(), std::nullopt));
  // A path outside the external drives gives an empty list, not an error.
  EXPECT_EQ(eval_ok("zentu.api.list_files('/etc')"), json::array());
  // Deleting comes last because the comparisons above need the drive unchanged.
  EXPECT_EQ(eval_ok("zentu.api.delete_footage([" + js_text(clips_[2]) + "])"), json({{"deleted", 1}, {"failed", 0}}));
  EXPECT_FALSE(std::filesystem::exists(clips_[2]));
}

TEST_F(WebviewBridge, TheDayCountIsComparedAsThePageSentIt) {
  // The page deletes what this listing returns: a count beyond every clip's age must list none.
  const auto local_day = [](int days_from_today) {
    // Moves by whole days of 86400 seconds; the clip's name then gets that date with a fixed time
    // of noon.
    const std::time_t t = std::time(nullptr) + days_from_today * 86400;
    std::tm local{};
    localtime_r(&t, &local);
    return testsupport::clip_name(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, 12, 0, 0);
  };
  testsupport::TeslacamTree tree(drive_->mount_point());
  const std::string three_days = local_day(-3);
  const std::string tomorrow = local_day(1);
  tree.file("TeslaCam/RecentClips/" + three_days, 10);
  tree.file("TeslaCam/RecentClips/" + tomorrow, 10);
  const std::string p = js_text(drive_->path());
  struct Case {
    const char* days;
    std::set<std::string> listed;
  };
  const std::string old_clip = "2019-01-01_10-00-00-front.mp4";
  // Everything except tomorrow's clip, which only a count below its negative age, or no count at
  // all, can bring in.
  std::set<std::string> up_to_today = {old_clip, three_days};
  for (const auto& clip : clips_) up_to_today.insert(std::filesystem::path(clip).filename().string());
  std::set<std::string> all = up_to_today;
  all.insert(tomorrow);
  // A clip is listed when its age in whole days is at least the count, and the count is not
  // rounded. The clip of three days ago passes 3 and 2.01 but not 3.5; tomorrow's has an age of -1
  // and so fails even -0.5.
  const Case cases[] = {
      {"1e20", {}},
      {"Number.MAX_VALUE", {}},
      {"3.5", {old_clip}},
      {"3", {old_clip, three_days}},
      {"2.01", {old_clip, three_days}},
      {"0", up_to_today},
      {"-0.5", up_to_today},
      {"-1e20", all},
      {"null", all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    const json listed = eval_ok("zentu.api.list_deletable_footage(" + p + ", " + c.days + ")");
    // Collected into a set because the order of the listing doesn't matter here.
    std::set<std::string> names;
    for (const auto& clip : listed) names.insert(clip["name"].get<std::string>());
    EXPECT_EQ(names, c.listed);
  }
  // What is no number of days is refused before anything is listed; NaN and the infinities
  // would reach the host as null, which means every clip.
  for (const char* days : {"'3'", "true", "[3]", "NaN", "Infinity", "-Infinity"}) {
    SCOPED_TRACE(days);
    const json error = eval_error("zentu.api.list_deletable_footage(" + p + ", " + days + ")");
    // Either side may do the refusing: TypeError is the page's own error, std::invalid_argument
    // comes from the host.
    EXPECT_TRUE(error["name"] == "std::invalid_argument" || error["name"] == "TypeError") << error.dump();
  }
  EXPECT_TRUE(std::filesystem::exists(clips_[0]));
}

TEST_F(WebviewBridge, ASlowCallDoesNotHoldUpOthers) {
  // Both calls start together and each adds its entry when it resolves, so the array records the
  // order of completion. The core count is asked for second and must still come first.
  const json order = eval_ok(
      "(async () => { const order = []; await Promise.all([zentu.api.get_network_speed().then(v => order.push(['speed', Object.keys(v)])), zentu.api.get_cpu_core_count().then(n => order.push(['cores', n]))]); return order; })()");
  ASSERT_EQ(order.size(), 2u) << order.dump();
  EXPECT_EQ(order[0][0], "cores");
  EXPECT_EQ(order[1], json::array({"speed", json::array({"upload", "download"})}));
}

TEST_F(WebviewBridge, WrongCallsAreRefusedBeforeAnythingRuns) {
  const json extra = eval_error("zentu.api.delete_footage([" + js_text(clips_[0]) + "], 'extra')");
  EXPECT_EQ(extra["name"], "TypeError");
  EXPECT_TRUE(std::filesystem::exists(clips_[0]));
  const json missing = eval_error("zentu.api.list_files()");
  EXPECT_EQ(missing["name"], "TypeError");
  // Half of an emoji the page cut off, in a real JavaScript string: refused by name, never lost.
  const json cut = eval_error("zentu.api.delete_footage([" + js_text(clips_[0]) + R"( + '\ud83d']))");
  EXPECT_EQ(cut["name"], "std::invalid_argument");
  EXPECT_EQ(cut["message"], R"(paths must hold whole characters only, not the lone surrogate \ud83d)");
  EXPECT_EQ(eval_error(R"(zentu.api.list_files('\udc41'))")["message"],
            R"(path must hold whole characters only, not the lone surrogate \udc41)");
  // Defaults fill the left-out trailing arguments.
  EXPECT_EQ(eval_ok("zentu.api.prepare_upload_set([])")["dropped_minutes"], 0);
  // Thresholds that are no record are refused; null and {} are the defaults.
  EXPECT_EQ(eval_error("zentu.api.prepare_upload_set([], [])")["message"], "thresholds must be a record or null");
  EXPECT_EQ(eval_ok("zentu.api.prepare_upload_set([], {})")["dropped_minutes"], 0);
}

TEST_F(WebviewBridge, AFaultRejectsWithMessageNameAndStack) {
  // A valid path followed by a number, so the arguments are right in count and the fault arises
  // inside the method, not in the check of the call.
  const json error = eval_error("zentu.api.delete_footage([" + js_text(clips_[0]) + ", 7])");
  EXPECT_EQ(error["name"], "std::invalid_argument");
  EXPECT_EQ(error["message"], "every path must be text");
  const std::string stack = error["stack"];
  EXPECT_NE(stack.find("every path must be text"), std::string::npos) << stack;
  EXPECT_NE(stack.find("delete_footage"), std::string::npos) << stack;
  // It is a real Error on the page's side.
  EXPECT_EQ(eval_ok("zentu.api.delete_footage([7]).catch(e => e instanceof Error)"), true);
  const std::string log = app_.log();
  EXPECT_NE(log.find("  [webview] ERROR bridge call delete_footage failed: std::invalid_argument: every path must be text\n"),
            std::string::npos)
      << log;
}

TEST_F(WebviewBridge, CancelBeforeAnyBatchHoldsUntilTheNextBatch) {
  testsupport::HttpSink sink;
  // The expression is kept as text, so the same upload can be run before and after the new batch.
  const std::string upload = "zentu.api.upload_file_bytes(" + js_text(clips_[0]) + ", " + js_text(sink.url()) + ", 100)";
  EXPECT_EQ(eval_ok("zentu.api.cancel_upload()"), nullptr);
  EXPECT_EQ(eval_ok(upload), json({{"ok", false}, {"reason", "cancelled"}}));
  // The first cancelled upload did not use up the cancel: two more at the same time are refused as
  // well.
  EXPECT_EQ(eval_ok("Promise.all([" + upload + ", " + upload + "])"),
            json::array({{{"ok", false}, {"reason", "cancelled"}}, {{"ok", false}, {"reason", "cancelled"}}}));
  // Cancelled uploads must stop before they connect, not merely report failure.
  EXPECT_TRUE(sink.requests().empty());
  // Only a new batch clears the cancel, so the same upload goes through on the next line.
  EXPECT_EQ(eval_ok("zentu.api.start_upload_batch()"), nullptr);
  EXPECT_EQ(eval_ok(upload), json({{"ok", true}}));
  ASSERT_TRUE(sink.wait_for_requests(1, std::chrono::seconds(30)));
  // The size the clip was given in SetUp, so the whole file arrived.
  EXPECT_EQ(sink.requests()[0].body_bytes, 4096u);
}

}  // namespace
