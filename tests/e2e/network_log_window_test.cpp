// The network-log window in a real web view under Xvfb: opened from a page through the bridge,
// its table read back from the page itself (through record_event into the event log), the
// "Clear" button pressed, and screenshots taken with ImageMagick's import.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "app/api.h"
#include "fakes/page_calls.h"
#include "core/event_log.h"
#include "core/network_log.h"
#include "platform/webview_host.h"
#include "support/test_env.h"
#include "unit/oauth_test_support.h"

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The main page asks for the log window as soon as the bridge is ready, and a second time a
// moment later; it reports the second answer through the event log.
const char* MAIN_PAGE = R"HTML(<!DOCTYPE html><html><body style="background:#333">
<script>
window.addEventListener("zentuready", function () {
  var api = window.zentu.api;
  api.open_network_log_window().then(function () {
    setTimeout(function () {
      api.open_network_log_window().then(function (r) { api.record_event({step: "second-open", result: r}); },
                                         function (e) { api.record_event({step: "second-open", error: String(e)}); });
    }, 1500);
  });
});
</script></body></html>)HTML";

// Run inside the log window: what its table shows, reported through the bridge.
std::string report_script(const std::string& step) {
  // The script is two raw-string halves with `step` placed between them inside a JavaScript string
  // literal. Nothing escapes it, so a step name must hold no quote, backslash or line break; the
  // test uses plain words such as "before".
  return R"JS((function () {
  var rows = [];
  document.querySelectorAll("#rows tr").forEach(function (tr) {
    var cells = [];
    tr.querySelectorAll("td").forEach(function (td) {
      cells.push({text: td.textContent, color: getComputedStyle(td).color, weight: getComputedStyle(td).fontWeight,
                  wrap: getComputedStyle(td).whiteSpace});
    });
    rows.push(cells);
  });
  var empty = document.getElementById("empty");
  window.zentu.api.record_event({step: ")JS" +
         step + R"JS(", rows: rows,
    heads: Array.prototype.map.call(document.querySelectorAll("th"), function (th) { return th.textContent; }),
    markup: document.querySelectorAll("#rows script, #rows b, #rows i").length,
    emptyShown: !empty.hidden && getComputedStyle(empty).display !== "none",
    emptyText: empty.textContent,
    background: getComputedStyle(document.body).backgroundColor,
    title: document.title});
})();)JS";
}

