// The start-up update check of the real program against a local HTTPS update server: an offered
// build is downloaded behind the progress window and handed over; a bad signature, an unreachable
// or a slow server leave the installed version starting.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <functional>
#include <thread>

#include "fixtures/app_instance.h"
#include "fixtures/child_process.h"
#include "fixtures/free_port.h"
#include "fixtures/update_keys.h"
#include "support/test_env.h"
#include "updater_https_server.h"
#include "util/program_location.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::read_file;
using testsupport::write_file;

// Signs with the key the test build of the program trusts (made in the build tree).
std::string sign_base64(const std::string& message) {
  const fs::path pem = fs::path(ZENTU_BINARY_DIR) / "test-update-key" / "private.pem";
  FILE* f = std::fopen(pem.c_str(), "r");
  if (!f) return "";
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  std::vector<std::uint8_t> sig(64);
  std::size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return fixtures::base64(sig);
}

class StartupUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testsupport::virtual_display().empty()) << "Xvfb did not start";
    fs::copy_file(util::executable_dir() / "zentu-desktop-test-key", app.install() / "zentu-desktop",
                  fs::copy_options::overwrite_existing);
    // The program trusts exactly the test authority of the update server.
    write_file(app.install() / "cacert.pem", updater_test::test_ca().cert_pem());
    // The offered build: a stand-in program that notes its start.
    const fs::path next = app.root() / "next" / "Zentu";
    fs::create_directories(next);
    fs::copy_file(util::executable_dir() / "updater_handover_helper", next / "zentu-desktop");
    write_file(next / "VERSION", "9.9.9\n");
    const fs::path archive = app.root() / "zentu-9.9.9.tar.gz";
    ASSERT_EQ(testsupport::run_command({"tar", "-czf", archive.string(), "-C", (app.root() / "next").string(), "Zentu"}).exit_code, 0);
    archive_bytes = read_file(archive);
    const std::string sha = testsupport::run_command({"sha256sum", archive.string()}).out.substr(0, 64);
    manifest = R"({"sequence": 4, "platforms": {"linux": {"version": "9.9.9", "file": "files/zentu-9.9.9.tar.gz", "sha256": ")" +
               sha + R"(", "size": )" + std::to_string(archive_bytes.size()) + "}}}";
  }

  void serve(const std::string& signature, std::chrono::milliseconds delay = 0ms) {
    server.http().Get("/chan/corvaz-manifest.json", [this, delay](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(delay);
      res.set_content(manifest, "application/json");
    });
    server.http().Get("/chan/corvaz-manifest.json.sig", [signature](const httplib::Request&, httplib::Response& res) {
      res.set_content(signature + "\n", "text/plain");
    });
    server.http().Get("/chan/files/zentu-9.9.9.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(archive_bytes, "application/gzip");
    });
    server.start();
  }

  std::unique_ptr<testsupport::Launch> start(const std::string& update_url) {
    app.extra_env = {{"CORVAZ_ENV", "prod"}, {"CORVAZ_UPDATE_URL", update_url},
                     {"ZENTU_HANDOVER_MARKER", marker.string()}};  // the marker is read by the new version
    return app.launch();
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 90s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  }
  bool logged(const std::string& line) const { return app.log().find(line) != std::string::npos; }
  // The installed version opened its own window and carries on.
  void expect_installed_version_started(testsupport::Launch& program) {
    ASSERT_TRUE(app.wait_for_log("window created; starting event loop")) << app.log();
    EXPECT_TRUE(logged("[updater] update check failed, launching installed version: ") ||
                logged("[updater] update manifest signature INVALID")) << app.log();
    EXPECT_FALSE(fs::exists(marker));
    app.close_windows();
    EXPECT_EQ(program.wait(30s).status, 0);
    EXPECT_EQ(read_file(app.install() / "VERSION"), read_file(testsupport::app_dir() / "VERSION"));
  }

  testsupport::AppInstance app;
  fs::path marker = app.root() / "started.txt";
  std::string archive_bytes;
  std::string manifest;
  updater_test::HttpsServer server;
};

TEST_F(StartupUpdate, OfferedBuildIsDownloadedAndTheNewVersionStarts) {
  serve(sign_base64(manifest));
  auto program = start(server.base() + "/chan");
  ASSERT_TRUE(wait_for([&] { return fs::exists(marker) && read_file(marker).find("started 9.9.9") != std::string::npos; }))
      << app.log();
  EXPECT_EQ(program->wait(60s).status, 0);
  EXPECT_EQ(read_file(app.install() / "VERSION"), "9.9.9\n");
  EXPECT_TRUE(logged("[updater] update available: v")) << app.log();
  EXPECT_TRUE(logged(" -> v9.9.9")) << app.log();
  EXPECT_FALSE(logged("window created; starting event loop")) << "the main window stayed hidden behind the progress window";
}

TEST_F(StartupUpdate, TamperedSignatureStartsTheInstalledVersion) {
  serve(sign_base64(manifest + " "));
  auto program = start(server.base() + "/chan");
  expect_installed_version_started(*program);
  EXPECT_TRUE(logged("[updater] update manifest signature INVALID")) << app.log();
}

TEST_F(StartupUpdate, UnreachableServerStartsTheInstalledVersion) {
  auto program = start("https://127.0.0.1:" + std::to_string(testsupport::free_loopback_port()) + "/chan");
  expect_installed_version_started(*program);
}

TEST_F(StartupUpdate, SlowServerIsGivenUpWithinTheDeadline) {
  // The server would answer after 10 s; the window must come long before that.
  serve(sign_base64(manifest), 10s);
  const auto started = std::chrono::steady_clock::now();
  auto program = start(server.base() + "/chan");
  ASSERT_TRUE(app.wait_for_log("window created; starting event loop", 1, 8s)) << app.log();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  EXPECT_TRUE(logged("[updater] update check failed, launching installed version: ")) << app.log();
  app.close_windows();
  EXPECT_EQ(program->wait(30s).status, 0);
}

// A build that carries no key (the default build) or names no server for its environment has no
// update channel: one plain line, no failed check, and the installed version starts.
TEST_F(StartupUpdate, ABuildWithoutAChannelSaysSoOnceAndStarts) {
  struct Case {
    fs::path program;
    std::string line;
  };
  const std::vector<Case> cases = {
      {util::executable_dir() / "zentu-desktop-test-key",
       "[updater] this build has no update channel (it names no update server for the prod environment) — skipping update check"},
      {testsupport::app_dir() / "zentu-desktop",
       "[updater] this build has no update channel (it carries no manifest signing key) — skipping update check"},
  };
  std::size_t starts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.string());
    fs::copy_file(c.program, app.install() / "zentu-desktop", fs::copy_options::overwrite_existing);
    auto program = start("");  // as on a user's machine: no CORVAZ_UPDATE_URL
    ASSERT_TRUE(app.wait_for_log("window created; starting event loop", ++starts)) << app.log();
    EXPECT_EQ(app.count(c.line), 1u) << app.log();
    EXPECT_EQ(app.count("update check failed"), 0u) << app.log();
    app.close_windows();
    EXPECT_EQ(program->wait(30s).status, 0);
  }
}

}  // namespace
