// The update channel against a local HTTPS server whose test CA is in the program's bundle.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/updater/updater.h"
#include "core/updater/internal.h"
#include "fixtures/update_keys.h"
#include "support/test_env.h"
#include "e2e/updater_https_server.h"

namespace {

namespace up = core::updater;
using testsupport::read_file;
using testsupport::write_file;

// Each test sets the texts the local server hands out, calls check() and looks at the offer, the
// state file and startup.log. The handlers read those texts when a request arrives, so a change
// made between two checks shows in the next one. Member order matters: url is built from
// server.base(), so server has to be declared before it, and base() is already read before SetUp()
// calls start().
class Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    server.http().Get("/chan/corvaz-manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      ++manifest_hits;
      // The delay is loaded on each request, so a test can slow one check and not the next.
      std::this_thread::sleep_for(std::chrono::milliseconds(manifest_delay_ms.load()));
      res.set_content(manifest, "application/json");
    });
    server.http().Get("/chan/corvaz-manifest.json.sig", [this](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(sig_delay_ms.load()));
      // With has_sig false the signature path answers 404, which is how a test plays a manifest
      // published without its signature file.
      if (!has_sig) {
        res.status = 404;
        return;
      }
      res.set_content(sig, "text/plain");
    });
    server.start();
  }
  // The handlers read the members below, which are destroyed before the server: stop it first,
  // so a request still being served never reads a destroyed text.
  void TearDown() override { server.stop(); }

  // Serves `text` signed with the test key (signature file with `sig_suffix` appended).
  void publish(const std::string& text, const std::string& sig_suffix = "") {
    manifest = text;
    // The suffix is added after signing, so it lengthens the signature file without being covered
    // by the signature. The Base64 text of a 64-byte signature is 88 characters, a number the size
    // tests count on.
    sig = key.sign_base64(text) + sig_suffix;
    has_sig = true;
  }

  // Both arguments go in as raw JSON text, not as quoted values, so a caller can pass a token of
  // the wrong type: "5" gives a number, "\"5\"" a string and "true" a boolean.
  static std::string manifest_with(const std::string& sequence, const std::string& entry) {
    return R"({"sequence": )" + sequence + R"(, "platforms": {"linux": )" + entry + "}}";
  }
  // The version is quoted and also becomes part of the file name, while the size is raw JSON text
  // like the sequence.
  static std::string entry(const std::string& version = "2.0.0", const std::string& size = "1234") {
    return R"({"version": ")" + version + R"(", "file": "builds/zentu-)" + version + R"(.tar.gz", "sha256": "ab12", "size": )" +
           size + "}";
  }

  // Passes the test key's public half, without which the manifests signed here would be refused.
  std::optional<up::UpdateOffer> check(const std::string& version = "1.0.0") { return up::check(version, key.public_key()); }
  // A log that was never written reads as empty text, so a search in it finds nothing instead of
  // failing on a missing file.
  std::string log() const {
    std::error_code ec;
    if (!std::filesystem::exists(home.data_dir() / "startup.log", ec)) return "";
    return read_file(home.data_dir() / "startup.log");
  }
  std::filesystem::path state_path() const { return home.data_dir() / "update_state.json"; }

  testsupport::TempHome home;
  // The environment name is the key under which the accepted sequence is stored, hence the {"dev":
  // 5} in the state file.
  testsupport::ScopedEnv env{"CORVAZ_ENV", "dev"};
  updater_test::HttpsServer server;
  // Puts the local server in place of the built-in base address for the whole test.
  testsupport::ScopedEnv url{"CORVAZ_UPDATE_URL", server.base() + "/chan"};
  fixtures::SigningKey key;
  std::string manifest, sig;
  bool has_sig = false;
  // Atomic because the server's handlers use them outside the test's own thread.
  std::atomic<int> manifest_hits{0}, manifest_delay_ms{0}, sig_delay_ms{0};
};

TEST_F(Channel, ValidManifestOffersTheBuildAndStoresTheSequence) {
  publish(manifest_with("5", entry()));
  const auto offer = check();
  ASSERT_TRUE(offer);
  // The offer's url is the base address joined with the manifest's relative "file" value.
  EXPECT_EQ(offer->to_json().dump(),
            R"({"version":"2.0.0","url":")" + server.base() + R"(/chan/builds/zentu-2.0.0.tar.gz","sha256":"ab12","size":1234})");
  EXPECT_EQ(read_file(state_path()), R"({"dev": 5})");
  struct stat st{};
  ASSERT_EQ(::stat(state_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / ".update_state.json.tmp"));

  // The same sequence again is accepted without rewriting the file.
  write_file(state_path(), R"({"dev":5})");
  EXPECT_TRUE(check());
  // The text written above has no space after the colon, while the updater writes one, so a
  // rewrite with the same number would still show here.
  EXPECT_EQ(read_file(state_path()), R"({"dev":5})");
}

