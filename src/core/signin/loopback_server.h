#pragma once
// The loopback HTTP server that the relay and the Google sign-in share: cpp-httplib parses
// requests and writes answers, while this layer owns the socket so that the rules the library
// has no setting for hold: one thread that serves one connection after the other, a time limit
// on each connection's whole request (a trickling client cannot hold the server), address reuse
// without port sharing, HTTP/1.0 answers with the standard reason phrases, and a stop that lets
// the request in progress, and those already waiting with their request sent, be answered first.
#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/loopback_listener.h"

namespace core::signin::loopback {

class Server : public httplib::Server {
 public:
  // `request_deadline`: how long one connection may take to deliver its request line, headers
  // and body; a connection that takes longer is closed without an answer.
  explicit Server(std::chrono::milliseconds request_deadline);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1 on `port` (0: the system picks) and listens with a backlog of 5. Returns 0
  // on success, else the errno of the failing step (nothing is left open then).
  int bind_loopback(int port, bool reuse_address);
  int port() const { return listener_.port(); }

  // Serves on a new thread until stop().
  void start();
  // Lets the connection in progress finish, serves the connections already waiting whose
  // request has arrived, ends the serving thread, closes the socket. Idempotent; callable before
  // start().
  void stop();

 private:
  void serve_connection(platform::loopback_listener::Socket conn);

  std::chrono::milliseconds request_deadline_;
  platform::loopback_listener::Listener listener_;
};

// "127.0.0.1:" + port, the Host header a loopback client must send.
std::string host_header(int port);


}  // namespace core::signin::loopback
