// The start-up update flow over a recording web-view host and stand-ins for the check, the
// download and the apply.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "core/updater/updater.h"
#include "core/updater/internal.h"
#include "core/paths.h"
#include "support/test_env.h"

namespace {

namespace up = core::updater;
namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

// Every window operation and host call in the order they happened.
struct Journal {
  // The host runs the background function on a second thread, so events arrive from two threads.
  // Tests read the vector without the lock, which holds because start() joins that thread before
  // run() returns.
  std::mutex mutex;
  std::vector<std::string> events;
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
  }
};

// The name given at construction prefixes each event, so one journal can tell the progress window
// from the main one. The journal is held by reference and must outlive the window.
class RecordingWindow : public platform::webview::Window {
 public:
  RecordingWindow(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}
  void show() override { journal_.add(name_ + ".show"); }
  void restore() override { journal_.add(name_ + ".restore"); }
  void destroy() override { journal_.add(name_ + ".destroy"); }
  void run_script(const std::string& js) override {
    // Throws before the event is added, so a script that failed leaves no trace in the journal.
    if (throw_on_script) throw std::runtime_error("window gone");
    journal_.add(name_ + ".run_script " + js);
  }
  std::string current_url() override { return ""; }
  void on_loaded(std::function<void()>) override {}
  void on_closed(std::function<void()>) override {}
  bool throw_on_script = false;

 private:
  std::string name_;
  Journal& journal_;
};

class RecordingHost : public platform::webview::Host {
 public:
  explicit RecordingHost(Journal& journal) : journal_(journal) {}
  std::shared_ptr<platform::webview::Window> create_window(const platform::webview::WindowOptions& o) override {
    options.push_back(o);
    journal_.add("create_window " + o.title);
    // Named "progress" whatever title was asked for; the title appears only in the create_window
    // event.
    auto w = std::make_shared<RecordingWindow>("progress", journal_);
    progress = w;
    return w;
  }
  std::vector<std::shared_ptr<platform::webview::Window>> windows() override { return {}; }
  // Runs the background function on a thread of its own and returns when it has ended, as the
  // loop would once the last window closed.
  void start(std::function<void()> background, std::optional<std::string> icon, bool debug) override {
    // Journalled before the thread exists, so this event precedes everything the background
    // function does.
    journal_.add("start icon=" + icon.value_or("none") + " debug=" + (debug ? "1" : "0"));
    std::thread t(background);
    t.join();
  }
  void set_log_sink(platform::webview::LogSink) override {}
  std::vector<platform::webview::WindowOptions> options;
  std::shared_ptr<RecordingWindow> progress;

 private:
  Journal& journal_;
};

class Flow : public ::testing::Test {
 protected:
  Flow() {
    services.host = &host;
    services.cannot_update_reason = [this] { return blocked; };
    services.no_channel_reason = [this] { return no_channel; };
    services.check = [this](const std::string& v) -> std::optional<up::UpdateOffer> {
      journal.add("check " + v);
      // The call is journalled first, so a check that fails still shows as having been made.
      if (check_error) throw up::UpdateError(*check_error);
      return offer;
    };
    services.download = [this](const up::UpdateOffer& o, const up::ProgressFn& progress) {
      journal.add("download " + o.url);
      // Three reports, of which the third comes only on success: 1, 2 and 3 of 3 show as 33, 66
      // and 100 percent. A download set to fail stops after 66.
      progress(1, 3);
      progress(2, 3);
      if (download_error) throw up::UpdateError(*download_error);
      progress(3, 3);
      // Cleared as the download ends, so a value found later was read by the apply that followed
      // this download and not by an earlier run.
      record_during_apply.reset();
      return fs::path("/tmp/updates/zentu-2.0.0.tar.gz");
    };
    services.apply = [this](const fs::path& artifact) {
      // Reads the record from disk at the moment of the hand-over, which is how tests see that it
      // was written before apply and with what content.
      record_during_apply = read_file(home.data_dir() / "last_update.json");
      journal.add("apply " + artifact.string());
      if (apply_error) throw up::UpdateError(*apply_error);
    };
    // Only journals the status and returns, where a real exit would end the test program.
    services.exit_process = [this](int status) { journal.add("exit " + std::to_string(status)); };
  }

