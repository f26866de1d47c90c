// The Linux hand-over for real: an installed program applies an update archive from its own
// process; the detached script replaces the install folder and starts the new version.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include <unistd.h>

#include "e2e/updater_https_server.h"
#include "fixtures/update_keys.h"
#include "platform/process.h"
#include "support/test_env.h"
#include "util/program_location.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

// Drops line ends at the back only, so "1.0.0\n" becomes "1.0.0" and other white space stays. An
// empty string is returned as it is.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Lays out a whole installation in a temporary root, with the archives beside it. Both versions
// are the same helper executable and differ in VERSION and ui/index.html, so these two files tell
// which one is installed.
class Handover : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before make_install, which copies cacert.pem into each program folder. Without
    // the bundle there, the installed copy could not verify the HTTPS server.
    updater_test::test_ca();  // the bundle beside the test programs trusts the test server
    const fs::path helper = util::executable_dir() / "updater_handover_helper";
    ASSERT_TRUE(fs::exists(helper)) << helper;
    make_install(install, helper, "1.0.0");
    make_install(root.path() / "build" / "Zentu", helper, "2.0.0");
    // This archive holds a complete program too; its top folder is named Other instead of Zentu,
    // and that alone makes it wrong.
    make_install(root.path() / "wrong" / "Other", helper, "2.0.0");
    tar(archive, root.path() / "build", "Zentu");
    tar(wrong_archive, root.path() / "wrong", "Other");
  }
  static void make_install(const fs::path& dir, const fs::path& helper, const std::string& version) {
    fs::create_directories(dir);
    // copy_file throws if the target exists, so dir must not already hold a program. A test that
    // installs again removes the folder first.
    fs::copy_file(helper, dir / "zentu-desktop");
    // The CA bundle lies beside the program, as in the install layout.
    if (fs::exists(helper.parent_path() / "cacert.pem")) fs::copy_file(helper.parent_path() / "cacert.pem", dir / "cacert.pem");
    write_file(dir / "VERSION", version + "\n");
    // The page carries the version as well, which lets installed_layout notice a folder put
    // together from two versions.
    write_file(dir / "ui" / "index.html", "<p>" + version + "</p>");
  }
  static void tar(const fs::path& out, const fs::path& dir, const std::string& name) {
    // With -C the entries start at name, as in "Zentu/VERSION", and not with the path of the
    // temporary root.
    const auto r = platform::process::system_runner().run({"tar", "-czf", out.string(), "-C", dir.string(), name},
                                                          std::chrono::seconds(60));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Starts whatever lies at the install path at that moment, so the same call runs 1.0.0 before a
  // swap and 2.0.0 after it.
  platform::process::RunResult program(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {(install / "zentu-desktop").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return platform::process::system_runner().run(argv, std::chrono::seconds(120));
  }
  std::vector<std::string> staging_folders() {
    std::vector<std::string> out;
    // Looks only at the direct children of root, the level on which the install folder lies, and
    // keeps the names that begin with the staging prefix.
    for (const auto& e : fs::directory_iterator(root.path()))
      if (e.path().filename().string().rfind("zentu-update-", 0) == 0) out.push_back(e.path().string());
    return out;
  }
  // Everything beside the install folder that a hand-over leaves until it has cleaned up.
  std::vector<std::string> leftovers() {
    auto out = staging_folders();
    for (const fs::path& p : {fs::path(install.string() + ".zentu-old"), fs::path(install.string() + ".zentu-new"),
                              home.data_dir() / "update_handover"})
      if (fs::exists(p)) out.push_back(p.string());
    return out;
  }
  // Polls for about a minute, 600 times 100 ms, and then asks once more for the result. done is
  // therefore called at least twice even on success and must not change anything.
  bool wait_until(const std::function<bool()>& done) {
    // The script waits a second before it swaps; allow a loaded machine far more.
    for (int i = 0; i < 600 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return done();
  }
  // The install folder holds one whole program of either version: its files and nothing else.
  std::string installed_layout() {
    // A missing folder becomes a text instead of an exception, so this can be polled while a swap
    // is under way.
    if (!fs::is_directory(install)) return "no install folder";
    std::string version = fs::exists(install / "VERSION") ? trimmed(read_file(install / "VERSION")) : "?";
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(install))
      if (!e.is_directory()) files.push_back(fs::relative(e.path(), install).string());
    // Directory iteration has no fixed order, so sorting makes the text comparable. Capitals sort
    // first, which gives "1.0.0: VERSION cacert.pem ui/index.html zentu-desktop".
    std::sort(files.begin(), files.end());
    std::string text = version + ":";
    for (const auto& f : files) text += " " + f;
    // VERSION saying 2.0.0 beside a page with 1.0.0 is reported as mixed, although the list of
    // files would look complete.
    if (fs::exists(install / "ui" / "index.html") && read_file(install / "ui" / "index.html") != "<p>" + version + "</p>")
      text += " (mixed versions)";
    return text;
  }

  testsupport::TempHome home;
  testsupport::TempDir root;
  // The paths are initialised from root, and marker_env from marker, so these members must stay
  // below the ones they use.
  fs::path install = root.path() / "Zentu";
  fs::path archive = root.path() / "zentu-2.0.0.tar.gz";
  fs::path wrong_archive = root.path() / "other-2.0.0.tar.gz";
  fs::path marker = root.path() / "started.txt";
  // Child processes inherit the variable, and so does the program that the script starts. A plain
  // start of the helper then appends "started" and its version to the marker.
  testsupport::ScopedEnv marker_env{"ZENTU_HANDOVER_MARKER", marker.string()};
};

TEST_F(Handover, TheFolderHoldsTheNewVersionAndTheNewProgramHasStarted) {
  EXPECT_EQ(trimmed(program({"--version"}).out), "1.0.0");
  const auto applied = program({"--apply-update", archive.string()});
  EXPECT_EQ(applied.exit_code, 0) << applied.out << applied.err;
  // The script waits a second before it replaces the folder; allow a loaded machine far more.
  for (int i = 0; i < 600 && !(fs::exists(marker) && read_file(marker).find("started 2.0.0") != std::string::npos); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(read_file(marker), "started 2.0.0\n") << "the new program started once, and the old one never restarted";
  EXPECT_EQ(trimmed(read_file(install / "VERSION")), "2.0.0");
  EXPECT_EQ(trimmed(program({"--version"}).out), "2.0.0");
  // The old folder and the staging folder go after the new program has been started.
  EXPECT_TRUE(wait_until([&] { return leftovers().empty(); })) << leftovers()[0];
  const std::string log = read_file(home.data_dir() / "startup.log");
  EXPECT_NE(log.find("[updater] applying update from " + archive.string()), std::string::npos) << log;
  // The installed program swaps the folders in its hand-over mode.
  EXPECT_NE(
      log.find("[updater] handing off to swap script:\nset -e\nsleep 1\nexec " + (install / "zentu-desktop").string() +
               " --finish-update " + install.string() + " " + (root.path() / "zentu-update-").string()),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("[updater] the update replaced the installation at " + install.string()), std::string::npos)
      << log;
}

TEST_F(Handover, TheStartUpFlowDownloadsVerifiesAndHandsOver) {
  fixtures::SigningKey key;
  const std::string bytes = read_file(archive);
  // The hash comes from the sha256sum tool and not from the program under test. Its output begins
  // with the 64 hex digits, followed by the file name.
  const std::string sha = [&] {
    const auto r = platform::process::system_runner().run({"sha256sum", archive.string()}, std::chrono::seconds(30));
    return r.out.substr(0, 64);
  }();
  // The manifest is kept as one exact string because the signature covers its bytes. The file
  // entry is relative to the channel, so it is served as /chan/files/zentu-2.0.0.tar.gz.
  const std::string manifest = R"({"sequence": 3, "platforms": {"linux": {"version": "2.0.0", "file": "files/zentu-2.0.0.tar.gz", "sha256": ")" +
                               sha + R"(", "size": )" + std::to_string(bytes.size()) + "}}}";
  // The handlers refer to local variables of this test. The server is declared after them, so it
  // is destroyed first and has stopped before they go.
  updater_test::HttpsServer server;
  server.http().Get("/chan/corvaz-manifest.json", [&](const httplib::Request&, httplib::Response& res) { res.set_content(manifest, "application/json"); });
  server.http().Get("/chan/corvaz-manifest.json.sig", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(key.sign_base64(manifest) + "\n", "text/plain");
  });
  server.http().Get("/chan/files/zentu-2.0.0.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(bytes, "application/gzip");
  });
  server.start();
  testsupport::ScopedEnv url{"CORVAZ_UPDATE_URL", server.base() + "/chan"};
  testsupport::ScopedEnv env{"CORVAZ_ENV", "prod"};
  // The helper decodes this public key and checks the manifest with it, so the signature made with
  // the private half above is accepted.
  testsupport::ScopedEnv key_env{"ZENTU_TEST_MANIFEST_KEY", fixtures::base64(key.public_key())};
  const auto r = platform::process::system_runner().run(
      {"xvfb-run", "-a", (install / "zentu-desktop").string(), "--run-update-flow"}, std::chrono::minutes(3));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The helper prints this text when the update flow returns to it. Its absence shows that the
  // process ended inside the flow, as it does after a hand-over.
  EXPECT_EQ(r.out.find("nothing to install"), std::string::npos) << r.out;
  for (int i = 0; i < 600 && !(fs::exists(marker) && read_file(marker).find("started 2.0.0") != std::string::npos); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(marker)) << r.out << r.err;
  EXPECT_EQ(read_file(marker), "started 2.0.0\n");
  EXPECT_EQ(trimmed(read_file(install / "VERSION")), "2.0.0");
  // The sequence number of the accepted manifest is stored under the name of the environment, here
  // prod from CORVAZ_ENV.
  EXPECT_EQ(read_file(home.data_dir() / "update_state.json"), R"({"prod": 3})");
  EXPECT_EQ(read_file(home.data_dir() / "updates" / "zentu-2.0.0.tar.gz"), bytes);
  EXPECT_EQ(read_file(home.data_dir() / "last_update.json"),
            R"({"sha256": ")" + sha + R"(", "version": "2.0.0", "from": "1.0.0"})");
  // The update path's lines in their order.
  const std::string log = read_file(home.data_dir() / "startup.log");
  // Each search starts where the previous line was found, so a line that is logged too early
  // counts as missing.
  std::size_t at = 0;
  for (const std::string& line : std::vector<std::string>{"[updater] update available: v1.0.0 -> v2.0.0",
                                 "[updater] downloaded zentu-2.0.0.tar.gz (" + std::to_string(bytes.size()) + " bytes, hash verified)",
                                 "[updater] applying update from " + (home.data_dir() / "updates" / "zentu-2.0.0.tar.gz").string(),
                                 "[updater] handing off to swap script:\nset -e"}) {
    const auto found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
}