TEST_F(Channel, SignatureProblemsOfferNothingAndAreLogged) {
  const std::string invalid = "update manifest signature INVALID — refusing (possible tampered/unsigned manifest)";
  const std::string undecodable = "update manifest signature could not be fetched/decoded (";
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string line;
  };
  const std::string good = manifest_with("5", entry());
  // Two log lines tell the failures apart. Signatures of 63 and 65 bytes are good Base64 and fail
  // only as signatures, while a line break inside, lost "==" padding, a 404 or an oversized file
  // fails before there is anything to verify. The tampered case overwrites the first of the three
  // closing braces, and "<html>oops" is no JSON either; both are reported as a bad signature, so
  // the signature is checked before the text is parsed.
  const std::vector<Case> cases = {
      {"tampered", [&] { publish(good); manifest[manifest.size() - 3] = '9'; }, invalid},
      {"signed by another key", [&] { manifest = good; sig = fixtures::SigningKey().sign_base64(good); has_sig = true; }, invalid},
      {"unsigned, not even JSON", [&] { manifest = "<html>oops"; sig = fixtures::base64(std::vector<std::uint8_t>(64, 7)); has_sig = true; }, invalid},
      {"63-byte signature", [&] { publish(good); sig = fixtures::base64(std::vector<std::uint8_t>(63, 1)); }, invalid},
      {"65-byte signature", [&] { publish(good); sig = fixtures::base64(std::vector<std::uint8_t>(65, 1)); }, invalid},
      {"no signature file", [&] { publish(good); has_sig = false; }, undecodable + "HttpError('HTTP Error 404')"},
      {"inner line break", [&] { publish(good); sig.insert(40, "\n"); }, undecodable + "UpdateError("},
      {"missing padding", [&] { publish(good); sig.pop_back(); sig.pop_back(); }, undecodable + "UpdateError("},
      {"1025-byte signature file", [&] { publish(good, std::string(1025 - 88, ' ')); },
       undecodable + "UpdateError('update fetch exceeded its 1024-byte limit')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with no log, so the line found below can't come from the case before.
    std::filesystem::remove(home.data_dir() / "startup.log");
    c.setup();
    EXPECT_FALSE(check());
    EXPECT_NE(log().find(c.line), std::string::npos) << log();
    // A refused signature must not move the stored sequence; otherwise an unsigned manifest could
    // block later genuine ones.
    EXPECT_FALSE(std::filesystem::exists(state_path()));
  }
}

TEST_F(Channel, SignatureFileMayCarrySurroundingWhiteSpace) {
  for (const std::string suffix : {"\n", "\r\n", " \t\n"}) {
    publish(manifest_with("5", entry()), suffix);
    // The sequence stays 5 in every round, which works because an equal sequence is accepted.
    EXPECT_TRUE(check());
  }
  publish(manifest_with("5", entry()), std::string(1024 - 88, '\n'));  // exactly 1024 bytes
  EXPECT_TRUE(check());
  publish(manifest_with("5", entry()));
  // White space before the signature is dropped as well as after it.
  sig = "  " + sig + "\n";
  EXPECT_TRUE(check());
}

TEST_F(Channel, ManifestOfExactlyOneMebibytePassesOneByteMoreFails) {
  const std::string head = manifest_with("5", entry());
  // Drops the outermost closing brace to add one more top-level member, which keeps the padded
  // text valid JSON.
  std::string text = head.substr(0, head.size() - 1) + R"(, "pad": ")";
  // The 2 leaves room for the closing quote and brace, so the total comes to exactly 1048576
  // bytes.
  text += std::string(1048576 - text.size() - 2, 'x') + "\"}";
  ASSERT_EQ(text.size(), 1048576u);
  publish(text);
  EXPECT_TRUE(check());
  // Cuts the closing quote and brace and puts them back after one more x, giving 1048577 bytes.
  // The text is signed again, so only its length can make it fail.
  std::string bigger = text.substr(0, text.size() - 2) + "x\"}";
  publish(bigger);
  try {
    check();
    FAIL() << "no failure";
  } catch (const up::UpdateError& e) {
    // An oversized manifest throws out of check(), unlike an oversized signature file, which is
    // logged and gives no offer.
    EXPECT_STREQ(e.what(), "update fetch exceeded its 1048576-byte limit");
  }
}

