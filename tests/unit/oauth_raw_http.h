#pragma once
// A raw HTTP exchange with a loopback server, for requests no well-behaved client would send
// (wrong Host, bad Content-Length, half a request). Over BSD sockets or Winsock; it brings in
// <winsock2.h> on Windows, so only test sources include it.
#include "fixtures/loopback_socket.h"  // first: <winsock2.h> must come before <windows.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace oauth_test {

using testsupport::loopback::close_socket;
using testsupport::loopback::kNoSocket;
using testsupport::loopback::Socket;

namespace detail {

inline sockaddr_in loopback_address(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace detail

// Connected socket to 127.0.0.1:port, or kNoSocket.
inline Socket connect_loopback(int port) {
  const Socket s = testsupport::loopback::detail::open_tcp();
  const sockaddr_in addr = detail::loopback_address(port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close_socket(s);
    return kNoSocket;
  }
  return s;
}

// Sends all of `data` unless the connection fails (a peer that went away is no signal).
inline void send_text(Socket s, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const auto n = testsupport::loopback::send_some(s, data.data() + sent, data.size() - sent);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Reads until the peer closes or `limit` passes.
inline std::string read_all(Socket s, std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (!testsupport::loopback::wait_readable(s, left)) break;
    const auto n = testsupport::loopback::receive(s, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Sends `request` whole and returns the complete answer ("" when the connection failed).
inline std::string http_exchange(int port, const std::string& request) {
  const Socket s = connect_loopback(port);
  if (s == kNoSocket) return "";
  send_text(s, request);
  std::string answer = read_all(s);
  close_socket(s);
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

// A socket listening on 127.0.0.1:port (0: the system picks), or kNoSocket. `inherit` leaves
// it open in child processes, as careless code might. `reuse` binds as the sign-in servers do:
// over connections in TIME_WAIT on Linux, exclusively on Windows (where address reuse would let
// another socket take the port over).
inline Socket listen_loopback(int port, bool inherit = false, bool reuse = true) {
  const Socket s = testsupport::loopback::detail::open_tcp();
  const int yes = 1;
#ifdef _WIN32
  if (inherit) ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  if (reuse) ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
  if (inherit) ::fcntl(s, F_SETFD, 0);
  if (reuse) ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  const sockaddr_in addr = detail::loopback_address(port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 1) != 0) {
    close_socket(s);
    return kNoSocket;
  }
  return s;
}

inline int local_port(Socket s) { return testsupport::loopback::port_of(s); }

// A port that was free a moment ago: bound and closed again, so nothing listens there.
inline int unused_port() {
  const Socket s = listen_loopback(0);
  const int port = local_port(s);
  close_socket(s);
  return port;
}

// True when a listening socket can be bound on the port again, as the next sign-in attempt
// would bind it.
inline bool port_is_free(int port) {
  const Socket s = listen_loopback(port);
  if (s != kNoSocket) close_socket(s);
  return s != kNoSocket;
}

// Held by every test that uses the fixed Google ports, so that test programs running at the
// same time on one machine (several checkouts, unit and end-to-end, Linux and under Wine) take
// turns. A record lock on the first byte of one file in /tmp: Wine's LockFileEx takes a record
// lock too, and the Linux /tmp is its drive Z:.
class FixedPortsLock {
 public:
  FixedPortsLock() {
#ifdef _WIN32
    file_ = ::CreateFileW(lock_path().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    OVERLAPPED whole{};
    if (file_ != INVALID_HANDLE_VALUE) ::LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole);
#else
    fd_ = ::open("/tmp/zentu-oauth-fixed-ports.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd_ < 0) return;
    // Both kinds, as the two do not see each other: the whole-file lock of older checkouts
    // first, then the record lock Wine takes.
    ::flock(fd_, LOCK_EX);
    struct flock first_byte {};
    first_byte.l_type = F_WRLCK;
    first_byte.l_whence = SEEK_SET;
    first_byte.l_len = 1;
    while (::fcntl(fd_, F_SETLKW, &first_byte) != 0 && errno == EINTR) {
    }
#endif
  }
  ~FixedPortsLock() {
#ifdef _WIN32
    if (file_ != INVALID_HANDLE_VALUE) ::CloseHandle(file_);  // releases the lock
#else
    if (fd_ >= 0) ::close(fd_);
#endif
  }
  FixedPortsLock(const FixedPortsLock&) = delete;
  FixedPortsLock& operator=(const FixedPortsLock&) = delete;

 private:
#ifdef _WIN32
  // Z:\tmp under Wine; a Windows machine without that drive has its temporary folder.
  static std::filesystem::path lock_path() {
    std::error_code ec;
    const std::filesystem::path wine_tmp = L"Z:\\tmp";
    const auto dir = std::filesystem::is_directory(wine_tmp, ec) ? wine_tmp : std::filesystem::temp_directory_path();
    return dir / "zentu-oauth-fixed-ports.lock";
  }
  HANDLE file_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
};

}  // namespace oauth_test