TEST_F(Handover, AWrongArchiveLeavesTheInstallationAsItWas) {
  const auto applied = program({"--apply-update", wrong_archive.string()});
  // The helper turns the exception from apply into status 1 and returns before it would write the
  // marker, so the missing marker below also means that nothing was restarted.
  EXPECT_EQ(applied.exit_code, 1);
  EXPECT_NE(applied.err.find("Update failed: other-2.0.0.tar.gz does not contain a Zentu/ directory"), std::string::npos)
      << applied.err;
  EXPECT_EQ(trimmed(read_file(install / "VERSION")), "1.0.0");
  const auto left = staging_folders();
  ASSERT_EQ(left.size(), 1u) << "the extraction stays beside the install folder";
  EXPECT_TRUE(fs::is_directory(fs::path(left[0]) / "Other"));
  EXPECT_FALSE(fs::exists(marker));
}

// A hand-over stopped at any step leaves a whole program at the install path, and the next starts
// end on a running program. The script meets a stand-in for "sleep" that kills it (kill -9 of
// its parent shell) before the hand-over mode starts; strace stops the hand-over mode itself at
// its renames and removals.
class InterruptedHandover : public Handover {
 protected:
  void SetUp() override {
    Handover::SetUp();
    publish("2.0.0", 3, archive);
    server.http().Get("/chan/corvaz-manifest.json", [this](const httplib::Request&, httplib::Response& res) { res.set_content(manifest, "application/json"); });
    server.http().Get("/chan/corvaz-manifest.json.sig", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(key.sign_base64(manifest) + "\n", "text/plain");
    });
    server.http().Get(R"(/chan/files/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      const auto found = files.find(req.matches[1].str());
      if (found == files.end()) {
        res.status = 404;
        return;
      }
      res.set_content(found->second, "application/gzip");
    });
    server.start();
    write_file(tools / "sleep",
               "#!/bin/sh\n"
               "if [ -n \"$ZENTU_TEST_KILLED\" ]; then : > \"$ZENTU_TEST_KILLED\"; kill -9 $PPID; exit 1; fi\n"
               "exec /bin/sleep \"$@\"\n");
    fs::permissions(tools / "sleep", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  }
  // The channel offers `version` in the archive `file` from now on.
  void publish(const std::string& version, int sequence, const fs::path& file) {
    const std::string bytes = read_file(file);
    const std::string sha = platform::process::system_runner()
                                .run({"sha256sum", file.string()}, std::chrono::seconds(30))
                                .out.substr(0, 64);
    files[file.filename().string()] = bytes;
    manifest = R"({"sequence": )" + std::to_string(sequence) + R"(, "platforms": {"linux": {"version": ")" + version +
               R"(", "file": "files/)" + file.filename().string() + R"(", "sha256": ")" + sha + R"(", "size": )" +
               std::to_string(bytes.size()) + "}}}";
  }
  // A start of the installed program through the update flow, as `user` when one is given.
  platform::process::RunResult start_up(const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv;
    if (user)
      argv = {"setpriv", "--reuid=" + std::to_string(*user), "--regid=" + std::to_string(*user), "--clear-groups"};
    argv.push_back("env");
    for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
    for (const std::string& a : {std::string("xvfb-run"), std::string("-a"), (install / "zentu-desktop").string(), std::string("--run-update-flow")})
      argv.push_back(a);
    return platform::process::system_runner().run(argv, std::chrono::minutes(3));
  }
  static int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // The program of `version` has started `times` times (or more).
  bool started(const std::string& version, int times = 1) {
    return fs::exists(marker) && count(read_file(marker), "started " + version + "\n") >= times;
  }
  bool stop_then_start_twice(const std::map<std::string, std::string>& env, bool by_trace);
  std::string diag_log() {
    return fs::exists(home.data_dir() / "startup.log") ? read_file(home.data_dir() / "startup.log") : "";
  }

  fixtures::SigningKey key;
  std::string manifest;
  std::map<std::string, std::string> files;
  updater_test::HttpsServer server;
  testsupport::ScopedEnv url{"CORVAZ_UPDATE_URL", server.base() + "/chan"};
  testsupport::ScopedEnv env{"CORVAZ_ENV", "prod"};
  testsupport::ScopedEnv key_env{"ZENTU_TEST_MANIFEST_KEY", fixtures::base64(key.public_key())};
  testsupport::TempDir tool_dir;
  fs::path tools = tool_dir.path();
  fs::path killed = root.path() / "killed";
  fs::path trace = root.path() / "handover.trace";
  std::optional<int> user;
  const std::string old_layout = "1.0.0: VERSION cacert.pem ui/index.html zentu-desktop";
  const std::string new_layout = "2.0.0: VERSION cacert.pem ui/index.html zentu-desktop";
};

