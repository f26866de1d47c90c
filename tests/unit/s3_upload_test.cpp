/*
 * Exercises the upload path from its small parts up to whole PUT requests received by an
 * in-process HTTP sink. The plain tests drive the cancellable body reader, the core count and the
 * CPU gate with scripted readings. The fixture tests write a file on a pretend drive, pass it to
 * upload_file and compare both the JSON result and the recorded request. Together they fix the
 * order of the steps: the cancel event comes first, then the path check, the CPU gate and the
 * transfer.
 */
#include "core/storage/s3_upload.h"
#include "net/tls_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fakes/fake_sysstats.h"
#include "fixtures/http_sink.h"
#include "fixtures/upload_helpers.h"
#include "platform/os.h"
#include "support/test_env.h"

namespace up = core::storage::s3_upload;
namespace fs = std::filesystem;
using testsupport::HttpSink;
using testsupport::PacedCpu;

namespace {

// One text serves for each kind of refusal, so a missing file, a folder, a link and a path outside
// the roots can't be told apart by the caller. The tests compare it whole.
constexpr const char* kRefused = "path is not a regular file on an external drive";

// GoogleTest builds a new fixture for each test, so a cancel event that one test sets, or a CPU
// load it raises, doesn't reach the next.
class UploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testsupport::ensure_ca_bundle(); }

  // canonical() resolves links in the temp folder's own path, so roots and file paths share one
  // resolved prefix. The staging folder is a sibling of the drive, not inside it, which lets it
  // stand for a place outside the drive root.
  UploadTest() {
    drive_ = fs::canonical(dir_.path()) / "drive";
    staging_ = fs::canonical(dir_.path()) / "staging";
    fs::create_directories(drive_ / "TeslaCam");
    fs::create_directories(staging_);
  }

  // Each call overwrites content_, so a body can be compared only with the file written last.
  std::string file(const std::string& name, std::size_t size) {
    const fs::path p = drive_ / "TeslaCam" / name;
    content_ = testsupport::write_pattern_file(p, size);
    return p.string();
  }

  // The drive is the only allowed root here; tests that need other roots call upload_file
  // themselves. The default limit of 60 lies above the fixture's load of 10, so the gate opens at
  // the first sample.
  up::UploadResult upload(const std::string& path, const std::string& url, double limit = 60) {
    return up::upload_file(cpu_, path, url, cancel_, limit, std::vector<std::string>{drive_.string()});
  }

  testsupport::TempDir dir_;
  testsupport::ScopedProxyEnv proxies_;
  fs::path drive_, staging_;
  std::string content_;
  PacedCpu cpu_{10.0};
  util::Event cancel_;
};

// The second read asks for 8 bytes with 3 left and gets a short count. A read at the end gives 0
// while the event is clear but throws once it is set, so a cancel after the last byte still
// counts.
TEST(CancellableReader, ChecksTheEventBeforeEveryReadIncludingTheLastEmptyOne) {
  util::Event cancel;
  up::detail::CancellableReader reader(up::detail::Bytes("abcde"), cancel);
  EXPECT_TRUE(reader.readable());
  char out[8];
  EXPECT_EQ(reader.read(out, 2), 2u);
  EXPECT_EQ(std::string(out, 2), "ab");
  EXPECT_EQ(reader.read(out, 8), 3u);
  EXPECT_EQ(std::string(out, 3), "cde");
  EXPECT_EQ(reader.sent(), 5u);
  EXPECT_EQ(reader.read(out, 8), 0u);
  cancel.set();
  EXPECT_THROW(reader.read(out, 8), up::detail::Cancelled);
  EXPECT_EQ(reader.sent(), 5u);
}

// A count of 0 is treated like an unknown one: physical 0 with logical 8 gives 8, and 0 for both
// gives the fallback of 4.
TEST(CpuCoreCount, PhysicalThenLogicalThenFour) {
  struct Case {
    std::optional<int> physical, logical;
    int expected;
  };
  for (const Case& c : {Case{6, 12, 6}, Case{std::nullopt, 12, 12}, Case{0, 8, 8}, Case{0, 0, 4},
                        Case{std::nullopt, std::nullopt, 4}}) {
    testsupport::FakeSysStats stats;
    stats.set_cpu_count(false, c.physical);
    stats.set_cpu_count(true, c.logical);
    EXPECT_EQ(up::cpu_core_count(stats), c.expected);
  }
  // Without an argument the real machine is asked, so only a lower bound can be checked.
  EXPECT_GE(up::cpu_core_count(), 1);
}

