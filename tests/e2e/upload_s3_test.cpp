// Uploads to a real S3-style server over HTTPS, trusted through a test authority placed in the
// test program's CA bundle, with pre-signed URLs made by the storage SDK's presigner.
#include <gtest/gtest.h>

#include <thread>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "core/storage/s3_upload.h"
#include "fixtures/child_process.h"
#include "fixtures/free_port.h"
#include "fixtures/test_ca.h"
#include "fixtures/upload_helpers.h"
#include "support/test_env.h"

namespace up = core::storage::s3_upload;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;

namespace {

// Uploads pattern files to local Node S3 servers and checks both the result object and what the
// server really stored. The suite setup creates two certificate authorities, puts only one of them
// in the CA bundle, and starts three servers that differ in their certificates. Each test then
// writes a clip to its own drive folder, has a helper script presign a PUT URL, uploads, and may
// fetch the object back through the same script. The proxy tests add a tinyproxy process and count
// the tunnels in its log to tell which route an upload took.
constexpr const char* kBucket = "clips";

fs::path s3_dir() { return testsupport::source_dir() / "tests" / "e2e" / "s3"; }

// One S3-style server process with its certificate and storage folder.
struct S3Server {
  // Blocks until the server prints its first output line, which is the port it listens on, so the
  // endpoint is usable as soon as the constructor returns. If no line comes within 60 seconds it
  // throws, which fails the suite setup.
  S3Server(const testsupport::CertifiedKey& cert, const fs::path& dir, const std::string& name) {
    const auto [crt, key] = cert.write(dir, name);
    fs::create_directories(dir / (name + "-store"));
    process = std::make_unique<ChildProcess>(std::vector<std::string>{
        "node", (s3_dir() / "server.js").string(), "--cert", crt.string(), "--key", key.string(), "--dir",
        (dir / (name + "-store")).string(), "--bucket", kBucket});
    const auto line = process->read_line(60s);
    if (!line) throw std::runtime_error("the S3 server did not start (is npm ci done in tests/e2e/s3?)");
    endpoint = "https://127.0.0.1:" + *line;
  }
  std::unique_ptr<ChildProcess> process;
  std::string endpoint;
};

class S3UploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(fs::exists(s3_dir() / "node_modules")) << "run npm ci in " << s3_dir();
    dir_ = new testsupport::TempDir();
    ca_ = new testsupport::TestCa("Zentu Upload Test CA");
    // This authority is never added to the bundle, so the certificate of the foreign server cannot
    // be verified.
    other_ca_ = new testsupport::TestCa("Unrelated Test CA");
    testsupport::install_ca_bundle({ca_->cert_pem()});
    // The Node helper has its own trust store, so stored() passes it this copy through
    // NODE_EXTRA_CA_CERTS.
    testsupport::write_file(dir_->path() / "ca.crt", ca_->cert_pem());
    good_ = new S3Server(ca_->issue_server(), dir_->path(), "good");
    foreign_ = new S3Server(other_ca_->issue_server(), dir_->path(), "foreign");
    // Signed by the trusted authority but issued for elsewhere.test, while the endpoint uses
    // 127.0.0.1. The chain is good and only the name check can fail.
    misnamed_ = new S3Server(ca_->issue_server({"elsewhere.test"}, {}), dir_->path(), "misnamed");
  }
  static void TearDownTestSuite() {
    // The servers go before the folder, because their certificates and object stores lie inside
    // it.
    delete misnamed_;
    delete foreign_;
    delete good_;
    delete other_ca_;
    delete ca_;
    delete dir_;
  }

  // The counter gives each test a folder of its own (drive1, drive2 and so on), so clips with the
  // same name don't meet. The path is made canonical because it is also passed to the upload as
  // the allowed drive root.
  S3UploadTest() : drive_(fs::canonical(dir_->path()) / ("drive" + std::to_string(++counter_))) {
    fs::create_directories(drive_);
  }

  static std::string presign_put(const S3Server& server, const std::string& key) {
    const auto r = testsupport::run_command(
        {"node", (s3_dir() / "s3tool.js").string(), "presign", "put", server.endpoint, kBucket, key},
        {{"NODE_NO_WARNINGS", "1"}});
    EXPECT_EQ(r.exit_code, 0);
    return r.out.substr(0, r.out.find('\n'));
  }

  // The stored object, or nothing when the server has no such key.
  static std::optional<std::string> stored(const S3Server& server, const std::string& key) {
    // All calls share this output file. Removing it first keeps an earlier object from being read
    // as the result of this fetch.
    const fs::path out = dir_->path() / "fetched";
    fs::remove(out);
    const auto r = testsupport::run_command(
        {"node", (s3_dir() / "s3tool.js").string(), "get", server.endpoint, kBucket, key, out.string()},
        {{"NODE_EXTRA_CA_CERTS", (dir_->path() / "ca.crt").string()}, {"NODE_NO_WARNINGS", "1"}});
    // The script's exit code 2 stands for a missing key; any other non-zero code is a test
    // failure.
    if (r.exit_code == 2) return std::nullopt;
    EXPECT_EQ(r.exit_code, 0);
    return testsupport::read_file(out);
  }

  up::UploadResult upload(const std::string& path, const std::string& url) {
    return up::upload_file(path, url, cancel_, 100, std::vector<std::string>{drive_.string()});
  }

  // The static members are shared by the whole suite, since starting servers is slow. The proxy
  // settings, drive folder and cancel event below are new for each test.
  static inline testsupport::TempDir* dir_ = nullptr;
  static inline testsupport::TestCa* ca_ = nullptr;
  static inline testsupport::TestCa* other_ca_ = nullptr;
  static inline S3Server* good_ = nullptr;
  static inline S3Server* foreign_ = nullptr;
  static inline S3Server* misnamed_ = nullptr;
  static inline int counter_ = 0;
  testsupport::ScopedProxyEnv proxies_;
  fs::path drive_;
  util::Event cancel_;
};