TEST_F(Channel, OneDeadlineCoversBothFetches) {
  // The manifest takes 1.5 s; a signature that would take 5 s is cut at the shared 2 s.
  publish(manifest_with("5", entry()));
  // Leaves the signature about 0.5 s of the shared 2 s.
  manifest_delay_ms = 1500;
  sig_delay_ms = 5000;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(check());
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(took, 3.2) << "separate deadlines would take at least 1.5 + 2 seconds";
  // Longer than the manifest's own 1.5 s, so the check did go on to wait for the signature.
  EXPECT_GE(took, 1.9);
  EXPECT_NE(log().find("update manifest signature could not be fetched/decoded ("), std::string::npos) << log();

  // A manifest that alone outlasts the deadline fails the check.
  manifest_delay_ms = 2500;
  sig_delay_ms = 0;
  // A manifest that can't be fetched throws, while a signature that can't be fetched gives an
  // empty result.
  EXPECT_THROW(check(), std::exception);
}

TEST_F(Channel, SequenceRules) {
  const std::string invalid = "update manifest has an invalid or missing sequence — refusing";
  // Only a positive JSON integer counts: 3.0 is refused although its value is whole, and so are a
  // quoted 5, zero and a negative number.
  for (const std::string seq : {"true", "3.0", "\"5\"", "0", "-1", "null"}) {
    SCOPED_TRACE(seq);
    std::filesystem::remove(home.data_dir() / "startup.log");
    publish(manifest_with(seq, entry()));
    EXPECT_FALSE(check());
    EXPECT_NE(log().find(invalid), std::string::npos);
  }
  // Here the member is absent, not merely of a wrong type.
  publish(R"({"platforms": {"linux": )" + entry() + "}}");
  EXPECT_FALSE(check());

  // Below the stored sequence: refused as a replay; equal or above: accepted.
  write_file(state_path(), R"({"dev": 7, "prod": 2})");
  publish(manifest_with("6", entry()));
  EXPECT_FALSE(check());
  EXPECT_NE(log().find("update manifest sequence 6 is older than accepted sequence 7 for dev — refusing replay"),
            std::string::npos);
  // A higher sequence with nothing for this machine still raises the stored mark.
  publish(R"({"sequence": 9, "platforms": {"win64": )" + entry() + "}}");
  // No offer comes back, yet the mark goes from 7 to 9, so a signed manifest with sequence 8 would
  // now be refused as a replay.
  EXPECT_FALSE(check());
  // The entry of the other environment survives the rewrite.
  EXPECT_EQ(read_file(state_path()), R"({"dev": 9, "prod": 2})");
}

TEST_F(Channel, DamagedStateReadsAsEmptyAndIsReplacedByTheCurrentEnvironment) {
  // One bad entry spoils the whole file: in the first text "dev": 9 is fine by itself, but the
  // unknown name "qa" discards it too.
  for (const std::string bad : {R"({"dev": 9, "qa": 3})", R"({"dev": 0})", R"({"dev": true})", "[1]", "{", R"({"dev": 2.5})"}) {
    SCOPED_TRACE(bad);
    write_file(state_path(), bad);
    EXPECT_TRUE(up::_load_update_state().empty());
    publish(manifest_with("3", entry()));
    // Had the 9 of the first text been kept, sequence 3 would be refused as a replay.
    EXPECT_TRUE(check());
    EXPECT_EQ(read_file(state_path()), R"({"dev": 3})");
  }
}

TEST_F(Channel, SizeAndVersionRules) {
  const std::string size_line = "update manifest artifact size is invalid or exceeds the safety limit";
  // 2147483649 is one byte over the limit of 2 GiB; the others are of the wrong type or not
  // positive.
  for (const std::string size : {"true", "0", "2147483649", "12.5", "\"12\"", "-3"}) {
    SCOPED_TRACE(size);
    std::filesystem::remove(home.data_dir() / "startup.log");
    publish(manifest_with("5", entry("2.0.0", size)));
    EXPECT_FALSE(check());
    EXPECT_NE(log().find(size_line), std::string::npos);
  }
  // Exactly 2^31 bytes is still allowed, and the value must come through without being cut to 32
  // bits.
  publish(manifest_with("5", entry("2.0.0", "2147483648")));
  ASSERT_TRUE(check());
  EXPECT_EQ(check()->size, 2147483648LL);

  publish(manifest_with("6", entry("1.0.0")));
  EXPECT_FALSE(check("1.0.0")) << "the running version is never offered";
  // The running version is only compared for equality; whether a manifest is too old is decided by
  // its sequence, here 7 after 6.
  publish(manifest_with("7", entry("0.9.0")));
  ASSERT_TRUE(check("1.0.0")) << "an older build under a higher sequence is offered";
  EXPECT_EQ(check("1.0.0")->version, "0.9.0");
}

