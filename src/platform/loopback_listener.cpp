#include "platform/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#include "util/decimal_integer.h"

namespace platform::loopback_listener {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWriteLimitMs = 5000;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

bool wait_fd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

void address_of(int fd, bool remote, std::string& ip, int& port) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  const int r = remote ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (r != 0) return;
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof buf);
  ip = buf;
  port = ntohs(addr.sin_port);
}

}  // namespace

Listener::~Listener() { stop(); }

int Listener::bind(int port, bool reuse_address, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const auto fail = [fd] {
    const int e = errno;
    ::close(fd);
    return e;
  };
  if (reuse_address) {
    const int yes = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) return fail();
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail();
  if (::listen(fd, backlog) != 0) return fail();
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail();
  listen_fd_ = fd;
  wake_read_ = pipe_fds[0];
  wake_write_ = pipe_fds[1];
  port_ = ntohs(addr.sin_port);
  return 0;
}

void Listener::start(std::function<void(int fd)> on_connection) {
  on_connection_ = std::move(on_connection);
  thread_ = std::thread([this] { accept_loop(); });
}

void Listener::stop(bool serve_waiting) {
  if (serve_waiting) serve_waiting_ = true;
  if (wake_write_ >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_write_, &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int* fd : {&listen_fd_, &wake_read_, &wake_write_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void Listener::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{wake_read_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      if (serve_waiting_) serve_waiting_connections();
      return;
    }
    if ((fds[1].revents & POLLIN) == 0) {
      if (fds[1].revents != 0) return;  // the listening socket failed
      continue;
    }
    const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // Out of descriptors or memory the pending connection stays readable: pause rather than spin.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    on_connection_(conn);
  }
}

void Listener::serve_waiting_connections() {
  while (wait_fd(listen_fd_, POLLIN, 0)) {
    const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A browser's speculative connection that has sent nothing is not waited for.
    if (wait_fd(conn, POLLIN, 0)) {
      on_connection_(conn);
    } else {
      ::close(conn);
    }
  }
}

void close_after_answer(int fd, std::size_t drain_limit) {
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  std::size_t drained = 0;
  const auto until = Clock::now() + std::chrono::milliseconds(200);
  while (drained < drain_limit && wait_fd(fd, POLLIN, remaining_ms(until))) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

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

std::string http_date() {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool field_names_are_tokens(const httplib::Headers& headers) {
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

std::optional<std::string> http10_head(std::string_view head, std::string_view date) {
  const auto line_end = head.find("\r\n");
  if (head.substr(0, 5) != "HTTP/" || line_end == std::string_view::npos) return std::nullopt;
  const std::string_view status_line = head.substr(0, line_end);
  const auto code_at = status_line.find(' ');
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

  struct Field {
    std::string_view name, line;
  };
  std::vector<Field> fields;
  std::size_t at = line_end + 2;
  while (at < head.size()) {
    const auto end = head.find("\r\n", at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    if (line.empty()) break;  // the end of the headers
    fields.push_back({line.substr(0, line.find(':')), line});
  }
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

ssize_t Http10Stream::write(const char* ptr, size_t size) {
  if (head_sent_) return DeadlineStream::write(ptr, size);
  const std::string_view data(ptr, size);
  // The library writes a status line with its headers in one piece, an interim one included.
  if (data.substr(0, 9) == "HTTP/1.1 " && data.size() >= 12 && data[9] == '1') return static_cast<ssize_t>(size);
  const auto head = http10_head(data, http_date());
  if (!head) return DeadlineStream::write(ptr, size);
  head_sent_ = true;
  return send_all(head->data(), head->size()) ? static_cast<ssize_t>(size) : -1;
}

bool DeadlineStream::is_readable() const { return wait_fd(fd_, POLLIN, remaining_ms(read_deadline_)); }

bool DeadlineStream::is_writable() const { return wait_fd(fd_, POLLOUT, kWriteLimitMs); }

ssize_t DeadlineStream::read(char* ptr, size_t size) {
  if (!wait_fd(fd_, POLLIN, remaining_ms(read_deadline_))) {
    timed_out_ = true;
    return -1;
  }
  ssize_t n;
  do {
    n = ::recv(fd_, ptr, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t DeadlineStream::write(const char* ptr, size_t size) {
  return send_all(ptr, size) ? static_cast<ssize_t>(size) : -1;
}

bool DeadlineStream::send_all(const char* ptr, size_t size) {
  while (size > 0) {
    if (!wait_fd(fd_, POLLOUT, kWriteLimitMs)) return false;
    const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    ptr += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void DeadlineStream::get_remote_ip_and_port(std::string& ip, int& port) const { address_of(fd_, true, ip, port); }

void DeadlineStream::get_local_ip_and_port(std::string& ip, int& port) const { address_of(fd_, false, ip, port); }

std::optional<long long> parse_content_length(const std::string& text) {
  const auto number = util::parse_decimal_integer(text);
  if (!number) return std::nullopt;
  long long value = 0;
  for (const char c : number->digits) {
    if (value > (LLONG_MAX - 9) / 10) {
      value = LLONG_MAX / 2;  // far beyond any bound
      break;
    }
    value = value * 10 + (c - '0');
  }
  return number->negative ? -value : value;
}

}  // namespace platform::loopback_listener