  // The callback hands the flow a "main" window and journals whether it was asked for hidden. The
  // version given here is the one the flow takes as installed.
  void run(const std::string& version = "1.0.0") {
    up::_run_if_needed(version, [this](bool hidden) {
      journal.add(std::string("on_abort hidden=") + (hidden ? "1" : "0"));
      return std::make_shared<RecordingWindow>("main", journal);
    }, std::optional<std::string>("/icons/corvaz.png"), services);
  }
  // The diagnostic log: in the data folder, or under LOCALAPPDATA on Windows.
  std::string log() {
    // A missing log reads as an empty string, so searches in it find nothing. The log is not
    // cleared between runs of one test, so a check that a line is absent must come before any run
    // that may write it.
    std::error_code ec;
    const fs::path file = core::paths::diag_log_path();
    return fs::exists(file, ec) ? read_file(file) : "";
  }
  fs::path record() const { return home.data_dir() / "last_update.json"; }

  // Declaration order matters from here on: local_app_data is built from home.path(), and host
  // takes a reference to journal.
  testsupport::TempHome home;
  testsupport::ScopedEnv local_app_data{"LOCALAPPDATA", (home.path() / "AppData" / "Local").string()};
  Journal journal;
  RecordingHost host{journal};
  up::FlowServices services;
  std::optional<std::string> blocked, no_channel, check_error, download_error, apply_error, record_during_apply;
  // The hash is longer than the twelve characters the refusal message quotes, so the shortening
  // can be seen in the log.
  std::optional<up::UpdateOffer> offer = up::UpdateOffer{"2.0.0", "https://u/zentu-2.0.0.tar.gz", "0123456789abcdef0123", 3};
};

TEST_F(Flow, UpdateRunsBehindTheProgressWindowAndRecordsBeforeTheHandOver) {
  run();
  // The whole list is compared, so an extra event fails too: on success the main window is created
  // hidden but not shown, and the progress window is not destroyed.
  EXPECT_EQ(journal.events, (std::vector<std::string>{
                                "check 1.0.0", "create_window Updating Zentu Desktop", "on_abort hidden=1",
                                "start icon=/icons/corvaz.png debug=0", "download https://u/zentu-2.0.0.tar.gz",
                                "progress.run_script setProgress(33)", "progress.run_script setProgress(66)",
                                "progress.run_script setProgress(100)", "apply /tmp/updates/zentu-2.0.0.tar.gz", "exit 0"}));
  // An assertion rather than an expectation, because indexing an empty vector below would be
  // undefined.
  ASSERT_EQ(host.options.size(), 1u);
  const auto& o = host.options[0];
  EXPECT_EQ(o.html, up::PROGRESS_HTML);
  EXPECT_EQ(o.width, 420);
  EXPECT_EQ(o.height, 180);
  EXPECT_TRUE(o.frameless);
  EXPECT_EQ(o.background, "#1a1a1a");
  // An optional without a value is unequal to any string, so this also fails if apply was not
  // reached.
  EXPECT_EQ(record_during_apply, R"({"sha256": "0123456789abcdef0123", "version": "2.0.0", "from": "1.0.0"})");
  EXPECT_NE(log().find("[updater] update available: v1.0.0 -> v2.0.0"), std::string::npos);
}

TEST_F(Flow, FailedUpdateShowsTheMainWindowThenClosesTheProgressWindow) {
  // Pass 0 fails in the download, pass 1 in the apply. Both errors are reset each time, since a
  // download error left over from pass 0 would keep pass 1 from reaching apply.
  for (int kind = 0; kind < 2; ++kind) {
    journal.events.clear();
    download_error.reset();
    apply_error.reset();
    (kind == 0 ? download_error : apply_error) = "artifact exceeded its signed size";
    run();
    const auto& e = journal.events;
    // Guards the iterator arithmetic below, as end() - 3 is invalid on a shorter list.
    ASSERT_GE(e.size(), 3u);
    // Only the tail is compared because the events before it differ between the two passes.
    // Showing the main window before destroying the progress window leaves no moment without a
    // window.
    EXPECT_EQ(std::vector<std::string>(e.end() - 3, e.end()),
              (std::vector<std::string>{"main.show", "progress.destroy", "exit 0"}));
    // In pass 1 the record was already on disk when apply failed, so the failure has to remove it.
    // Left there, it would match the same offer at the next start and have it refused.
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_NE(log().find("[updater] update FAILED, launching installed version: UpdateError('artifact exceeded its signed size')"),
              std::string::npos);
  }
}