// One start stopped as `env` says, then the next two starts. False when the hand-over was not
// stopped (strace found fewer such calls) and ran to its end.
bool InterruptedHandover::stop_then_start_twice(const std::map<std::string, std::string>& env, bool by_trace) {
  EXPECT_EQ(installed_layout(), old_layout);
  const auto first = start_up(env);
  EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
  bool stopped = true;
  if (by_trace) {
    // strace ends with its tracee: killed at the chosen call, or run to its end.
    EXPECT_TRUE(wait_until([&] { return fs::exists(trace) && read_file(trace).find("+++ ") != std::string::npos; }))
        << first.out << first.err;
    stopped = fs::exists(trace) && read_file(trace).find("+++ killed by SIGKILL") != std::string::npos;
  } else {
    EXPECT_TRUE(wait_until([&] { return fs::exists(killed); })) << first.out << first.err;
  }
  if (stopped) {
    const std::string after_kill = installed_layout();
    EXPECT_TRUE(after_kill == old_layout || after_kill == new_layout) << after_kill;
    // Whichever program is installed runs, clears up and ends on the new version, either running
    // it at once or installing it and starting it.
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE("start " + std::to_string(start) + " after the kill");
      fs::remove(marker);
      const auto next = start_up();
      EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
      const bool current = next.out.find("[updater] v2.0.0 is current") != std::string::npos &&
                           next.out.find("nothing to install") != std::string::npos;
      if (start == 2) {
        EXPECT_TRUE(current) << next.out;
      }
      EXPECT_TRUE(current || wait_until([&] { return started("2.0.0"); })) << next.out;
      EXPECT_TRUE(wait_until([&] { return installed_layout() == new_layout && leftovers().empty(); }))
          << installed_layout() << " " << (leftovers().empty() ? "" : leftovers()[0]) << "\n"
          << next.out;
      // What the start found is told as it was: a swap that had completed is no stopped update.
      if (start == 1) {
        EXPECT_EQ(next.out.find("stopped before it replaced the installation") != std::string::npos,
                  after_kill == old_layout)
            << after_kill << "\n"
            << next.out;
      }
    }
  } else {
    EXPECT_TRUE(wait_until([&] { return started("2.0.0") && installed_layout() == new_layout && leftovers().empty(); }))
        << installed_layout() << "\n"
        << read_file(trace);
  }
  const std::string log = diag_log();
  EXPECT_EQ(log.find("REFUSING"), std::string::npos) << log;

  // Back to the old installation for the next stop.
  fs::remove_all(install);
  make_install(install, util::executable_dir() / "updater_handover_helper", "1.0.0");
  for (const fs::path& p :
       {home.data_dir() / "last_update.json", home.data_dir() / "startup.log", fs::path(marker), killed, trace})
    fs::remove(p);
  return stopped;
}

