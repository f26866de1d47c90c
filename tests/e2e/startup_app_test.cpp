// The whole program as a user's system runs it: the real executable from a copy of the install
// layout, a temporary HOME, a virtual display, a recording script as the system browser.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "fixtures/app_instance.h"
#include "fixtures/child_process.h"
#include "support/test_env.h"
#include "util/program_location.h"
#include "util/utf8.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::read_file;
using testsupport::write_file;
using testsupport::Exit;
using testsupport::Launch;

// A page that drives the sign-in waits through the bridge and reports each answer to the log.
constexpr const char* kSignInPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>e2e</title></head><body>sign-in scenario
<script>
window.addEventListener('zentuready', async () => {
  const api = window.zentu.api;
  const apple = await api.open_apple_signin('https://appleid.test/auth?client=zentu', 120);
  await api.log_diag('E2E apple ' + JSON.stringify(apple));
  const open = await api.open_tesla_signin('https://auth.tesla.test/authorize');
  const tesla = await api.wait_for_tesla_callback(120, open.generation);
  await api.log_diag('E2E tesla ' + JSON.stringify(tesla));
  const reset = await api.wait_for_reset_password_callback(120);
  await api.log_diag('E2E reset ' + JSON.stringify(reset));
});
</script></body></html>
)";

// Waits for the reset return alone, so a test can use it when no Apple or Tesla step comes first.
// kSignInPage reaches its reset wait only after both of those have been answered.
constexpr const char* kResetPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>e2e</title></head><body>reset scenario
<script>
window.addEventListener('zentuready', async () => {
  const reset = await window.zentu.api.wait_for_reset_password_callback(120);
  await window.zentu.api.log_diag('E2E reset ' + JSON.stringify(reset));
});
</script></body></html>
)";

// Drives one AppInstance per test and judges the program from outside: by its log, its error
// output, its exit status and the addresses its browser script was given. A test puts its page and
// files in place before launching, waits for a log line that proves the program got far enough,
// and then checks the text.
class StartupApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testsupport::virtual_display().empty()) << "Xvfb did not start";
    // Each opening appends its address as one line, so the number of newlines in opened.txt is the
    // number of openings that wait_for_browser compares against. Appending with >> matters: a
    // plain > would keep the count at one.
    write_file(browser, "#!/bin/sh\necho \"$1\" >> '" + (app.root() / "opened.txt").string() + "'\n");
    // The script is started as a program of its own, so it needs the execute bit.
    fs::permissions(browser, fs::perms::owner_all);
    app.extra_env = {{"BROWSER", browser.string()}, {"CORVAZ_UPDATE_URL", ""}};
  }

  // `err_name` is the file under root that receives the error output of this launch. Launches
  // whose output a test reads back get a name of their own, so that a running primary does not mix
  // its text in.
  std::unique_ptr<Launch> launch(const std::vector<std::string>& args, const std::string& err_name = "stderr.txt") {
    return app.launch(args, err_name);
  }
  std::string log() const { return app.log(); }
  std::size_t count(const std::string& needle) const { return app.count(needle); }
  bool wait_for_log(const std::string& needle) const { return app.wait_for_log(needle); }
  // `opened` is the total since the test began, not the number of new openings: the sign-in test
  // asks for 1 at the Apple step and 2 at the Tesla step. Returns false once `limit` has passed; a
  // missing file just means nothing has been opened yet.
  bool wait_for_browser(std::size_t opened, std::chrono::seconds limit = 60s) const {
    const auto file = app.root() / "opened.txt";
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (fs::exists(file)) {
        const std::string text = read_file(file);
        if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= opened) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Uses EXPECT, so a missing window is reported and the caller still goes on to wait for the
  // process.
  void close_main_window() { EXPECT_TRUE(app.close_windows("Zentu Desktop")) << "no window titled Zentu Desktop"; }
  void use_page(const std::string& html) { app.use_page(html); }

  // Must stay the first member: root, install and browser below are initialised from it, and
  // members are initialised in the order they are declared.
  testsupport::AppInstance app;
  const fs::path& root = app.root();
  const fs::path& install = app.install();
  fs::path browser = app.root() / "browser.sh";
};

