// The self-update's HTTP client: a net::Stream read one bounded read at a time, so that every
// read of the body asks for at most a given number of bytes and waits at most the receive timeout.
#include <algorithm>
#include <optional>

#include "core/updater/internal.h"
#include "net/http.h"

namespace core::updater {
namespace {

// The client's failures are this module's HttpError.
template <class Call>
auto translated(Call&& call) {
  // Only net::Error is converted; any other exception passes through unchanged.
  try {
    return call();
  } catch (const net::Error& e) {
    throw HttpError(e.what());
  }
}

net::Request get_request(const std::string& url, const std::string& ua, Seconds timeout) {
  net::Request request;
  request.url = url;
  request.user_agent = ua;
  request.tls = &net::SSL_CONTEXT();
  // The update server is reached over HTTPS only, redirects included.
  request.https_only = true;
  request.max_redirects = 5;
  // The cast drops fractions of a millisecond, so 0.0004 s would become 0; the lower bound makes
  // it 1 ms.
  request.connect_timeout =
      std::max(std::chrono::duration_cast<std::chrono::milliseconds>(timeout), std::chrono::milliseconds(1));
  return request;
}

class StreamResponse : public Response {
 public:
  // The connection is opened while the members are initialised, so an object that exists has an
  // open stream and a status in 200..299. If the status test throws, the finished stream_ member
  // is still destroyed.
  StreamResponse(const std::string& url, const std::string& ua, Seconds timeout)
      : receive_timeout_(timeout),
        stream_(translated([&] { return net::Stream(get_request(url, ua, timeout), timeout); })) {
    const long code = stream_.status();
    if (code < 200 || code > 299) throw HttpError("HTTP Error " + std::to_string(code));
  }

  std::string read(std::size_t n) override {
    // The timeout is looked up at each read, so a new value counts from the next read on.
    return translated([&] { return stream_.read(n, receive_timeout_); });
  }

  void set_receive_timeout(Seconds timeout) override { receive_timeout_ = timeout; }

  std::optional<std::string> header(const std::string& name) override { return stream_.header(name); }

 private:
  Seconds receive_timeout_;
  net::Stream stream_;
};

}  // namespace

std::unique_ptr<Response> _open(const std::string& url, const std::string& ua, Seconds timeout) {
  return std::make_unique<StreamResponse>(url, ua, timeout);
}

void _set_response_timeout(Response& response, Seconds timeout) { response.set_receive_timeout(timeout); }

// Returns the whole body or throws; a partial body is not handed out. A body of exactly byte_limit
// bytes is accepted.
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
    // The wait shrinks as the deadline nears: with 60 s of idle time allowed but 5 s left, this
    // read waits at most 5 s.
    _set_response_timeout(*response, std::min(idle_timeout, remaining));
    // Asking for one byte beyond the limit is what reveals an oversized body. With a limit of 1024
    // the first read asks for 1025 bytes; once 1024 are held the next asks for 1, and "" means the
    // body fitted while a byte means it is too long.
    const auto want = std::min<std::int64_t>(FETCH_CHUNK, byte_limit + 1 - static_cast<std::int64_t>(body.size()));
    const std::string chunk = response->read(static_cast<std::size_t>(want));
    // Tested before the chunk is looked at, so even a body that ended normally is refused when its
    // last read finished late.
    if (Clock::now() > deadline) throw expired();
    if (chunk.empty()) return body;
    body += chunk;
    if (static_cast<std::int64_t>(body.size()) > byte_limit)
      throw UpdateError("update fetch exceeded its " + std::to_string(byte_limit) + "-byte limit");
  }
}

}  // namespace core::updater