// Reads the log file from the start on every call, one JSON value per line, so events come back in
// file order. A file not yet created gives an empty list; a line that is not JSON throws
// json::parse_error.
std::vector<json> events() {
  std::vector<json> out;
  if (!std::filesystem::exists(core::event_log::LOG_PATH)) return out;
  std::istringstream in(testsupport::read_file(core::event_log::LOG_PATH));
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// The first match wins, so a step name can serve only one report per log file. The "" default lets
// events without a step pass by instead of throwing.
std::optional<json> event_of(const std::string& step) {
  for (const auto& e : events()) {
    if (e.value("step", "") == step) return e;
  }
  return std::nullopt;
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // Asks once more after the deadline, so a condition that came true during the last 100 ms sleep
  // still counts.
  return pred();
}

// Gives the raw wait status, not the exit code: on Linux a command that exits with 1 returns 256
// here. Callers that need the code unpack it with WIFEXITED and WEXITSTATUS.
int run(const std::string& command) { return std::system(command.c_str()); }

std::filesystem::path shot(const std::string& name) {
  return std::filesystem::path(ZENTU_BINARY_DIR) / "tests" / ("network_log_window_" + name + ".png");
}

TEST(NetworkLogWindow, OpensFromThePageShowsTheLogNewestFirstAndClears) {
  // xvfb-run sets DISPLAY for the program it starts, so the inner run skips this branch and does
  // the real work; the outer run only passes on its result.
  if (!std::getenv("DISPLAY")) {
    // Run this very test again inside a virtual display of its own.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The filter spells out the suite and test name, so renaming either means changing this string
    // too.
    const int status = run("xvfb-run -a -s '-screen 0 1024x700x24' '" + self +
                           "' --gtest_filter=NetworkLogWindow.OpensFromThePageShowsTheLogNewestFirstAndClears");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return;
  }

  // Declared first and so destroyed last, after the sign-in and api objects built below. LOG_PATH
  // is a global and must point into this home before the first event is written or read.
  testsupport::TempHome home;
  core::event_log::LOG_PATH = home.data_dir() / "event_log.jsonl";
  oauth_test::UnusedBrowser unused_browser;
  core::signin::SignIn signin{unused_browser};
  app::api::Api api(app::api::system_services(signin));
  const auto log_backend_call = [&](const json& entry) { fakes::page_call(api, "log_backend_call", json::array({entry})); };
  // The durations of this entry and the next lie on either side of a rounding step: 12.5 is
  // expected as "13" in the table and 12.4 as "12".
  log_backend_call(json{{"method", "GET"}, {"url", "https://svc.example/v1/ok"}, {"status", 204}, {"durationMs", 12.5}});
  log_backend_call(json{{"method", "POST"}, {"url", "https://svc.example/v1/<b>moved</b>?a=1&amp;b"}, {"status", 302}, {"durationMs", 12.4}});
  log_backend_call(json{{"method", "PUT"}, {"url", "https://svc.example/v1/upload"}, {"status", 200}, {"error", "<script>alert(1)</script> refused"}});
  // No method, no status and a null duration: the row is expected to show empty cells, with the
  // empty status still in red.
  log_backend_call(json{{"url", "https://svc.example/v1/silent"}, {"durationMs", nullptr}});

  auto& host = platform::webview::host();
  platform::webview::WindowOptions options;
  options.title = "main";
  options.html = MAIN_PAGE;
  options.bridge = &api;
  options.width = 400;
  options.height = 300;
  host.create_window(options);

  // Filled in by the callback and checked after the loop ends. A failing ASSERT_* returns from the
  // function it stands in, so inside the callback it would skip the destroy calls at its end.
  bool two_windows = false, still_two = false, cleared = false;
  std::optional<json> before, after, second;
  host.start(
      [&] {
        two_windows = wait_until([&] { return host.windows().size() == 2; });
        second = wait_until([] { return event_of("second-open").has_value(); }) ? event_of("second-open") : std::nullopt;
        // Counted only after the wait for the second request's answer, or a window made by that
        // request could be missed.
        still_two = host.windows().size() == 2;
        if (two_windows) {
          auto log_window = host.windows()[1];
          std::this_thread::sleep_for(2s);  // a few polls
          log_window->run_script(report_script("before"));
          if (wait_until([] { return event_of("before").has_value(); })) before = event_of("before");
          run("import -window root '" + shot("entries").string() + "'");
          log_window->run_script("document.getElementById('clear').click();");
          // Clearing is checked on both sides: here the bridge's own log must become empty, and
          // later the page's report must show no rows.
          cleared = wait_until([&] { return fakes::page_call(api, "get_network_log").empty(); });
          std::this_thread::sleep_for(2s);  // the next polls render the empty log
          log_window->run_script(report_script("after"));
          if (wait_until([] { return event_of("after").has_value(); })) after = event_of("after");
          run("import -window root '" + shot("cleared").string() + "'");
        }
        // Also runs when the log window never opened, because the GUI loop needs its windows
        // closed to end.
        for (auto& window : host.windows()) window->destroy();
      },
      std::nullopt, false);

  ASSERT_TRUE(two_windows) << "the log window did not open";
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->contains("error"));
  // The "missing" default tells an absent key from a null one: without a `result` the value is a
  // string and the check fails.
  EXPECT_TRUE(second->value("result", json("missing")).is_null());
  EXPECT_TRUE(still_two) << "a second open request made another window";
  ASSERT_TRUE(before.has_value()) << "the log window did not report its table";
  const json& b = *before;
  EXPECT_EQ(b["title"], "Zentu Desktop \xe2\x80\x94 Network Log");
  EXPECT_EQ(b["heads"], json({"Time", "Method", "Status", "ms", "URL"}));
  EXPECT_EQ(b["background"], "rgb(13, 17, 23)");
  // One URL holds a bold tag and one error a script tag; a count of 0 shows that they reached the
  // table as text and made no elements.
  EXPECT_EQ(b["markup"], 0);
  EXPECT_EQ(b["emptyShown"], false);
  ASSERT_EQ(b["rows"].size(), 4u);
  const std::string green = "rgb(63, 185, 80)", red = "rgb(248, 81, 73)";
  struct Row {
    const char* method;
    const char* status;
    // A reference, so the colour strings above must outlive the table.
    const std::string& colour;
    const char* ms;
    const char* url;
  };
  // Newest first.
  const Row expected[] = {
      {"", "", red, "", "https://svc.example/v1/silent"},
      {"PUT", "ERR: <script>alert(1)</script> refused", red, "", "https://svc.example/v1/upload"},
      {"POST", "302", red, "12", "https://svc.example/v1/<b>moved</b>?a=1&amp;b"},
      {"GET", "204", green, "13", "https://svc.example/v1/ok"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const json& cells = b["rows"][i];
    ASSERT_EQ(cells.size(), 5u);
    const std::string time = cells[0]["text"];
    ASSERT_EQ(time.size(), 12u) << time;  // HH:MM:SS.mmm
    EXPECT_EQ(time[2], ':');
    EXPECT_EQ(time[8], '.');
    EXPECT_EQ(cells[1]["text"], expected[i].method);
    EXPECT_EQ(cells[1]["weight"], "700");
    EXPECT_EQ(cells[2]["text"], expected[i].status);
    EXPECT_EQ(cells[2]["color"], expected[i].colour);
    EXPECT_EQ(cells[3]["text"], expected[i].ms);
    EXPECT_EQ(cells[4]["text"], expected[i].url);
    EXPECT_EQ(cells[4]["wrap"], "normal");
    EXPECT_EQ(cells[0]["wrap"], "nowrap");
  }
  EXPECT_TRUE(cleared) << "Clear did not reach the bridge";
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ((*after)["rows"].size(), 0u);
  EXPECT_EQ((*after)["emptyShown"], true);
  EXPECT_EQ((*after)["emptyText"], "No backend calls logged yet.");
  EXPECT_TRUE(std::filesystem::exists(shot("entries")));
  EXPECT_TRUE(std::filesystem::exists(shot("cleared")));
}

}  // namespace