TEST_F(Flow, NothingToInstallReturnsWithoutAWindow) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"blocked", [&] { blocked = "/opt is not writable"; }, "self-update unavailable (/opt is not writable) — launching normally"},
      {"check fails", [&] { check_error = "update fetch exceeded its total deadline"; },
       "update check failed, launching installed version: UpdateError('update fetch exceeded its total deadline')"},
      {"no offer", [&] { offer.reset(); }, "v1.0.0 is current"},
      {"no channel", [&] { no_channel = "this build has no update channel (it names no update server for the prod environment)"; },
       "this build has no update channel (it names no update server for the prod environment) — skipping update check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an offered update with no obstacle, so only its own setup can be what
    // stops the flow. The offer is rebuilt because one case clears it.
    blocked.reset();
    no_channel.reset();
    check_error.reset();
    offer = up::UpdateOffer{"2.0.0", "https://u/a.tar.gz", "ab", 3};
    journal.events.clear();
    c.setup();
    run();
    EXPECT_NE(log().find("[updater] " + c.line), std::string::npos) << log();
    // The options are not cleared between cases, so a window created in one case would fail the
    // later ones as well.
    EXPECT_TRUE(host.options.empty());
    // rfind with position 0 matches only at the start, so this is a prefix test. An empty journal
    // passes; the case without a channel asks for that explicitly below.
    for (const auto& ev : journal.events) EXPECT_EQ(ev.rfind("check", 0), 0u) << ev;
    if (no_channel) {
      EXPECT_TRUE(journal.events.empty()) << "nothing is fetched without a channel";
    }
  }
}

TEST_F(Flow, LastUpdateRecordStates) {
  // The update took: the record goes first, even when the installation then cannot update.
  write_file(record(), R"({"sha256": "ab", "version": "1.0.0", "from": "0.9.0"})");
  // The record's version equals the running 1.0.0, which is what marks the update as taken.
  blocked = "no bundle";
  run();
  EXPECT_FALSE(fs::exists(record()));
  blocked.reset();

  // This very build already applied this very artifact: refused, the record stays.
  const std::string same = R"({"sha256": "0123456789abcdef0123", "version": "2.0.0", "from": "1.0.0"})";
  write_file(record(), same);
  journal.events.clear();
  run();
  // Only the check ran: the refusal comes after the offer is known, since its hash is needed for
  // the comparison, and before any window or download.
  EXPECT_EQ(journal.events, std::vector<std::string>{"check 1.0.0"});
  EXPECT_NE(log().find("[updater] REFUSING to re-apply 0123456789ab… — already applied, yet this build is still v1.0.0 "
                       "while the manifest claims v2.0.0. The published artifact does not contain the version the "
                       "manifest advertises; re-publish it. Launching normally."),
            std::string::npos);
  // Keeping the record makes the next start refuse the same artifact again instead of looping
  // through the update.
  EXPECT_EQ(read_file(record()), same);

  // Another artifact, another source version, an empty offered hash, or an unreadable record:
  // the update goes ahead.
  for (const std::string rec : {R"({"sha256": "ffff", "version": "2.0.0", "from": "1.0.0"})",
                                R"({"sha256": "0123456789abcdef0123", "version": "2.0.0", "from": "0.5.0"})", "[1, 2]",
                                "not json"}) {
    // Written anew each pass, because a successful run leaves a record that matches the offer and
    // would cause a refusal. "[1, 2]" is valid JSON but no object, while "not json" does not parse
    // at all.
    write_file(record(), rec);
    journal.events.clear();
    run();
    EXPECT_EQ(journal.events.back(), "exit 0") << rec;
    // A failed update also ends in "exit 0", so the apply event is needed to tell that the update
    // went ahead.
    EXPECT_NE(std::find(journal.events.begin(), journal.events.end(), "apply /tmp/updates/zentu-2.0.0.tar.gz"),
              journal.events.end())
        << rec;
  }
  offer->sha256 = "";
  // Both hashes are empty and thus equal, and the source version matches too, yet two empty hashes
  // must not count as the same artifact.
  write_file(record(), R"({"sha256": "", "version": "2.0.0", "from": "1.0.0"})");
  journal.events.clear();
  run();
  EXPECT_EQ(journal.events.back(), "exit 0");
  // A refusal would leave the check as the only event.
  EXPECT_GT(journal.events.size(), 2u);
}

