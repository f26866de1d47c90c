/*
 * Runs the start-up diagnostics against faked inputs and compares the text they leave in the
 * diagnostic log. A case creates a TempHome first, so that the log path leads into a temporary
 * folder, then calls the code and reads the entries back through log_messages. FakeRegistry builds
 * a probe whose callbacks answer from test data, which lets the runtime check run on other systems
 * than Windows too. The MIME and web-view cases feed a table file and a fake host into the same
 * log.
 */
#include "app/startup_diagnostics.h"

#include <gtest/gtest.h>

#include <map>

#include "core/paths.h"
#include "fakes/fake_host.h"
#include "platform/os.h"
#include "platform/webview_host.h"
#include "support/test_env.h"

namespace {

using app::RegistryRoot;
using testsupport::ScopedEnv;
using testsupport::TempDir;

bool on_windows() { return platform::os::current_os() == platform::os::Os::windows; }

// A temporary home that also holds the diagnostic log, which lives under LOCALAPPDATA on Windows.
struct TempHome {
  // Declared before the variable below, because that member's initialiser calls home.path() and
  // members are built in declaration order.
  testsupport::TempHome home;
  ScopedEnv local_app_data{"LOCALAPPDATA", (home.path() / "AppData" / "Local").string()};
};

// The log's entries without their time stamps. It is a text file: its lines end in CR LF on Windows.
std::vector<std::string> log_messages() {
  // A stamp takes 19 characters and two blanks, so the message starts at index 21. A line is cut
  // only if it is longer than that, has 'T' at index 10 and has the blanks at index 19; a
  // continuation line therefore passes whole.
  std::vector<std::string> lines;
  std::error_code ec;
  // No file yet means an empty list, which is how a case sees that nothing was logged.
  if (!std::filesystem::exists(core::paths::diag_log_path(), ec)) return lines;
  const std::string text = testsupport::read_file(core::paths::diag_log_path());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line end still counts. With "a\nb" the second round sets end to 3 and
    // start to 4, which ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (on_windows()) {
      // A missing CR is recorded as a failure without stopping, so the remaining lines are still
      // returned for comparison.
      EXPECT_EQ(line.empty() ? '\0' : line.back(), '\r') << line;
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    // Entries begin "YYYY-MM-DDTHH:MM:SS  "; continuation lines are kept as they are.
    lines.push_back(line.size() > 21 && line[10] == 'T' && line.substr(19, 2) == "  " ? line.substr(21) : line);
    start = end + 1;
  }
  return lines;
}

// A registry whose values the test sets; records every read in order.
struct FakeRegistry {
  std::map<std::pair<RegistryRoot, std::string>, std::string> values;
  std::vector<std::pair<RegistryRoot, std::string>> reads;

  // The read callback captures this object, so the registry must outlive the probe. The two
  // arguments are copied into their callbacks: an empty variable means that it is not set, an
  // empty bridge_error means that the bridge loaded.
  app::WindowsRuntimeProbe probe(std::optional<std::string> variable, std::optional<std::string> bridge_error) {
    app::WindowsRuntimeProbe p;
    p.read_value = [this](RegistryRoot root, const std::string& key, const std::string& value) -> std::optional<std::string> {
      EXPECT_EQ(value, "pv");
      // Recorded before the lookup, so that reads of absent keys count as well.
      reads.emplace_back(root, key);
      const auto it = values.find({root, key});
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
    p.selector_variable = "RUNTIME_SELECT";
    p.read_variable = [variable](const std::string& name) {
      EXPECT_EQ(name, "RUNTIME_SELECT");
      return variable;
    };
    p.bridge_label = "loader";
    p.load_bridge = [bridge_error] { return bridge_error; };
    return p;
  }
};

// Refers to the callable itself, not to its result, hence the L() at each use.
const auto& L = app::RUNTIME_LOCATIONS;

TEST(WindowsRuntime, ProbesInOrderAndStopsAtTheFirstVersion) {
  // Stops the test on another size, because the cases below index locations 0 to 2.
  ASSERT_EQ(L().size(), 3u);
  EXPECT_EQ(L()[0].root, RegistryRoot::local_machine);
  EXPECT_EQ(L()[0].sub_key, "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
  EXPECT_EQ(L()[1].root, RegistryRoot::local_machine);
  EXPECT_EQ(L()[1].sub_key, "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
  EXPECT_EQ(L()[2].root, RegistryRoot::current_user);
  EXPECT_EQ(L()[2].sub_key, L()[1].sub_key);

  struct Case {
    std::map<int, std::string> values;  // location index -> "pv"
    std::string line;
    std::size_t reads;
  };
  const Case cases[] = {
      {{}, "WebView2 runtime: NOT FOUND", 3},
      {{{0, "0.0.0.0"}, {1, "120.0.1"}}, "WebView2 runtime: v120.0.1", 2},
      {{{0, "118.0"}, {2, "119.0"}}, "WebView2 runtime: v118.0", 1},
      {{{2, "121.5"}}, "WebView2 runtime: v121.5", 3},
      {{{0, ""}, {1, " 122.0 "}}, "WebView2 runtime: v 122.0 ", 2},
      {{{0, "0.0.0.0"}, {1, ""}, {2, "0.0.0.0"}}, "WebView2 runtime: NOT FOUND", 3},
  };
  for (const auto& c : cases) {
    // A new home for each row, so that the log holds just the three lines of this run.
    TempHome home;
    FakeRegistry registry;
    for (const auto& [index, value] : c.values) registry.values[{L()[index].root, L()[index].sub_key}] = value;
    app::_check_windows_runtime(registry.probe(std::nullopt, std::nullopt));
    const auto lines = log_messages();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], c.line);
    ASSERT_EQ(registry.reads.size(), c.reads);
    // Compares the key paths in order; the root is not compared here.
    for (std::size_t i = 0; i < c.reads; ++i) EXPECT_EQ(registry.reads[i].second, L()[i].sub_key);
  }
}

TEST(WindowsRuntime, ArchitectureAndBridgeLines) {
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> bridge_error;
    std::string arch;
    std::string bridge;
  };
  // A variable that is not set shows as <unset>, while an empty one leaves nothing after the
  // equals sign. The error text is put in double quotes when it holds an apostrophe, as in "can't
  // load", and in single quotes otherwise.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "process arch: 64bit (64-bit), RUNTIME_SELECT=<unset>", "loader: import OK"},
      {"", app::_error_repr("OSError", "can't load"), "process arch: 64bit (64-bit), RUNTIME_SELECT=",
       "loader: FAILED \xe2\x80\x94 OSError(\"can't load\")"},
      {"coreclr", app::_error_repr("RuntimeError", "no runtime"), "process arch: 64bit (64-bit), RUNTIME_SELECT=coreclr",
       "loader: FAILED \xe2\x80\x94 RuntimeError('no runtime')"},
  };
  for (const auto& c : cases) {
    TempHome home;
    FakeRegistry registry;
    app::_check_windows_runtime(registry.probe(c.variable, c.bridge_error));
    const auto lines = log_messages();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], c.arch);
    EXPECT_EQ(lines[2], c.bridge);
  }
}