// The launches follow the order of the awaits in kSignInPage: Apple, Tesla, reset. The page asks
// for one return at a time, and each step here waits for the page's "E2E ..." line before the next
// launch, so a changed order on one side must be made on the other too.
TEST_F(StartupApp, PrimaryInstanceServesReturnsFromLaterLaunchesAndEndsCleanly) {
  use_page(kSignInPage);
  auto primary = launch({});
  ASSERT_TRUE(wait_for_log("page loaded: ")) << log();
  // Copied after "page loaded", the last of the lines looked for, so the earlier start-up lines
  // are already in the text.
  const std::string started = log();
  for (const char* line : {"start argv=[", "mime types before pin: ", "[oauth_bridge] callback relay listening on 127.0.0.1:",
                           "ui bundle: ", "window created; starting event loop", "page loaded: http://127.0.0.1:"}) {
    EXPECT_NE(started.find(line), std::string::npos) << line << "\n" << started;
  }

  // The Apple return arrives with a second process that forwards it and exits without a window.
  ASSERT_TRUE(wait_for_browser(1)) << log();
  // The expected answer holds state and code but not user, and the log shows the code as ***.
  auto apple = launch({"signinwithapple://callback?state=s1&user=bob&code=secret1"}, "apple.txt");
  EXPECT_EQ(apple->wait(30s).status, 0);
  ASSERT_TRUE(wait_for_log("E2E apple ")) << log();
  EXPECT_NE(log().find("E2E apple {\"ok\":true,\"params\":{\"state\":\"s1\",\"code\":\"***\"}}"), std::string::npos) << log();
  EXPECT_NE(log().find("forwarding signinwithapple:// callback to running instance: signinwithapple://callback?state=s1"),
            std::string::npos);
  EXPECT_EQ(log().find("secret1"), std::string::npos) << "the code reached the log unmasked";

  // The Tesla return, percent-encoded one level too deep, is normalised before it is forwarded.
  ASSERT_TRUE(wait_for_browser(2)) << log();
  // %3D is an encoded "=", so the query arrives without a real separator. Only after decoding does
  // it split into the key auth and the value tok42 that the page reports.
  auto tesla = launch({"zentu://app-open?auth%3Dtok42"}, "tesla.txt");
  EXPECT_EQ(tesla->wait(30s).status, 0);
  ASSERT_TRUE(wait_for_log("E2E tesla ")) << log();
  EXPECT_NE(log().find("E2E tesla {\"ok\":true,\"params\":{\"auth\":\"tok42\"}}"), std::string::npos) << log();

  // A reset link given to a duplicate launch is forwarded after the duplicate line.
  auto reset = launch({"zentu://app-open?oid=7&resetPassCode=RC9&username=ann"}, "reset.txt");
  EXPECT_EQ(reset->wait(30s).status, 0);
  ASSERT_TRUE(wait_for_log("E2E reset ")) << log();
  // One copy serves both searches, so the two positions compared below belong to the same text.
  const std::string after_reset = log();
  const auto duplicate_at = after_reset.find("another instance is already running \xe2\x80\x94 duplicate launch, exiting");
  const auto forward_at = after_reset.find("forwarding zentu://app-open (reset-password) callback to running instance: ");
  // Both positions are checked before they are compared: npos is the largest size_t, so a missing
  // forward line would otherwise pass the "less than" check.
  ASSERT_NE(duplicate_at, std::string::npos);
  ASSERT_NE(forward_at, std::string::npos);
  EXPECT_LT(duplicate_at, forward_at);
  EXPECT_NE(after_reset.find("\"username\":\"ann\""), std::string::npos) << after_reset;
  EXPECT_EQ(after_reset.find("RC9"), std::string::npos) << "the reset code reached the log unmasked";

  // A plain duplicate launch only says so.
  auto plain = launch({}, "plain.txt");
  EXPECT_EQ(plain->wait(30s).status, 0);
  // Two, from the reset launch and this one: the Apple and Tesla launches forward their callback
  // and exit without writing the duplicate line.
  EXPECT_EQ(count("another instance is already running"), 2u);
  EXPECT_EQ(count("window created; starting event loop"), 1u) << "only the primary instance opened a window";

  close_main_window();
  const Exit end = primary->wait(30s);
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(count("event loop exited cleanly"), 1u) << log();
}

