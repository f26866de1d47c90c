// Cancellation of uploads through the caller's one cancel event: in the middle of a large body
// sent to a deliberately slow server, while waiting for the CPU load to fall, and for several
// uploads at once; and what could hold an upload beyond any cancel: an answer whose body never
// ends, a FIFO put at the path after the check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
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

TEST_F(CancelTest, TheAnswerEndsTheUploadAtItsHeadWhileItsBodyIsStillComing) {
  // The server would take about 40 seconds to send the body it declares.
  struct Case {
    int status;
    const char* reason_phrase;
    const char* result;
  } cases[] = {
      {200, "OK", R"({"ok":true})"},
      {403, "Forbidden", R"x({"ok":false,"reason":"HTTP Error 403: Forbidden (after 4000 of 4000 bytes, 0s)"})x"},
  };
  const std::string path = clip("small.mp4", 4000);
  for (const auto& c : cases) {
    HttpSink::Options o;
    o.status = c.status;
    o.reason = c.reason_phrase;
    o.answer_body_bytes = 2000;
    o.answer_body_pause = 20ms;
    HttpSink server(o);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(upload(idle_, path, server.url()).dump(), c.result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.status;
    EXPECT_LT(server.answer_body_sent(), 200u) << c.status;
    ASSERT_TRUE(server.wait_for_requests(1, 30s));
    EXPECT_TRUE(server.requests()[0].complete) << c.status;
  }
}

TEST_F(CancelTest, AFifoPutAtThePathAfterTheCheckIsRefusedWithoutWaitingForAWriter) {
  const std::string path = clip("swapped.mp4", 1000);
  HttpSink server;
  PacedCpu busy(100.0);
  std::promise<up::UploadResult> done;
  auto result = done.get_future();
  std::thread t([&] { done.set_value(upload(busy, path, server.url())); });
  // The guard has passed the file once the CPU gate measures; the FIFO takes its place then.
  while (busy.measurements() == 0) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  busy.set_load(0.0);
  const bool answered = result.wait_for(10s) == std::future_status::ready;
  if (!answered) {
    // An open waiting for a writer: give it one and an end so the thread can finish.
    const int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
  }
  t.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(result.get().dump(), R"({"ok":false,"reason":"path is not a regular file on an external drive"})");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
