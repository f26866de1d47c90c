// Cancellation of uploads through the caller's one cancel event: in the middle of a large body
// sent to a deliberately slow server, while waiting for the CPU load to fall, and for several
// uploads at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/storage/s3_upload.h"
#include "fixtures/http_sink.h"
#include "fixtures/upload_helpers.h"
#include "support/test_env.h"

namespace up = core::storage::s3_upload;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HttpSink;
using testsupport::PacedCpu;

namespace {

const up::UploadResult kCancelled{{"ok", false}, {"reason", "cancelled"}};

// A server that takes about 1.6 MB a second through a small receive window.
HttpSink::Options slow_server() {
  HttpSink::Options o;
  o.read_block = 16 * 1024;
  o.pause = 10ms;
  o.receive_buffer = 64 * 1024;
  o.keep_body = false;
  return o;
}

class CancelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testsupport::ensure_ca_bundle(); }
  CancelTest() : drive_(fs::canonical(dir_.path())) {}

  std::string clip(const std::string& name, std::size_t size) {
    const fs::path p = drive_ / name;
    testsupport::write_pattern_file(p, size);
    return p.string();
  }
  up::UploadResult upload(const platform::sysstats::SysStats& stats, const std::string& path, const std::string& url) {
    return up::upload_file(stats, path, url, cancel_, 60, std::vector<std::string>{drive_.string()});
  }

  testsupport::TempDir dir_;
  testsupport::ScopedProxyEnv proxies_;
  fs::path drive_;
  PacedCpu idle_{5.0};
  util::Event cancel_;
};

TEST_F(CancelTest, ACancelInTheMiddleOfTheBodyReturnsCancelledAndStopsSending) {
  constexpr std::size_t kSize = 64 * 1024 * 1024;
  const std::string path = clip("big.mp4", kSize);
  HttpSink server(slow_server());
  up::UploadResult result;
  std::thread t([&] { result = upload(idle_, path, server.url()); });
  ASSERT_TRUE(server.wait_for_bytes(1024 * 1024, 60s));
  const auto set_at = std::chrono::steady_clock::now();
  cancel_.set();
  t.join();
  EXPECT_EQ(result, kCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - set_at, 10s);
  ASSERT_TRUE(server.wait_for_requests(1, 30s));
  EXPECT_FALSE(server.requests()[0].complete);
  EXPECT_LT(server.bytes_received(), kSize / 2);
}

TEST_F(CancelTest, OneEventStopsEveryRunningAndWaitingUploadAndLaterOnesUntilCleared) {
  constexpr int kRunning = 4;
  constexpr std::size_t kSize = 32 * 1024 * 1024;
  HttpSink server(slow_server());
  PacedCpu busy(100.0);
  std::vector<std::string> paths;
  for (int i = 0; i < kRunning; ++i) paths.push_back(clip("clip" + std::to_string(i) + ".mp4", kSize));
  const std::string waiting_path = clip("waiting.mp4", 1000);

  std::vector<up::UploadResult> results(kRunning + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRunning; ++i) {
    threads.emplace_back([&, i] { results[i] = upload(idle_, paths[i], server.url("/clip" + std::to_string(i))); });
  }
  threads.emplace_back([&] { results[kRunning] = upload(busy, waiting_path, server.url("/waiting")); });
  ASSERT_TRUE(server.wait_for_bytes(4 * 1024 * 1024, 60s));
  cancel_.set();
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, kCancelled);
  ASSERT_TRUE(server.wait_for_requests(kRunning, 30s));
  for (const auto& req : server.requests()) EXPECT_FALSE(req.complete) << req.head;

  // Still set: a new upload stops at once; once cleared, uploads go through again.
  EXPECT_EQ(upload(idle_, waiting_path, server.url("/after")), kCancelled);
  cancel_.clear();
  HttpSink quick;
  EXPECT_EQ(upload(idle_, waiting_path, quick.url("/after")).dump(), R"({"ok":true})");
}

TEST_F(CancelTest, AnUploadWhoseBodyIsHandedOverCompletesOnItsOwn) {
  HttpSink::Options o;
  o.answer_delay = 1500ms;
  HttpSink server(o);
  const std::string path = clip("small.sei", 4000);
  up::UploadResult result;
  std::thread t([&] { result = upload(idle_, path, server.url()); });
  ASSERT_TRUE(server.wait_for_bytes(4000, 60s));
  cancel_.set();
  t.join();
  EXPECT_EQ(result.dump(), R"({"ok":true})");
}

}  // namespace
