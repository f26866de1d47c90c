// The Windows web-view host under Wine, over the fake web-view library that sits beside this test
// program (Wine has no WebView2). The windows are real Win32 windows: the test reads their title,
// sizes, style, background and icon from the window system, and acts as the page through the fake
// library's bound function.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "app/api.h"
#include "fakes/page_calls.h"
#include "platform/webview_host.h"
#include "platform/webview_library_win.h"
#include "platform/win_text.h"
#include "support/test_env.h"

namespace {

using json = nlohmann::json;
using platform::webview::host;
using platform::webview::WindowOptions;

// The fake library's own entry points, from the module the host's loader loads from this program's
// folder.
struct Fake {
  int (*page_call)(int view, const char* id, const char* request);
  int (*state)(char* buffer, int size);
};

const Fake& fake() {
  static const Fake f = [] {
    platform::webview::library::load();
    HMODULE module = GetModuleHandleW(L"libwebview.dll");
    Fake out{};
    if (!module) return out;
    out.page_call = reinterpret_cast<decltype(out.page_call)>(
        reinterpret_cast<void*>(GetProcAddress(module, "fake_webview_page_call")));
    out.state =
        reinterpret_cast<decltype(out.state)>(reinterpret_cast<void*>(GetProcAddress(module, "fake_webview_state")));
    return out;
  }();
  return f;
}

json fake_state() {
  if (!fake().state) return json::array();
  // The record may grow between asking its length and reading it: read until it fits.
  std::string text(4096, '\0');
  for (;;) {
    const int needed = fake().state(text.data(), static_cast<int>(text.size()));
    if (static_cast<std::size_t>(needed) <= text.size()) {
      text.resize(static_cast<std::size_t>(needed) - 1);
      return json::parse(text);
    }
    text.assign(static_cast<std::size_t>(needed) * 2, '\0');
  }
}

// The views made so far; the ones of this test come after `first`.
std::size_t view_count() { return fake_state().size(); }

template <typename Predicate>
bool wait_for(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

HWND window_of(std::size_t view) { return reinterpret_cast<HWND>(fake_state()[view]["parent"].get<std::uintptr_t>()); }

std::string title_of(HWND hwnd) {
  wchar_t text[512] = {};
  GetWindowTextW(hwnd, text, 512);
  return platform::win_text::narrow(text);
}

SIZE client_size(HWND hwnd) {
  RECT r{};
  GetClientRect(hwnd, &r);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

// The page area's smallest size, as the window system asks the window for it.
SIZE min_client_size(HWND hwnd) {
  MINMAXINFO info{};
  SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  RECT frame{0, 0, 0, 0};
  AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)));
  return SIZE{info.ptMinTrackSize.x - (frame.right - frame.left), info.ptMinTrackSize.y - (frame.bottom - frame.top)};
}

// The colour the window paints its background with before the page draws.
COLORREF background_of(HWND hwnd) {
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, 8, 8);
  HGDIOBJ old = SelectObject(dc, bitmap);
  SendMessageW(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  const COLORREF colour = GetPixel(dc, 2, 2);
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  return colour;
}

// Runs the GUI loop with `body` on its background thread; the loop ends when body's windows have
// closed (or, should the test go wrong, after a minute).
void run_loop(std::function<void()> body, bool debug = false, std::optional<std::string> icon = std::nullopt) {
  std::atomic<bool> ended{false};
  std::thread watchdog([&] {
    if (!wait_for([&] { return ended.load(); }, std::chrono::seconds(60))) {
      for (const auto& w : host().windows()) w->destroy();
    }
  });
  host().start(std::move(body), icon, debug);
  ended = true;
  watchdog.join();
}

// The page's side of one message to the host's function: [key, kind, url, payload].
bool page_sends(std::size_t view, const std::string& id, const json& message) {
  return fake().page_call(static_cast<int>(view) + 1, id.c_str(), message.dump().c_str()) == 1;
}

// The library's answer to the page's message `id`, once the host has given it.
std::optional<json> answer_to(std::size_t view, const std::string& id) {
  std::optional<json> out;
  wait_for([&] {
    const json state = fake_state();
    for (const auto& a : state[view]["answers"]) {
      if (a[0] == id) {
        out = a;
        return true;
      }
    }
    return false;
  });
  return out;
}

std::string init_script_of(std::size_t view) {
  const json state = fake_state();
  for (const auto& call : state[view]["calls"]) {
    if (call[0] == "init") return call[1];
  }
  return "";
}

