/*
 * Runs an accept loop on a thread of its own and shapes the HTTP/1.0 answers sent over the
 * accepted connections. A Listener goes through bind(), start() and stop() in that order; the wake
 * signal ends the loop, and serve_waiting_ tells it whether to work through the backlog first. On
 * the answer side, Http10Stream puts the library's final head through http10_head() and sends what
 * follows through DeadlineStream unchanged. Reads share one absolute deadline per connection,
 * whereas the write limit starts anew with each wait.
 */
#include "platform/loopback_listener.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <type_traits>
#include <vector>

#include "util/decimal_integer.h"
#include "util/local_time.h"

namespace platform::loopback_listener {
namespace {

namespace sock = loopback_socket;
using Clock = std::chrono::steady_clock;
constexpr int kWriteLimitMs = 5000;

// The library's parser takes the connection back as its own socket type.
static_assert(std::is_same_v<Socket, socket_t>);

// Never negative: wait_ready() takes -1 as no limit, so a deadline already passed must come out as
// 0, which only polls.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

Listener::~Listener() { stop(); }

// The wake signal is opened last, so a failing step leaves just the socket to close. The members
// are set only after every step has succeeded; port_ then holds the real port even when 0 was
// asked for.
int Listener::bind(int port, bool reuse_address, int backlog) {
  int error = 0;
  const Socket s = sock::open_stream(error);
  if (s == sock::kNoSocket) return error;
  int bound_port = 0;
  if ((error = sock::bind_listening(s, port, reuse_address, backlog)) != 0 ||
      (error = sock::local_port(s, bound_port)) != 0 || (error = sock::open_wake(wake_)) != 0) {
    sock::close(s);
    return error;
  }
  listen_socket_ = s;
  port_ = bound_port;
  return 0;
}

void Listener::start(std::function<void(Socket conn)> on_connection) {
  // Stored before the thread exists, so the loop can read it without a lock.
  on_connection_ = std::move(on_connection);
  thread_ = std::thread([this] { accept_loop(); });
}

void Listener::stop(bool serve_waiting) {
  // Set before the wake is raised, because the loop reads the flag as soon as it wakes. A later
  // plain stop() does not clear it.
  if (serve_waiting) serve_waiting_ = true;
  sock::raise_wake(wake_);
  // The loop must have ended before the sockets are closed, or it could wait on a descriptor
  // number the system has already given to something else.
  if (thread_.joinable()) thread_.join();
  if (listen_socket_ != sock::kNoSocket) sock::close(listen_socket_);
  listen_socket_ = sock::kNoSocket;
  sock::close_wake(wake_);
}

void Listener::accept_loop() {
  for (;;) {
    switch (sock::wait_listening(listen_socket_, wake_)) {
      case sock::ListenEvent::nothing:
        continue;
      case sock::ListenEvent::failed:
        return;
      case sock::ListenEvent::woken:
        if (serve_waiting_) serve_waiting_connections();
        return;
      case sock::ListenEvent::connection:
        break;
    }
    int error = 0;
    const Socket conn = sock::accept_connection(listen_socket_, error);
    if (conn == sock::kNoSocket) {
      // Out of descriptors or memory the pending connection stays readable: pause rather than spin.
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // Other errors, such as a client gone before it was accepted, concern that one connection,
      // so the loop goes back to waiting.
      continue;
    }
    on_connection_(conn);
  }
}

// Runs on the accept thread after the wake. The wait of 0 ms ends the loop as soon as the backlog
// is empty, and an accept error other than EINTR ends it too, so a broken socket that keeps
// reporting ready cannot hold up stop().
void Listener::serve_waiting_connections() {
  while (sock::wait_ready(listen_socket_, /*for_write=*/false, 0)) {
    int error = 0;
    const Socket conn = sock::accept_connection(listen_socket_, error);
    if (conn == sock::kNoSocket) {
      if (error == EINTR) continue;
      return;
    }
    // A browser's speculative connection that has sent nothing is not waited for.
    if (sock::wait_ready(conn, /*for_write=*/false, 0)) {
      on_connection_(conn);
    } else {
      sock::close(conn);
    }
  }
}

void close_after_answer(Socket conn, std::size_t drain_limit) {
  sock::shutdown_send(conn);
  char buf[4096];
  std::size_t drained = 0;
  // Fixed once for the whole drain: each wait gets only what is left, so a client that trickles
  // bytes cannot stretch the 200 ms.
  const auto until = Clock::now() + std::chrono::milliseconds(200);
  while (drained < drain_limit && sock::wait_ready(conn, /*for_write=*/false, remaining_ms(until))) {
    const ssize_t n = sock::receive(conn, buf, sizeof buf);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  sock::close(conn);
}

void close_unanswered(Socket conn) { sock::close(conn); }

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return nullptr;
  }
}

const char* const SERVER_HEADER = "ZentuLoopback/1.0 cpp-httplib/" CPPHTTPLIB_VERSION;

// The names come from tables because strftime() would follow the locale. If the time cannot be
// converted, the zeroed fields give "Sun, 00 Jan 1900 00:00:00 GMT".
std::string http_date() {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm tm = util::local_time::utc(std::time(nullptr)).value_or(std::tm{});
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool field_names_are_tokens(const httplib::Headers& headers) {
  // Takes an unsigned char because std::isalnum is undefined for the negative values a plain char
  // can hold.
  const auto token_char = [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  for (const auto& [name, value] : headers) {
    if (name.empty()) return false;
    for (const char c : name) {
      if (!token_char(static_cast<unsigned char>(c))) return false;
    }
  }
  return true;
}

// Splits the head into lines, then writes it anew in a fixed order. For "HTTP/1.1 413 Payload Too
// Large" the space is at 8, the code is "413" and the library's phrase starts at 13, but the
// listed phrase wins and the line becomes "HTTP/1.0 413 Content Too Large".
std::optional<std::string> http10_head(std::string_view head, std::string_view date) {
  const auto line_end = head.find("\r\n");
  if (head.substr(0, 5) != "HTTP/" || line_end == std::string_view::npos) return std::nullopt;
  const std::string_view status_line = head.substr(0, line_end);
  const auto code_at = status_line.find(' ');
  // Room is needed for the space and three digits, so that the code below is never cut short.
  if (code_at == std::string_view::npos || status_line.size() < code_at + 4) return std::nullopt;
  const std::string_view code = status_line.substr(code_at + 1, 3);
  int status = 0;
  for (const char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + (c - '0');
  }
  const std::string_view library_phrase =
      status_line.size() > code_at + 5 ? status_line.substr(code_at + 5) : std::string_view();
  const char* phrase = reason_phrase(status);

  // Both views point into the caller's head and are used only before this function returns.
  struct Field {
    std::string_view name, line;
  };
  std::vector<Field> fields;
  std::size_t at = line_end + 2;
  while (at < head.size()) {
    const auto end = head.find("\r\n", at);
    // A header line without its CRLF means the head is incomplete, so nothing is rewritten.
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    if (line.empty()) break;  // the end of the headers
    fields.push_back({line.substr(0, line.find(':')), line});
  }
  // Header names are compared without regard to case, so "content-length" is also found and moved
  // to the front.
  const auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
  };

  std::string out = "HTTP/1.0 " + std::string(code) + " " + (phrase ? std::string(phrase) : std::string(library_phrase));
  out += "\r\nServer: ";
  out += SERVER_HEADER;
  out += "\r\nDate: ";
  out += date;
  out += "\r\n";
  static const std::string_view leading[] = {"Content-Type", "Content-Length", "Cache-Control"};
  static const std::string_view dropped[] = {"Server", "Date", "Connection", "Keep-Alive"};
  // The outer loop runs over the names, which gives their fixed order; a header that occurs twice
  // is kept twice.
  for (const auto name : leading) {
    for (const auto& f : fields) {
      if (same(f.name, name)) out.append(f.line).append("\r\n");
    }
  }
  for (const auto& f : fields) {
    bool skip = false;
    for (const auto name : leading) skip = skip || same(f.name, name);
    for (const auto name : dropped) skip = skip || same(f.name, name);
    if (!skip) out.append(f.line).append("\r\n");
  }
  out += "\r\n";
  out.append(head.substr(at));  // anything written together with the head
  return out;
}

// An interim answer is reported as written though nothing goes out, and head_sent_ stays false so
// that the final head is still rewritten. Data that is no head passes through unchanged and leaves
// the flag alone too.
ssize_t Http10Stream::write(const char* ptr, size_t size) {
  if (head_sent_) return DeadlineStream::write(ptr, size);
  const std::string_view data(ptr, size);
  // The library writes a status line with its headers in one piece, an interim one included.
  if (data.substr(0, 9) == "HTTP/1.1 " && data.size() >= 12 && data[9] == '1') return static_cast<ssize_t>(size);
  const auto head = http10_head(data, http_date());
  if (!head) return DeadlineStream::write(ptr, size);
  // Set before sending: after a failed send part of the head may be out already, and it must not
  // be started again.
  head_sent_ = true;
  // The library counts its own bytes, so success reports the size it passed in, not the length of
  // the rewritten head.
  return send_all(head->data(), head->size()) ? static_cast<ssize_t>(size) : -1;
}

bool DeadlineStream::is_readable() const {
  return sock::wait_ready(conn_, /*for_write=*/false, remaining_ms(read_deadline_));
}

bool DeadlineStream::is_writable() const { return sock::wait_ready(conn_, /*for_write=*/true, kWriteLimitMs); }

// Once the deadline has passed the wait lasts 0 ms, so bytes that have already arrived can still
// be read; the read fails only when none are there.
ssize_t DeadlineStream::read(char* ptr, size_t size) {
  if (!sock::wait_ready(conn_, /*for_write=*/false, remaining_ms(read_deadline_))) {
    timed_out_ = true;
    return -1;
  }
  return sock::receive(conn_, ptr, size);
}

ssize_t DeadlineStream::write(const char* ptr, size_t size) {
  return send_all(ptr, size) ? static_cast<ssize_t>(size) : -1;
}

// The socket may take only part of the data, so the rest is offered again after a new wait. On
// false, some bytes may already have been sent.
bool DeadlineStream::send_all(const char* ptr, size_t size) {
  while (size > 0) {
    if (!sock::wait_ready(conn_, /*for_write=*/true, kWriteLimitMs)) return false;
    const ssize_t n = sock::send_some(conn_, ptr, size);
    if (n <= 0) return false;
    ptr += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void DeadlineStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sock::address_of(conn_, /*remote=*/true, ip, port);
}

void DeadlineStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sock::address_of(conn_, /*remote=*/false, ip, port);
}

std::optional<long long> parse_content_length(const std::string& text) {
  const auto number = util::parse_decimal_integer(text);
  if (!number) return std::nullopt;
  long long value = 0;
  for (const char c : number->digits) {
    // Checked before multiplying, so that value * 10 + 9 still fits. The bound is
    // 922337203685477579, which with a final 9 gives 9223372036854775799, just below LLONG_MAX.
    if (value > (LLONG_MAX - 9) / 10) {
      value = LLONG_MAX / 2;  // far beyond any bound
      break;
    }
    value = value * 10 + (c - '0');
  }
  // The sign is kept: "-5" gives -5, so callers have to deal with negative lengths themselves.
  return number->negative ? -value : value;
}

}  // namespace platform::loopback_listener
