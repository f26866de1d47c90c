#pragma once
// A raw HTTP exchange with a loopback server, for requests no well-behaved client would send
// (wrong Host, bad Content-Length, half a request).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace oauth_test {

// Connected socket to 127.0.0.1:port, or -1.
inline int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or `limit` passes.
inline std::string read_all(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Sends `request` whole and returns the complete answer ("" when the connection failed).
inline std::string http_exchange(int port, const std::string& request) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer = read_all(fd);
  ::close(fd);
  return answer;
}

// The status code of an answer's first line, or 0.
inline int status_of(const std::string& answer) {
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// The first line of an answer, without its line break.
inline std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The names of an answer's header fields, in the order they came.
inline std::vector<std::string> header_names(const std::string& answer) {
  std::vector<std::string> names;
  const auto end = answer.find("\r\n\r\n");
  std::size_t at = answer.find("\r\n");
  while (at != std::string::npos && at < end) {
    const auto next = answer.find("\r\n", at + 2);
    const std::string line = answer.substr(at + 2, next - at - 2);
    names.push_back(line.substr(0, line.find(':')));
    at = next;
  }
  return names;
}

// The value of an answer's header field, or "<none>".
inline std::string header_value(const std::string& answer, const std::string& name) {
  const auto head = answer.substr(0, answer.find("\r\n\r\n"));
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<none>";
  const auto start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

// An IMF-fixdate of RFC 9110, as in "Sun, 06 Nov 1994 08:49:37 GMT".
inline bool is_http_date(const std::string& text) {
  static const std::regex form(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
      "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT");
  return std::regex_match(text, form);
}

inline std::string post(const std::string& host, const std::string& body, const std::string& extra = "") {
  return "POST / HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "Connection: close\r\n\r\n" + body;
}


// A socket listening on 127.0.0.1:port (0: the system picks), or -1. `cloexec` false leaves it
// open across exec, as careless code might; `reuse` lets it bind over connections in TIME_WAIT.
inline int listen_loopback(int port, bool cloexec = true, bool reuse = true) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | (cloexec ? SOCK_CLOEXEC : 0), 0);
  const int yes = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A port that was free a moment ago: bound and closed again, so nothing listens there.
inline int unused_port() {
  const int fd = listen_loopback(0);
  const int port = local_port(fd);
  ::close(fd);
  return port;
}

// True when a listening socket can be bound on the port again (with address reuse, as the
// next sign-in attempt would).
inline bool port_is_free(int port) {
  const int fd = listen_loopback(port, true, true);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Held by every test that uses the fixed Google ports, so that test programs running at the
// same time on one machine (several checkouts, unit and end-to-end) take turns.
class FixedPortsLock {
 public:
  FixedPortsLock() : fd_(::open("/tmp/zentu-oauth-fixed-ports.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FixedPortsLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FixedPortsLock(const FixedPortsLock&) = delete;
  FixedPortsLock& operator=(const FixedPortsLock&) = delete;

 private:
  int fd_;
};

}  // namespace oauth_test
