// The main window under Xvfb: its title, size, minimum size and background, the page drawn, and
// a "page loaded: " line per load.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

#include "fixtures/app_instance.h"
#include "fixtures/child_process.h"
#include "support/test_env.h"

namespace {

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
  ASSERT_FALSE(testsupport::virtual_display().empty()) << "Xvfb did not start";
  const std::map<std::string, std::string> on_display = {{"DISPLAY", testsupport::virtual_display()}};
  testsupport::ControlServer control;
  testsupport::AppInstance app;
  app.drive_stand_in_page(control);
  testsupport::write_file(app.install() / "VERSION", "1.4.2\n");
  app.extra_env = {{"CORVAZ_ENV", "stage"}};
  auto program = app.launch();
  ASSERT_TRUE(control.wait_ready()) << app.log();
  ASSERT_TRUE(app.wait_for_log("  page loaded: http://127.0.0.1:")) << app.log();

  // The page ran its module script and heard from the bridge.
  const auto bridge = control.eval("new Promise(r => { const f = () => { const e = document.getElementById('bridge'); if (e.className === 'ready' && document.getElementById('cores').textContent !== '\\u2013') r([e.className, document.getElementById('cores').textContent, location.href]); else setTimeout(f, 100); }; f(); })");
  ASSERT_TRUE(bridge && (*bridge)["ok"] == true) << (bridge ? bridge->dump() : "timeout");
  EXPECT_EQ((*bridge)["value"][0], "ready");
  const std::string url = (*bridge)["value"][2];
  EXPECT_TRUE(std::regex_match(url, std::regex(R"(http://127\.0\.0\.1:\d+/index\.html)"))) << url;
  EXPECT_NE(app.log().find("  page loaded: " + url + "\n"), std::string::npos);

  // Title, size and minimum size as the window system sees them.
  const auto tree = testsupport::run_command({"xwininfo", "-root", "-tree"}, on_display);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(tree.out, m, std::regex(R"((0x[0-9a-f]+) "Zentu Desktop 1\.4\.2 [^"]*STAGE")")))
      << tree.out;
  const std::string id = m[1];
  const auto props = testsupport::run_command({"xprop", "-id", id, "_NET_WM_NAME", "WM_NORMAL_HINTS"}, on_display);
  EXPECT_NE(props.out.find("_NET_WM_NAME(UTF8_STRING) = \"Zentu Desktop 1.4.2 \xe2\x80\x94 STAGE\""), std::string::npos)
      << props.out;
  EXPECT_NE(props.out.find("program specified minimum size: 720 by 600"), std::string::npos) << props.out;
  const auto info = testsupport::run_command({"xwininfo", "-id", id}, on_display);
  EXPECT_NE(info.out.find("Width: 980"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Height: 760"), std::string::npos) << info.out;

  // A screenshot: the page's text drawn over the window's own background.
  // The page is composited a moment after its script has run: look again until it shows.
  const auto shot = (app.root() / "window.png").string();
  int colours = 0;
  for (int attempt = 0; attempt < 60 && colours <= 20; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(testsupport::run_command({"import", "-window", "root", shot}, on_display).exit_code, 0);
    colours = colours_in(shot, "980x760+0+0");
  }
  EXPECT_GT(colours, 20) << "the window looks blank";
  EXPECT_GT(colours_in(shot, "300x40+20+20"), 5) << "no heading drawn";
  EXPECT_EQ(pixel(shot, 960, 740), "26,26,26");  // the page sets no background of its own
  EXPECT_EQ(pixel(shot, 1200, 1000), "0,0,0");   // outside the window

  // A reload is a second completed load.
  control.send("location.reload()");
  ASSERT_TRUE(app.wait_for_log("  page loaded: " + url + "\n", 2)) << app.log();
  ASSERT_TRUE(control.wait_ready());
  EXPECT_TRUE(app.close_windows());
  EXPECT_EQ(program->wait(std::chrono::seconds(30)).status, 0) << app.log();
  EXPECT_EQ(app.count("event loop exited cleanly"), 1u) << app.log();
}

}  // namespace
