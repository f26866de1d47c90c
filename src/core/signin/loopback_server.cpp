/*
 * Runs cpp-httplib's parsing and routing on sockets that a separate listener accepts. The listener
 * passes each connection to serve_connection, which wraps it in a stream with a deadline, lets
 * process_request run the installed handlers and then closes the socket.
 */
#include "core/signin/loopback_server.h"

namespace core::signin::loopback {

std::string host_header(int port) { return "127.0.0.1:" + std::to_string(port); }

Server::Server(std::chrono::milliseconds request_deadline) : request_deadline_(request_deadline) {}

// The listener's callback captures this, so serving must end before the members are destroyed.
Server::~Server() { stop(); }

int Server::bind_loopback(int port, bool reuse_address) { return listener_.bind(port, reuse_address, /*backlog=*/5); }

void Server::start() {
  listener_.start([this](platform::loopback_listener::Socket conn) { serve_connection(conn); });
}

void Server::stop() { listener_.stop(/*serve_waiting=*/true); }

void Server::serve_connection(platform::loopback_listener::Socket conn) {
  {
    // The inner scope destroys the stream before the socket is closed below.
    platform::loopback_listener::Http10Stream stream(conn, std::chrono::steady_clock::now() + request_deadline_);
    bool closed = false;
    try {
      process_request(stream, /*close_connection=*/true, closed, nullptr);
    } catch (...) {
      // A fault in one request must not end the server; the connection is dropped.
    }
  }
  platform::loopback_listener::close_after_answer(conn, /*drain_limit=*/256u << 10);
}

}  // namespace core::signin::loopback