// The call without a probe uses the real system: elsewhere than on Windows it must leave the log
// empty, on Windows it must write all three lines.
TEST(WindowsRuntime, TheSystemsOwnCheckWritesOnWindowsOnly) {
  TempHome home;
  app::_check_windows_runtime();
  const auto lines = log_messages();
  if (!on_windows()) {
    EXPECT_TRUE(lines.empty());
    return;
  }
  ASSERT_EQ(lines.size(), 3u);
  // The version depends on the machine, so only the start of the line is compared; rfind with
  // position 0 matches nowhere else.
  EXPECT_EQ(lines[0].rfind("WebView2 runtime: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("process arch: 64bit (64-bit), ", 0), 0u) << lines[1];
}

TEST(MimeTypes, PinningRecordsWhatTheTableGaveBefore) {
  EXPECT_EQ(app::_mime_line("text/javascript", "text/css"),
            "mime types before pin: {'.js': 'text/javascript', '.css': 'text/css'} "
            "(pinned .js=text/javascript .css=text/css)");
  // An extension without a previous type is shown as None, without quotes.
  EXPECT_EQ(app::_mime_line("text/plain", std::nullopt),
            "mime types before pin: {'.js': 'text/plain', '.css': None} (pinned .js=text/javascript .css=text/css)");

  TempHome home;
  TempDir dir;
  // Gives both extensions types that differ from the pinned ones, so that the log line can prove
  // it holds the values from before the pin while content_type_for already answers with the new
  // ones.
  testsupport::write_file(dir.path() / "mime.types", "text/plain js\napplication/x-sheet css\n");
  platform::webview::reload_content_types(dir.path() / "mime.types");
  app::_pin_mime_types();
  EXPECT_EQ(platform::webview::content_type_for(".js"), "text/javascript");
  EXPECT_EQ(platform::webview::content_type_for(".css"), "text/css");
  const auto lines = log_messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], app::_mime_line("text/plain", "application/x-sheet"));
}

TEST(WebviewLogs, EachHostRecordBecomesOneTaggedEntry) {
  TempHome home;
  testsupport::FakeHost host;
  // Sent before the sink exists, so it must not show up in the expected entries.
  host.log("INFO", "before routing");
  const auto sink = app::_route_webview_logs(host);
  ASSERT_TRUE(sink);
  host.log("WARNING", "GLib-GIO: slow start");
  // A message of two lines stays one record: the tag and level stand on its first line only, and
  // log_messages returns the second line as it is.
  host.log("ERROR", "bridge call scan_footage failed: std::runtime_error: boom\n    at Api.scan_footage (bridge call)");
  EXPECT_EQ(log_messages(), (std::vector<std::string>{
                                "[webview] WARNING GLib-GIO: slow start",
                                "[webview] ERROR bridge call scan_footage failed: std::runtime_error: boom",
                                "    at Api.scan_footage (bridge call)",
                            }));
}

}  // namespace