// The key the injected script gives the window's own page, as the page's script holds it.
std::string page_key(std::size_t view) {
  const std::string script = init_script_of(view);
  const std::string marker = "var key = \"";
  const auto at = script.find(marker);
  return at == std::string::npos ? "" : script.substr(at + marker.size(), 32);
}

json call_message(const std::string& key, const std::string& url, const std::string& id, const std::string& method,
                  const json& args = json::array()) {
  return json::array({key, "call", url, json({{"id", id}, {"method", method}, {"args", args}}).dump()});
}

class WindowsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(fake().state, nullptr) << "the fake web-view library was not loaded from the test's folder";
    first_ = view_count();
  }
  std::size_t first_ = 0;
};

TEST_F(WindowsHost, WindowsHaveTheAskedTitleSizesStyleAndBackground) {
  struct Case {
    WindowOptions options;
    COLORREF colour;
  };
  std::vector<Case> cases(3);
  cases[0].options.title = "Zentu Desktop 1.4.2 \xe2\x80\x94 STAGE";
  cases[0].options.width = 880;  // within the 1024 by 768 screen of Wine's null display
  cases[0].options.height = 640;
  cases[0].options.min_width = 720;
  cases[0].options.min_height = 600;
  cases[0].options.background = "#1a1a1a";
  cases[0].colour = RGB(0x1a, 0x1a, 0x1a);
  cases[1].options.title = "progress";
  cases[1].options.width = 420;
  cases[1].options.height = 180;
  cases[1].options.min_width = 300;
  cases[1].options.min_height = 120;
  cases[1].options.background = "#0f8";
  cases[1].options.hidden = true;
  cases[1].options.frameless = true;
  cases[1].colour = RGB(0x00, 0xff, 0x88);
  cases[2].options.title = "unreadable colour";
  cases[2].options.background = "teal-ish";
  cases[2].options.hidden = true;
  cases[2].colour = RGB(255, 255, 255);
  for (auto& c : cases) c.options.html = "<p>x</p>";

  std::vector<std::shared_ptr<platform::webview::Window>> windows;
  for (const auto& c : cases) windows.push_back(host().create_window(c.options));
  std::atomic<int> closed{0};
  for (auto& w : windows) w->on_closed([&closed] { ++closed; });
  const std::string icon = testsupport::source_dir().string() + "\\packaging\\icons\\corvaz.ico";

  run_loop(
      [&] {
        ASSERT_TRUE(wait_for([&] { return view_count() >= first_ + cases.size(); }));
        const json state = fake_state();
        for (std::size_t i = 0; i < cases.size(); ++i) {
          const auto& o = cases[i].options;
          SCOPED_TRACE(o.title);
          const HWND hwnd = window_of(first_ + i);
          ASSERT_TRUE(IsWindow(hwnd));
          EXPECT_EQ(title_of(hwnd), o.title);
          EXPECT_EQ(IsWindowVisible(hwnd) != FALSE, !o.hidden);
          const auto style = GetWindowLongPtrW(hwnd, GWL_STYLE);
          EXPECT_EQ((style & WS_CAPTION) == WS_CAPTION, !o.frameless);
          const SIZE size = client_size(hwnd);
          EXPECT_EQ(size.cx, o.width);
          EXPECT_EQ(size.cy, o.height);
          const SIZE min = min_client_size(hwnd);
          EXPECT_EQ(min.cx, o.min_width);
          EXPECT_EQ(min.cy, o.min_height);
          EXPECT_EQ(background_of(hwnd), cases[i].colour);
          // The library's view fills the page area.
          const HWND widget = reinterpret_cast<HWND>(state[first_ + i]["widget"].get<std::uintptr_t>());
          const SIZE view = client_size(widget);
          EXPECT_EQ(view.cx, o.width);
          EXPECT_EQ(view.cy, o.height);
          EXPECT_NE(SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0), 0) << "the icon file was not set";
          EXPECT_EQ(state[first_ + i]["calls"][0], json::array({"create", 1})) << "the debug switch";
        }
        // Shown on request, and after a minimise restored.
        windows[1]->show();
        EXPECT_TRUE(wait_for([&] { return IsWindowVisible(window_of(first_ + 1)) != FALSE; }));
        ShowWindow(window_of(first_), SW_MINIMIZE);
        EXPECT_TRUE(IsIconic(window_of(first_)));
        windows[0]->restore();
        EXPECT_TRUE(wait_for([&] { return !IsIconic(window_of(first_)); }));

        // Destroyed windows leave the host's list, say so once, and take their views along.
        windows[2]->destroy();
        EXPECT_TRUE(wait_for([&] { return closed.load() == 1; }));
        EXPECT_EQ(host().windows().size(), 2u);
        EXPECT_EQ(fake_state()[first_ + 2]["destroyed"], true);
        EXPECT_FALSE(IsWindow(window_of(first_ + 2)));
        windows[2]->show();  // after destroy nothing happens
        // A window closed by its user (the close button) ends like a destroyed one; the loop ends
        // with the last window.
        PostMessageW(window_of(first_ + 1), WM_CLOSE, 0, 0);
        windows[0]->destroy();
      },
      true, icon);
  EXPECT_EQ(closed.load(), 3);
  EXPECT_TRUE(host().windows().empty());
}

