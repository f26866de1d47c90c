#pragma once
// The program's one HTTP client. A request is a value; `perform` sends it and pushes the answer
// to callbacks on the calling thread, a `Stream` opens it and lets the caller pull the body.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/tls_context.h"

namespace net {

// Which proxy carries a request.
enum class Proxy {
  system,  // the one system_proxy names for the URL's scheme, except for the hosts of no_proxy
  none,    // never one, whatever the environment says
};

struct Request {
  std::string url;
  // Head lines of our own, "Name: value"; "Name:" drops one the client would add. Every request
  // already carries an empty Expect, so a body follows its head at once, with no 100-continue wait.
  std::vector<std::string> headers;
  // Sent to a proxy as well, unlike `headers`; empty: none.
  std::string user_agent;
  // The trust store for HTTPS, server and proxy alike; none: the server is spoken to over plain
  // HTTP only.
  const TlsContext* tls = nullptr;
  bool https_only = false;   // with `tls`: no plain HTTP, redirects included
  long max_redirects = 0;    // followed; 0: a redirect is the answer
  bool http_1_1 = false;     // never HTTP/2, so every status line keeps its reason phrase
  Proxy proxy = Proxy::system;
  // Zero: no limit of that kind (libcurl's own 300 seconds for connecting).
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  std::chrono::seconds stall_timeout{0};  // less than a byte a second over this long ends it

  // The body: none (a GET); the bytes of a POST, which must outlive the request's sending; or a
  // PUT of `size` bytes (the Content-Length) that `read` hands over block by block.
  std::optional<std::string_view> post;
  struct Put {
    std::uint64_t size = 0;
    std::size_t block = 0;  // bytes asked of `read` at a time; 0: libcurl's choice
    // Copies up to `n` bytes to `out` and returns how many; 0 once all is handed over.
    std::function<std::size_t(char* out, std::size_t n)> read;
  };
  std::optional<Put> put;
};

// What a transfer has moved so far: body bytes of the answer, and request body bytes written to
// the connection.
struct Progress {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};

// The callbacks of `perform`. Each returns false to end the transfer there; an exception thrown
// by one (or by the request's `read`) ends it too and passes on out of `perform`.
struct Handlers {
  // Each line of each head the server sends, line break included; a proxy's answers to CONNECT
  // are not shown.
  std::function<bool(std::string_view line, const Progress&)> on_header;
  // The answer's body as it comes; unset: it is dropped.
  std::function<bool(std::string_view bytes)> on_body;
  // Called often during the transfer, also while nothing moves.
  std::function<bool(const Progress&)> on_progress;
};

struct Result {
  int code = 0;        // libcurl's code: 0 when the transfer ran to its end
  std::string error;   // the text of what went wrong; empty when code is 0
  long status = 0;     // the status of the last head that came, 0 when none did
  bool ok() const { return code == 0; }
};

// Sends the request and waits for the end of the answer. A request that cannot be set up (no
// memory, an option this libcurl lacks) is a failed result like any transfer failure.
Result perform(const Request& request, const Handlers& handlers = {});

// A failure of a Stream: set-up, connection, TLS, a time-out, a body cut short.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A GET whose answer is taken on the caller's thread: its head when it opens, its body in bounded
// reads. The heads of redirects it follows do not count; the final answer's does.
class Stream {
 public:
  // Sends the request and waits for the head of the final answer, at most `head_timeout` with no
  // head line arriving. The request is not needed afterwards. Throws Error.
  Stream(const Request& request, std::chrono::duration<double> head_timeout);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  long status() const;
  // A header of the final answer by name, any letter case.
  std::optional<std::string> header(const std::string& name) const;
  // Between 1 and n bytes of the body, or "" at its end; waits at most `timeout` for data.
  // Throws Error on a broken connection, a short body or no data in time.
  std::string read(std::size_t n, std::chrono::duration<double> timeout);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The system's proxy for a URL scheme ("http", "https"), from the environment the way curl and
// most tools read it: https_proxy, HTTPS_PROXY, then all_proxy, ALL_PROXY (for http only the
// lower-case http_proxy, since HTTP_PROXY can be set by a CGI request header). Empty: none.
std::string system_proxy(const std::string& scheme);

// Why `url` cannot be requested: it does not parse ("URL rejected: ..."), or its scheme is
// neither http nor https ("unknown url type: 'ftp'"). Nothing when it can.
std::optional<std::string> url_refusal(const std::string& url);

}  // namespace net
