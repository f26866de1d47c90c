#include "core/wallet/server.h"

#include <openssl/crypto.h>

#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "util/json_text.h"
#include "util/utf8.h"

namespace core::wallet::server {
namespace {

// The shared HTTP/1.0 stream of one accepted connection; once dropped or timed out, nothing more
// is written.
class Connection : public platform::loopback_listener::Http10Stream {
 public:
  using Http10Stream::Http10Stream;

  bool is_writable() const override { return !silent() && Http10Stream::is_writable(); }

  ssize_t write(const char* ptr, size_t size) override {
    if (silent()) return -1;
    return Http10Stream::write(ptr, size);
  }

  // Up to `length` body bytes (fewer when the peer ends the connection first); nothing when the
  // read time limit passes first.
  std::optional<std::string> read_body(std::size_t length) {
    std::string body(length, '\0');
    std::size_t got = 0;
    while (got < length) {
      const ssize_t n = read(body.data() + got, length - got);
      if (n < 0) return timed_out() ? std::nullopt : std::optional<std::string>(body.substr(0, got));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    body.resize(got);
    return body;
  }

  bool dropped = false;  // the handler ended the request without an answer

 private:
  bool silent() const { return dropped || timed_out(); }
};

// The connection the current thread serves: every connection has a thread of its own, and the
// library hands the handler only the parsed request.
thread_local Connection* current_connection = nullptr;

// Ends a request's handling without an answer.
struct DropConnection {};

// JSON text in UTF-8, UTF-16 or UTF-32 (with or without a byte-order mark) as UTF-8; nothing
// when the bytes are not valid in the encoding they show.
std::optional<std::string> to_utf8(const std::string& raw) {
  const auto b = [&](std::size_t i) { return i < raw.size() ? static_cast<unsigned char>(raw[i]) : 0x100u; };
  int width = 1;
  bool big = false;
  std::size_t skip = 0;
  if (b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) {
    skip = 3;
  } else if (b(0) == 0xFF && b(1) == 0xFE && b(2) == 0 && b(3) == 0) {
    width = 4, skip = 4;
  } else if (b(0) == 0 && b(1) == 0 && b(2) == 0xFE && b(3) == 0xFF) {
    width = 4, big = true, skip = 4;
  } else if (b(0) == 0xFF && b(1) == 0xFE) {
    width = 2, skip = 2;
  } else if (b(0) == 0xFE && b(1) == 0xFF) {
    width = 2, big = true, skip = 2;
  } else if (raw.size() >= 4 && b(0) == 0) {
    width = b(1) == 0 ? 4 : 2, big = true;
  } else if (raw.size() >= 4 && b(1) == 0) {
    width = (b(2) == 0 && b(3) == 0) ? 4 : 2;
  } else if (raw.size() == 2 && (b(0) == 0 || b(1) == 0)) {
    width = 2, big = b(0) == 0;
  }
  if (width == 1) return raw.substr(skip);
  if ((raw.size() - skip) % width != 0) return std::nullopt;
  std::string out;
  const auto unit = [&](std::size_t at) {
    char32_t v = 0;
    for (int k = 0; k < width; ++k) {
      const char32_t byte = static_cast<unsigned char>(raw[at + (big ? k : width - 1 - k)]);
      v = (v << 8) | byte;
    }
    return v;
  };
  for (std::size_t i = skip; i < raw.size(); i += width) {
    char32_t c = unit(i);
    if (width == 2 && c >= 0xD800 && c <= 0xDBFF) {
      if (i + 2 >= raw.size()) return std::nullopt;
      const char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return std::nullopt;
    }
    if (c > 0x10FFFF) return std::nullopt;
    util::utf8::append(out, c);
  }
  return out;
}

// The handling of one request, bound to one attempt.
class Handler {
 public:
  Handler(Attempt& attempt, Connection& connection, const httplib::Request& req, httplib::Response& res)
      : attempt_(attempt), connection_(connection), req_(req), res_(res) {}

  void handle() {
    if (req_.method == "GET") {
      do_GET();
    } else if (req_.method == "POST") {
      do_POST();
    } else {
      _reply(501);
    }
  }

