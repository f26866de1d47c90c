// Google sign-in through a loopback page: a server on the first free fixed port, the provider
// sends the browser back there, the landing page posts the query and fragment to the server.
#include <memory>

#include "core/signin/loopback_server.h"
#include "core/signin/socket_error_text.h"
#include "core/signin/signin.h"
#include "platform/loopback_listener.h"
#include "platform/os.h"
#include "util/quoted.h"

namespace core::signin {

// Browsers never send a URL's fragment to the server, so the script has to post it: a return to
// the page with "?a=1#b=2" arrives as the body "?a=1#b=2". replaceState runs only after an
// accepted POST and takes the query and fragment out of the address bar.
const std::string GOOGLE_PAGE =
    "<!doctype html>\n"
    "<html><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
    "<title>Zentu Desktop</title></head>\n"
    "<body style=\"font-family:system-ui,sans-serif;background:#07090F;color:#F0F4FF;display:flex;"
    "align-items:center;justify-content:center;height:100vh;margin:0\">\n"
    "<p id=\"m\" style=\"max-width:360px;text-align:center;line-height:1.5\">Finishing sign-in&hellip;</p>\n"
    "<script>\n"
    "var m=document.getElementById(\"m\");\n"
    "fetch(location.pathname,{method:\"POST\",body:location.search+location.hash}).then(function(r){\n"
    "if(!r.ok)throw new Error(String(r.status));\n"
    "history.replaceState(null,\"\",location.pathname);\n"
    "m.textContent=\"Signed in. You can close this tab and return to Zentu Desktop.\";\n"
    "}).catch(function(){m.textContent=\"Couldn't reach Zentu Desktop. Return to the app and try again.\";});\n"
    "</script></body></html>\n";

namespace {

using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

// Long enough for a browser's request, short enough that an idle speculative connection of the
// browser holds the one-connection server only briefly.
constexpr std::chrono::milliseconds kGoogleRequestDeadline{3000};

// On Windows reuse would let another program share the port.
bool allow_reuse_address() { return platform::os::current_os() != platform::os::Os::windows; }

// Lives on the stack of open_google_signin while the server's handlers hold a reference to it, so
// the server must be stopped before this goes out of scope.
struct GoogleAttempt {
  std::string host;
  util::Event event;
  std::string result;  // written before the event is set, read after it was seen set
};

// The path component of a request target (query and fragment left out).
std::string target_path(const std::string& target) {
  std::string_view rest(target);
  // The query and fragment go first, so that a "://" or slash inside them cannot be taken for part
  // of the address.
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos && rest.substr(0, scheme_end).find('/') == std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    const auto slash = rest.find('/');
    // An authority with no slash after it has an empty path, which matches no expected path.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return std::string(rest);
}

// get_header_value returns an empty text for an absent header too, so has_header is what tells a
// missing header from an empty one in the log.
std::string header_or_none(const Request& req, const char* name) {
  return req.has_header(name) ? util::quoted_literal(req.get_header_value(name)) : "None";
}

void reply(Response& res, int status, const std::string& body = "", const char* ctype = "text/plain") {
  res.status = status;
  res.set_content(body, ctype);
  res.set_header("Cache-Control", "no-store");
}

void reject(const Request& req, Response& res, int status, const std::string& why) {
  // Logs the path alone, because the query of a sign-in return can carry credentials.
  _log("Google loopback rejected " + req.method + " " + target_path(req.target) + ": " + why +
       " (Host=" + header_or_none(req, "Host") + ", Origin=" + header_or_none(req, "Origin") + ")");
  reply(res, status);
}

HandlerResponse do_get(GoogleAttempt& attempt, const Request& req, Response& res) {
  const std::string path = target_path(req.target);
  // Browsers ask for the icon on their own; answering before the host check keeps these requests
  // out of the rejection log.
  if (path == "/favicon.ico") {
    reply(res, 404);
    return HandlerResponse::Handled;
  }
  // A GET may carry a query, since only its path is compared. Nothing is recorded here: the
  // attempt ends only through the POST that the landing page sends.
  if (req.get_header_value("Host") != attempt.host || !req.has_header("Host") || path != GOOGLE_LOOPBACK_PATH) {
    reject(req, res, 404, "unexpected host or path");
    return HandlerResponse::Handled;
  }
  _log("Google loopback: browser reached the landing page");
  reply(res, 200, GOOGLE_PAGE, "text/html; charset=utf-8");
  return HandlerResponse::Handled;
}

HandlerResponse check_post(GoogleAttempt& attempt, const Request& req, Response& res) {
  if (!req.has_header("Host") || req.get_header_value("Host") != attempt.host || !req.has_header("Origin") ||
      req.get_header_value("Origin") != "http://" + attempt.host || req.target != GOOGLE_LOOPBACK_PATH) {
    reject(req, res, 404, "unexpected host, origin or path");
    return HandlerResponse::Handled;
  }
  // A missing length counts as 0 and so ends in the 413 below; only a length that does not parse
  // gets the 400.
  const auto length = req.has_header("Content-Length")
                          ? platform::loopback_listener::parse_content_length(req.get_header_value("Content-Length"))
                          : std::optional<long long>(0);
  if (!length) {
    reject(req, res, 400, "bad Content-Length");
    return HandlerResponse::Handled;
  }
  // A landing page opened with neither query nor fragment posts an empty body and is refused here.
  // Its script then shows the "try again" text, and the attempt goes on waiting.
  if (*length <= 0 || *length > static_cast<long long>(GOOGLE_MAX_BODY)) {
    reject(req, res, 413, "body length " + std::to_string(*length));
    return HandlerResponse::Handled;
  }
  return HandlerResponse::Unhandled;  // the library reads the body, then accept_post runs
}

void accept_post(GoogleAttempt& attempt, const Request& req, Response& res) {
  // The first accepted POST decides the attempt. A later one is also answered 204 but changes
  // nothing, so the waiting thread can read the result without a lock.
  if (!attempt.event.is_set()) {  // one serving thread: no other POST can race this one
    attempt.result = _decode_utf8_replacing(req.body);
    attempt.event.set();
  }
  reply(res, 204);
}

void install_google_handler(loopback::Server& server, GoogleAttempt& attempt) {
  server.set_payload_max_length(GOOGLE_MAX_BODY);
  // Handled means the answer is complete at this point. Only a POST that check_post leaves
  // Unhandled goes on to the body read and the Post handler below.
  server.set_pre_routing_handler([&attempt](const Request& req, Response& res) {
    if (req.method == "GET") return do_get(attempt, req, res);
    if (req.method == "POST") return check_post(attempt, req, res);
    res.status = 501;
    return HandlerResponse::Handled;
  });
  server.Post(".*", [&attempt](const Request& req, Response& res) { accept_post(attempt, req, res); });
}

// Tries the ports in order and returns a server that is bound but not yet started, with its
// handlers installed, or null when every port fails. The host is written only after a successful
// bind, so it names the port really in use.
std::unique_ptr<loopback::Server> bind_google_loopback(GoogleAttempt& attempt) {
  for (const int port : GOOGLE_LOOPBACK_PORTS) {
    auto server = std::make_unique<loopback::Server>(kGoogleRequestDeadline);
    if (const int err = server->bind_loopback(port, allow_reuse_address()); err != 0) {
      _log("Google loopback port " + std::to_string(port) + " unavailable: " +
           _failure_text("system_error", err, socket_error_text(err)));
      continue;
    }
    attempt.host = loopback::host_header(port);
    install_google_handler(*server, attempt);
    return server;
  }
  return nullptr;
}

}  // namespace

std::string _percent_encode_all(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // Without the cast, a byte from 0x80 up could be negative where char is signed, and the shift
    // below would index outside the table.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Blocks the caller until the redirect arrives or the time runs out. The order matters: the port
// must be bound before the redirect URI can be built, and the server must be serving before the
// browser is sent off.
SignInResult SignIn::open_google_signin(const std::string& url, const Seconds& timeout) {
  GoogleAttempt attempt;
  auto server = bind_google_loopback(attempt);
  if (!server) {
    _log("no free Google loopback port among (38251, 41873, 45619)");
    return json{{"ok", false}, {"error", "no free port"}};
  }
  const std::string redirect_uri = "http://" + attempt.host + GOOGLE_LOOPBACK_PATH;
  server->start();
  // From here on the server is stopped and its socket closed on every way out.
  struct StopOnExit {
    loopback::Server& server;
    // Declared after the attempt and the server, so it is destroyed before them, and no handler
    // can still be using the attempt when it goes away.
    ~StopOnExit() { server.stop(); }
  } stop_on_exit{*server};

  // Joined with "&", so the caller's URL must already have a query. Encoding keeps the redirect
  // URI's own ':' and '/' inside this one parameter.
  const std::string full_url = url + "&redirect_uri=" + _percent_encode_all(redirect_uri);
  _log("opening system browser for " + util::quoted_literal(full_url));
  if (!browser_.open(full_url)) {
    _log("the system browser could not be opened (no browser was launched); waiting for the redirect all the same");
  }
  // NaN fails the comparison and becomes 0 like a negative value, which leaves a single look at
  // the event. The upper limit keeps the clock arithmetic from overflowing.
  const double wait = timeout.value > 0 ? std::min(timeout.value, 1e9) : 0.0;
  if (!attempt.event.wait_for(std::chrono::duration<double>(wait))) {
    _log("timed out after " + timeout.text + "s waiting for the Google redirect on " + redirect_uri);
    server->stop();
    return json{{"ok", false}, {"error", "timed out"}};
  }
  _log("received Google redirect on " + redirect_uri);
  // Stopping lets the POST that set the event get its 204 first, so the page can show its success
  // text. The guard's second stop on return does nothing more.
  server->stop();
  return _callback_result(attempt.result);
}

}  // namespace core::signin
