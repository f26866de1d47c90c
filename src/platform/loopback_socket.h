#pragma once
// The socket calls under the loopback servers and the single-instance lock, one implementation
// per system: POSIX descriptors (loopback_socket_posix.cpp) or Winsock sockets
// (loopback_socket_win.cpp). Errors are errno values on every system: a Winsock error comes as
// its errno counterpart (EADDRINUSE, EACCES, EMFILE, ENOBUFS, ...), or as its own code where there
// is none, so that the callers decide the same way everywhere.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::loopback_socket {

#ifdef _WIN32
using Socket = std::uintptr_t;  // Winsock's SOCKET, without <winsock2.h> in every includer
inline constexpr Socket kNoSocket = ~Socket{0};
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
#endif

// An IPv4 TCP socket that programs started later do not inherit; kNoSocket with `error` set on
// failure.
Socket open_stream(int& error);

// Binds `s` to 127.0.0.1:`port` (0: the system picks) and listens with `backlog`; 0 or the error.
// The port is never shared with a live socket, so on Windows the bind is exclusive
// (SO_EXCLUSIVEADDRUSE). `reuse_address` lets the bind take an address still in TIME_WAIT: the
// address-reuse option on POSIX; a plain Windows bind does so already, and the option there would
// share the port.
int bind_listening(Socket s, int port, bool reuse_address, int backlog);

// The local port `s` is bound to in `port`; 0 or the error.
int local_port(Socket s, int& port);

// The next connection waiting on the listening `s`, not inherited by programs started later;
// kNoSocket with `error` set on failure.
Socket accept_connection(Socket s, int& error);

// True once `s` is readable (`for_write`: writable), has ended or failed within `ms`
// milliseconds (-1: no limit); a wait cut short by a signal goes on.
bool wait_ready(Socket s, bool for_write, int ms);

// Up to `size` bytes: the count, 0 once the peer has ended, -1 on failure. Calls cut short by a
// signal are repeated; sending never raises SIGPIPE.
ssize_t receive(Socket s, char* buf, std::size_t size);
ssize_t send_some(Socket s, const char* buf, std::size_t size);

void shutdown_send(Socket s);
void close(Socket s);

// The IPv4 address and port of the peer (`remote`) or of our end; both left as they are when
// the system cannot tell.
void address_of(Socket s, bool remote, std::string& ip, int& port);

// The signal that wakes an accept loop out of its wait: a non-blocking pipe on POSIX; on Windows,
// where only sockets can be waited on, a loopback datagram socket connected to itself (both ends
// are then the same socket).
struct WakeSignal {
  Socket read_end = kNoSocket;
  Socket write_end = kNoSocket;
};
// 0 or the error (nothing is left open then).
int open_wake(WakeSignal& wake);
// Makes the read end readable; nothing when the signal is not open.
void raise_wake(const WakeSignal& wake);
// Closes both ends; idempotent.
void close_wake(WakeSignal& wake);

// What one wait on a listening socket beside its wake signal saw.
enum class ListenEvent {
  woken,       // the wake signal was raised
  connection,  // a connection waits to be accepted
  nothing,     // nothing to act on (a signal cut the wait short): wait again
  failed,      // the wait or the listening socket failed
};
ListenEvent wait_listening(Socket s, const WakeSignal& wake);

}  // namespace platform::loopback_socket
