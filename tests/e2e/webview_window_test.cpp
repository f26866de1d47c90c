// The main window under Xvfb: its title, size, minimum size and background, the page drawn, and
// a "page loaded: " line per load.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "fixtures/child_process.h"
#include "fixtures/webview_harness.h"
#include "support/test_env.h"

namespace {

using testsupport::WebviewHarness;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string log_text(const std::filesystem::path& home) {
  std::error_code ec;
  const auto path = home / ".corvaz/startup.log";
  return std::filesystem::exists(path, ec) ? testsupport::read_file(path) : std::string();
}

bool wait_for_count(const std::filesystem::path& home, const std::string& needle, std::size_t n) {
  for (int i = 0; i < 600; ++i) {
    if (count_of(log_text(home), needle) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// "r,g,b" of one pixel, 0-255 each.
std::string pixel(const std::string& png, int x, int y) {
  const std::string at = "p{" + std::to_string(x) + "," + std::to_string(y) + "}";
  const auto r = testsupport::run_command({"convert", png, "-format",
                                           "%[fx:round(255*" + at + ".r)],%[fx:round(255*" + at + ".g)],%[fx:round(255*" +
                                               at + ".b)]",
                                           "info:"});
  return r.out;
}

int colours_in(const std::string& png, const std::string& geometry) {
  const auto r = testsupport::run_command({"convert", png, "-crop", geometry, "-format", "%k", "info:"});
  try {
    return std::stoi(r.out);
  } catch (...) {
    return 0;
  }
}

TEST(WebviewWindow, MainWindowOpensOnThePageAndLogsEveryLoad) {
  testsupport::TempDir home;
  testsupport::TempDir program_dir;
  // A copy of the harness with a VERSION file beside it, as an installed program has.
  const auto program = program_dir.path() / "zentu-webview-harness";
  std::filesystem::copy_file(WebviewHarness::program(), program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  testsupport::write_file(program_dir.path() / "VERSION", "1.4.2\n");

  WebviewHarness harness({"--page", WebviewHarness::page()},
                         {{"HOME", home.path().string()}, {"CORVAZ_ENV", "stage"}}, program.string());
  ASSERT_TRUE(harness.wait_ready());
  ASSERT_TRUE(wait_for_count(home.path(), "  page loaded: http://127.0.0.1:", 1)) << log_text(home.path());

  // The page ran its module script and heard from the bridge.
  const auto bridge = harness.eval("new Promise(r => { const f = () => { const e = document.getElementById('bridge'); if (e.className === 'ready' && document.getElementById('cores').textContent !== '\\u2013') r([e.className, document.getElementById('cores').textContent, location.href]); else setTimeout(f, 100); }; f(); })");
  ASSERT_TRUE(bridge && (*bridge)["ok"] == true) << (bridge ? bridge->dump() : "timeout");
  EXPECT_EQ((*bridge)["value"][0], "ready");
  const std::string url = (*bridge)["value"][2];
  EXPECT_TRUE(std::regex_match(url, std::regex(R"(http://127\.0\.0\.1:\d+/index\.html)"))) << url;
  EXPECT_NE(log_text(home.path()).find("  page loaded: " + url + "\n"), std::string::npos);

  // Title, size and minimum size as the window system sees them.
  const auto tree = harness.run({"xwininfo", "-root", "-tree"});
  ASSERT_TRUE(tree);
  std::smatch m;
  const std::string tree_out = (*tree)["out"];
  ASSERT_TRUE(std::regex_search(tree_out, m, std::regex(R"((0x[0-9a-f]+) "Zentu Desktop 1\.4\.2 [^"]*STAGE")")))
      << tree_out;
  const std::string id = m[1];
  const auto props = harness.run({"xprop", "-id", id, "_NET_WM_NAME", "WM_NORMAL_HINTS"});
  ASSERT_TRUE(props);
  const std::string props_out = (*props)["out"];
  EXPECT_NE(props_out.find("_NET_WM_NAME(UTF8_STRING) = \"Zentu Desktop 1.4.2 \xe2\x80\x94 STAGE\""), std::string::npos)
      << props_out;
  EXPECT_NE(props_out.find("program specified minimum size: 720 by 600"), std::string::npos) << props_out;
  const auto info = harness.run({"xwininfo", "-id", id});
  ASSERT_TRUE(info);
  const std::string info_out = (*info)["out"];
  EXPECT_NE(info_out.find("Width: 980"), std::string::npos) << info_out;
  EXPECT_NE(info_out.find("Height: 760"), std::string::npos) << info_out;

  // A screenshot: the page's text drawn over the window's own background.
  // The page is composited a moment after its script has run: look again until it shows.
  const auto shot = (home.path() / "window.png").string();
  int colours = 0;
  for (int attempt = 0; attempt < 60 && colours <= 20; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto taken = harness.run({"import", "-window", "root", shot});
    ASSERT_TRUE(taken && (*taken)["status"] == 0);
    colours = colours_in(shot, "980x760+0+0");
  }
  EXPECT_GT(colours, 20) << "the window looks blank";
  EXPECT_GT(colours_in(shot, "300x40+20+20"), 5) << "no heading drawn";
  EXPECT_EQ(pixel(shot, 960, 740), "26,26,26");  // the page sets no background of its own
  EXPECT_EQ(pixel(shot, 1200, 1000), "0,0,0");   // outside the window

  // A reload is a second completed load.
  harness.send("JS location.reload()");
  ASSERT_TRUE(wait_for_count(home.path(), "  page loaded: " + url + "\n", 2)) << log_text(home.path());
  ASSERT_TRUE(harness.wait_ready());
  EXPECT_EQ(harness.quit(), 0);
}

}  // namespace
