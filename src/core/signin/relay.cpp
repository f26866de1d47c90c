// The callback relay: the running instance listens on a loopback port named in the port file;
// a second process launched with a callback URL posts it there and exits.
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/signin/signin.h"
#include "core/signin/loopback_server.h"
#include "platform/loopback_listener.h"
#include "core/paths.h"
#include "net/http.h"
#include "util/file.h"
#include "util/quoted.h"
#include "util/utf8.h"

namespace core::signin {
namespace {

constexpr const char* kPortFileName = "apple_callback.port";
// How long one connection may take to deliver its request.
constexpr std::chrono::milliseconds kRelayRequestDeadline{3000};

using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

void install_relay_handlers(loopback::Server& server, SignIn& signin) {
  const std::string expected_host = loopback::host_header(server.port());
  server.set_payload_max_length(RELAY_MAX_BODY);
  server.set_pre_routing_handler([expected_host, &signin](const Request& req, Response& res) {
    if (req.method != "POST") {
      res.status = 501;
      return HandlerResponse::Handled;
    }
    if (!req.has_header("Host") || req.get_header_value("Host") != expected_host) {
      res.status = 404;  // another host name or port: a rebinding page, not our second process
      return HandlerResponse::Handled;
    }
    if (!platform::loopback_listener::field_names_are_tokens(req.headers)) {
      res.status = 400;  // a malformed name could hide an Origin
      return HandlerResponse::Handled;
    }
    if (req.has_header("Origin")) {
      // Browsers name the page behind every POST; our second process names none. Without this
      // any web page could post forged sign-in returns to the loopback port.
      res.status = 404;
      return HandlerResponse::Handled;
    }
    if (!req.has_header("Content-Length")) {
      // No length means no body: the empty text is routed (and dropped as unrecognised).
      signin._dispatch_callback_url("");
      res.status = 204;
      return HandlerResponse::Handled;
    }
    const auto length = platform::loopback_listener::parse_content_length(req.get_header_value("Content-Length"));
    if (!length || *length < 0) {
      res.status = 400;
      return HandlerResponse::Handled;
    }
    if (static_cast<unsigned long long>(*length) > RELAY_MAX_BODY) {
      res.status = 413;
      return HandlerResponse::Handled;
    }
    return HandlerResponse::Unhandled;  // the library reads the body, then the handler below runs
  });
  server.Post(".*", [&signin](const Request& req, Response& res) {
    signin._dispatch_callback_url(_decode_utf8_replacing(req.body));
    res.status = 204;
  });
}

// The port file is ours alone: a FIFO, device or folder there is refused at once instead of
// waiting for a writer, and a link there is not followed to another file.
constexpr util::OpenOptions kPortFileRead{.read = true, .follow_links = false, .regular_only = true};
constexpr util::OpenOptions kPortFileWrite{
    .write = true, .create = true, .truncate = true, .follow_links = false, .regular_only = true};

std::string read_port_text(const std::string& path) {
  std::error_code error;
  util::File file = util::File::open(path, kPortFileRead, error);
  std::string text;
  char buf[4096];
  while (!error) {
    const std::size_t got = file.read(buf, sizeof buf, error);
    if (got == 0) break;
    text.append(buf, got);
  }
  if (error) throw std::system_error(error, path);
  return text;
}

void write_port_text(const std::string& path, const std::string& text) {
  std::error_code error;
  util::File file = util::File::open(path, kPortFileWrite, error);
  if (!error) error = file.write_all(text);
  if (const auto closed = file.close(); !error) error = closed;
  if (error) throw std::system_error(error, "cannot write " + path);
}

// The file's text as a port number, as the running instance wrote it (blanks around allowed).
std::optional<long long> parse_port(const std::string& text) {
  const std::string stripped = util::utf8::strip(_decode_utf8_replacing(text));
  if (stripped.empty()) return std::nullopt;
  return platform::loopback_listener::parse_content_length(stripped);
}

}  // namespace

std::string _callback_port_file() {
  const auto dir = paths::data_dir();
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    if (const auto error = util::create_private_folder(dir); error && error != std::errc::file_exists)
      throw std::filesystem::filesystem_error("cannot create the data folder", dir, error);
  }
  return (dir / kPortFileName).string();
}

void start_callback_relay(SignIn& signin) {
  // Lives for the rest of the process: never stopped, never destroyed.
  auto* server = new loopback::Server(kRelayRequestDeadline);
  if (const int err = server->bind_loopback(0, /*reuse_address=*/true); err != 0) {
    delete server;
    throw std::system_error(err, std::generic_category(), "cannot bind the callback relay on 127.0.0.1");
  }
  try {
    install_relay_handlers(*server, signin);
    const std::string path = _callback_port_file();
    write_port_text(path, std::to_string(server->port()));
  } catch (...) {
    delete server;
    throw;
  }
  server->start();
  _log("callback relay listening on 127.0.0.1:" + std::to_string(server->port()));
}

bool forward_callback_url(const std::string& url, double timeout) {
  long long port = 0;
  try {
    const std::string text = read_port_text(_callback_port_file());
    const auto parsed = parse_port(text);
    if (!parsed) {
      throw std::invalid_argument("invalid port number: " + util::quoted_literal(_decode_utf8_replacing(text)));
    }
    port = *parsed;
  } catch (...) {
    _log("forward failed, no relay port file: " + _failure_text(std::current_exception()));
    return false;
  }
  const std::string prefix = "forward to relay port " + std::to_string(port) + " failed: ";
  try {
    if (port < 0 || port > 65535) {
      _log(prefix + _failure_text("invalid_argument", std::nullopt, "port out of range 0-65535"));
      return false;
    }
    const long timeout_ms = timeout <= 0 || timeout != timeout ? 1 : static_cast<long>(std::min(timeout, 1e6) * 1000.0);
    net::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    request.headers = {"Connection: close"};
    request.proxy = net::Proxy::none;
    request.connect_timeout = request.total_timeout = std::chrono::milliseconds(timeout_ms);
    request.post = url;
    const net::Result result = net::perform(request);
    if (!result.ok()) {
      _log(prefix + _failure_text("curl_error", static_cast<long>(result.code), result.error));
      return false;
    }
    if (result.status < 200 || result.status > 299) {
      _log(prefix + _failure_text("http_error", result.status, "the relay did not accept the URL"));
      return false;
    }
    return true;
  } catch (...) {
    _log(prefix + _failure_text(std::current_exception()));
    return false;
  }
}

}  // namespace core::signin
