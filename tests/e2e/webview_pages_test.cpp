// The page server behind the real window, on a machine whose mime table says otherwise, the
// private mode that keeps no page storage from one run to the next, and a page of another origin
// that the window was sent to.
#include <httplib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "fixtures/app_instance.h"
#include "support/test_env.h"

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Waits until the page at `href` answers the control server.
bool wait_for_page(testsupport::ControlServer& control, const std::string& href) {
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < until) {
    if (control.wait_ready(5s) == href) return true;
  }
  return false;
}

class WebviewPages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testsupport::virtual_display().empty()) << "Xvfb did not start";
    app.drive_stand_in_page(control);
  }
  void close_and_expect_clean_exit(testsupport::Launch& program) {
    EXPECT_TRUE(app.close_windows());
    EXPECT_EQ(program.wait(30s).status, 0) << app.log();
  }

  testsupport::ControlServer control;
  testsupport::AppInstance app;
};

TEST_F(WebviewPages, PinnedTypesAndNoCacheEvenWhenTheMachineSaysOtherwise) {
  if (::geteuid() != 0) GTEST_SKIP() << "laying a mime table over /etc/mime.types needs root";
  const auto mime = app.root() / "mime.types";
  testsupport::write_file(mime, "text/plain\t\tjs mjs\napplication/x-not-a-sheet\tcss\nimage/x-icon-of-its-own ico\n");
  // The program sees the temporary table as the machine's own, in a mount namespace of its own.
  auto program = app.launch({}, "stderr.txt",
                            {"unshare", "-m", "--propagation", "private", "sh", "-c",
                             "mount --bind \"$0\" /etc/mime.types && exec \"$@\"", mime.string()});
  ASSERT_TRUE(control.wait_ready()) << app.log();

  // The module script ran, which a renderer refuses for a text/plain script.
  const auto page = control.eval(
      "new Promise(r => { const f = () => document.getElementById('bridge').className === 'ready' ? r(location.href) : setTimeout(f, 100); f(); })");
  ASSERT_TRUE(page && (*page)["ok"] == true) << (page ? page->dump() : "timeout");
  std::smatch m;
  const std::string href = (*page)["value"];
  ASSERT_TRUE(std::regex_match(href, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/index\.html)"))) << href;

  httplib::Client client("127.0.0.1", std::stoi(m[1]));
  const std::pair<const char*, const char*> cases[] = {
      {"/app.js", "text/javascript"},
      {"/app.css", "text/css"},
      {"/index.html", "text/html"},
  };
  for (const auto& [path, type] : cases) {
    const auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), type) << path;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate") << path;
    EXPECT_EQ(res->get_header_value("Pragma"), "no-cache");
    EXPECT_EQ(res->get_header_value("Expires"), "0");
  }
  close_and_expect_clean_exit(*program);
  EXPECT_NE(app.log().find("  mime types before pin: {'.js': 'text/plain', '.css': 'application/x-not-a-sheet'} "
                           "(pinned .js=text/javascript .css=text/css)\n"),
            std::string::npos)
      << app.log();
}

TEST_F(WebviewPages, PageStorageSetInOneRunIsGoneInTheNext) {
  // The page server's port changes from run to run; the control server's page is one origin for
  // both runs, so that kept storage would be found again.
  const std::string origin_page = control.url() + "/page";
  const std::string read_back =
      "new Promise(r => { const db = indexedDB.open('zentu', 1); db.onupgradeneeded = () => db.result.createObjectStore('s'); db.onsuccess = () => { const rq = db.result.transaction('s').objectStore('s').get('k'); rq.onsuccess = () => r([localStorage.getItem('k'), document.cookie, rq.result === undefined ? null : rq.result]); }; })";
  const std::string write =
      "new Promise(r => { localStorage.setItem('k', 'kept'); document.cookie = 'k=kept; max-age=86400'; const db = indexedDB.open('zentu', 1); db.onupgradeneeded = () => db.result.createObjectStore('s'); db.onsuccess = () => { const tx = db.result.transaction('s', 'readwrite'); tx.objectStore('s').put('kept', 'k'); tx.oncomplete = () => r(true); }; })";

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    auto program = app.launch({}, "stderr" + std::to_string(run) + ".txt");
    ASSERT_TRUE(control.wait_ready()) << app.log();
    control.send("location.href = " + json(origin_page).dump());
    ASSERT_TRUE(wait_for_page(control, origin_page)) << app.log();
    const auto before = control.eval(read_back);
    ASSERT_TRUE(before && (*before)["ok"] == true) << (before ? before->dump() : "timeout");
    EXPECT_EQ((*before)["value"], json::array({nullptr, "", nullptr}));
    const auto written = control.eval(write);
    ASSERT_TRUE(written && (*written)["ok"] == true) << (written ? written->dump() : "timeout");
    // Within the run the storage works.
    const auto after = control.eval(read_back);
    ASSERT_TRUE(after && (*after)["ok"] == true);
    EXPECT_EQ((*after)["value"], json::array({"kept", "k=kept", "kept"}));
    close_and_expect_clean_exit(*program);
  }
}

TEST_F(WebviewPages, APageTheWindowWasNavigatedToCannotCallTheBridge) {
  auto program = app.launch();
  ASSERT_TRUE(control.wait_ready()) << app.log();
  const std::string foreign = control.url() + "/page";
  control.send("location.href = " + json(foreign).dump());
  ASSERT_TRUE(wait_for_page(control, foreign)) << app.log();
  // The other origin's page has the page-side object but its calls go nowhere.
  control.send("window.zentu.api.log_diag('E2E from the foreign page')");
  EXPECT_TRUE(app.wait_for_log("[webview] WARNING bridge call log_diag from " + control.url() +
                               " refused: not the window's own page"))
      << app.log();
  const auto unanswered = control.eval(
      "Promise.race([window.zentu.api.get_cpu_core_count().then(() => 'answered'), new Promise(r => setTimeout(() => r('unanswered'), 3000))])");
  ASSERT_TRUE(unanswered && (*unanswered)["ok"] == true) << (unanswered ? unanswered->dump() : "timeout");
  EXPECT_EQ((*unanswered)["value"], "unanswered");
  EXPECT_EQ(app.log().find("E2E from the foreign page"), std::string::npos) << "a call from the other page ran";
  close_and_expect_clean_exit(*program);
}

}  // namespace
