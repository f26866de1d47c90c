/*
 * Checks how the app finds its bundled files, composes the window title and creates the main
 * window. Most tests record a program path inside a temp folder, write marker files there and
 * compare what the app functions return. The window tests first hand a bridge and a page to
 * set_main_window_inputs(), because create_main_window() takes only the host and the hidden flag;
 * a FakeHost then keeps the created windows for inspection. The recorded path and those inputs
 * outlive a single call, so each test sets the ones it depends on.
 */
#include "app/main_window.h"

#include <gtest/gtest.h>

#include "core/paths.h"
#include "fakes/fake_host.h"
#include "platform/os.h"
#include "support/test_env.h"
#include "util/program_location.h"

namespace {

using testsupport::FakeHost;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TempHome;
using testsupport::write_file;

bool on_windows() { return platform::os::current_os() == platform::os::Os::windows; }

// The program's folder moved to a temp folder: resource() and the environment look there first.
struct ProgramFolder {
  // Destroyed only after the destructor body has run, so the recorded path is replaced while the
  // folder still exists.
  TempDir dir;
  // The named program file is not created here; the lookups rely only on the folder part of the
  // path.
  ProgramFolder() { util::record_program_path((dir.path() / "zentu-desktop").string()); }
  ~ProgramFolder() { util::record_program_path(""); }
};

// Smallest concrete bridge: its table stays empty, since the tests only pass its address on and
// compare it.
struct NoBridge : platform::bridge::Bridge {
  platform::bridge::MethodTable table;
  const platform::bridge::MethodTable& methods() const override { return table; }
};

// Order and existence decide. VERSION lies in both folders, so a wins; the page lies only in b, so
// the search moves on; nowhere.txt lies in neither and still gives a path under b, so a returned
// path is no proof that the file exists.
TEST(Resource, FirstCandidateHoldingThePathWinsElseTheLastCandidate) {
  TempDir a, b;
  write_file(b.path() / "ui/dist/index.html", "x");
  write_file(a.path() / "VERSION", "1");
  write_file(b.path() / "VERSION", "2");
  const std::vector<std::filesystem::path> both = {a.path(), b.path()};
  EXPECT_EQ(app::resource_in("ui/dist/index.html", both), (b.path() / "ui/dist/index.html").string());
  EXPECT_EQ(app::resource_in("VERSION", both), (a.path() / "VERSION").string());
  EXPECT_EQ(app::resource_in("ui", both), (b.path() / "ui").string());  // folders count
  EXPECT_EQ(app::resource_in("nowhere.txt", both), (b.path() / "nowhere.txt").string());
}

// A missing resource still yields a path, while a missing icon yields nullopt. Once the icon lies
// beside the recorded program, both calls return the same path.
TEST(Resource, LooksBesideTheProgramAndTheIconOnlyWhenItExists) {
  ProgramFolder program;
  EXPECT_EQ(app::resource("nowhere.txt"), (util::executable_dir() / "nowhere.txt").string());
  EXPECT_EQ(app::_window_icon(), std::nullopt);
  // Windows takes its window icons in the icon format.
  const std::string icon = on_windows() ? "packaging/icons/corvaz.ico" : "packaging/icons/corvaz.png";
  write_file(program.dir.path() / icon, "icon");
  EXPECT_EQ(app::resource(icon), (program.dir.path() / icon).string());
  EXPECT_EQ(app::_window_icon(), (program.dir.path() / icon).string());
}

// Started by bare name through PATH: the current folder is no candidate, whatever it holds.
TEST(Resource, BareProgramNameNeverMeansTheCurrentFolder) {
  TempDir decoy;
  write_file(decoy.path() / "ui/dist/index.html", "decoy");
  write_file(decoy.path() / "VERSION", "6.6.6");
  write_file(decoy.path() / "project.toml", "version = \"6.6.6\"\n");
  const auto before = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it has to be put back before the decoy
  // folder is destroyed at the end of the test.
  std::filesystem::current_path(decoy.path());
  util::record_program_path("zentu-desktop");
  EXPECT_EQ(util::program_path_dir(), std::nullopt);
  EXPECT_EQ(app::resource("ui/dist/index.html"), (util::executable_dir() / "ui/dist/index.html").string());
  EXPECT_NE(app::bundled_version(), "6.6.6");
  // The checks above are EXPECT, not ASSERT, so a failed one still reaches these two resets.
  util::record_program_path("");
  std::filesystem::current_path(before);
}

TEST(WindowTitle, VersionAndEnvironmentReadAnewOnEveryCall) {
  ProgramFolder program;
  // Keeps a value set on the machine running the tests from influencing the title.
  ScopedEnv env("CORVAZ_ENV", std::nullopt);
  struct Case {
    std::optional<std::string> version_file;
    std::optional<std::string> build_env;
    std::string title;
  };
  // Blanks and line ends around the version are trimmed. Only prod goes without a suffix: a
  // missing BUILD_ENV reads as DEV, and the unknown name qa shows as a question mark.
  const Case cases[] = {
      {"1.4.2\n", "prod", "Zentu Desktop 1.4.2"},
      {"1.4.2\n", "dev", "Zentu Desktop 1.4.2 \xe2\x80\x94 DEV"},
      {" 1.4.2 ", "stage", "Zentu Desktop 1.4.2 \xe2\x80\x94 STAGE"},
      {std::nullopt, "prod", "Zentu Desktop"},
      {std::nullopt, std::nullopt, "Zentu Desktop \xe2\x80\x94 DEV"},
      {"2.0.0", "qa", "Zentu Desktop 2.0.0 \xe2\x80\x94 ?"},
  };
  for (const auto& c : cases) {
    // A case with nullopt needs the file absent, not left over from the case before.
    std::filesystem::remove(program.dir.path() / "VERSION");
    std::filesystem::remove(program.dir.path() / "BUILD_ENV");
    if (c.version_file) write_file(program.dir.path() / "VERSION", *c.version_file);
    if (c.build_env) write_file(program.dir.path() / "BUILD_ENV", *c.build_env);
    EXPECT_EQ(app::_window_title(), c.title);
  }
}

TEST(MainWindow, CreatedWithTheRunsPageBridgeAndSizes) {
  ProgramFolder program;
  TempHome home;
  write_file(program.dir.path() / "VERSION", "3.1.0");
  write_file(program.dir.path() / "BUILD_ENV", "prod");
  NoBridge api;
  // Set once for two creations: creating a window must not use the inputs up.
  app::set_main_window_inputs(&api, "/opt/zentu/ui/dist/index.html");
  FakeHost host;
  for (const bool hidden : {false, true}) {
    app::create_main_window(host, hidden);
    const auto& o = host.created().back()->options();
    EXPECT_EQ(o.title, "Zentu Desktop 3.1.0");
    EXPECT_EQ(o.url, "/opt/zentu/ui/dist/index.html");
    EXPECT_EQ(o.bridge, &api);
    EXPECT_EQ(std::make_tuple(o.width, o.height, o.min_width, o.min_height), std::make_tuple(980, 760, 720, 600));
    EXPECT_EQ(o.background, "#1a1a1a");
    EXPECT_EQ(o.hidden, hidden);
    EXPECT_FALSE(o.frameless);
    EXPECT_TRUE(host.created().back()->operations().empty());  // showing is the caller's business
  }
}

TEST(MainWindow, EveryPageLoadWritesALine) {
  TempHome home;
  // The diagnostic log lives under LOCALAPPDATA on Windows, and its lines end in CR LF there.
  ScopedEnv local_app_data("LOCALAPPDATA", (home.path() / "AppData" / "Local").string());
  const std::string entry = std::string("  page loaded: http://127.0.0.1:5000/index.html") + (on_windows() ? "\r\n" : "\n");
  NoBridge api;
  app::set_main_window_inputs(&api, "/x/index.html");
  FakeHost host;
  app::create_main_window(host, false);
  auto window = host.created().back();
  window->load("http://127.0.0.1:5000/index.html");
  // The same address again must give a second line; repeats are not merged.
  window->load("http://127.0.0.1:5000/index.html");
  const std::string log = testsupport::read_file(core::paths::diag_log_path());
  std::size_t count = 0;
  for (std::size_t at = log.find(entry); at != std::string::npos; at = log.find(entry, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u) << log;
}

// Two separate failures: the host's runtime_error passes through unchanged, and with the host
// working again, cleared inputs are refused with a logic_error. Neither type derives from the
// other, so one cannot stand in for the other.
TEST(MainWindow, HostFailuresReachTheCaller) {
  NoBridge api;
  app::set_main_window_inputs(&api, "/x/index.html");
  FakeHost host;
  host.fail_create("no display");
  EXPECT_THROW(app::create_main_window(host, false), std::runtime_error);
  app::set_main_window_inputs(nullptr, "");
  host.fail_create(std::nullopt);
  EXPECT_THROW(app::create_main_window(host, false), std::logic_error);
}

}  // namespace