TEST_F(Channel, MalformedSignedManifestsFailTheCheck) {
  // These all carry a valid signature, so the failure comes from reading the content: wrong JSON
  // types, an entry without file and sha256, or a byte that is not UTF-8.
  for (const std::string text : {"not json", "[1, 2]", "{}", R"({"sequence": 5, "platforms": [1]})",
                                 R"({"sequence": 5, "platforms": {"linux": "x"}})",
                                 R"({"sequence": 5, "platforms": {"linux": {"size": 5, "version": "2"}}})",
                                 "{\"sequence\": 5, \"x\": \"\xff\"}"}) {
    SCOPED_TRACE(text);
    publish(text);
    if (text == "{}") {
      EXPECT_FALSE(check());  // parsed, but no sequence
    } else {
      EXPECT_THROW(check(), std::exception);
    }
  }
  // An empty value of whatever type means there is no build for this machine, which is a quiet "no
  // offer". A filled value of the wrong type, such as [1] or "x" above, throws instead.
  for (const std::string empty : {"null", "{}", "false", "0", "\"\"", "[]"}) {
    publish(R"({"sequence": 5, "platforms": )" + empty + "}");
    EXPECT_FALSE(check()) << empty;
    publish(R"({"sequence": 5, "platforms": {"linux": )" + empty + "}}");
    EXPECT_FALSE(check()) << empty;
  }
}

TEST_F(Channel, UpdateUrlVariableReplacesTheBaseButNotTheStateKey) {
  testsupport::ScopedEnv stage{"CORVAZ_ENV", "stage"};
  publish(manifest_with("4", entry()));
  const auto offer = check();
  ASSERT_TRUE(offer);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(offer->url.rfind(server.base() + "/chan/", 0), 0u);
  EXPECT_EQ(read_file(state_path()), R"({"stage": 4})");
  {
    // A variable that is set but empty counts as not set, and the address falls back to the one
    // built in for the environment.
    testsupport::ScopedEnv empty{"CORVAZ_UPDATE_URL", ""};
    EXPECT_EQ(up::_base_url(), up::UPDATE_BASE_URLS().at("stage"));
    EXPECT_EQ(up::_base_url("prod"), up::UPDATE_BASE_URLS().at("prod"));
  }
  testsupport::ScopedEnv slash{"CORVAZ_UPDATE_URL", server.base() + "/chan/"};
  EXPECT_EQ(up::_base_url(), server.base() + "/chan/") << "taken exactly, trailing slash and all";
}

TEST_F(Channel, AServerOutsideTheBundleIsNotTrusted) {
  const testsupport::TestCa stranger("Unrelated CA");
  updater_test::HttpsServer other(stranger);
  // The manifest path exists here, so the HttpError below can't be a 404: the connection itself is
  // refused.
  other.http().Get("/chan/corvaz-manifest.json", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "text/plain"); });
  other.start();
  testsupport::ScopedEnv there{"CORVAZ_UPDATE_URL", other.base() + "/chan"};
  EXPECT_THROW(check(), up::HttpError);
  testsupport::ScopedEnv plain{"CORVAZ_UPDATE_URL", "http://127.0.0.1:1/chan"};
  EXPECT_THROW(check(), up::HttpError) << "plain HTTP is not spoken";
}

