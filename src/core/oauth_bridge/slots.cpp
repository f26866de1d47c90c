// The three callback slots, their deliveries and the router that picks a slot for a URL.
#include "core/oauth_bridge.h"
#include "platform/webview_host.h"
#include "util/quoted.h"

namespace core::oauth_bridge {

// Each slot is an event, the URL it announces and the lock guarding that URL. The URL keeps only
// the latest delivery.
util::Event _apple_callback_event;
std::optional<std::string> _apple_callback_url;
std::mutex _apple_callback_lock;

util::Event _tesla_callback_event;
std::optional<std::string> _tesla_callback_url;
std::mutex _tesla_callback_lock;

util::Event _reset_password_callback_event;
std::optional<std::string> _reset_password_callback_url;
std::mutex _reset_password_callback_lock;

std::int64_t _tesla_generation = 0;

namespace {

// Overwrites a URL still held from an earlier delivery. The lock covers the store alone, so a
// woken waiter does not have to wait for the logging.
void deliver(util::Event& event, std::optional<std::string>& held, std::mutex& lock, const char* what,
             const std::string& url) {
  {
    std::lock_guard<std::mutex> guard(lock);
    held = url;
  }
  _log(what + util::quoted_literal(url));
  event.set();  // after the store, so a woken waiter finds the URL
}

// compare() clamps the length to the text, so a text shorter than the prefix simply does not
// match.
bool starts_with(const std::string& text, std::string_view prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

void deliver_apple_callback(const std::string& url) {
  deliver(_apple_callback_event, _apple_callback_url, _apple_callback_lock, "delivered callback: ", url);
}

void deliver_tesla_callback(const std::string& url) {
  deliver(_tesla_callback_event, _tesla_callback_url, _tesla_callback_lock, "delivered Tesla callback: ", url);
}

void deliver_reset_password_callback(const std::string& url) {
  deliver(_reset_password_callback_event, _reset_password_callback_url, _reset_password_callback_lock,
          "delivered reset-password callback: ", url);
}

void _dispatch_callback_url(const std::string& url) {
  if (starts_with(url, "signinwithapple://")) {
    deliver_apple_callback(url);
    _focus_main_window();
    return;
  }
  const std::string normalized = normalize_percent_encoding(url);
  if (is_tesla_callback(normalized)) {
    deliver_tesla_callback(normalized);
    _focus_main_window();
    return;
  }
  if (starts_with(normalized, "zentu://app-open") && normalized.find("oid=") != std::string::npos) {
    deliver_reset_password_callback(normalized);
    _focus_main_window();
    return;
  }
  _log("unrecognized custom-scheme callback, ignoring: " + util::quoted_literal(url));
}

// Best effort: failures of the window lookup and of the steps are caught here, so they cannot
// disturb the caller, which has already delivered its URL.
void _focus_main_window() {
  std::shared_ptr<platform::webview::Window> window;
  try {
    const auto windows = platform::webview::host().windows();
    if (windows.empty()) return;
    window = windows.front();
  } catch (...) {
    return;  // no host yet: nothing to bring forward
  }
  // The names serve only the failure message. Each step has its own try, so a failing restore()
  // still lets show() run.
  const std::pair<const char*, void (platform::webview::Window::*)()> steps[] = {
      {"restore", &platform::webview::Window::restore}, {"show", &platform::webview::Window::show}};
  for (const auto& [name, step] : steps) {
    try {
      ((*window).*step)();
    } catch (...) {
      _log(std::string("window focus step ") + name + " failed: " + _failure_text(std::current_exception()));
    }
  }
}

}  // namespace core::oauth_bridge
