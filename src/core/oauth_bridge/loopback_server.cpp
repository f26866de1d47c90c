#include "core/oauth_bridge/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <cstring>

namespace core::oauth_bridge::loopback {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kWriteLimit{5000};

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return nullptr;
  }
}

// One connection as the library's parser sees it: reads end at the connection's deadline, and
// the answer's status line is written as HTTP/1.0 with the standard reason phrase.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  bool is_readable() const override { return wait(POLLIN, remaining_ms(deadline_)); }
  bool is_writable() const override { return wait(POLLOUT, static_cast<int>(kWriteLimit.count())); }

  ssize_t read(char* ptr, size_t size) override {
    if (!wait(POLLIN, remaining_ms(deadline_))) return -1;
    ssize_t n;
    do {
      n = ::recv(fd_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (first_write_) {
      first_write_ = false;
      std::string head(ptr, size);
      if (rewrite_status_line(head)) {
        return send_all(head.data(), head.size()) ? static_cast<ssize_t>(size) : -1;
      }
    }
    return send_all(ptr, size) ? static_cast<ssize_t>(size) : -1;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  bool wait(short events, int ms) const {
    pollfd p{fd_, events, 0};
    int r;
    do {
      r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
  }

  bool send_all(const char* ptr, size_t size) {
    while (size > 0) {
      if (!wait(POLLOUT, static_cast<int>(kWriteLimit.count()))) return false;
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      ptr += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  // "HTTP/1.1 413 Payload Too Large\r\n..." -> "HTTP/1.0 413 Content Too Large\r\n...".
  static bool rewrite_status_line(std::string& head) {
    if (head.rfind("HTTP/1.1 ", 0) != 0) return false;
    const auto eol = head.find("\r\n");
    if (eol == std::string::npos || eol < 12) return false;
    const int status = std::atoi(head.substr(9, 3).c_str());
    const char* phrase = reason_phrase(status);
    std::string line = "HTTP/1.0 " + head.substr(9, 3) + " " + (phrase ? phrase : head.substr(13, eol - 13));
    head.replace(0, eol, line);
    return true;
  }

  void address(bool remote, std::string& ip, int& port) const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int r = remote ? ::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len)
                         : ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    if (r != 0) return;
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof buf);
    ip = buf;
    port = ntohs(addr.sin_port);
  }

  int fd_;
  Clock::time_point deadline_;
  bool first_write_ = true;
};

}  // namespace

std::string host_header(int port) { return "127.0.0.1:" + std::to_string(port); }

std::optional<long long> parse_content_length(const std::string& text) {
  std::size_t i = 0, end = text.size();
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (i < end && blank(text[i])) ++i;
  while (end > i && blank(text[end - 1])) --end;
  bool negative = false;
  if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == end) return std::nullopt;
  long long value = 0;
  for (; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    if (value > (LLONG_MAX - 9) / 10) {
      value = LLONG_MAX / 2;  // far beyond any bound; the digits still have to be digits
      continue;
    }
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

Server::Server(std::chrono::milliseconds request_deadline) : request_deadline_(request_deadline) {}

Server::~Server() { stop(); }

int Server::bind_loopback(int port, bool reuse_address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const auto fail = [fd] {
    const int e = errno;
    ::close(fd);
    return e;
  };
  if (reuse_address) {
    // Reuse of an address in TIME_WAIT only: the port is never shared with a live socket.
    const int yes = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) return fail();
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail();
  if (::listen(fd, 5) != 0) return fail();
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

void Server::start() { thread_ = std::thread([this] { serve_loop(); }); }

void Server::stop() {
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

void Server::serve_loop() {
  for (;;) {
    pollfd fds[2] = {{wake_read_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if ((fds[1].revents & POLLIN) == 0) {
      if (fds[1].revents != 0) return;  // the listening socket failed
      continue;
    }
    const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    serve_connection(conn);
  }
}

void Server::serve_connection(int fd) {
  {
    DeadlineStream stream(fd, Clock::now() + request_deadline_);
    bool closed = false;
    try {
      process_request(stream, /*close_connection=*/true, closed, nullptr);
    } catch (...) {
      // A fault in one request must not end the server; the connection is dropped.
    }
  }
  // Close gracefully: end our side, then drain briefly so that a client whose request body we
  // left unread still receives the answer instead of a reset.
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  std::size_t drained = 0;
  const auto until = Clock::now() + std::chrono::milliseconds(200);
  while (drained < (256u << 10)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(until)) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace core::oauth_bridge::loopback
