// The self-update's HTTP client: libcurl driven one bounded read at a time, so that every read
// of the body asks for at most a given number of bytes and waits at most the receive timeout.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

#include "net/tls_context.h"
#include "core/updater/internal.h"

namespace core::updater {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

long millis(Seconds s) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s).count();
  return static_cast<long>(std::max<long long>(ms, 1));
}

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Keeps an easy handle added to a multi handle for its own life; removed before either is
// cleaned up, also when the response's set-up throws half-way.
class MultiMembership {
 public:
  MultiMembership(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) throw HttpError("cannot set up an HTTP request");
  }
  ~MultiMembership() { curl_multi_remove_handle(multi_, easy_); }
  MultiMembership(const MultiMembership&) = delete;
  MultiMembership& operator=(const MultiMembership&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

class CurlResponse : public Response {
 public:
  CurlResponse(const std::string& url, const std::string& ua, Seconds timeout) : timeout_(timeout) {
    global_init();
    easy_.reset(curl_easy_init());
    multi_.reset(curl_multi_init());
    if (!easy_ || !multi_) throw HttpError("cannot set up an HTTP request");
    errbuf_[0] = 0;
    CURL* e = easy_.get();
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_USERAGENT, ua.c_str());
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 5L);
    // The update server is reached over HTTPS only, redirects included.
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    if (storage::apply_tls(e, storage::SSL_CONTEXT()) != CURLE_OK) throw HttpError("cannot apply the TLS settings");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, millis(timeout));
    set(CURLOPT_ERRORBUFFER, errbuf_);
    set(CURLOPT_WRITEFUNCTION, &CurlResponse::on_body);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_HEADERFUNCTION, &CurlResponse::on_header);
    set(CURLOPT_HEADERDATA, this);
    membership_.emplace(multi_.get(), e);
    receive_timeout_ = timeout;
    wait_for_head();
  }

  std::string read(std::size_t n) override {
    if (n == 0) return "";
    const auto started = Clock::now();
    while (true) {
      if (pos_ < buffer_.size()) {
        const std::size_t take = std::min(n, buffer_.size() - pos_);
        std::string out = buffer_.substr(pos_, take);
        pos_ += take;
        if (pos_ == buffer_.size()) {
          buffer_.clear();
          pos_ = 0;
          resume();
        }
        return out;
      }
      if (paused_) {
        resume();
        continue;
      }
      if (done_) {
        if (result_ != CURLE_OK) throw HttpError(error_text());
        return "";
      }
      const Seconds waited = Clock::now() - started;
      if (waited >= receive_timeout_) throw HttpError("timed out: no data within the receive timeout");
      pump(receive_timeout_ - waited);
    }
  }

  void set_receive_timeout(Seconds timeout) override { receive_timeout_ = timeout; }

  std::optional<std::string> header(const std::string& name) override {
    const std::string key = lower(name);
    for (const auto& [k, v] : headers_)
      if (k == key) return v;
    return std::nullopt;
  }

 private:
  // An option that does not take (an old libcurl, no memory) would quietly change what the
  // request is allowed to do, so it ends the set-up.
  template <typename Value>
  void set(CURLoption option, Value value) {
    const CURLcode rc = curl_easy_setopt(easy_.get(), option, value);
    if (rc != CURLE_OK) throw HttpError(std::string("cannot set up an HTTP request: ") + curl_easy_strerror(rc));
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    const size_t n = size * count;
    self->head_done_ = true;
    // Hold at most one delivery; the next waits (paused) until this one has been read.
    if (self->pos_ < self->buffer_.size()) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->buffer_.assign(data, n);
    self->pos_ = 0;
    return n;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    const size_t n = size * count;
    const std::string line(data, n);
    self->last_activity_ = Clock::now();
    if (line.rfind("HTTP/", 0) == 0) {
      self->headers_.clear();  // a new response of a redirect chain
      return n;
    }
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self->easy_.get(), CURLINFO_RESPONSE_CODE, &code);
      const bool redirect = code >= 300 && code < 400 && self->header("location").has_value();
      if (code >= 200 && !redirect) self->head_done_ = true;
      return n;
    }
    const auto colon = line.find(':');
    if (colon != std::string::npos)
      self->headers_.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
    return n;
  }

  void resume() {
    if (!paused_) return;
    paused_ = false;
    curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
  }

  void pump(Seconds wait) {
    int running = 0;
    curl_multi_perform(multi_.get(), &running);
    collect();
    if (done_ || pos_ < buffer_.size()) return;
    const long ms = std::min<long>(millis(wait), 100);
    curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(ms), nullptr);
    curl_multi_perform(multi_.get(), &running);
    collect();
  }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
  }

  std::string error_text() const {
    std::string text = errbuf_[0] ? errbuf_ : curl_easy_strerror(result_);
    return text;
  }

  void wait_for_head() {
    last_activity_ = Clock::now();
    while (!head_done_ && !done_) {
      const Seconds idle = Clock::now() - last_activity_;
      if (idle >= timeout_) throw HttpError("timed out waiting for the response");
      pump(timeout_ - idle);
    }
    if (done_ && result_ != CURLE_OK) throw HttpError(error_text());
    long code = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code > 299) throw HttpError("HTTP Error " + std::to_string(code));
  }

  // Destroyed in reverse: the membership ends before the easy handle, which goes before the multi.
  std::unique_ptr<CURLM, MultiCleanup> multi_;
  std::unique_ptr<CURL, EasyCleanup> easy_;
  std::optional<MultiMembership> membership_;
  char errbuf_[CURL_ERROR_SIZE];
  Seconds timeout_;
  Seconds receive_timeout_{0};
  Clock::time_point last_activity_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool paused_ = false;
  bool head_done_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace

std::unique_ptr<Response> _open(const std::string& url, const std::string& ua, Seconds timeout) {
  return std::make_unique<CurlResponse>(url, ua, timeout);
}

void _set_response_timeout(Response& response, Seconds timeout) { response.set_receive_timeout(timeout); }

std::string _fetch_limited(const std::string& url, const std::string& ua, std::int64_t byte_limit,
                           Clock::time_point deadline, Seconds idle_timeout) {
  const auto expired = [] { return UpdateError("update fetch exceeded its total deadline"); };
  Seconds remaining = deadline - Clock::now();
  if (remaining.count() <= 0) throw expired();
  auto response = _open(url, ua, std::min(idle_timeout, remaining));
  std::string body;
  while (true) {
    remaining = deadline - Clock::now();
    if (remaining.count() <= 0) throw expired();
    _set_response_timeout(*response, std::min(idle_timeout, remaining));
    const auto want = std::min<std::int64_t>(FETCH_CHUNK, byte_limit + 1 - static_cast<std::int64_t>(body.size()));
    const std::string chunk = response->read(static_cast<std::size_t>(want));
    if (Clock::now() > deadline) throw expired();
    if (chunk.empty()) return body;
    body += chunk;
    if (static_cast<std::int64_t>(body.size()) > byte_limit)
      throw UpdateError("update fetch exceeded its " + std::to_string(byte_limit) + "-byte limit");
  }
}

}  // namespace core::updater