 private:
  bool _host_ok() const { return req_.get_header_value("Host") == attempt_.host; }

  void _reply(int status, const std::string& body = "", const std::string& ctype = "text/plain") {
    res_.status = status;
    res_.set_header("Content-Type", ctype);
    res_.set_header("Cache-Control", "no-store");
    res_.body = body;
  }

  // The raw target is the prefix followed by exactly the nonce. Text after the prefix that is
  // not ASCII cannot be compared and ends the request without an answer.
  bool _nonce_ok(const std::string& path, const std::string& prefix) const {
    if (path.rfind(prefix, 0) != 0) return false;
    const std::string rest = path.substr(prefix.size());
    for (const char c : rest) {
      if (static_cast<unsigned char>(c) >= 0x80) throw DropConnection{};
    }
    const std::string& nonce = attempt_.nonce;
    return rest.size() == nonce.size() && CRYPTO_memcmp(rest.data(), nonce.data(), nonce.size()) == 0;
  }

  void do_GET() {
    if (!_host_ok() || !_nonce_ok(req_.target, "/" + attempt_.kind + "/")) return _reply(404);
    _reply(200, _fill_page(attempt_), "text/html; charset=utf-8");
  }

  void do_POST() {
    if (!_host_ok() || !_nonce_ok(req_.target, "/result/")) return _reply(404);
    const std::optional<long long> length =
        req_.has_header("Content-Length") ? platform::loopback_listener::parse_content_length(req_.get_header_value("Content-Length")) : 0LL;
    if (!length) return _reply(400);
    if (*length <= 0) return _reply(400);
    if (*length > static_cast<long long>(MAX_BODY)) return _reply(413);
    const std::optional<std::string> raw = connection_.read_body(static_cast<std::size_t>(*length));
    if (!raw) throw DropConnection{};
    const std::optional<std::string> text = to_utf8(*raw);
    if (!text) return _reply(400);
    json body = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded()) return _reply(400);
    if (!body.is_object()) return _reply(400);
    attempt_.accept(body);
    _reply(204);
  }

  Attempt& attempt_;
  Connection& connection_;
  const httplib::Request& req_;
  httplib::Response& res_;
};

}  // namespace

std::shared_ptr<PageServer> PageServer::create(std::shared_ptr<Attempt> attempt) {
  return std::shared_ptr<PageServer>(new PageServer(std::move(attempt)));
}

PageServer::PageServer(std::shared_ptr<Attempt> attempt) : attempt_(std::move(attempt)) {
  // Every request is answered here, before the library reads any body.
  set_pre_routing_handler([attempt = attempt_](const httplib::Request& req, httplib::Response& res) {
    Connection* connection = current_connection;
    try {
      server::Handler(*attempt, *connection, req, res).handle();
    } catch (const DropConnection&) {
      connection->dropped = true;
    }
    return HandlerResponse::Handled;
  });
}

PageServer::~PageServer() { stop(); }

int PageServer::bind_loopback() {
  // Reuse of an address in TIME_WAIT: the next attempt, or anything else, may bind the port as
  // soon as this server is stopped.
  return listener_.bind(/*port=*/0, /*reuse_address=*/true, /*backlog=*/16);
}

void PageServer::start() {
  listener_.start([this](platform::loopback_listener::Socket conn) {
    try {
      // The connection's thread keeps the server (and so the attempt) alive until it ends.
      std::thread([self = shared_from_this(), conn] { self->serve_connection(conn); }).detach();
    } catch (const std::system_error&) {
      platform::loopback_listener::close_unanswered(conn);
    }
  });
}

void PageServer::stop() { listener_.stop(); }

void PageServer::serve_connection(platform::loopback_listener::Socket conn) {
  {
    Connection connection(conn, std::chrono::steady_clock::now() + READ_LIMIT);
    current_connection = &connection;
    bool closed = false;
    try {
      process_request(connection, /*close_connection=*/true, closed, nullptr);
    } catch (...) {
      // A fault in one request ends that request only.
    }
    current_connection = nullptr;
  }
  platform::loopback_listener::close_after_answer(conn, /*drain_limit=*/64u << 10);
}

}  // namespace core::wallet::server
