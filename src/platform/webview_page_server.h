#pragma once
// The web-view host's loopback page server: one folder served on 127.0.0.1 at an OS-chosen port,
// every answer marked not to be cached, content types from the process-wide table.
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace platform::webview {

// The type a served file gets: the table's type for its extension, else
// "application/octet-stream".
std::string served_content_type(const std::filesystem::path& file);

class PageServer {
 public:
  // Binds and starts serving `folder` on a thread of its own. Throws std::runtime_error when
  // no port can be bound.
  explicit PageServer(std::filesystem::path folder);
  // Stops the server and joins its thread.
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/<relative>" with the relative path's characters percent-encoded
  // where a URL needs it.
  std::string url_for(const std::string& relative) const;

 private:
  std::filesystem::path folder_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

// The URL under which the host shows a page file: its folder is served by a server started on
// first use and kept for the rest of the process (one per folder).
std::string served_url(const std::filesystem::path& page_file);

}  // namespace platform::webview
