// The Linux default-browser launcher, with scripts standing in for browsers.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>

#include "oauth_raw_http.h"
#include "platform/browser.h"
#include "support/test_env.h"

using testsupport::read_file;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_file;
using namespace std::chrono_literals;

namespace {

// Returns the full path, which can go into BROWSER as it is. The execute permission is needed
// because the script is started as a program.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  const auto path = dir.path() / name;
  write_file(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

// Waits until `path` exists (the launched program runs on its own).
std::string wait_for_file(const std::filesystem::path& path) {
  // Gives up after 500 waits of 20 ms, about 10 seconds.
  for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(20ms);
  // The shell's redirection creates the file before the script has written to it, so a short extra
  // wait lets the content arrive.
  std::this_thread::sleep_for(50ms);
  return std::filesystem::exists(path) ? read_file(path) : "<missing>";
}

// With WNOHANG, waitpid() returns 0 while a child still runs and a process id for one that ended
// unreaped; only -1 with ECHILD means that no child is left.
bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Blanks, quotes, & and $(...) would be split or run by a shell. If one ran the command, a file
// named pwned would appear in the current folder, which the first test looks for.
const std::string kUrl = "https://accounts.example/auth?a=1&b=$(touch pwned)&c='x y'";

// Without %s the URL becomes the last argument; with it, the URL takes its place, even inside a
// longer argument. Entries separated by colons are tried in turn: a missing program and one that
// exits with 3 both pass the URL on to the next.
TEST(OauthBrowser, BrowserCommandGetsTheUrlAsOneArgumentWithoutAShell) {
  TempDir dir;
  const auto out = dir.path() / "args";
  // One line per argument, so a URL split at its blank would show up as two lines.
  const std::string rec = script(dir, "rec", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out.string() + "'");
  const struct {
    std::string browser;
    std::string expected;
  } cases[] = {
      {rec, kUrl + "\n"},
      {rec + " --new-tab %s --x", "--new-tab\n" + kUrl + "\n--x\n"},
      {rec + " --url=%s", "--url=" + kUrl + "\n"},
      {"/nonexistent/browser:" + rec, kUrl + "\n"},
      {script(dir, "fails", "exit 3") + ":" + rec, kUrl + "\n"},
  };
  for (const auto& c : cases) {
    // Otherwise wait_for_file() would find the output of the case before and return at once.
    std::filesystem::remove(out);
    ScopedEnv browser("BROWSER", c.browser);
    EXPECT_TRUE(platform::browser::system_browser().open(kUrl)) << c.browser;
    EXPECT_EQ(wait_for_file(out), c.expected) << c.browser;
    EXPECT_TRUE(no_children_left());
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
}

// A program that starts but soon exits with an error counts as no launch, just like one that does
// not exist.
TEST(OauthBrowser, ReportsNoLaunchWhenNothingCouldBeStarted) {
  TempDir dir;
  const std::string fails = script(dir, "fails", "exit 4");
  for (const std::string& b : {fails, std::string("/nonexistent/browser"), fails + ":/nonexistent", std::string("::")}) {
    ScopedEnv browser("BROWSER", b);
    EXPECT_FALSE(platform::browser::system_browser().open(kUrl)) << b;
  }
  // Without BROWSER, xdg-open is asked; here a stand-in on PATH that finds no handler.
  ScopedEnv unset("BROWSER", std::nullopt);
  // Only the temp folder is searched, so an installed xdg-open cannot answer instead.
  ScopedEnv path("PATH", dir.path().string());
  script(dir, "xdg-open", "exit 3");
  EXPECT_FALSE(platform::browser::system_browser().open(kUrl));
  EXPECT_TRUE(no_children_left());
}

TEST(OauthBrowser, XdgOpenIsUsedWithoutBrowserAndALongRunningBrowserCounts) {
  TempDir dir;
  const auto out = dir.path() / "args";
  ScopedEnv unset("BROWSER", std::nullopt);
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  script(dir, "xdg-open", "printf '%s' \"$1\" > '" + out.string() + "'; sleep 4");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(platform::browser::system_browser().open(kUrl));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);  // not waited for to the end
  EXPECT_EQ(wait_for_file(out), kUrl);
  EXPECT_TRUE(no_children_left());  // the running program is no child of ours
}

TEST(OauthBrowser, TheBrowserInheritsNoSocketOfThisProcess) {
  TempDir dir;
  // A listening socket opened without close-on-exec, as careless code elsewhere might.
  const auto listener = oauth_test::listen_loopback(0, /*inherit=*/true);
  ASSERT_NE(listener, oauth_test::kNoSocket);
  const int port = oauth_test::local_port(listener);
  // The script outlives the check below. Had it received the listening socket, the port would stay
  // taken after this process closes its own copy.
  ScopedEnv browser("BROWSER", script(dir, "slow", "sleep 3"));
  EXPECT_TRUE(platform::browser::system_browser().open("http://x/"));
  oauth_test::close_socket(listener);
  EXPECT_TRUE(oauth_test::port_is_free(port));
}

}  // namespace