TEST(CpuGate, ALoadEqualToTheLimitPassesAndAHigherOneWaitsUntilItFalls) {
  util::Event cancel;
  testsupport::FakeSysStats stats;
  stats.set_cpu_percent({60.0});
  EXPECT_TRUE(up::detail::wait_for_cpu(stats, 60, cancel));
  EXPECT_EQ(stats.cpu_intervals(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(200)});

  testsupport::FakeSysStats busy;
  // With a limit of 60, 95.0 and 60.1 each cost a pause and 59.9 opens the gate, which makes three
  // samples.
  busy.set_cpu_percent({95.0, 60.1, 59.9});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(up::detail::wait_for_cpu(busy, 60, cancel));
  EXPECT_EQ(busy.cpu_intervals().size(), 3u);
  // Two pauses of half a second between the three samples.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

TEST_F(UploadTest, CancelDuringTheCpuWaitReturnsCancelledWithinAboutOneWakeUp) {
  const std::string path = file("clip.mp4", 1000);
  HttpSink sink;
  // A load of 100 never falls to the limit of 60, so only the cancel can end this upload.
  cpu_.set_load(100.0);
  up::UploadResult result;
  std::thread t([&] { result = upload(path, sink.url()); });
  // At about 0.7 s a round, 1.5 s leaves time for two samples, so the cancel arrives while the
  // gate is already looping.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto set_at = std::chrono::steady_clock::now();
  cancel_.set();
  // The thread writes result, so it may be read only after the join.
  t.join();
  const auto waited = std::chrono::steady_clock::now() - set_at;
  EXPECT_EQ(result, (up::UploadResult{{"ok", false}, {"reason", "cancelled"}}));
  // One sample plus one pause is 0.7 s; allow a loaded machine its slack.
  EXPECT_LT(waited, std::chrono::milliseconds(1500));
  EXPECT_GE(cpu_.measurements(), 2);
  EXPECT_TRUE(sink.requests().empty());
}

// The file is missing on purpose: had the path been checked first, the reason would be the refusal
// text instead of "cancelled".
TEST_F(UploadTest, ACancelSetBeforeTheStartTouchesNeitherPathNorCpuNorNetwork) {
  HttpSink sink;
  cancel_.set();
  const auto result = upload((drive_ / "missing.mp4").string(), sink.url());
  EXPECT_EQ(result.dump(), R"({"ok":false,"reason":"cancelled"})");
  EXPECT_EQ(cpu_.measurements(), 0);
  EXPECT_TRUE(sink.requests().empty());
}

TEST_F(UploadTest, SendsOnePutWithExactlyTheTwoHeadersAndTheWholeFile) {
  const std::string path = file("2024-05-01_10-00-00-front.mp4", 300000);
  HttpSink sink;
  // The escaped %2F must arrive unchanged in the request line, since a presigned query that is
  // decoded or encoded again no longer matches its signature.
  const std::string url = sink.url("/bucket/clip.mp4?X-Amz-Signature=ab%2Fcd&x=1");
  const auto result = upload(path, url);
  EXPECT_EQ(result.dump(), R"({"ok":true})");
  ASSERT_TRUE(sink.wait_for_requests(1, std::chrono::seconds(10)));
  const auto req = sink.requests()[0];
  EXPECT_EQ(req.head.substr(0, req.head.find("\r\n")), "PUT /bucket/clip.mp4?X-Amz-Signature=ab%2Fcd&x=1 HTTP/1.1");
  EXPECT_EQ(testsupport::header_value(req.head, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(testsupport::header_value(req.head, "Content-Length"), "300000");
  // Besides the client's own Host and Accept, nothing: no user agent, no 100-continue, no chunks.
  EXPECT_EQ(testsupport::header_names(req.head),
            (std::vector<std::string>{"host", "accept", "content-type", "content-length"}));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two bodies of 300000 bytes.
  EXPECT_TRUE(req.body == content_);
  // One sample for the whole upload: the gate runs before the transfer, not again for each piece
  // of the body.
  EXPECT_EQ(cpu_.measurements(), 1);
}

TEST_F(UploadTest, AnEmptyFileIsSentWithContentLengthZero) {
  const std::string path = file("empty.sei", 0);
  HttpSink sink;
  EXPECT_EQ(upload(path, sink.url()).dump(), R"({"ok":true})");
  ASSERT_TRUE(sink.wait_for_requests(1, std::chrono::seconds(10)));
  EXPECT_EQ(testsupport::header_value(sink.requests()[0].head, "Content-Length"), "0");
}

// Paths arrive as UTF-8 text on every system; on Windows a plain string would be read in the
// ANSI code page, and a folder of a non-ASCII user name would not be found.
TEST_F(UploadTest, ANonAsciiPathIsReadAsUtf8Text) {
  // u8string() gives UTF-8 on every system, but as char8_t text in C++20, hence the copy into a
  // plain string.
  const auto utf8 = [](const fs::path& p) {
    const auto text = p.u8string();
    return std::string(text.begin(), text.end());
  };
  const fs::path folder = drive_ / fs::path(u8"J\u00f6rg \u6771\u4eac");
  fs::create_directories(folder);
  const fs::path clip = folder / "clip.mp4";
  content_ = testsupport::write_pattern_file(clip, 4096);
  HttpSink sink;
  const auto result = up::upload_file(cpu_, utf8(clip), sink.url(), cancel_, 60, std::vector<std::string>{utf8(drive_)});
  EXPECT_EQ(result.dump(), R"({"ok":true})");
  ASSERT_TRUE(sink.wait_for_requests(1, std::chrono::seconds(10)));
  EXPECT_TRUE(sink.requests()[0].body == content_);
}

// No root list and an empty one both refuse everything; neither means "no restriction". The staged
// file passes only when its folder is listed as a root.
TEST_F(UploadTest, PathsOutsideTheAllowedRootsAreRefused) {
  const std::string on_drive = file("clip.mp4", 10);
  const fs::path staged = staging_ / "minute.fused.sei";
  testsupport::write_file(staged, "fused");
  fs::create_directory(drive_ / "folder.mp4");
  // The tests make no symbolic links on Windows (Wine cannot); the guard's refusal of reparse
  // points is tried in drives_guard_win_test.
  const bool links = platform::os::current_os() != platform::os::Os::windows;
  // The link's target is an allowed file on the drive, so a refusal can only be due to the link
  // itself.
  if (links) fs::create_symlink(on_drive, drive_ / "link.mp4");
  HttpSink sink;
  const std::vector<std::string> drive_only{drive_.string()};
  const std::vector<std::string> with_staging{drive_.string(), staging_.string()};
  struct Case {
    std::string path;
    std::optional<std::vector<std::string>> roots;
    bool ok;
    bool needs_links = false;
  };
  for (const Case& c : {
           Case{on_drive, std::nullopt, false},
           Case{on_drive, std::vector<std::string>{}, false},
           Case{on_drive, drive_only, true},
           Case{staged.string(), drive_only, false},
           Case{staged.string(), with_staging, true},
           Case{(drive_ / "folder.mp4").string(), drive_only, false},
           Case{(drive_ / "link.mp4").string(), drive_only, false, true},
           Case{(drive_ / "missing.mp4").string(), drive_only, false},
       }) {
    // Without this skip the row would still pass, but only because the path doesn't exist, as with
    // missing.mp4.
    if (c.needs_links && !links) continue;
    const auto result = up::upload_file(cpu_, c.path, sink.url(), cancel_, 60, c.roots);
    if (c.ok) {
      EXPECT_EQ(result.dump(), R"({"ok":true})") << c.path;
    } else {
      EXPECT_EQ(result, (up::UploadResult{{"ok", false}, {"reason", kRefused}})) << c.path;
    }
  }
  EXPECT_TRUE(sink.wait_for_requests(2, std::chrono::seconds(10)));
  // Two rows are accepted, so exactly two requests show that no refused path reached the network.
  EXPECT_EQ(sink.requests().size(), 2u);
}

// A server's answer comes after the full body, hence 2000 of 2000; a URL that can't be used fails
// with 0 of 2000.
TEST_F(UploadTest, FailuresAfterTheBodySourceExistsCarryTheByteCountAndTime) {
  const std::string path = file("clip.mp4", 2000);
  HttpSink forbidden({.status = 403, .reason = "Forbidden"});
  HttpSink moved({.status = 302, .reason = "Found"});
  struct Case {
    std::string url;
    std::string reason;
  };
  for (const Case& c : {
           Case{forbidden.url(), "HTTP Error 403: Forbidden (after 2000 of 2000 bytes, 0s)"},
           // Redirects are not followed: the answer itself is the failure.
           Case{moved.url(), "HTTP Error 302: Found (after 2000 of 2000 bytes, 0s)"},
       }) {
    EXPECT_EQ(upload(path, c.url), (up::UploadResult{{"ok", false}, {"reason", c.reason}}));
  }
  // These have a space in the host, no scheme, two schemes other than HTTP, and a port above
  // 65535.
  for (const std::string url : {"http://exa mple.com/x", "not a url", "file:///tmp/zentu-upload-target",
                                "ftp://127.0.0.1/x", "http://127.0.0.1:99999/x"}) {
    const auto result = upload(path, url);
    EXPECT_EQ(result["ok"], false);
    const std::string reason = result.value("reason", "");
    EXPECT_TRUE(reason.ends_with(" (after 0 of 2000 bytes, 0s)")) << url << ": " << reason;
    // The reason must be longer than the suffix alone, so some error text has to precede it,
    // whatever its wording.
    EXPECT_GT(reason.size(), std::string(" (after 0 of 2000 bytes, 0s)").size()) << url;
  }
  // A client that accepted file URLs would have written the body to this path.
  EXPECT_FALSE(fs::exists("/tmp/zentu-upload-target"));
}

TEST_F(UploadTest, TheProxySuffixFollowsTheProxySettingsAtTheMomentOfFailure) {
  const std::string path = file("clip.mp4", 512);
  HttpSink forbidden({.status = 403, .reason = "Forbidden"});
  // An https proxy does not carry this http request, but it is configured, so the suffix shows.
  proxies_.set("HTTPS_PROXY", "http://127.0.0.1:9");
  EXPECT_EQ(upload(path, forbidden.url()),
            (up::UploadResult{{"ok", false}, {"reason", "HTTP Error 403: Forbidden (after 512 of 512 bytes, 0s, via system proxy)"}}));
  EXPECT_TRUE(forbidden.wait_for_requests(1, std::chrono::seconds(10)));
}

TEST_F(UploadTest, TheFileIsOpenedWithoutFollowingALinkAndCheckedOnceOpen) {
  // The guard has checked the path; these cover a file swapped for a link or folder after that.
  const std::string real = file("clip.mp4", 10);
  if (platform::os::current_os() != platform::os::Os::windows) {  // no links made on Windows
    const fs::path link = drive_ / "swapped.mp4";
    fs::create_symlink(real, link);
    // read_whole_file returns the bytes, an error text or NotRegular; std::get throws if another
    // alternative is held, which fails the test.
    EXPECT_EQ(std::get<std::string>(up::detail::read_whole_file(link.string())),
              "[Errno 40] Too many levels of symbolic links: '" + link.string() + "'");
  }
  // A folder gives its own alternative, not an error text, so the caller can tell it from a failed
  // open.
  EXPECT_TRUE(std::holds_alternative<up::detail::NotRegular>(up::detail::read_whole_file(drive_.string())));
  // The path quoted as a Python literal: a Windows path's backslashes doubled.
  std::string quoted_gone = "'";
  for (const char c : (drive_ / "gone.mp4").string()) quoted_gone += c == '\\' ? std::string("\\\\") : std::string(1, c);
  quoted_gone += "'";
  EXPECT_EQ(std::get<std::string>(up::detail::read_whole_file((drive_ / "gone.mp4").string())),
            "[Errno 2] No such file or directory: " + quoted_gone);
  const auto read = up::detail::read_whole_file(real);
  const auto& bytes = std::get<up::detail::Bytes>(read);
  EXPECT_EQ(std::string(bytes.data(), bytes.size()), content_);
}

}  // namespace