// No instance runs yet, so there is nobody to forward to: the link has to be kept until the page
// asks for it. Its separators are encoded as well; %3D and %26 decode to
// oid=5&resetPassCode=ZZ&username=kim.
TEST_F(StartupApp, ResetLinkThatStartsTheProgramIsDeliveredAndSkipsTheUpdateCheck) {
  use_page(kResetPage);
  auto primary = launch({"zentu://app-open?oid%3D5%26resetPassCode%3DZZ%26username%3Dkim"});
  ASSERT_TRUE(wait_for_log("E2E reset ")) << log();
  // Taken after the page has its answer, so the absence checks below cover the whole start-up and
  // the delivery.
  const std::string text = log();
  EXPECT_NE(text.find("pre-delivering zentu://app-open (reset-password) callback from this launch: "), std::string::npos);
  EXPECT_NE(text.find("\"username\":\"kim\""), std::string::npos) << text;
  EXPECT_EQ(text.find("[updater]"), std::string::npos) << "a reset launch skips the update check";
  EXPECT_EQ(text.find("ZZ"), std::string::npos) << "the reset code reached the log unmasked";
  close_main_window();
  EXPECT_EQ(primary->wait(30s).status, 0);
}

TEST_F(StartupApp, FailureInTheGuardedStepsIsLoggedWithItsTraceAndEndsWithStatusOne) {
  // The relay cannot record its port: a folder stands where the port file goes.
  fs::create_directories(app.data_dir() / "apple_callback.port");
  auto failing = launch({}, "failing.txt");
  EXPECT_EQ(failing->wait(60s).status, 1);
  const std::string text = log();
  const auto at = text.find("STARTUP FAILED:\n");
  ASSERT_NE(at, std::string::npos) << text;
  // The search starts at the failure line, so the trace found is one that follows it.
  EXPECT_NE(text.find("Failure trace:", at), std::string::npos) << text;
  EXPECT_EQ(count("window created"), 0u);
  // The trace goes to the error output as well as to the log, so a launch from a terminal shows
  // it.
  EXPECT_NE(read_file(root / "failing.txt").find("Failure trace:"), std::string::npos);
}

TEST_F(StartupApp, ApplyUpdateIsRefusedWhileAnotherInstanceRuns) {
  auto primary = launch({});
  // A duplicate launch opens no window, so a loaded page proves that this process is the running
  // instance before the update is tried.
  ASSERT_TRUE(wait_for_log("page loaded: ")) << log();
  const fs::path update = root / "zentu-9.9.9.tar.gz";
  // Not a real archive: if the program tried to unpack it before looking for a running instance,
  // the message would differ from the one expected below.
  write_file(update, "not touched");
  auto refused = launch({"--apply-update", update.string()}, "refused.txt");
  EXPECT_EQ(refused->wait(30s).status, 1);
  const char* sentence = "Zentu Desktop is already running. Quit it, then run the update again.";
  // Compares the whole error output, so the sentence must stand there alone, with no trace or
  // second message around it.
  EXPECT_EQ(read_file(root / "refused.txt"), std::string(sentence) + "\n");
  EXPECT_NE(log().find(std::string("--apply-update refused: ") + sentence), std::string::npos) << log();
  EXPECT_EQ(read_file(update), "not touched");
  close_main_window();
  EXPECT_EQ(primary->wait(30s).status, 0);
}

TEST_F(StartupApp, ApplyUpdateWithTheWrongSuffixFails) {
  const fs::path update = root / "zentu-9.9.9.zip";
  write_file(update, "zip");
  auto failed = launch({"--apply-update", update.string()}, "failed.txt");
  EXPECT_EQ(failed->wait(30s).status, 1);
  // rfind with position 0 can match only at the start, so this checks that the output begins with
  // the prefix.
  EXPECT_EQ(read_file(root / "failed.txt").rfind("Update failed: ", 0), 0u) << read_file(root / "failed.txt");
  EXPECT_NE(log().find("--apply-update FAILED: "), std::string::npos) << log();
  EXPECT_EQ(count("window created"), 0u);
}

