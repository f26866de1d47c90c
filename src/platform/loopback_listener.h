#pragma once
// The loopback socket layer that the sign-in servers and the wallet server share around
// cpp-httplib's request parser: a listening socket on 127.0.0.1 with its accept loop, the stream
// through which the parser reads one accepted connection against a deadline, and the close after
// the answer, and the one form of every answer's status line and head (HTTP/1.0, the standard
// reason phrases). What happens with an accepted connection (served in place or on a thread of
// its own) and what an answer says stay with each server.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/loopback_socket.h"

namespace platform::loopback_listener {

// An accepted connection: a descriptor on POSIX, a Winsock socket on Windows.
using Socket = loopback_socket::Socket;

class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds 127.0.0.1 on `port` (0: the system picks) and listens with `backlog`. With
  // `reuse_address` the socket may take an address still in TIME_WAIT; the port is never shared
  // with a live socket (on Windows no other socket may bind it at all while it is held). Returns
  // 0 on success, else the errno of the failing step (on Windows the Winsock error's errno
  // counterpart, see loopback_socket.h; nothing is left open then).
  int bind(int port, bool reuse_address, int backlog);
  int port() const { return port_; }

  // Runs the accept loop on a thread of its own until stop(). Each accepted connection
  // (not inherited by started programs) is handed to `on_connection` on that thread, which owns
  // it from then on; the next connection is accepted once it returns.
  void start(std::function<void(Socket conn)> on_connection);
  // Wakes the loop, waits until it ends (a connection being handled finishes first), closes the
  // socket. With `serve_waiting` the loop first hands on the connections already waiting whose
  // client has sent something (an answer already on its way is not refused), and closes the idle
  // ones. Idempotent; callable before start().
  void stop(bool serve_waiting = false);

 private:
  void accept_loop();
  void serve_waiting_connections();

  std::function<void(Socket conn)> on_connection_;
  Socket listen_socket_ = loopback_socket::kNoSocket;
  loopback_socket::WakeSignal wake_;
  int port_ = 0;
  std::atomic<bool> serve_waiting_{false};
  std::thread thread_;
};

// Ends our side of a served connection, then reads and discards up to `drain_limit` bytes for at
// most 200 ms, so that a client whose request body was left unread still receives the answer
// instead of a reset; closes the connection.
void close_after_answer(Socket conn, std::size_t drain_limit);

// Closes an accepted connection that gets no answer at all.
void close_unanswered(Socket conn);

// A Content-Length value read as a decimal integer: blanks around it and a sign allowed, digits
// only; a number too large to hold reads as a huge value (beyond any body bound). Nothing when the
// text is no integer.
std::optional<long long> parse_content_length(const std::string& text);

// True when every header name is an RFC 9110 token. The library keeps a name written with a
// blank before its colon ("Origin : x") as a name of its own, so such a header would slip past
// a check for the header it spells; RFC 9112 has a server refuse the request instead.
bool field_names_are_tokens(const httplib::Headers& headers);

// The standard reason phrase of RFC 9110 for `status`; nullptr for a status not listed. The one
// table of every loopback server.
const char* reason_phrase(int status);

// What every loopback answer carries as its Server header.
extern const char* const SERVER_HEADER;

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), in English whatever the
// locale.
std::string http_date();

// A status line with its headers as the library writes them ("HTTP/1.1 413 Payload Too Large",
// then its headers), rewritten the way these servers answer: "HTTP/1.0", the code, the phrase of
// reason_phrase() (the library's own for a status not listed); then Server and Date; then
// Content-Type, Content-Length and Cache-Control, in that order, where present; then the other
// headers as they came. Connection and Keep-Alive are left out, since an HTTP/1.0 answer ends
// its connection anyway. Nothing when `head` is no status line with headers.
std::optional<std::string> http10_head(std::string_view head, std::string_view date);

// One accepted connection as the library's parser sees it: reads end at the connection's
// deadline, writes wait up to 5 seconds at a time for room and send everything. Servers derive
// from it to shape what they write.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(Socket conn, std::chrono::steady_clock::time_point read_deadline)
      : conn_(conn), read_deadline_(read_deadline) {}

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return conn_; }

  // True once a read has ended because the deadline passed with nothing to read.
  bool timed_out() const { return timed_out_; }

 protected:
  // All of `size` bytes, each wait for room bounded by the write limit; false on failure.
  bool send_all(const char* ptr, size_t size);

 private:
  Socket conn_;
  std::chrono::steady_clock::time_point read_deadline_;
  bool timed_out_ = false;
};

// A deadline stream whose answer goes out through http10_head(). An interim "100 Continue" is not
// sent at all: HTTP/1.0 has no interim answers, and a client that asked for one sends its body
// when its wait for it ends.
class Http10Stream : public DeadlineStream {
 public:
  using DeadlineStream::DeadlineStream;
  ssize_t write(const char* ptr, size_t size) override;

 private:
  bool head_sent_ = false;
};

}  // namespace platform::loopback_listener
