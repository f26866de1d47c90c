#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <type_traits>

#include "platform/loopback_socket.h"

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

namespace platform::loopback_socket {
namespace {

static_assert(std::is_same_v<Socket, SOCKET>, "the portable handle must be Winsock's SOCKET");

// The errno counterpart of a Winsock error, where the callers tell that error apart; the
// Winsock code itself otherwise (its values lie above every errno value).
int errno_of(int wsa_error) {
  switch (wsa_error) {
    case WSAEINTR: return EINTR;
    case WSAEACCES: return EACCES;
    case WSAEINVAL: return EINVAL;
    case WSAEMFILE: return EMFILE;
    case WSAEWOULDBLOCK: return EWOULDBLOCK;
    case WSAENOTSOCK: return ENOTSOCK;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAENETDOWN: return ENETDOWN;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAECONNRESET: return ECONNRESET;
    case WSAENOBUFS: return ENOBUFS;
    case WSA_NOT_ENOUGH_MEMORY: return ENOMEM;
    default: return wsa_error;
  }
}

int last_error() { return errno_of(::WSAGetLastError()); }

// Winsock starts with the first socket this process opens and stays up until the process ends
// (sockets may still close on detached threads then); 0 or the start's error. Thread-safe: a
// function-local static is initialised once.
int winsock_start_error() {
  static const int error = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return error;
}

SOCKET open_socket(int type, int protocol, int& error) {
  if (const int e = winsock_start_error(); e != 0) {
    error = errno_of(e);
    return INVALID_SOCKET;
  }
  const SOCKET s = ::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) error = last_error();
  return s;
}

sockaddr_in loopback_address(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Binds `s` to 127.0.0.1:`port` so that no other socket can bind the same address while `s`
// lives, not even one asking for address reuse.
int bind_exclusive(SOCKET s, int port) {
  const BOOL yes = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes) != 0) {
    return last_error();
  }
  const sockaddr_in addr = loopback_address(port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return last_error();
  return 0;
}

int send_length(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

Socket open_stream(int& error) { return open_socket(SOCK_STREAM, IPPROTO_TCP, error); }

int bind_listening(Socket s, int port, bool /*reuse_address*/, int backlog) {
  if (const int e = bind_exclusive(s, port); e != 0) return e;
  if (::listen(s, backlog) != 0) return last_error();
  return 0;
}

int local_port(Socket s, int& port) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return last_error();
  port = ntohs(addr.sin_port);
  return 0;
}

Socket accept_connection(Socket s, int& error) {
  const SOCKET conn = ::accept(s, nullptr, nullptr);
  if (conn == INVALID_SOCKET) {
    error = last_error();
    return kNoSocket;
  }
  // accept() makes the connection's socket without WSASocketW's flags: keep it out of started
  // programs here. Should that fail, the connection is still served.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(conn), HANDLE_FLAG_INHERIT, 0);
  return conn;
}

bool wait_ready(Socket s, bool for_write, int ms) {
  WSAPOLLFD p{s, static_cast<SHORT>(for_write ? POLLWRNORM : POLLRDNORM), 0};
  return ::WSAPoll(&p, 1, ms) > 0;
}

ssize_t receive(Socket s, char* buf, std::size_t size) {
  const int n = ::recv(s, buf, send_length(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

ssize_t send_some(Socket s, const char* buf, std::size_t size) {
  const int n = ::send(s, buf, send_length(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

void shutdown_send(Socket s) { ::shutdown(s, SD_SEND); }

void close(Socket s) { ::closesocket(s); }

void address_of(Socket s, bool remote, std::string& ip, int& port) {
  sockaddr_in addr{};
  int len = sizeof addr;
  const int r = remote ? ::getpeername(s, reinterpret_cast<sockaddr*>(&addr), &len)
                       : ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  if (r != 0) return;
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof buf);
  ip = buf;
  port = ntohs(addr.sin_port);
}

int open_wake(WakeSignal& wake) {
  int error = 0;
  const SOCKET s = open_socket(SOCK_DGRAM, IPPROTO_UDP, error);
  if (s == INVALID_SOCKET) return error;
  // Connected to its own address, the socket takes datagrams from itself only.
  sockaddr_in self{};
  int len = sizeof self;
  u_long non_blocking = 1;
  if ((error = bind_exclusive(s, 0)) == 0) {
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
        ::connect(s, reinterpret_cast<const sockaddr*>(&self), len) != 0 ||
        ::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
      error = last_error();
    }
  }
  if (error != 0) {
    ::closesocket(s);
    return error;
  }
  wake.read_end = s;
  wake.write_end = s;
  return 0;
}

void raise_wake(const WakeSignal& wake) {
  if (wake.write_end == kNoSocket) return;
  const char byte = 1;
  ::send(wake.write_end, &byte, 1, 0);
}

void close_wake(WakeSignal& wake) {
  if (wake.read_end != kNoSocket) ::closesocket(wake.read_end);
  if (wake.write_end != kNoSocket && wake.write_end != wake.read_end) ::closesocket(wake.write_end);
  wake.read_end = kNoSocket;
  wake.write_end = kNoSocket;
}

ListenEvent wait_listening(Socket s, const WakeSignal& wake) {
  WSAPOLLFD fds[2] = {{wake.read_end, POLLRDNORM, 0}, {s, POLLRDNORM, 0}};
  if (::WSAPoll(fds, 2, -1) == SOCKET_ERROR) return ListenEvent::failed;
  if (fds[0].revents != 0) return ListenEvent::woken;
  if ((fds[1].revents & POLLRDNORM) == 0) return fds[1].revents != 0 ? ListenEvent::failed : ListenEvent::nothing;
  return ListenEvent::connection;
}

}  // namespace platform::loopback_socket
