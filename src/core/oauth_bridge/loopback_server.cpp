/*
 * Serves HTTP on a loopback port and answers with an HTTP/1.0 status line. The listener passes
 * each connection's descriptor to serve_connection(), which handles one request through an
 * Http10Stream and then closes the connection. The stream alters only the start of its first
 * write; everything later passes through as it is.
 */
#include "core/oauth_bridge/loopback_server.h"

#include <climits>
#include <cstdlib>
#include <optional>

namespace core::oauth_bridge::loopback {
namespace {

// A null result for an unlisted code makes the caller keep the phrase already in the status line.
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

// The shared deadline stream, with the answer's status line written as HTTP/1.0 with the
// standard reason phrase.
class Http10Stream : public platform::loopback_listener::DeadlineStream {
 public:
  using DeadlineStream::DeadlineStream;

  // Relies on the first write holding the complete status line, since later writes are not
  // examined. On success it reports `size`, the caller's own byte count, although the rewritten
  // head may differ in length.
  ssize_t write(const char* ptr, size_t size) override {
    if (first_write_) {
      first_write_ = false;
      std::string head(ptr, size);
      if (rewrite_status_line(head)) {
        return send_all(head.data(), head.size()) ? static_cast<ssize_t>(size) : -1;
      }
    }
    return DeadlineStream::write(ptr, size);
  }

 private:
  // "HTTP/1.1 413 Payload Too Large\r\n..." -> "HTTP/1.0 413 Content Too Large\r\n...".
  static bool rewrite_status_line(std::string& head) {
    if (head.rfind("HTTP/1.1 ", 0) != 0) return false;
    const auto eol = head.find("\r\n");
    // "HTTP/1.1 " fills indexes 0 to 8 and the code 9 to 11, so a line ending before 12 has no
    // full code.
    if (eol == std::string::npos || eol < 12) return false;
    const int status = std::atoi(head.substr(9, 3).c_str());
    const char* phrase = reason_phrase(status);
    std::string line = "HTTP/1.0 " + head.substr(9, 3) + " " + (phrase ? phrase : head.substr(13, eol - 13));
    head.replace(0, eol, line);
    return true;
  }

  bool first_write_ = true;
};

}  // namespace

std::string host_header(int port) { return "127.0.0.1:" + std::to_string(port); }


Server::Server(std::chrono::milliseconds request_deadline) : request_deadline_(request_deadline) {}

// The listener's callback holds `this`, so it is stopped before the members go away.
Server::~Server() { stop(); }

int Server::bind_loopback(int port, bool reuse_address) { return listener_.bind(port, reuse_address, /*backlog=*/5); }

void Server::start() {
  listener_.start([this](int fd) { serve_connection(fd); });
}

void Server::stop() { listener_.stop(); }

void Server::serve_connection(int fd) {
  {
    // One fixed point in time for the whole request, not a timeout renewed by each read.
    Http10Stream stream(fd, std::chrono::steady_clock::now() + request_deadline_);
    bool closed = false;
    try {
      process_request(stream, /*close_connection=*/true, closed, nullptr);
    } catch (...) {
      // A fault in one request must not end the server; the connection is dropped.
    }
  }
  // Reached after a failed request too, and only once the stream over this descriptor is gone.
  platform::loopback_listener::close_after_answer(fd, /*drain_limit=*/256u << 10);
}

}  // namespace core::oauth_bridge::loopback