TEST_F(StartupApp, ApplyUpdateHandsOverToTheSwapScript) {
  // The update holds the next version: a stand-in program that notes its start in a marker file.
  const fs::path next = root / "next" / "Zentu";
  fs::create_directories(next);
  fs::copy_file(util::executable_dir() / "updater_handover_helper", next / "zentu-desktop");
  write_file(next / "VERSION", "9.9.9\n");
  const fs::path update = root / "zentu-9.9.9.tar.gz";
  // With -C the archive holds a single top folder, Zentu, and no path from the test's own folders.
  ASSERT_EQ(testsupport::run_command({"tar", "-czf", update.string(), "-C", (root / "next").string(), "Zentu"}).exit_code, 0);
  const fs::path marker = root / "started.txt";
  ::setenv("ZENTU_HANDOVER_MARKER", marker.c_str(), 1);
  auto applying = launch({"--apply-update", update.string()}, "apply.txt");
  const Exit end = applying->wait(60s);
  ::unsetenv("ZENTU_HANDOVER_MARKER");
  EXPECT_EQ(end.status, 0) << read_file(root / "apply.txt");
  // The new program may start after the applying process has ended, so its exit proves nothing
  // about the marker. 600 rounds of 100 ms allow it about a minute.
  for (int i = 0; i < 600 && !fs::exists(marker); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(marker)) << log();
  EXPECT_EQ(read_file(marker), "started 9.9.9\n");
  EXPECT_EQ(read_file(install / "VERSION"), "9.9.9\n");
}

// The current folder looks like an install of its own, with a page, a VERSION and a BUILD_ENV.
// Each has a value that would show in the log or the window title if the program resolved its
// files against the current folder.
TEST_F(StartupApp, LaunchByBareNameThroughPathTakesNothingFromTheCurrentFolder) {
  const fs::path decoy = root / "decoy";
  write_file(decoy / "ui" / "dist" / "index.html",
             "<!doctype html><script>window.addEventListener('zentuready', () => "
             "window.zentu.api.log_diag('E2E decoy page'));</script>");
  write_file(decoy / "VERSION", "7.7.7\n");
  write_file(decoy / "BUILD_ENV", "qa\n");
  app.extra_env["CORVAZ_ENV"] = "stage";
  use_page("<!doctype html><title>own</title><script>window.addEventListener('zentuready', () => "
           "window.zentu.api.log_diag('E2E own page'));</script>");
  auto primary = app.launch_by_name(decoy);
  ASSERT_TRUE(wait_for_log("E2E own page")) << log();
  const std::string text = log();
  // The logged word has no folder in it, which proves the launch really went through PATH and gave
  // the program no hint of its location.
  EXPECT_NE(text.find("start argv=['zentu-desktop']"), std::string::npos) << text;
  EXPECT_NE(text.find("ui bundle: " + (install / "ui" / "dist" / "index.html").string() + " exists=True"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("E2E decoy page"), std::string::npos) << text;
  EXPECT_EQ(text.find(decoy.string()), std::string::npos) << text;
  // The title carries the version and the environment: the installed ones, not the decoy's.
  const std::string version = util::utf8::strip(read_file(install / "VERSION"));
  // If the installed version were also 7.7.7, the title could not tell the two folders apart.
  ASSERT_NE(version, "7.7.7");
  // With VERSION "1.4.2" and no BUILD_ENV in the install the title is "Zentu Desktop 1.4.2 —
  // STAGE", from CORVAZ_ENV. With that file present, no suffix is expected.
  const std::string title = "Zentu Desktop " + version + (fs::exists(install / "BUILD_ENV") ? "" : " \xe2\x80\x94 STAGE");
  EXPECT_TRUE(app.close_windows(title)) << "no window titled " << title;
  EXPECT_EQ(primary->wait(30s).status, 0);
}

// A bundle that is gone, or holds no certificate the HTTP client could load, ends every kind of
// launch before anything else happens: every later TLS request would fail.
TEST_F(StartupApp, UnusableCaBundleEndsEveryKindOfLaunchWithALoggedFailure) {
  const fs::path bundle = install / "cacert.pem";
  std::string random_bytes;
  // Fixed bytes that look random, so each run tests the same content: i = 0 gives 13, i = 1 gives
  // 252. Neighbouring bytes always differ, so the row of dashes that opens a PEM certificate
  // cannot occur by chance.
  for (int i = 0; i < 4096; ++i) random_bytes += static_cast<char>((i * 7919 + 13) % 256);
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: removed
    const char* said;
  };
  const Case cases[] = {{"missing", std::nullopt, "the CA bundle is missing: "},
                        {"random bytes", random_bytes, "the CA bundle holds no certificate: "}};
  const fs::path update = root / "zentu-9.9.9.tar.gz";
  write_file(update, "not touched");
  const std::vector<std::vector<std::string>> launches = {
      {}, {"signinwithapple://cb?state=s&code=c1"}, {"zentu://app-open?auth=x"}, {"--apply-update", update.string()}};
  // Counts across both cases because the log keeps growing: the eight launches expect totals of 1
  // to 8. It also numbers the error files, from 0 to 7.
  std::size_t failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that is already gone is no error, so the second case can follow the first.
    fs::remove(bundle);
    if (c.content) write_file(bundle, *c.content);
    for (const auto& args : launches) {
      const std::string err = "bad-bundle-" + std::to_string(failures) + ".txt";
      const Exit end = launch(args, err)->wait(30s);
      EXPECT_EQ(end.status, 1) << (args.empty() ? "" : args[0]);
      const std::string said = read_file(root / err);
      EXPECT_NE(said.find(bundle.string()), std::string::npos) << said;
      // "terminate called" is what the C++ runtime prints for an uncaught exception; the failure
      // has to be caught and reported instead.
      EXPECT_EQ(said.find("terminate called"), std::string::npos) << said;
      EXPECT_EQ(count("STARTUP FAILED:\n"), ++failures) << log();
    }
    EXPECT_NE(log().find(c.said + bundle.string()), std::string::npos) << log();
  }
  EXPECT_EQ(count("window created"), 0u);
  EXPECT_EQ(read_file(update), "not touched");
}