TEST(FlowReport, PercentTruncatesAndFailuresAreIgnored) {
  Journal journal;
  auto w = std::make_shared<RecordingWindow>("w", journal);
  // A total of zero reports 0 instead of dividing by it.
  up::_report(w, 0, 0);
  up::_report(w, 2, 3);
  // 2 of 3 is 66.67 and shows as 66. A lower figure after a higher one is passed on as it is, not
  // held at the maximum.
  up::_report(w, 1, 3);
  // One more than a signed 32-bit integer can hold, so the byte counts must be 64 bits wide.
  up::_report(w, 2147483648LL, 2147483648LL);
  EXPECT_EQ(journal.events, (std::vector<std::string>{"w.run_script setProgress(0)", "w.run_script setProgress(66)",
                                                       "w.run_script setProgress(33)", "w.run_script setProgress(100)"}));
  w->throw_on_script = true;
  // These two calls have no expectation of their own: a throwing window and a null window pass if
  // _report simply returns.
  up::_report(w, 1, 2);
  up::_report(nullptr, 1, 2);
}

TEST(FlowPage, ProgressPageHasItsParts) {
  const std::string page = up::PROGRESS_HTML;
  // The ellipsis is spelled as its UTF-8 bytes, which display properly only with the charset
  // declared. setProgress(p) is the function that the scripts sent by _report call.
  for (const char* part : {"<!DOCTYPE html>", "charset=\"utf-8\"", "Updating Zentu Desktop\xE2\x80\xA6", "id=\"bar\"",
                           "id=\"fill\"", "id=\"pct\">starting<", "function setProgress(p)", "#4ade80", "gap: 14px"})
    EXPECT_NE(page.find(part), std::string::npos) << part;
}

TEST(FlowRecord, RecordIsCompactAsciiWithoutFinalLineBreak) {
  testsupport::TempHome home;
  // The version ends in an e with acute accent, two bytes in UTF-8. On disk it must be the six
  // ASCII characters of a JSON escape, and reading the record back must give the two bytes again.
  up::_record_applied(up::UpdateOffer{"2.0.0-\xC3\xA9", "u", "AB", 1}, "1.0");
  EXPECT_EQ(read_file(home.data_dir() / "last_update.json"),
            R"({"sha256": "AB", "version": "2.0.0-\u00e9", "from": "1.0"})");
  EXPECT_EQ(up::_last_applied()["version"], "2.0.0-\xC3\xA9");
  up::_forget_applied();
  // The second call finds no record and must do nothing.
  up::_forget_applied();
  EXPECT_TRUE(up::_last_applied().empty());
}

#ifndef _WIN32
// What stands at the record's path instead of a file is neither waited on nor written through.
TEST(FlowRecord, AFifoOrALinkAtTheRecordIsNeitherWaitedOnNorFollowed) {
  testsupport::TempHome home;
  // Nothing has created the data folder yet, and mkfifo does not create missing parents.
  fs::create_directories(home.data_dir());
  const auto path = home.data_dir() / "last_update.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  up::_record_applied(up::UpdateOffer{"2.0.0", "u", "AB", 1}, "1.0");  // would wait for a reader
  // Opening a FIFO for reading normally waits for a writer, so returning at all is part of what is
  // checked here.
  EXPECT_TRUE(up::_last_applied().empty());
  EXPECT_TRUE(fs::is_fifo(path));
  // create_symlink fails if something already stands at the path.
  fs::remove(path);
  // The target does not exist, so a write that followed the link would create it; its absence
  // shows that none did.
  const auto elsewhere = home.path() / "elsewhere.json";
  fs::create_symlink(elsewhere, path);
  up::_record_applied(up::UpdateOffer{"2.0.0", "u", "AB", 1}, "1.0");
  EXPECT_FALSE(fs::exists(elsewhere));
}
#endif

