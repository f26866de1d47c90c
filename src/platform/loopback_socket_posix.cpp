/*
 * Implements the loopback socket calls with POSIX descriptors and poll(). Functions that report an
 * error hand back errno straight after the failing call, and the data calls repeat themselves on
 * EINTR. An accept loop waits on its listening socket and the read end of a pipe together, so a
 * byte written from another thread ends a wait that has no time limit.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/loopback_socket.h"

namespace platform::loopback_socket {
namespace {

sockaddr_in loopback_address(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

Socket open_stream(int& error) {
  // SOCK_CLOEXEC sets the flag as the socket is created, leaving no gap in which another thread
  // could start a program that inherits it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) error = errno;
  return fd;
}

int bind_listening(Socket s, int port, bool reuse_address, int backlog) {
  if (reuse_address) {
    const int yes = 1;
    if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) return errno;
  }
  const sockaddr_in addr = loopback_address(port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return errno;
  if (::listen(s, backlog) != 0) return errno;
  return 0;
}

int local_port(Socket s, int& port) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return errno;
  port = ntohs(addr.sin_port);
  return 0;
}

Socket accept_connection(Socket s, int& error) {
  const int conn = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) error = errno;
  return conn;
}

// An error or hang-up also counts as ready, so the next receive or send reports it. After a signal
// the wait starts again with the full ms.
bool wait_ready(Socket s, bool for_write, int ms) {
  pollfd p{s, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  int r;
  do {
    r = ::poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

ssize_t receive(Socket s, char* buf, std::size_t size) {
  ssize_t n;
  do {
    n = ::recv(s, buf, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t send_some(Socket s, const char* buf, std::size_t size) {
  ssize_t n;
  do {
    n = ::send(s, buf, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

void shutdown_send(Socket s) { ::shutdown(s, SHUT_WR); }

// The leading :: is needed: a plain close(s) would call this function again.
void close(Socket s) { ::close(s); }

void address_of(Socket s, bool remote, std::string& ip, int& port) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  const int r = remote ? ::getpeername(s, reinterpret_cast<sockaddr*>(&addr), &len)
                       : ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  if (r != 0) return;
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof buf);
  ip = buf;
  port = ntohs(addr.sin_port);
}

int open_wake(WakeSignal& wake) {
  int fds[2];
  // Non-blocking, so raising the signal cannot stall on a full pipe.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  wake.read_end = fds[0];
  wake.write_end = fds[1];
  return 0;
}

void raise_wake(const WakeSignal& wake) {
  if (wake.write_end < 0) return;
  const char byte = 1;
  // The result can be ignored: if the pipe is full, its read end is readable already.
  [[maybe_unused]] const ssize_t n = ::write(wake.write_end, &byte, 1);
}

void close_wake(WakeSignal& wake) {
  for (Socket* fd : {&wake.read_end, &wake.write_end}) {
    if (*fd >= 0) ::close(*fd);
    *fd = kNoSocket;
  }
}

ListenEvent wait_listening(Socket s, const WakeSignal& wake) {
  pollfd fds[2] = {{wake.read_end, POLLIN, 0}, {s, POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0) return errno == EINTR ? ListenEvent::nothing : ListenEvent::failed;
  // The wake is tested first, so a stop wins over a waiting connection. The byte is not read here,
  // so the signal stays raised for later waits.
  if (fds[0].revents != 0) return ListenEvent::woken;
  // Events without POLLIN, such as POLLERR or POLLNVAL, mean the listening socket is unusable;
  // waiting again would return at once each time.
  if ((fds[1].revents & POLLIN) == 0) return fds[1].revents != 0 ? ListenEvent::failed : ListenEvent::nothing;
  return ListenEvent::connection;
}

}  // namespace platform::loopback_socket