TEST_F(S3UploadTest, TheStoredObjectEqualsTheFileByteForByte) {
  const fs::path clip = drive_ / "2024-05-01_10-00-00-front.mp4";
  // 3 MiB plus 17 bytes, 3145745 in all, so the body does not end on a round block boundary and a
  // lost or padded tail would show.
  const std::string bytes = testsupport::write_pattern_file(clip, 3 * 1024 * 1024 + 17);
  const auto result = upload(clip.string(), presign_put(*good_, "u1/front.mp4"));
  EXPECT_EQ(result.dump(), R"({"ok":true})");
  const auto object = stored(*good_, "u1/front.mp4");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->size(), bytes.size());
  EXPECT_TRUE(*object == bytes);
}

TEST_F(S3UploadTest, ABrokenSignatureGivesTheServersRefusalAfterTheWholeBody) {
  const fs::path clip = drive_ / "clip.mp4";
  testsupport::write_pattern_file(clip, 20000);
  std::string url = presign_put(*good_, "u2/clip.mp4");
  const auto sig = url.find("X-Amz-Signature=");
  ASSERT_NE(sig, std::string::npos);
  // "X-Amz-Signature=" is 16 characters long, so this is the first digit of the signature.
  // Swapping 0 and 1, or turning another digit into 0, is sure to change it while keeping it a hex
  // digit.
  char& c = url[sig + 16];
  c = c == '0' ? '1' : '0';
  const auto result = upload(clip.string(), url);
  EXPECT_EQ(result["ok"], false);
  EXPECT_TRUE(std::regex_match(result.value("reason", ""),
                               std::regex(R"(HTTP Error 403: Forbidden \(after 20000 of 20000 bytes, \d+s\))")))
      << result.dump();
  // The server received all 20000 bytes, yet must not have kept them.
  EXPECT_FALSE(stored(*good_, "u2/clip.mp4"));
}

TEST_F(S3UploadTest, AServerTheBundleDoesNotVouchForIsRefusedBeforeAnyBodyByte) {
  const fs::path clip = drive_ / "clip.mp4";
  testsupport::write_pattern_file(clip, 5000);
  struct Case {
    const S3Server* server;
    const char* problem;
  };
  for (const Case& c : {Case{foreign_, "SSL certificate problem"}, Case{misnamed_, "no alternative certificate subject name matches"}}) {
    const auto result = upload(clip.string(), presign_put(*c.server, "u3/clip.mp4"));
    const std::string reason = result.value("reason", "");
    EXPECT_NE(reason.find(c.problem), std::string::npos) << reason;
    // Zero bytes sent shows that the TLS handshake failed before any part of the clip left the
    // machine.
    EXPECT_TRUE(reason.ends_with(" (after 0 of 5000 bytes, 0s)")) << reason;
  }
}

TEST_F(S3UploadTest, AnUnparsableUrlFailsOnceTheBodyExists) {
  const fs::path clip = drive_ / "clip.mp4";
  testsupport::write_pattern_file(clip, 777);
  // The port is not a number, so no connection can be made. Only the end of the reason is checked:
  // the file size, 777, is already known when the URL fails.
  const auto result = upload(clip.string(), "https://127.0.0.1:notaport/clips/x?X-Amz-Signature=1");
  EXPECT_TRUE(result.value("reason", "").ends_with(" (after 0 of 777 bytes, 0s)")) << result.dump();
}