// Without /proc the program cannot tell where its executable lies. It must not take the CA
// bundle from the current folder instead (anyone may have put one there): it fails start-up.
TEST_F(StartupApp, UnknownOwnLocationFailsInsteadOfReadingTheCurrentFolder) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer runtime reads its memory map from /proc before the program starts";
#endif
  const fs::path decoy = root / "decoy";
  fs::create_directories(decoy);
  // A usable bundle: a program that fell back to the current folder would get past this step, so
  // the expected failure tells the two behaviours apart.
  fs::copy_file(install / "cacert.pem", decoy / "cacert.pem");
  // `sh -c` takes the first word after the script as $0, so "$0" "$@" is the program with its
  // arguments. exec puts it in the shell's place, and the exit status is then the program's own.
  // The && chain keeps the program from running if the mount fails.
  const std::string script = "mount -t tmpfs none /proc && cd '" + decoy.string() + "' && exec \"$0\" \"$@\"";
  // The mount namespace is private, so the empty /proc is seen by this launch and not by the rest
  // of the system.
  const std::vector<std::string> no_proc = {"unshare", "-m", "--propagation", "private", "sh", "-c", script};
  const Exit end = app.launch({}, "no-proc.txt", no_proc)->wait(60s);
  EXPECT_EQ(end.status, 1) << read_file(root / "no-proc.txt");
  const std::string text = log();
  const auto at = text.find("STARTUP FAILED:\n");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("its location cannot be read", at), std::string::npos) << text;
  EXPECT_NE(text.find("cacert.pem", at), std::string::npos) << text;
  EXPECT_EQ(text.find(decoy.string()), std::string::npos) << text;
  EXPECT_EQ(count("window created"), 0u) << text;
}