// The record of a hand-over that stopped before its swap names an artifact that was never put in
// place: the same offer is installed once more rather than refused, and if that hand-over stops
// too, the guard refuses the artifact and the program opens.
TEST_F(Flow, AStoppedHandOverIsTriedOnceMoreThenRefused) {
  // The closing brace is left off so that each check can append either the brace alone or the
  // count of stops.
  const std::string applied = R"({"sha256": "0123456789abcdef0123", "version": "2.0.0", "from": "1.0.0")";
  write_file(record(), applied + "}");
  // Reports a stop at every start from here on, so both runs below see one. The first finds a
  // record without a count, the second finds the count of 1 that the first wrote.
  services.recover_handover = [] { return up::HandoverRecovery{up::HandoverRecovery::Outcome::interrupted, {}}; };
  run();
  EXPECT_NE(std::find(journal.events.begin(), journal.events.end(), "apply /tmp/updates/zentu-2.0.0.tar.gz"), journal.events.end());
  EXPECT_EQ(log().find("REFUSING"), std::string::npos) << log();
  EXPECT_NE(log().find("the update will be tried once more"), std::string::npos) << log();
  // The retry's record keeps the count, so that its own stop is the last one.
  EXPECT_EQ(record_during_apply, applied + R"(, "interrupted": 1})");

  // Only the events are cleared. The record from the first run stays on disk and is the input of
  // the second.
  journal.events.clear();
  run();
  EXPECT_EQ(std::find(journal.events.begin(), journal.events.end(), "apply /tmp/updates/zentu-2.0.0.tar.gz"),
            journal.events.end());
  EXPECT_NE(log().find("the update stopped again after it was tried once more"), std::string::npos) << log();
  EXPECT_NE(log().find("REFUSING to re-apply 0123456789ab"), std::string::npos) << log();
  // The count rises to 2 although nothing was applied, so the stop is kept in the record along
  // with the refusal.
  EXPECT_EQ(read_file(record()), applied + R"(, "interrupted": 2})");

  // A completed swap whose clean-up did not finish counts as no stop at all.
  journal.events.clear();
  // Back to a record without a count, so the result depends on the recovery outcome alone. With a
  // completed swap the match on hash and source version refuses the offer at once, with no second
  // try.
  write_file(record(), applied + "}");
  services.recover_handover = [] { return up::HandoverRecovery{up::HandoverRecovery::Outcome::completed, {}}; };
  run();
  EXPECT_EQ(std::find(journal.events.begin(), journal.events.end(), "apply /tmp/updates/zentu-2.0.0.tar.gz"),
            journal.events.end());
  EXPECT_EQ(read_file(record()), applied + "}");
}

// Something that is no record where the hand-over record is kept, and that cannot be removed,
// stops the update before anything is downloaded; the program opens.
TEST_F(Flow, AHandOverThatCannotBeRecordedIsNotStarted) {
  // The outcome is none but a reason is given, and that reason alone must hold the update back. It
  // is logged in the same line as a reason from cannot_update_reason.
  services.recover_handover = [] {
    return up::HandoverRecovery{up::HandoverRecovery::Outcome::none,
                                std::string("/h/.corvaz/update_handover is a folder")};
  };
  run();
  // Not even the check ran, so the flow stops before it asks for an offer.
  EXPECT_EQ(journal.events, std::vector<std::string>{});
  EXPECT_NE(
      log().find("[updater] self-update unavailable (/h/.corvaz/update_handover is a folder) — launching normally"),
      std::string::npos)
      << log();
}

}  // namespace
