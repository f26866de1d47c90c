// A release's self-update settings as the README gives them: -DZENTU_MANIFEST_PUBKEY with a real
// Ed25519 key and the three update URLs. The real project must configure with them, and a build
// that carries them must trust manifests signed with that key (and no other) from the built-in
// server, with nothing passed at run time.
#include <gtest/gtest.h>

#include "e2e/updater_https_server.h"
#include "fixtures/update_keys.h"
#include "platform/process.h"
#include "support/test_env.h"
#include "util/program_location.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs cmake as real child processes to configure the whole project and a small probe program,
// then runs the built probe against a local HTTPS update server. The steps depend on each other:
// the probe must configure before it can build, and build before it can run, with the results kept
// in temporary folders. One test changes the signature the server hands out between two runs of
// the same binary. The other passes malformed keys to the configure step alone and expects it to
// stop with its error text.
platform::process::RunResult run(const std::vector<std::string>& argv, std::chrono::minutes limit = std::chrono::minutes(5)) {
  return platform::process::system_runner().run(argv, limit);
}

std::vector<std::string> release_settings(const std::string& key, const std::string& base) {
  return {"-DZENTU_MANIFEST_PUBKEY=" + key, "-DZENTU_UPDATE_URL_DEV=" + base + "/dev",
          "-DZENTU_UPDATE_URL_STAGE=" + base + "/stage", "-DZENTU_UPDATE_URL_PROD=" + base + "/prod"};
}

// The settings come after the extra options. When cmake gets the same -D name twice the later one
// wins, so nothing in `more` can replace the key or the URLs under test.
std::vector<std::string> configure(const fs::path& source, const fs::path& build, const std::vector<std::string>& settings,
                                   const std::vector<std::string>& more = {}) {
  std::vector<std::string> argv = {"cmake", "-S", source.string(), "-B", build.string(), "-G", "Ninja",
                                   "-DCMAKE_BUILD_TYPE=Release"};
  argv.insert(argv.end(), more.begin(), more.end());
  argv.insert(argv.end(), settings.begin(), settings.end());
  return argv;
}

const fs::path probe_source = fs::path(ZENTU_SOURCE_DIR) / "tests" / "startup" / "release_probe";

TEST(ReleaseSettings, TheProjectConfiguresWithARealKeyAndTheBuildTrustsIt) {
  updater_test::test_ca();  // the bundle beside the test programs trusts the test server
  fixtures::SigningKey key, stranger;
  const std::string manifest = R"({"sequence": 2, "platforms": {"linux": {"version": "7.0.0", "file": "f/zentu-7.0.0.tar.gz", "sha256": "ab", "size": 10}}})";
  // The .sig handler captures this string by reference and reads it on each request, so assigning
  // to it later changes what the running server answers.
  std::string signature = key.sign_base64(manifest);
  updater_test::HttpsServer server;
  server.http().Get("/prod/corvaz-manifest.json", [&](const httplib::Request&, httplib::Response& res) { res.set_content(manifest, "application/json"); });
  server.http().Get("/prod/corvaz-manifest.json.sig", [&](const httplib::Request&, httplib::Response& res) { res.set_content(signature + "\n", "text/plain"); });
  server.start();
  const auto settings = release_settings(fixtures::base64(key.public_key()), server.base());
  testsupport::TempDir dir;

  const auto project = run(configure(ZENTU_SOURCE_DIR, dir.path() / "release", settings,
                                     {"-DZENTU_BUILD_TESTS=OFF", "-DZENTU_BUILD_BENCH=OFF"}));
  ASSERT_EQ(project.exit_code, 0) << "the README's release settings must configure\n" << project.out << project.err;

  // The probe gets the same settings as the full project and takes the already built output
  // through ZENTU_PREBUILT_DIR. The macro is a string literal joined to the option at compile
  // time.
  const auto probe = run(configure(probe_source, dir.path() / "probe", settings, {"-DZENTU_PREBUILT_DIR=" ZENTU_BINARY_DIR}));
  ASSERT_EQ(probe.exit_code, 0) << probe.out << probe.err;
  const auto built = run({"cmake", "--build", (dir.path() / "probe").string(), "-j", "4"});
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  const fs::path program = dir.path() / "probe" / "release_probe";
  // The probe runs from its own folder, so the bundle that trusts the test server has to be copied
  // next to it before the first run.
  fs::copy_file(util::executable_dir() / "cacert.pem", program.parent_path() / "cacert.pem");

  testsupport::TempHome home;
  testsupport::ScopedEnv env{"CORVAZ_ENV", "prod"};
  testsupport::ScopedEnv no_override{"CORVAZ_UPDATE_URL", std::nullopt};
  const auto offered = run({program.string(), "1.0.0"}, std::chrono::minutes(1));
  // The manifest's file entry is relative, and the offer joins it to the folder the manifest came
  // from: f/zentu-7.0.0.tar.gz becomes base + /prod/f/zentu-7.0.0.tar.gz.
  EXPECT_NE(offered.out.find(R"({"version":"7.0.0","url":")" + server.base() + R"(/prod/f/zentu-7.0.0.tar.gz","sha256":"ab","size":10})"),
            std::string::npos)
      << offered.out << offered.err;
  // The manifest stays the same and only the signer changes, so a refusal here can come only from
  // the key check.
  signature = stranger.sign_base64(manifest);
  const auto refused = run({program.string(), "1.0.0"}, std::chrono::minutes(1));
  EXPECT_NE(refused.out.find("[updater] update manifest signature INVALID"), std::string::npos) << refused.out << refused.err;
  EXPECT_NE(refused.out.find("no offer\n"), std::string::npos) << refused.out;
}

TEST(ReleaseSettings, AKeyThatIsNotOneEd25519KeyStopsTheConfigure) {
  fixtures::SigningKey key;
  const std::string good = fixtures::base64(key.public_key());
  std::string last_bits_set = good, foreign_char = good;
  // 32 key bytes are 256 bits, while 43 base64 characters carry 258, so the two lowest bits of
  // character 42 must be zero. 'B' has the value 1 and sets one of them.
  last_bits_set[42] = 'B';  // leaves a padding bit set
  foreign_char[0] = '*';
  // In order: the padding missing (43 characters), one character too many (45), the right length
  // but no '=' so that it decodes to 33 bytes, a stray padding bit, and a character outside the
  // alphabet.
  for (const std::string& bad : {good.substr(0, 43), good + "A", good.substr(0, 43) + "A", last_bits_set, foreign_char}) {
    testsupport::TempDir dir;
    const auto r = run(configure(probe_source, dir.path() / "probe", {"-DZENTU_MANIFEST_PUBKEY=" + bad}));
    EXPECT_NE(r.exit_code, 0) << bad;
    EXPECT_NE(r.err.find("ZENTU_MANIFEST_PUBKEY must be 44 characters of standard base64"), std::string::npos) << bad << r.err;
  }
}

}  // namespace
