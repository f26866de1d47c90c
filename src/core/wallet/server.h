#pragma once
// The loopback server of one wallet attempt. cpp-httplib parses each request and writes each
// answer; this layer owns the socket so that the attempt's rules hold where the library has no
// setting for them: a thread of its own for every connection (a stalled one holds only its own
// thread), a read time limit per connection, HTTP/1.0 answers, the body read by the handler
// itself (its length rules come before any read) and a connection closed without an answer.
#include <httplib.h>

#include <chrono>
#include <memory>

#include "core/wallet/wallet.h"
#include "platform/loopback_listener.h"

namespace core::wallet::server {

// How long one connection may take to deliver its request line, headers and body.
inline constexpr std::chrono::seconds READ_LIMIT{5};

class PageServer : public httplib::Server, public std::enable_shared_from_this<PageServer> {
 public:
  static std::shared_ptr<PageServer> create(std::shared_ptr<Attempt> attempt);
  ~PageServer() override;

  // Binds 127.0.0.1 at a port the system chooses and listens. Returns 0, else the errno of the
  // failing step (nothing is left open then).
  int bind_loopback();
  int port() const { return listener_.port(); }
  // Runs the serving loop on a thread of its own until stop().
  void start();
  // Ends the serving loop, waits for it to end, closes the listening socket. Connections still
  // being served finish on their own threads. Idempotent.
  void stop();

 private:
  explicit PageServer(std::shared_ptr<Attempt> attempt);
  void serve_connection(platform::loopback_listener::Socket conn);

  std::shared_ptr<Attempt> attempt_;
  platform::loopback_listener::Listener listener_;
};

}  // namespace core::wallet::server