// Gives empty text while the file does not exist, so the start-up loop below can poll the log
// before tinyproxy has created it.
std::string text_of(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) ? testsupport::read_file(path) : std::string();
}

// tinyproxy from the system's packages on a port of its own, logging the tunnels it opens.
struct Tinyproxy {
  Tinyproxy() : port(testsupport::free_loopback_port()), log(dir.path() / "tinyproxy.log") {
    const fs::path conf = dir.path() / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 120\nLogFile \"" << log.string()
                        << "\"\nLogLevel Info\nMaxClients 50\nAllow 127.0.0.1\n";
    // With -d tinyproxy stays in the foreground, so the child held here is the proxy itself and
    // not a parent that has already exited.
    process = std::make_unique<ChildProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf.string()});
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (text_of(log).find("Accepting connections") == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("tinyproxy did not start");
      std::this_thread::sleep_for(50ms);
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  int tunnels_to(const std::string& endpoint) const {
    const std::string target = "CONNECT " + endpoint.substr(endpoint.find("//") + 2);
    const std::string text = text_of(log);
    int n = 0;
    for (auto at = text.find(target); at != std::string::npos; at = text.find(target, at + 1)) ++n;
    return n;
  }
  testsupport::TempDir dir;
  int port;
  fs::path log;
  std::unique_ptr<ChildProcess> process;
};

TEST_F(S3UploadTest, WithASystemProxyTheUploadTunnelsThroughItAndFailuresSaySo) {
  Tinyproxy proxy;
  proxies_.set("https_proxy", proxy.url());
  const fs::path clip = drive_ / "clip.mp4";
  const std::string bytes = testsupport::write_pattern_file(clip, 100000);

  EXPECT_EQ(upload(clip.string(), presign_put(*good_, "u5/clip.mp4")).dump(), R"({"ok":true})");
  EXPECT_EQ(proxy.tunnels_to(good_->endpoint), 1);
  const auto object = stored(*good_, "u5/clip.mp4");
  ASSERT_TRUE(object);
  EXPECT_TRUE(*object == bytes);

  std::string url = presign_put(*good_, "u5/other.mp4");
  url.back() = url.back() == '0' ? '1' : '0';  // the signature's last digit
  const std::string reason = upload(clip.string(), url).value("reason", "");
  EXPECT_TRUE(std::regex_match(
      reason, std::regex(R"(HTTP Error 403: Forbidden \(after 100000 of 100000 bytes, \d+s, via system proxy\))")))
      << reason;
  // The refused upload opened a tunnel too, since the 403 comes from the S3 server behind the
  // proxy.
  EXPECT_EQ(proxy.tunnels_to(good_->endpoint), 2);

  // The upper-case name and the catch-all name are system settings too.
  for (const char* name : {"HTTPS_PROXY", "all_proxy"}) {
    testsupport::ScopedProxyEnv only;
    only.set(name, proxy.url());
    EXPECT_EQ(upload(clip.string(), presign_put(*good_, "u5/again.mp4")).dump(), R"({"ok":true})") << name;
  }
  // Two passes add two tunnels to the earlier two. A pass that ignored its variable would still
  // upload directly and report ok, so only this count would reveal it.
  EXPECT_EQ(proxy.tunnels_to(good_->endpoint), 4);
}

TEST_F(S3UploadTest, AHostListedInNoProxyIsReachedDirectlyYetFailuresStillNameTheProxy) {
  Tinyproxy proxy;
  proxies_.set("https_proxy", proxy.url());
  proxies_.set("no_proxy", "127.0.0.1");
  const fs::path clip = drive_ / "clip.mp4";
  testsupport::write_pattern_file(clip, 1000);
  EXPECT_EQ(upload(clip.string(), presign_put(*good_, "u6/clip.mp4")).dump(), R"({"ok":true})");
  std::string url = presign_put(*good_, "u6/other.mp4");
  url.back() = url.back() == '0' ? '1' : '0';
  // The note follows from a proxy being configured, not from the route taken: this upload went
  // direct, as the tunnel count of 0 below confirms.
  EXPECT_TRUE(upload(clip.string(), url).value("reason", "").ends_with(", via system proxy)"));
  EXPECT_EQ(proxy.tunnels_to(good_->endpoint), 0);
}

}  // namespace
