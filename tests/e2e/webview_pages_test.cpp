// The page server behind the real window, on a machine whose mime table says otherwise, and the
// private mode that keeps no page storage from one run to the next.
#include <httplib.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "fixtures/webview_harness.h"
#include "support/test_env.h"

namespace {

using json = nlohmann::ordered_json;
using testsupport::WebviewHarness;

TEST(WebviewPages, PinnedTypesAndNoCacheEvenWhenTheMachineSaysOtherwise) {
  testsupport::TempDir home;
  testsupport::TempDir tables;
  const auto mime = tables.path() / "mime.types";
  testsupport::write_file(mime, "text/plain\t\tjs mjs\napplication/x-not-a-sheet\tcss\nimage/x-icon-of-its-own ico\n");
  WebviewHarness harness({"--page", WebviewHarness::page(), "--mime-types", mime.string()},
                         {{"HOME", home.path().string()}});
  ASSERT_TRUE(harness.wait_ready());

  // The module script ran, which a renderer refuses for a text/plain script.
  const auto page = harness.eval(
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
  EXPECT_EQ(harness.quit(), 0);

  const std::string log = testsupport::read_file(home.path() / ".corvaz/startup.log");
  EXPECT_NE(log.find("  mime types before pin: {'.js': 'text/plain', '.css': 'application/x-not-a-sheet'} "
                     "(pinned .js=text/javascript .css=text/css)\n"),
            std::string::npos)
      << log;
}

TEST(WebviewPages, PageStorageSetInOneRunIsGoneInTheNext) {
  // One origin for both runs, so that kept storage would be found again.
  httplib::Server origin;
  origin.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>storage</title><p>storage</p>", "text/html");
  });
  const int port = origin.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { origin.listen_after_bind(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  testsupport::TempDir home;
  const std::string read_back =
      "new Promise(r => { const db = indexedDB.open('zentu', 1); db.onupgradeneeded = () => db.result.createObjectStore('s'); db.onsuccess = () => { const rq = db.result.transaction('s').objectStore('s').get('k'); rq.onsuccess = () => r([localStorage.getItem('k'), document.cookie, rq.result === undefined ? null : rq.result]); }; })";
  const std::string write =
      "new Promise(r => { localStorage.setItem('k', 'kept'); document.cookie = 'k=kept; max-age=86400'; const db = indexedDB.open('zentu', 1); db.onupgradeneeded = () => db.result.createObjectStore('s'); db.onsuccess = () => { const tx = db.result.transaction('s', 'readwrite'); tx.objectStore('s').put('kept', 'k'); tx.oncomplete = () => r(true); }; })";

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    WebviewHarness harness({"--url", url}, {{"HOME", home.path().string()}});
    ASSERT_TRUE(harness.wait_ready());
    const auto before = harness.eval(read_back);
    ASSERT_TRUE(before && (*before)["ok"] == true) << (before ? before->dump() : "timeout");
    EXPECT_EQ((*before)["value"], json::array({nullptr, "", nullptr}));
    const auto written = harness.eval(write);
    ASSERT_TRUE(written && (*written)["ok"] == true) << (written ? written->dump() : "timeout");
    // Within the run the storage works.
    const auto after = harness.eval(read_back);
    ASSERT_TRUE(after && (*after)["ok"] == true);
    EXPECT_EQ((*after)["value"], json::array({"kept", "k=kept", "kept"}));
    EXPECT_EQ(harness.quit(), 0);
  }
  origin.stop();
  serving.join();
}

TEST(WebviewPages, APageTheWindowWasNavigatedToCannotCallTheBridge) {
  std::vector<std::unique_ptr<httplib::Server>> servers;
  std::vector<std::thread> threads;
  std::vector<std::string> urls;
  for (int i = 0; i < 2; ++i) {
    auto server = std::make_unique<httplib::Server>();
    server->Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>page</title><p>page</p>", "text/html");
    });
    const int port = server->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    urls.push_back("http://127.0.0.1:" + std::to_string(port) + "/");
    threads.emplace_back([s = server.get()] { s->listen_after_bind(); });
    servers.push_back(std::move(server));
  }
  testsupport::TempDir home;
  {
    WebviewHarness harness({"--url", urls[0]}, {{"HOME", home.path().string()}});
    ASSERT_TRUE(harness.wait_ready());
    harness.send("JS location.href = " + json(urls[1]).dump());
    // The other origin's page has the page-side object but its calls go nowhere.
    bool refused = false;
    for (int i = 0; i < 300 && !refused; ++i) {
      harness.send("JS window.zentu && window.zentu.api.harness_report({tag: 'foreign', href: location.href})");
      if (const auto r = harness.wait_report("foreign", std::chrono::milliseconds(200))) {
        ASSERT_EQ((*r)["href"], urls[0]) << "a call from the other page was answered";
        continue;
      }
      const auto log = testsupport::read_file(home.path() / ".corvaz/startup.log");
      refused = log.find("[webview] WARNING bridge call harness_report from " + urls[1].substr(0, urls[1].size() - 1) +
                         " refused: not the window's own page") != std::string::npos;
    }
    EXPECT_TRUE(refused) << testsupport::read_file(home.path() / ".corvaz/startup.log");
    EXPECT_EQ(harness.quit(), 0);
  }
  for (auto& s : servers) s->stop();
  for (auto& t : threads) t.join();
}

}  // namespace