TEST_F(InterruptedHandover, AKillAtAnyStepLeavesAWholeProgramAndTheNextTwoStartsEndOnARunningOne) {
  {
    SCOPED_TRACE("before the hand-over mode starts");
    EXPECT_TRUE(stop_then_start_twice(
        {{"ZENTU_TEST_SWAP_PATH", tools.string()}, {"ZENTU_TEST_KILLED", killed.string()}}, false));
  }
  // The first, second, ... call of each rename and removal system call, until a run no longer
  // reaches it.
  std::string reached;
  for (const std::string call : {"rename", "renameat", "renameat2", "unlink", "unlinkat", "rmdir"}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(call + " #" + std::to_string(n));
      if (!stop_then_start_twice(
              {{"ZENTU_TEST_HANDOVER_TRACE", "inject=" + call + ":signal=KILL:when=" + std::to_string(n)},
               {"ZENTU_TEST_HANDOVER_TRACE_LOG", trace.string()}},
              true))
        break;
      if (HasFailure()) return;
      if (n == 1) reached += " " + call;
    }
  }
  // The move beside the installation, the exchange, and the removals of the old folder, the
  // staging folder and the record.
  EXPECT_EQ(reached, " rename renameat2 unlink unlinkat rmdir");
}

// Where the file system cannot exchange two folders in one step (strace answers the exchange as
// such a file system does), two renames replace the installation, and the log says so.
TEST_F(InterruptedHandover, WhereTheFileSystemCannotExchangeTwoRenamesReplaceTheInstallation) {
  const auto r = start_up({{"ZENTU_TEST_HANDOVER_TRACE", "inject=renameat2:error=EINVAL"},
                           {"ZENTU_TEST_HANDOVER_TRACE_LOG", trace.string()}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(wait_until([&] { return started("2.0.0") && installed_layout() == new_layout && leftovers().empty(); }))
      << installed_layout() << "\n"
      << r.out;
  const std::string log = diag_log();
  EXPECT_NE(
      log.find(
          "cannot exchange two folders in one step (Invalid argument) — replacing the installation by two renames"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("the update replaced the installation at " + install.string()), std::string::npos) << log;
}

// An installation unpacked by root into a folder the user owns (as after "sudo tar"): the user
// can move the old copy but not remove it. The update still takes, and so does the next one.
TEST_F(InterruptedHandover, AnInstallationOfAnotherOwnerIsReplacedAndSoIsItsNextRelease) {
  constexpr int nobody = 65534;
  ASSERT_EQ(::geteuid(), 0u) << "the test runs the program as another user";
  user = nobody;
  for (const fs::path& p : {root.path(), home.path(), tools}) ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0) << p;
  fs::create_directories(home.data_dir());
  ASSERT_EQ(::chown(home.data_dir().c_str(), nobody, nobody), 0);
  ASSERT_EQ(
      platform::process::system_runner().run({"stat", "-c", "%U", install.string()}, std::chrono::seconds(10)).out,
      "root\n");

  auto r = start_up();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(wait_until([&] { return started("2.0.0") && installed_layout() == new_layout; }))
      << installed_layout() << "\n"
      << r.out;
  EXPECT_NE(diag_log().find("could not remove the previous version at " + root.path().string() + "/zentu-update-"),
            std::string::npos)
      << diag_log();

  // The next release replaces the user's own copy; the root-owned one left beside it is in nobody's way.
  make_install(root.path() / "build3" / "Zentu", util::executable_dir() / "updater_handover_helper", "3.0.0");
  const fs::path next_archive = root.path() / "zentu-3.0.0.tar.gz";
  tar(next_archive, root.path() / "build3", "Zentu");
  publish("3.0.0", 4, next_archive);
  r = start_up();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(wait_until([&] { return started("3.0.0"); })) << r.out << "\n" << diag_log();
  EXPECT_EQ(installed_layout(), "3.0.0: VERSION cacert.pem ui/index.html zentu-desktop");
  r = start_up();
  EXPECT_NE(r.out.find("[updater] v3.0.0 is current"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("nothing to install"), std::string::npos) << r.out;
  EXPECT_EQ(diag_log().find("REFUSING"), std::string::npos) << diag_log();
}

// An install folder that is a mount point cannot be renamed ("Device or resource busy"): the
// installed version starts again, the update is tried once more, and then the loop guard lets
// the program open at every start.
TEST_F(InterruptedHandover, AnInstallFolderThatIsAMountPointIsTriedTwiceThenTheInstalledVersionOpens) {
  const auto mounted = platform::process::system_runner().run({"mount", "--bind", install.string(), install.string()},
                                                              std::chrono::seconds(30));
  ASSERT_EQ(mounted.exit_code, 0) << mounted.err << " (the test runs in a private mount namespace, as root)";
  struct Unmount {
    fs::path dir;
    ~Unmount() { platform::process::system_runner().run({"umount", dir.string()}, std::chrono::seconds(30)); }
  } unmount{install};

  // Two hand-overs, each failing and starting the installed version again.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE("hand-over " + std::to_string(attempt));
    const auto r = start_up();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(wait_until([&] { return started("1.0.0", attempt); })) << r.out << "\n" << diag_log();
    EXPECT_EQ(installed_layout(), old_layout);
    EXPECT_TRUE(wait_until([&] { return staging_folders().empty(); })) << staging_folders()[0];
  }
  // Then every start opens the installed version without downloading anything.
  for (int start = 1; start <= 2; ++start) {
    const auto r = start_up();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("REFUSING to re-apply"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("nothing to install"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("update available"), std::string::npos) << r.out;
  }
  const std::string log = diag_log();
  EXPECT_EQ(count(log, "handing off to swap script"), 2) << log;
  EXPECT_NE(log.find("could not replace the installation at " + install.string() + " (Device or resource busy)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("the update stopped again after it was tried once more"), std::string::npos) << log;
  EXPECT_EQ(installed_layout(), old_layout);
  EXPECT_TRUE(leftovers().empty()) << leftovers()[0];
}

}  // namespace
