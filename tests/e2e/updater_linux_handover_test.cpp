// The Linux hand-over for real: an installed program applies an update archive from its own
// process; the detached script replaces the install folder and starts the new version.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/updater_https_server.h"
#include "fixtures/update_keys.h"
#include "platform/process.h"
#include "support/test_env.h"
#include "util/program_location.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class Handover : public ::testing::Test {
 protected:
  void SetUp() override {
    updater_test::test_ca();  // the bundle beside the test programs trusts the test server
    const fs::path helper = util::executable_dir() / "updater_handover_helper";
    ASSERT_TRUE(fs::exists(helper)) << helper;
    make_install(install, helper, "1.0.0");
    make_install(root.path() / "build" / "Zentu", helper, "2.0.0");
    make_install(root.path() / "wrong" / "Other", helper, "2.0.0");
    tar(archive, root.path() / "build", "Zentu");
    tar(wrong_archive, root.path() / "wrong", "Other");
  }
  static void make_install(const fs::path& dir, const fs::path& helper, const std::string& version) {
    fs::create_directories(dir);
    fs::copy_file(helper, dir / "zentu-desktop");
    // The CA bundle lies beside the program, as in the install layout.
    if (fs::exists(helper.parent_path() / "cacert.pem")) fs::copy_file(helper.parent_path() / "cacert.pem", dir / "cacert.pem");
    write_file(dir / "VERSION", version + "\n");
  }
  static void tar(const fs::path& out, const fs::path& dir, const std::string& name) {
    const auto r = platform::process::system_runner().run({"tar", "-czf", out.string(), "-C", dir.string(), name},
                                                          std::chrono::seconds(60));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  platform::process::RunResult program(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {(install / "zentu-desktop").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return platform::process::system_runner().run(argv, std::chrono::seconds(120));
  }
  std::vector<std::string> staging_folders() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root.path()))
      if (e.path().filename().string().rfind("zentu-update-", 0) == 0) out.push_back(e.path().string());
    return out;
  }

  testsupport::TempHome home;
  testsupport::TempDir root;
  fs::path install = root.path() / "Zentu";
  fs::path archive = root.path() / "zentu-2.0.0.tar.gz";
  fs::path wrong_archive = root.path() / "other-2.0.0.tar.gz";
  fs::path marker = root.path() / "started.txt";
  testsupport::ScopedEnv marker_env{"ZENTU_HANDOVER_MARKER", marker.string()};
};

TEST_F(Handover, TheFolderHoldsTheNewVersionAndTheNewProgramHasStarted) {
  EXPECT_EQ(trimmed(program({"--version"}).out), "1.0.0");
  const auto applied = program({"--apply-update", archive.string()});
  EXPECT_EQ(applied.exit_code, 0) << applied.out << applied.err;
  // The script waits a second before it replaces the folder; allow a loaded machine far more.
  for (int i = 0; i < 600 && !(fs::exists(marker) && read_file(marker).find("started 2.0.0") != std::string::npos); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(read_file(marker), "started 2.0.0\n") << "the new program started once, and the old one never restarted";
  EXPECT_EQ(trimmed(read_file(install / "VERSION")), "2.0.0");
  EXPECT_EQ(trimmed(program({"--version"}).out), "2.0.0");
  EXPECT_TRUE(staging_folders().empty());
  const std::string log = read_file(home.data_dir() / "startup.log");
  EXPECT_NE(log.find("[updater] applying update from " + archive.string()), std::string::npos) << log;
  EXPECT_NE(log.find("[updater] handing off to swap script:\nset -e\nsleep 1\nrm -rf " + install.string() + "\n"),
            std::string::npos)
      << log;
}

TEST_F(Handover, TheStartUpFlowDownloadsVerifiesAndHandsOver) {
  fixtures::SigningKey key;
  const std::string bytes = read_file(archive);
  const std::string sha = [&] {
    const auto r = platform::process::system_runner().run({"sha256sum", archive.string()}, std::chrono::seconds(30));
    return r.out.substr(0, 64);
  }();
  const std::string manifest = R"({"sequence": 3, "platforms": {"linux": {"version": "2.0.0", "file": "files/zentu-2.0.0.tar.gz", "sha256": ")" +
                               sha + R"(", "size": )" + std::to_string(bytes.size()) + "}}}";
  updater_test::HttpsServer server;
  server.http().Get("/chan/corvaz-manifest.json", [&](const httplib::Request&, httplib::Response& res) { res.set_content(manifest, "application/json"); });
  server.http().Get("/chan/corvaz-manifest.json.sig", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(key.sign_base64(manifest) + "\n", "text/plain");
  });
  server.http().Get("/chan/files/zentu-2.0.0.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(bytes, "application/gzip");
  });
  server.start();
  testsupport::ScopedEnv url{"CORVAZ_UPDATE_URL", server.base() + "/chan"};
  testsupport::ScopedEnv env{"CORVAZ_ENV", "prod"};
  testsupport::ScopedEnv key_env{"ZENTU_TEST_MANIFEST_KEY", fixtures::base64(key.public_key())};
  const auto r = platform::process::system_runner().run(
      {"xvfb-run", "-a", (install / "zentu-desktop").string(), "--run-update-flow"}, std::chrono::minutes(3));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("nothing to install"), std::string::npos) << r.out;
  for (int i = 0; i < 600 && !(fs::exists(marker) && read_file(marker).find("started 2.0.0") != std::string::npos); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(marker)) << r.out << r.err;
  EXPECT_EQ(read_file(marker), "started 2.0.0\n");
  EXPECT_EQ(trimmed(read_file(install / "VERSION")), "2.0.0");
  EXPECT_EQ(read_file(home.data_dir() / "update_state.json"), R"({"prod": 3})");
  EXPECT_EQ(read_file(home.data_dir() / "updates" / "zentu-2.0.0.tar.gz"), bytes);
  EXPECT_EQ(read_file(home.data_dir() / "last_update.json"),
            R"({"sha256": ")" + sha + R"(", "version": "2.0.0", "from": "1.0.0"})");
  // The update path's lines in their order.
  const std::string log = read_file(home.data_dir() / "startup.log");
  std::size_t at = 0;
  for (const std::string& line : std::vector<std::string>{"[updater] update available: v1.0.0 -> v2.0.0",
                                 "[updater] downloaded zentu-2.0.0.tar.gz (" + std::to_string(bytes.size()) + " bytes, hash verified)",
                                 "[updater] applying update from " + (home.data_dir() / "updates" / "zentu-2.0.0.tar.gz").string(),
                                 "[updater] handing off to swap script:\nset -e"}) {
    const auto found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
}

TEST_F(Handover, AWrongArchiveLeavesTheInstallationAsItWas) {
  const auto applied = program({"--apply-update", wrong_archive.string()});
  EXPECT_EQ(applied.exit_code, 1);
  EXPECT_NE(applied.err.find("Update failed: other-2.0.0.tar.gz does not contain a Zentu/ directory"), std::string::npos)
      << applied.err;
  EXPECT_EQ(trimmed(read_file(install / "VERSION")), "1.0.0");
  const auto left = staging_folders();
  ASSERT_EQ(left.size(), 1u) << "the extraction stays beside the install folder";
  EXPECT_TRUE(fs::is_directory(fs::path(left[0]) / "Other"));
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
