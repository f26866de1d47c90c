// Fuzzes the request reading of the Google sign-in page server: a real attempt
// (open_google_signin, its first free fixed port) whose browser is a stand-in that only notes the
// redirect address, spoken to over TCP; each input is one connection's bytes, "{H}" standing for
// the attempt's Host value. When a post ends the attempt, the next one starts. Invariants:
// - an answer, when there is one, starts with "HTTP/1.0 " and a three-digit status;
// - only a 204 ends the attempt, and only a POST to exactly "/google" for the attempt's Host with
//   its Origin and a body of 1 to 8192 bytes gets it; the attempt's result is the callback
//   result of that body as its Content-Length cuts it;
// - anything else leaves the attempt waiting;
// - the server keeps serving: every 256th input is followed by a GET of the landing page, which
//   must get its 200 and the page.
// The attempts hold one of the three fixed ports while the target runs.
#include <sanitizer/lsan_interface.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "core/signin/signin.h"
#include "core/paths.h"
#include "fuzz/loopback_exchange.h"
#include "util/quoted.h"

namespace ob = core::signin;
using fuzz_loopback::check;

namespace {

// Notes the port of the redirect address the attempt asks the browser to open.
class NotingBrowser : public platform::browser::Browser {
 public:
  bool open(const std::string& url) override {
    static const std::string marker = "redirect_uri=http%3A%2F%2F127.0.0.1%3A";
    const auto at = url.find(marker);
    check(at != std::string::npos, "the sign-in URL carries the loopback redirect");
    std::lock_guard<std::mutex> lock(mutex);
    port = std::stoi(url.substr(at + marker.size()));
    opened.notify_all();
    return true;
  }
  std::mutex mutex;
  std::condition_variable opened;
  int port = 0;
};

// One attempt, waiting on a thread of its own.
class Attempt {
 public:
  // The fixed ports lie in the system's range for outgoing connections, so that a port just
  // given up may for a moment be some client's (parallel workers' among them): a few tries.
  static Attempt* start() {
    for (int tries = 0;; ++tries) {
      auto* attempt = new Attempt();
      if (attempt->port() != 0) return attempt;
      if (tries == 100) {
        std::fprintf(stderr, "no Google loopback port is free: %s\n", attempt->result_.dump().c_str());
        std::abort();
      }
      delete attempt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  Attempt() {
    thread_ = std::thread([this] {
      // What the waiting call holds lives until the attempt ends, referred to from this thread's
      // stack only, which the leak check between inputs does not see while the thread waits.
      __lsan_disable();
      ob::SignInResult result = ob::SignIn(browser_).open_google_signin("https://accounts.invalid/o?client_id=z", 1e6);
      __lsan_enable();
      std::lock_guard<std::mutex> lock(browser_.mutex);
      result_ = std::move(result);
      done_ = true;
      browser_.opened.notify_all();
    });
    std::unique_lock<std::mutex> lock(browser_.mutex);
    browser_.opened.wait(lock, [this] { return browser_.port != 0 || done_; });
    host = "127.0.0.1:" + std::to_string(browser_.port);
  }
  ~Attempt() {
    // Only an attempt that has ended is let go (the server's stop waits for a post otherwise).
    thread_.join();
  }

  bool done() {
    std::lock_guard<std::mutex> lock(browser_.mutex);
    return done_;
  }
  // The result, once the attempt has ended within a short wait; aborts otherwise.
  ob::SignInResult result() {
    std::unique_lock<std::mutex> lock(browser_.mutex);
    check(browser_.opened.wait_for(lock, fuzz_loopback::kAnswerLimit, [this] { return done_; }),
          "an accepted post ends the attempt");
    return result_;
  }
  int port() const { return browser_.port; }

  std::string host;

 private:
  NotingBrowser browser_;
  std::thread thread_;
  bool done_ = false;
  ob::SignInResult result_;
};

Attempt* attempt = nullptr;
std::string previous_request;  // for the report when an attempt ended unseen

void check_post(const std::string& request, const ob::SignInResult& result) {
  const auto req = fuzz_loopback::read_request(request);
  check(req.method == "POST", "only a POST ends the attempt");
  check(req.head_complete, "only a complete head ends the attempt");
  check(req.target == ob::GOOGLE_LOOPBACK_PATH, "only a post to exactly /google ends the attempt");
  check(req.has("host", attempt->host), "only a post for the attempt's Host ends it");
  check(req.has("origin", "http://" + attempt->host), "only a post from the attempt's origin ends it");
  bool length_ok = false;
  for (const long long n : req.lengths()) length_ok = length_ok || (n > 0 && n <= static_cast<long long>(ob::GOOGLE_MAX_BODY));
  check(length_ok, "only a post of 1 to 8192 bytes ends the attempt");
  if (const auto bodies = req.bodies(static_cast<long long>(ob::GOOGLE_MAX_BODY))) {
    bool matched = false;
    for (const std::string& body : *bodies) {
      matched = matched || (!body.empty() && ob::_callback_result(ob::_decode_utf8_replacing(body)) == result);
    }
    check(matched, "the attempt's result is that of the posted body");
  }
}

// The attempt must still be waiting unless the last request got a 204.
void check_waiting() {
  if (!attempt->done()) return;
  std::fprintf(stderr, "the attempt ended after this request, answered other than 204:\n%s\n",
               util::quoted_literal(previous_request).c_str());
  fuzz_loopback::fail("only a 204 ends the attempt");
}

void check_still_serving() {
  check_waiting();
  const std::string get = "GET /google?code=1 HTTP/1.1\r\nHost: " + attempt->host + "\r\nConnection: close\r\n\r\n";
  const std::string answer = fuzz_loopback::exchange(attempt->port(), get);
  check(fuzz_loopback::answer_status(answer) == 200, "the server still answers a GET of the landing page");
  check(answer.size() >= ob::GOOGLE_PAGE.size() &&
            answer.compare(answer.size() - ob::GOOGLE_PAGE.size(), std::string::npos, ob::GOOGLE_PAGE) == 0,
        "the landing page is served whole");
  check(!attempt->done(), "a GET leaves the attempt waiting");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_loopback::use_private_home("google");
  attempt = Attempt::start();  // lives while the target runs; its port is closed at exit
  fuzz_loopback::on_refused = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::fprintf(stderr, "attempt ended: %d; the request before:\n%s\n", attempt->done() ? 1 : 0,
                 util::quoted_literal(previous_request).c_str());
  };
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::uint64_t count = 0;
  check_waiting();
  const std::string request =
      fuzz_loopback::expand(std::string_view(reinterpret_cast<const char*>(data), size), attempt->host, "");
  const auto status = fuzz_loopback::answer_status(fuzz_loopback::exchange(attempt->port(), request));
  if (status == 204) {
    check_post(request, attempt->result());
    delete attempt;
    attempt = Attempt::start();
  } else {
    previous_request = request;
  }
  if (++count % 256 == 0) check_still_serving();
  return 0;
}