// A request that fails after its set-up (here on the status, with the body still coming) must
// let go of its handles and connection; every failed start-up check would otherwise keep one.
TEST_F(Channel, FailedRequestsKeepNoConnectionOpen) {
  // The 4 MiB body makes sure that much is still to come when the client sees the status and gives
  // up.
  server.http().Get("/chan/gone", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(std::string(4 << 20, 'x'), "text/plain");
  });
  const auto open_descriptors = [] {
    // Each entry in /proc/self/fd is one open descriptor of this process. The listing opens one
    // itself, but does so in both counts.
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  EXPECT_THROW(up::_open(server.base() + "/chan/gone", "t", std::chrono::seconds(5)), up::HttpError);  // warms up the TLS set-up
  const auto before = open_descriptors();
  for (int i = 0; i < 10; ++i)
    EXPECT_THROW(up::_open(server.base() + "/chan/gone", "t", std::chrono::seconds(5)), up::HttpError);
  // One descriptor kept per request would add ten; the margin of one is far below that.
  EXPECT_LE(open_descriptors(), before + 1);
}

TEST_F(Channel, TheBuildsOwnKeyTrustsNoTestManifest) {
  publish(manifest_with("5", entry()));
  // Without a key argument the check uses the key built into the program, so a signature that
  // passes elsewhere in this fixture fails here.
  EXPECT_FALSE(up::check("1.0.0"));
  EXPECT_NE(log().find("signature INVALID"), std::string::npos);
}

// ---- the state file's atomic write ------------------------------------------------------------
TEST(UpdateState, WriteGoesThroughTheTemporaryFileAndNeverLeavesAHalfFile) {
  testsupport::TempHome home;
  const auto dir = home.data_dir();
  // Given with prod first but written in name order.
  up::_write_update_state({{"prod", 3}, {"dev", 12}});
  EXPECT_EQ(read_file(dir / "update_state.json"), R"({"dev": 12, "prod": 3})");

  // A crash after the temporary file was written and before the move leaves it behind: the
  // state still reads from the old file, and the next write replaces the leftover with mode 0600.
  write_file(dir / ".update_state.json.tmp", "{\"dev\": 99");
  ::chmod((dir / ".update_state.json.tmp").c_str(), 0644);
  // The leftover with its 99 is neither read nor merged.
  EXPECT_EQ(up::_load_update_state(), (std::map<std::string, std::int64_t>{{"dev", 12}, {"prod", 3}}));
  // The map passed in replaces the whole file, so prod is gone afterwards; a caller that wants to
  // keep the other environments has to pass them along.
  up::_write_update_state({{"dev", 13}});
  EXPECT_EQ(read_file(dir / "update_state.json"), R"({"dev": 13})");
  EXPECT_FALSE(std::filesystem::exists(dir / ".update_state.json.tmp"));
  struct stat st{};
  ::stat((dir / "update_state.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A move that fails leaves the old state in place and no temporary file.
  std::filesystem::remove(dir / "update_state.json");
  // A regular file can't be renamed over a folder, so the write gets as far as the move and fails
  // there.
  std::filesystem::create_directories(dir / "update_state.json" / "blocker");
  EXPECT_THROW(up::_write_update_state({{"dev", 14}}), std::filesystem::filesystem_error);
  EXPECT_FALSE(std::filesystem::exists(dir / ".update_state.json.tmp"));
  // A null sequence is answered with false and not an exception, even with a folder in the state
  // file's place.
  EXPECT_FALSE(up::_accept_manifest_sequence("dev", nullptr));

  // A FIFO at the temporary file's path fails the write at once instead of waiting for a reader.
  std::filesystem::remove_all(dir / "update_state.json");
  const auto tmp = dir / ".update_state.json.tmp";
  ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
  bool threw = false;
  EXPECT_TRUE(testsupport::returns_despite_fifo(tmp, [&] {
    // The exception is caught inside the callback and carried out in a flag, so the helper's
    // result tells only whether the call came back.
    try {
      up::_write_update_state({{"dev", 15}});
    } catch (const std::filesystem::filesystem_error&) {
      threw = true;
    }
  }));
  EXPECT_TRUE(threw);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp)));
}

TEST(UpdateState, StrictBase64) {
  EXPECT_EQ(up::_b64decode_strict("AAEC"), (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_EQ(up::_b64decode_strict("AAE="), (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(up::_b64decode_strict("AA=="), (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(up::_b64decode_strict(""), (std::vector<std::uint8_t>{}));
  // Refused are missing or misplaced padding, data after the padding, a space and the URL-safe
  // alphabet. The last two have stray bits in the final character: "AAF=" would decode to the same
  // bytes as "AAE=", and accepting both would give one value two spellings.
  for (const std::string bad : {"AAE", "AA=A", "A===", "AA==AAAA", "AA E", "AA-_", "AB==", "AAF="}) {
    EXPECT_FALSE(up::_b64decode_strict(bad)) << bad;
  }
}

}  // namespace