// The system refuses the single-instance lock's socket (the first socket the program asks for):
// start-up reports it like any failure of its own, with the trace, instead of aborting.
TEST_F(StartupApp, LockSocketRefusedIsAStartupFailure) {
  // when=1 fails just the first socket call, with EMFILE; later calls go through. The trace itself
  // goes to /dev/null, so the error file holds the program's output and not strace's.
  const std::vector<std::string> refuse_socket = {
      "strace", "-qq", "-o", "/dev/null", "-e", "trace=socket", "-e", "inject=socket:error=EMFILE:when=1", "--"};
  // u.tar.gz is never created: the lock comes before the archive is looked at, so the error must
  // still be the socket's.
  const std::vector<std::vector<std::string>> launches = {{}, {"--apply-update", (root / "u.tar.gz").string()}};
  for (const auto& args : launches) {
    SCOPED_TRACE(args.empty() ? "primary" : args[0]);
    // Both rounds write to the same log, so each one checks for exactly one failure more than
    // before.
    const std::size_t before = count("STARTUP FAILED:\n");
    const Exit end = app.launch(args, "no-socket.txt", refuse_socket)->wait(60s);
    const std::string said = read_file(root / "no-socket.txt");
    EXPECT_EQ(end.status, 1) << said;
    EXPECT_EQ(said.find("terminate called"), std::string::npos) << said;
    EXPECT_NE(said.find("Failure trace:"), std::string::npos) << said;
    EXPECT_EQ(count("STARTUP FAILED:\n"), before + 1) << log();
    const std::string text = log();
    // rfind picks the latest failure, so the second round cannot pass on the first round's text.
    EXPECT_NE(text.find("std::system_error: socket: Too many open files", text.rfind("STARTUP FAILED:\n")),
              std::string::npos)
        << text;
  }
  EXPECT_EQ(count("window created"), 0u);
}

// Forwarding launches (no instance runs, so each forward fails and the launch ends with 0): no
// encoding of a secret lets a fragment into the log, and the log stays UTF-8 text, an old line
// with bytes that are not UTF-8 included.
TEST_F(StartupApp, LaunchWordsReachTheLogMaskedAndAsUtf8) {
  // Written before the first launch to stand for a log left by earlier runs. The two bytes can
  // never occur in UTF-8.
  write_file(app.data_dir() / "startup.log", "2024-01-01T00:00:00  old ?code=OLDLEAK \xff\xfe\n");
  // Each word puts LEAK behind something that could end a masked value too early: an encoded
  // space, &, #, quote, tab or line feed, or an encoding applied twice (%2520 decodes to %20). Two
  // more hide a second code= behind a tab, and the last hides the "=" after oid.
  const std::vector<std::string> apple = {
      "signinwithapple://cb?state=\xff\xfe&code=AB%20CDLEAK&id_token=TOK%26TOKLEAK",
      "signinwithapple://cb?code=AB%23LEAK&x=1", "signinwithapple://cb?code=AB%27LEAK",
      "signinwithapple://cb?code=AB%09LEAK", "signinwithapple://cb?code=AB%0aLEAK", "signinwithapple://cb?code=AB%0ALEAK",
      "signinwithapple://cb?code=AB%2520LEAK", "signinwithapple://cb?state=1%09code=LEAK",
      "signinwithapple://cb?state=1\tcode=LEAK", "zentu://app-open?oid%253DLEAK"};
  EXPECT_EQ(launch(apple, "apple.txt")->wait(30s).status, 0);
  EXPECT_EQ(launch({"zentu://app-open?auth=x&code=AB%20CDLEAK"}, "tesla.txt")->wait(30s).status, 0);
  const std::string text = log();
  // The secrets share the ending LEAK, so one search finds a leftover of any of them, the old log
  // line included.
  EXPECT_EQ(text.find("LEAK"), std::string::npos) << text;
  EXPECT_TRUE(util::utf8::is_valid(text)) << text;
  // The old line is rewritten too: its code is masked, and each bad byte becomes one U+FFFD,
  // written here as its three UTF-8 bytes.
  EXPECT_NE(text.find("old ?code=*** \xef\xbf\xbd\xef\xbf\xbd\n"), std::string::npos) << text;
  // A real & ends a masked value, so id_token keeps its name. The %26 inside the token does not,
  // or TOKLEAK would be left over.
  EXPECT_NE(text.find("forwarding signinwithapple:// callback to running instance: "
                      "signinwithapple://cb?state=\xef\xbf\xbd\xef\xbf\xbd&code=***&id_token=***\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("forwarding zentu://app-open (Tesla linking) callback to running instance: "
                      "zentu://app-open?auth=x&code=***\n"),
            std::string::npos)
      << text;
}

}  // namespace
