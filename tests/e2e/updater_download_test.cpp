// The artifact download against a local HTTPS server: size and hash proofs, the .part file.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>

#include "core/updater/updater.h"
#include "core/updater/internal.h"
#include "fixtures/failure_text.h"
#include "support/test_env.h"
#include "e2e/updater_https_server.h"

namespace {

namespace up = core::updater;
namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

// Gives 64 lower-case hex digits, the form in which the mismatch message quotes the computed hash.
// The buffer holds two digits and the closing zero.
std::string sha256_hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

// Byte i is (i * 131 + 7) mod 256, so the text starts 7, 138, 13. As 131 is odd, every run of 256
// bytes holds each value once, zero included, and lost or shifted data shows in a comparison.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

// Serves the same body by two routes, because the updater can check a declared length up front but
// has to count a chunked stream as it arrives. Tests set body before they call download(), and
// hits tells whether a request reached the server at all.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a length: the whole body in one response.
    server.http().Get(R"(/fixed/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      user_agent = req.get_header_value("User-Agent");
      res.set_content(body, "application/octet-stream");
    });
    // Without a length: chunked, in pieces of 300 KiB.
    server.http().Get(R"(/chunked/(.*))", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      // The provider is called again and again with the number of bytes sent so far, until done()
      // ends the stream. It runs after the handler has returned, so it captures the fixture and
      // none of the handler's locals.
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= body.size()) {
          sink.done();
          return true;
        }
        // A body of 3 MiB + 17 bytes goes out as ten full pieces and a last one of 73745 bytes.
        const std::size_t n = std::min<std::size_t>(300 * 1024, body.size() - offset);
        sink.write(body.data() + offset, n);
        return true;
      });
    });
    server.http().Get("/missing.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.status = 404;
    });
    server.start();
  }
  fs::path updates() const { return home.data_dir() / "updates"; }
  std::string url(const std::string& kind, const std::string& name = "zentu-2.0.0.tar.gz") const {
    return server.base() + "/" + kind + "/" + name;
  }

  testsupport::TempHome home;
  updater_test::HttpsServer server;
  std::string body;
  std::string user_agent;
  std::atomic<int> hits{0};
};

TEST_F(Download, ExactSizeStreamsWithProgressAndKeepsTheFile) {
  // The 17 bytes past 3 MiB force a fourth read even when each read is filled to 1 MiB.
  body = pattern(3 * 1024 * 1024 + 17);
  for (const std::string kind : {"fixed", "chunked"}) {
    SCOPED_TRACE(kind);
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    const auto path = up::download(url(kind), sha256_hex(body), static_cast<std::int64_t>(body.size()),
                                   [&](std::int64_t done, std::int64_t total) { calls.emplace_back(done, total); });
    // The file is named after the last part of the URL's path.
    EXPECT_EQ(path, updates() / "zentu-2.0.0.tar.gz");
    EXPECT_EQ(read_file(path), body);
    EXPECT_FALSE(fs::exists(updates() / "zentu-2.0.0.tar.gz.part"));
    ASSERT_GE(calls.size(), 4u);  // at most 1 MiB per read
    EXPECT_GT(calls.front().first, 0);
    EXPECT_EQ(calls.back().first, static_cast<std::int64_t>(body.size()));
    for (std::size_t i = 1; i < calls.size(); ++i) {
      // Progress counts the total so far and grows with each call, so no call reports an empty
      // read.
      EXPECT_GT(calls[i].first, calls[i - 1].first);
      EXPECT_LE(calls[i].first - calls[i - 1].first, up::CHUNK);
      EXPECT_EQ(calls[i].second, static_cast<std::int64_t>(body.size()));
    }
  }
  EXPECT_EQ(user_agent, "Corvaz");
  EXPECT_NE(read_file(home.data_dir() / "startup.log")
                .find("[updater] downloaded zentu-2.0.0.tar.gz (" + std::to_string(body.size()) + " bytes, hash verified)"),
            std::string::npos);
  // Upper-case hash, a query string, and no progress callable.
  body = "small";
  // The query holds a slash, so it has to be cut off before the name is taken from the last slash;
  // otherwise the file would be called "y".
  EXPECT_EQ(up::download(url("fixed", "a.tar.gz?token=1&x=/y"), [&] {
              std::string h = sha256_hex(body);
              for (auto& c : h) c = static_cast<char>(std::toupper(c));
              return h;
            }(), 5),
            updates() / "a.tar.gz");
}

TEST_F(Download, OneByteOverTheSignedSizeWritesNothingBeyondIt) {
  body = pattern(2 * 1024 * 1024 + 1);
  // The body has 2097153 bytes and the signed size is 2097152. The chunked route declares no
  // length, so the extra byte is found only while reading.
  const std::int64_t size = static_cast<std::int64_t>(body.size()) - 1;
  std::int64_t largest_file = 0;
  const auto part = updates() / "zentu-2.0.0.tar.gz.part";
  const auto msg = fixtures::failure_text([&] {
    // The hash is that of the first 2097152 bytes, so a download that merely stopped at the signed
    // size would pass the hash check. The excess itself has to be the failure.
    up::download(url("chunked"), sha256_hex(body.substr(0, body.size() - 1)), size, [&](std::int64_t done, std::int64_t) {
      largest_file = std::max<std::int64_t>(largest_file, static_cast<std::int64_t>(fs::file_size(part)));
      EXPECT_LE(done, size);
    });
  });
  EXPECT_EQ(msg, "artifact exceeded its signed size");
  // Shows that the callback did run and see a file, without which the upper bound below would
  // prove nothing.
  EXPECT_GT(largest_file, 0);
  EXPECT_LE(largest_file, size);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(updates() / "zentu-2.0.0.tar.gz"));
}

