/*
 * Checks the network log and the window that shows it. Entries go in through record(), which
 * stamps them, and come back from get_log() as a JSON array, oldest first; open_window() hands the
 * page to a host and remembers the window it got. Both the entries and the remembered window
 * outlive a test, so the fixture clears the log before and after and closes the windows its host
 * made.
 */
#include "core/network_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "fakes/recording_host.h"
#include "util/wall_clock.h"

namespace {

namespace nl = core::network_log;
using json = nlohmann::ordered_json;
using fakes::RecordingHost;
using platform::webview::WindowOptions;

struct NoBridge : platform::bridge::Bridge {
  platform::bridge::MethodTable table;
  const platform::bridge::MethodTable& methods() const override { return table; }
};

class NetworkLog : public ::testing::Test {
 protected:
  void SetUp() override { nl::clear(); }
  // Runs before the fixture's members are destroyed, so host and bridge are still alive while the
  // windows close.
  void TearDown() override {
    nl::clear();
    for (auto& window : host.made) window->close();  // leaves no window remembered for the next test
  }
  RecordingHost host;
  NoBridge bridge;
};

// The caller's own loggedAt of 1 must be overwritten: the stamp has to fall between two readings
// of the wall clock. Other members stay, nested ones included.
TEST_F(NetworkLog, RecordStampsEntriesAndKeepsTheirOwnMembers) {
  const double before = util::wall_clock::now_seconds();
  nl::record(json{{"method", "GET"}, {"loggedAt", 1}, {"url", "https://x/a"}, {"custom", {{"k", 1}}}});
  nl::record(json::object());
  const json log = nl::get_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["custom"], json({{"k", 1}}));
  EXPECT_GE(log[0]["loggedAt"].get<double>(), before);
  EXPECT_LE(log[0]["loggedAt"].get<double>(), util::wall_clock::now_seconds());
  EXPECT_EQ(log[1].size(), 1u);  // only "loggedAt" added
  EXPECT_TRUE(log[1]["loggedAt"].is_number_float());
}

// Entries 0 to 300 are one too many, so entry 0 is dropped and 1 becomes the front.
TEST_F(NetworkLog, KeepsTheNewestThreeHundredOldestFirst) {
  for (int i = 0; i < 301; ++i) nl::record(json{{"i", i}});
  const json log = nl::get_log();
  ASSERT_EQ(log.size(), 300u);
  EXPECT_EQ(log.front()["i"], 1);
  EXPECT_EQ(log.back()["i"], 300);
  nl::clear();
  EXPECT_EQ(nl::get_log(), json::array());
}

TEST_F(NetworkLog, ANonObjectEntryIsRefusedAndChangesNothing) {
  nl::record(json{{"i", 0}});
  // The array [["a", 1]] has the shape of a key and value list, which the JSON library's brace
  // syntax could turn into an object; json::array() keeps it an array, so it must be refused as
  // well.
  for (const json& bad : {json("x"), json(1), json::array({json::array({"a", 1})}), json(nullptr)}) {
    EXPECT_THROW(nl::record(bad), std::invalid_argument);
  }
  EXPECT_EQ(nl::get_log().size(), 1u);
}

TEST_F(NetworkLog, OpenCreatesOneWindowAndShowsItAgainUntilItCloses) {
  nl::open_window(bridge, host);
  ASSERT_EQ(host.created.size(), 1u);
  const WindowOptions& options = host.created[0];
  EXPECT_EQ(options.title, "Zentu Desktop \xe2\x80\x94 Network Log");
  EXPECT_EQ(options.url, "");
  EXPECT_EQ(options.html, nl::WINDOW_HTML);
  EXPECT_EQ(options.bridge, &bridge);
  EXPECT_EQ(options.width, 760);
  EXPECT_EQ(options.height, 440);
  // Everything else keeps the host's defaults.
  const WindowOptions defaults;
  EXPECT_EQ(options.min_width, defaults.min_width);
  EXPECT_EQ(options.background, defaults.background);
  EXPECT_EQ(options.hidden, defaults.hidden);

  nl::open_window(bridge, host);
  EXPECT_EQ(host.created.size(), 1u);
  // One show after two calls: the first call only created the window.
  EXPECT_EQ(host.made[0]->shows, 1);

  host.made[0]->close();
  nl::open_window(bridge, host);
  EXPECT_EQ(host.created.size(), 2u);
  // A late closed event of the old window does not forget the new one.
  host.made[0]->close();
  nl::open_window(bridge, host);
  EXPECT_EQ(host.created.size(), 2u);
  EXPECT_EQ(host.made[1]->shows, 1);
}

TEST_F(NetworkLog, AWindowThatCannotBeShownIsReplacedAndCreateFailuresPassOn) {
  nl::open_window(bridge, host);
  host.made[0]->fail_show = true;
  // The failed show and the replacement happen within this one call, without an error for the
  // caller.
  nl::open_window(bridge, host);
  EXPECT_EQ(host.created.size(), 2u);
  // With the replacement closed, the next call has to create a window, which is where fail_create
  // takes effect.
  host.made[1]->close();

  host.fail_create = true;
  EXPECT_THROW(nl::open_window(bridge, host), std::runtime_error);
  host.fail_create = false;
  nl::open_window(bridge, host);  // nothing was remembered by the failed attempt
  EXPECT_EQ(host.created.size(), 3u);
}

// The window gets its page as a string with no URL, so the page must not refer to files or
// addresses outside itself.
TEST(NetworkLogPage, IsSelfContainedWithTheTitleAndTheCells) {
  const std::string html = nl::WINDOW_HTML;
  EXPECT_NE(html.find("<title>Zentu Desktop \xe2\x80\x94 Network Log</title>"), std::string::npos);
  EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);
  for (const char* outside : {"src=", "href=", "@import", "url("}) EXPECT_EQ(html.find(outside), std::string::npos);
  // Values go in as text; nothing is parsed as markup.
  EXPECT_EQ(html.find("innerHTML"), std::string::npos);
}

}  // namespace
