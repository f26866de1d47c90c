#include "platform/webview_page_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "platform/webview_host.h"

namespace platform::webview {
namespace {

// The request's path below the folder, or nothing when it names anything outside it.
std::optional<std::filesystem::path> file_below(const std::filesystem::path& folder, const std::string& request_path) {
  // The decoded request path is UTF-8 text; a plain std::string would be read in the ANSI code
  // page on Windows, and text that is no valid UTF-8 names no file.
  std::filesystem::path requested;
  try {
    requested = std::filesystem::path(std::u8string(request_path.begin(), request_path.end()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::filesystem::path relative;
  for (const auto& part : requested.relative_path()) {
    // On Windows "/C:/x" holds the drive "C:" as a name: it would carry the path off the folder.
    if (part == ".." || part.has_root_name() || part.has_root_directory()) return std::nullopt;
    if (part.empty() || part == ".") continue;
    relative /= part;
  }
  std::filesystem::path file = folder / relative;
  std::error_code ec;
  if (relative.empty() || std::filesystem::is_directory(file, ec)) file /= "index.html";
  const auto resolved = std::filesystem::weakly_canonical(file, ec);
  if (ec) return std::nullopt;
  // Links inside the folder may not lead out of it.
  const auto root = std::filesystem::weakly_canonical(folder, ec);
  if (ec) return std::nullopt;
  const auto mismatch = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  if (mismatch.first != root.end()) return std::nullopt;
  return resolved;
}

void no_cache(httplib::Response& res) {
  res.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
  res.set_header("Pragma", "no-cache");
  res.set_header("Expires", "0");
}

std::string percent_encode_path(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string served_content_type(const std::filesystem::path& file) {
  return content_type_for(file.extension().string()).value_or("application/octet-stream");
}

PageServer::PageServer(std::filesystem::path folder) : folder_(std::move(folder)), server_(std::make_unique<httplib::Server>()) {
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    no_cache(res);
    const auto file = file_below(folder_, req.path);
    std::error_code ec;
    if (!file || !std::filesystem::is_regular_file(*file, ec)) {
      res.status = 404;
      res.set_content("Not Found", "text/plain");
      return;
    }
    std::ifstream in(*file, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    if (!in && !in.eof()) {
      res.status = 500;
      res.set_content("Unreadable", "text/plain");
      return;
    }
    res.status = 200;
    res.set_content(body.str(), served_content_type(*file));
  };
  server_->Get(R"(/.*)", handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("page server: cannot bind a port on 127.0.0.1");
  thread_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
}

PageServer::~PageServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string PageServer::url_for(const std::string& relative) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + percent_encode_path(relative);
}

std::string served_url(const std::filesystem::path& page_file) {
  static std::mutex mutex;
  // Kept for the whole process: the page may be reloaded at any time.
  static auto* servers = new std::map<std::filesystem::path, std::unique_ptr<PageServer>>();
  const auto absolute = std::filesystem::absolute(page_file);
  const auto folder = absolute.parent_path();
  std::lock_guard<std::mutex> lock(mutex);
  auto& server = (*servers)[folder];
  if (!server) server = std::make_unique<PageServer>(folder);
  return server->url_for(absolute.filename().string());
}

}  // namespace platform::webview