TEST_F(WindowsHost, TheHostScriptComesBeforeThePageAndReportsItsUrlAndLoads) {
  testsupport::TempDir page;
  testsupport::write_file(page.path() / "index.html", "<!doctype html><p>page</p>");
  fakes::FakeServices services(page.path() / "data");
  app::api::Api api(services.services());
  WindowOptions options;
  options.url = (page.path() / "index.html").string();
  options.bridge = &api;
  options.hidden = true;
  auto window = host().create_window(options);
  EXPECT_EQ(window->current_url(), "");
  std::atomic<int> loads{0};
  window->on_loaded([&loads] { ++loads; });  // runs on the GUI thread, as the loaded event does

  run_loop([&] {
    ASSERT_TRUE(wait_for([&] { return view_count() > first_; }));
    const json calls = fake_state()[first_]["calls"];
    // The one bound function, then the script that builds window.zentu, then the page served over
    // the loopback server.
    ASSERT_EQ(calls.size(), 4u) << calls.dump();
    EXPECT_EQ(calls[0], json::array({"create", 0}));
    EXPECT_EQ(calls[1], json::array({"bind", "__zentu_host"}));
    EXPECT_EQ(calls[2][0], "init");
    const std::string script = calls[2][1];
    EXPECT_NE(script.find("zentuready"), std::string::npos);
    EXPECT_NE(script.find("\"get_cpu_core_count\""), std::string::npos);
    EXPECT_NE(script.find("user-select: none"), std::string::npos);
    EXPECT_EQ(calls[3][0], "navigate");
    const std::string url = calls[3][1];
    EXPECT_TRUE(std::regex_match(url, std::regex(R"(http://127\.0\.0\.1:\d+/index\.html)"))) << url;

    // The injected script's reports: the document's URL when it starts, and each load.
    ASSERT_TRUE(page_sends(first_, "u1", json::array({"", "url", url, ""})));
    ASSERT_TRUE(answer_to(first_, "u1"));
    EXPECT_EQ(window->current_url(), url);
    EXPECT_EQ(loads.load(), 0);
    ASSERT_TRUE(page_sends(first_, "l1", json::array({"", "loaded", url, ""})));
    ASSERT_TRUE(page_sends(first_, "l2", json::array({"", "loaded", url + "#again", ""})));
    ASSERT_TRUE(answer_to(first_, "l2"));
    EXPECT_EQ(loads.load(), 2);
    EXPECT_EQ(window->current_url(), url + "#again");
    // Messages the host cannot read are answered empty and change nothing.
    for (const std::string& bad : {std::string("not json"), std::string("[1,2]"), std::string("{}")}) {
      ASSERT_EQ(fake().page_call(static_cast<int>(first_) + 1, "bad", bad.c_str()), 1);
    }
    EXPECT_EQ(loads.load(), 2);
    window->destroy();
  });
}