TEST_F(Download, FailuresRemoveThePartFileAndKeepAnEarlierFinishedFile) {
  fs::create_directories(updates());
  write_file(updates() / "zentu-2.0.0.tar.gz", "earlier build");
  body = pattern(4096);
  const auto sha = sha256_hex(body);
  struct Case {
    std::string name, url, sha;
    std::int64_t size;
    std::string message;
  };
  // Each case stops at a different check: the byte count at the end of a stream without a length,
  // the declared length against the signed size, and the hash once all 4096 bytes are there. The
  // mismatch message repeats the expected hash in the caller's spelling.
  const std::vector<Case> cases = {
      {"short body without length", url("chunked"), sha, 5000, "artifact ended at 4096 bytes, expected signed size 5000"},
      {"length differs", url("fixed"), sha, 4095, "artifact Content-Length 4096 does not match signed size 4095"},
      {"wrong hash", url("fixed"), "DEADbeef", 4096, "SHA-256 mismatch: expected DEADbeef, got " + sha},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fixtures::failure_text([&] { up::download(c.url, c.sha, c.size); }), c.message);
    EXPECT_FALSE(fs::exists(updates() / "zentu-2.0.0.tar.gz.part"));
    // The finished name is only taken over after every check has passed, so a failed update leaves
    // the earlier build usable.
    EXPECT_EQ(read_file(updates() / "zentu-2.0.0.tar.gz"), "earlier build");
  }
  EXPECT_THROW(up::download(server.base() + "/missing.tar.gz", sha, 4096), up::HttpError);
  EXPECT_FALSE(fs::exists(updates() / "missing.tar.gz.part"));

  // A stale .part from an interrupted run is overwritten; the finished file is replaced only now.
  write_file(updates() / "zentu-2.0.0.tar.gz.part", std::string(10000, 'z'));
  // The leftover of 10000 bytes is longer than the new 4096, so a part file that was not emptied
  // first would keep a tail of z's.
  up::download(url("fixed"), sha, 4096);
  EXPECT_EQ(read_file(updates() / "zentu-2.0.0.tar.gz"), body);
  EXPECT_FALSE(fs::exists(updates() / "zentu-2.0.0.tar.gz.part"));
}

TEST_F(Download, InvalidSignedSizeFailsBeforeAnyRequest) {
  for (const std::int64_t size : {std::int64_t{0}, std::int64_t{-1}, up::MAX_ARTIFACT_BYTES + 1}) {
    // "x" is no hash, but the size is looked at first and the hash never matters.
    EXPECT_EQ(fixtures::failure_text([&] { up::download(url("fixed"), "x", size); }), "artifact has an invalid signed size");
  }
  EXPECT_EQ(hits.load(), 0);
  // The updates folder is created even when the size is refused, but nothing is put into it.
  EXPECT_TRUE(fs::is_directory(updates()));
  EXPECT_TRUE(fs::is_empty(updates()));
}

TEST_F(Download, APartPathThatIsASymbolicLinkIsNotFollowed) {
  fs::create_directories(updates());
  testsupport::TempDir elsewhere;
  const auto target = elsewhere.path() / "victim";
  write_file(target, "keep me");
  // The link stands where the part file goes; opening it in the ordinary way would empty and
  // overwrite the target.
  fs::create_symlink(target, updates() / "zentu-2.0.0.tar.gz.part");
  body = pattern(100);
  EXPECT_THROW(up::download(url("fixed"), sha256_hex(body), 100), fs::filesystem_error);
  EXPECT_EQ(read_file(target), "keep me");
  // symlink_status looks at the link itself and not at the file it points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(updates() / "zentu-2.0.0.tar.gz.part"))) << "the link itself is removed";
}

TEST_F(Download, AFifoAtThePartPathFailsTheDownloadWithoutWaiting) {
  fs::create_directories(updates());
  const auto part = updates() / "zentu-2.0.0.tar.gz.part";
  ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0);
  body = pattern(100);
  bool threw = false;
  // Opening a FIFO for writing normally blocks until somebody reads from it, so the download could
  // hang before its first byte.
  EXPECT_TRUE(testsupport::returns_despite_fifo(part, [&] {
    try {
      up::download(url("fixed"), sha256_hex(body), 100);
    } catch (const fs::filesystem_error&) {
      threw = true;
    }
  }));
  EXPECT_TRUE(threw);
  EXPECT_FALSE(fs::exists(fs::symlink_status(part))) << "the FIFO itself is removed";
}

TEST_F(Download, PartFileIsPrivate) {
  body = pattern(10);
  struct stat st{};
  const auto part = updates() / "zentu-2.0.0.tar.gz.part";
  // The mode is read during the download, as the part file no longer exists under that name
  // afterwards. If the callback never ran, st would stay zero and the comparison would fail.
  up::download(url("fixed"), sha256_hex(body), 10, [&](std::int64_t, std::int64_t) { ::stat(part.c_str(), &st); });
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Download, UrlsThatNameNoPlainFileAreRefused) {
  // The names left are empty, ".." and, once the query is cut off, "."; none can be a file inside
  // the updates folder. The size of 1 is valid, so it is the name that is refused.
  for (const std::string bad : {"/fixed/", "/fixed/..", "/fixed/.?x"}) {
    EXPECT_THROW(up::download(server.base() + bad, "x", 1), up::UpdateError) << bad;
  }
  // The refusal comes before any request is sent.
  EXPECT_EQ(hits.load(), 0);
}

}  // namespace
