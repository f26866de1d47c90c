// A Stream drives libcurl's multi interface one bounded read at a time, so that every read of
// the body asks for at most a given number of bytes and waits at most the given time.
#include <algorithm>
#include <cctype>

#include "net/handle.h"
#include "net/http.h"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// At least 1: a remaining 0.4 ms would be cut to 0, and polling with 0 returns at once, turning
// the wait into a busy loop.
long millis(Seconds s) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s).count();
  return static_cast<long>(std::max<long long>(ms, 1));
}

struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Keeps an easy handle added to a multi handle for its own life; removed before either is
// cleaned up, also when the stream's set-up throws half-way.
class MultiMembership {
 public:
  MultiMembership(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    // Throwing from the constructor skips the destructor, so a handle that was not added is not
    // removed either.
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) throw Error("cannot set up an HTTP request");
  }
  ~MultiMembership() { curl_multi_remove_handle(multi_, easy_); }
  MultiMembership(const MultiMembership&) = delete;
  MultiMembership& operator=(const MultiMembership&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

}  // namespace

struct Stream::State {
  // Neither failure throws here; Stream's constructor checks both `multi` and the easy handle
  // before it starts anything.
  explicit State(const Request& request) : multi(curl_multi_init()), easy(request) {}

  static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<State*>(self_ptr);
    const size_t n = size * count;
    // Needed besides on_header: a redirect that is not followed has a Location and leaves
    // head_done unset there, so its first body bytes end the wait.
    self->head_done = true;
    // Hold at most one delivery; the next waits (paused) until this one has been read.
    if (self->pos < self->buffer.size()) {
      // libcurl keeps the refused bytes and delivers them again after resume(), so nothing is
      // lost.
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->buffer.assign(data, n);
    self->pos = 0;
    return n;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<State*>(self_ptr);
    const size_t n = size * count;
    const std::string line(data, n);
    self->last_activity = Clock::now();
    if (line.rfind("HTTP/", 0) == 0) {
      self->headers.clear();  // a new answer of a redirect chain
      return n;
    }
    if (line == "\r\n" || line == "\n") {
      const long code = self->status();
      const bool redirect = code >= 300 && code < 400 && self->header("location").has_value();
      // Interim 1xx heads and redirects do not end the wait. For a 302 with Location followed by a
      // 200, the first blank line changes nothing and the second sets head_done.
      if (code >= 200 && !redirect) self->head_done = true;
      return n;
    }
    const auto colon = line.find(':');
    if (colon != std::string::npos)
      self->headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
    return n;
  }

  long status() const {
    long code = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  std::optional<std::string> header(const std::string& name) const {
    const std::string key = lower(name);
    // With duplicate names the first one received wins.
    for (const auto& [k, v] : headers)
      if (k == key) return v;
    return std::nullopt;
  }

  void resume() {
    if (!paused) return;
    // Cleared before the call, because curl_easy_pause may run on_body at once and that may pause
    // again; clearing it afterwards would wipe out the new pause.
    paused = false;
    curl_easy_pause(easy.get(), CURLPAUSE_CONT);
  }

  // Makes one round of progress and may return with nothing new, so callers loop and check their
  // own time limit.
  void pump(Seconds wait) {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    collect();
    if (done || pos < buffer.size()) return;
    // Capped so that callers soon look at their limit again: 5 s left polls for at most 100 ms, 30
    // ms left for 30.
    const long ms = std::min<long>(millis(wait), 100);
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(ms), nullptr);
    curl_multi_perform(multi.get(), &running);
    collect();
  }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) {
        // Says only that the transfer is over; the buffer may still hold unread bytes.
        done = true;
        result = msg->data.result;
      }
    }
  }

  // The limit is on silence, not on the total: with 5 s, header lines at 4 s and 8 s each restart
  // the wait.
  void wait_for_head(Seconds timeout) {
    last_activity = Clock::now();
    while (!head_done && !done) {
      const Seconds idle = Clock::now() - last_activity;
      if (idle >= timeout) throw Error("timed out waiting for the response");
      pump(timeout - idle);
    }
    if (done && result != CURLE_OK) throw Error(easy.error_text(result));
  }

  // Destroyed in reverse: the membership ends before the easy handle, which goes before the multi.
  std::unique_ptr<CURLM, MultiCleanup> multi;
  detail::Handle easy;
  std::optional<MultiMembership> membership;
  Clock::time_point last_activity;
  // The unread bytes are those from `pos` on; on_body replaces the content only once `pos` has
  // reached the end.
  std::string buffer;
  std::size_t pos = 0;
  bool paused = false;
  bool head_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::vector<std::pair<std::string, std::string>> headers;
};

Stream::Stream(const Request& request, std::chrono::duration<double> head_timeout)
    : state_(std::make_unique<State>(request)) {
  State& s = *state_;
  if (!s.multi) throw Error("cannot set up an HTTP request");
  // libcurl keeps the address of `s`, which stays valid because the State lives on the heap and is
  // not moved.
  s.easy.set(CURLOPT_WRITEFUNCTION, &State::on_body);
  s.easy.set(CURLOPT_WRITEDATA, &s);
  s.easy.set(CURLOPT_HEADERFUNCTION, &State::on_header);
  s.easy.set(CURLOPT_HEADERDATA, &s);
  if (const auto& failure = s.easy.setup_failure()) throw Error(failure->error);
  // Added only after the set-up check, so a handle with a missing option does not start.
  s.membership.emplace(s.multi.get(), s.easy.get());
  s.wait_for_head(head_timeout);
}

Stream::~Stream() = default;

long Stream::status() const { return state_->status(); }

std::optional<std::string> Stream::header(const std::string& name) const { return state_->header(name); }

std::string Stream::read(std::size_t n, std::chrono::duration<double> timeout) {
  State& s = *state_;
  // This "" does not signal the end of the body, unlike the one returned once the transfer is
  // done.
  if (n == 0) return "";
  const auto started = Clock::now();
  while (true) {
    if (s.pos < s.buffer.size()) {
      // Hands out what is there without waiting to fill `n`: 10 buffered bytes read with n = 4
      // come as 4, 4 and 2.
      const std::size_t take = std::min(n, s.buffer.size() - s.pos);
      std::string out = s.buffer.substr(s.pos, take);
      s.pos += take;
      if (s.pos == s.buffer.size()) {
        // Emptied before resume(), which may put the next delivery into the buffer at once;
        // clearing later would drop it.
        s.buffer.clear();
        s.pos = 0;
        s.resume();
      }
      return out;
    }
    if (s.paused) {
      s.resume();
      continue;
    }
    // Tested after the buffer, so bytes that arrived before a failure are handed over before the
    // error is thrown.
    if (s.done) {
      if (s.result != CURLE_OK) throw Error(s.easy.error_text(s.result));
      return "";
    }
    // Counted from the start of this call, so each read gets the full timeout afresh.
    const Seconds waited = Clock::now() - started;
    if (waited >= timeout) throw Error("timed out: no data within the receive timeout");
    s.pump(timeout - waited);
  }
}

}  // namespace net