TEST_F(WindowsHost, PageCallsRunOnTheirOwnThreadsAndAreAnsweredToTheirOwnPageOnly) {
  testsupport::TempDir page;
  testsupport::write_file(page.path() / "index.html", "<!doctype html><p>page</p>");
  fakes::FakeServices services(page.path() / "data");
  services.stats.set_cpu_count(true, 12);
  services.stats.set_cpu_count(false, 6);
  services.stats.set_net(platform::sysstats::NetCounters{1000, 2000});
  app::api::Api api(services.services());
  std::vector<std::string> log;
  std::mutex log_mutex;
  host().set_log_sink([&](const std::string& level, const std::string& message) {
    std::lock_guard<std::mutex> lock(log_mutex);
    log.push_back(level + " " + message);
  });
  WindowOptions options;
  options.url = (page.path() / "index.html").string();
  options.bridge = &api;
  options.hidden = true;
  auto window = host().create_window(options);
  const json expected_cores = fakes::page_call(api, "get_cpu_core_count");

  run_loop([&] {
    ASSERT_TRUE(wait_for([&] { return view_count() > first_; }));
    const std::string key = page_key(first_);
    ASSERT_EQ(key.size(), 32u) << init_script_of(first_);
    std::string url;
    const json calls = fake_state()[first_]["calls"];
    for (const auto& call : calls) {
      if (call[0] == "navigate") url = call[1];
    }

    // A call through the method table, answered with the page call's id and its result.
    ASSERT_TRUE(page_sends(first_, "c1", call_message(key, url, "t:1", "get_cpu_core_count")));
    const auto cores = answer_to(first_, "c1");
    ASSERT_TRUE(cores);
    EXPECT_EQ((*cores)[1], 0);
    EXPECT_EQ(json::parse((*cores)[2].get<std::string>()),
              json({{"id", "t:1"}, {"ok", true}, {"value", expected_cores}}));

    // Two at once: the slow network sample does not hold up the quick call sent after it.
    ASSERT_TRUE(page_sends(first_, "slow", call_message(key, url, "t:2", "get_network_speed")));
    ASSERT_TRUE(page_sends(first_, "quick", call_message(key, url, "t:3", "get_cpu_core_count")));
    ASSERT_TRUE(answer_to(first_, "slow"));
    std::vector<std::string> order;
    const json answers = fake_state()[first_]["answers"];
    for (const auto& a : answers) order.push_back(a[0]);
    const auto quick_at = std::find(order.begin(), order.end(), "quick");
    const auto slow_at = std::find(order.begin(), order.end(), "slow");
    EXPECT_LT(quick_at, slow_at);

    // A call that throws is answered as a fault with the message, the type and a stack text, and is
    // logged.
    ASSERT_TRUE(
        page_sends(first_, "c4", call_message(key, url, "t:4", "delete_footage", json::array({json::array({7})}))));
    const auto fault = answer_to(first_, "c4");
    ASSERT_TRUE(fault);
    const json reply = json::parse((*fault)[2].get<std::string>());
    EXPECT_EQ(reply["id"], "t:4");
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["value"]["name"], "std::invalid_argument");
    EXPECT_EQ(reply["value"]["message"], "every path must be text");
    EXPECT_NE(reply["value"]["stack"].get<std::string>().find("delete_footage"), std::string::npos);

    // A page the window was navigated to never had the key: its call is refused, not run.
    ASSERT_TRUE(page_sends(first_, "c5", call_message("", "https://elsewhere.example/x", "t:5", "clear_session")));
    ASSERT_TRUE(
        page_sends(first_, "c6", call_message("0123456789abcdef0123456789abcdef", url, "t:6", "clear_session")));
    const auto refused = answer_to(first_, "c6");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)[2], "") << "a refused call gets no value";
    EXPECT_EQ(answer_to(first_, "c5").value_or(json())[2], "");

    // Run-script reaches the view.
    window->run_script("document.title = 'ran'");
    EXPECT_TRUE(wait_for([&] {
      const json now = fake_state()[first_]["calls"];
      for (const auto& call : now) {
        if (call == json::array({"eval", "document.title = 'ran'"})) return true;
      }
      return false;
    }));
    window->destroy();
  });
  host().set_log_sink(nullptr);
  std::lock_guard<std::mutex> lock(log_mutex);
  const auto has = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) != log.end(); };
  EXPECT_TRUE(
      has("ERROR bridge call delete_footage failed: "
          "std::invalid_argument: every path must be text\n"
          "    at Api.delete_footage (bridge call)"))
      << testing::PrintToString(log);
  EXPECT_TRUE(
      has("WARNING bridge call clear_session from https://elsewhere.example "
          "refused: not the window's own page"))
      << testing::PrintToString(log);
}

TEST_F(WindowsHost, WindowsMadeFromOtherThreadsBeforeAndDuringTheLoopOpen) {
  WindowOptions options;
  options.html = "<p>x</p>";
  options.hidden = true;
  options.title = "from a thread";
  std::shared_ptr<platform::webview::Window> early;
  std::thread([&] { early = host().create_window(options); }).join();
  run_loop([&] {
    options.title = "during the loop";
    auto late = host().create_window(options);
    ASSERT_TRUE(wait_for([&] { return view_count() >= first_ + 2; }));
    EXPECT_EQ(title_of(window_of(first_)), "from a thread");
    EXPECT_EQ(title_of(window_of(first_ + 1)), "during the loop");
    const json calls = fake_state()[first_ + 1]["calls"];
    EXPECT_EQ(calls.back(), json::array({"set_html", "<p>x</p>"}));
    EXPECT_EQ(host().windows().size(), 2u);
    late->destroy();
    early->destroy();
  });
}

}  // namespace
