// The router that picks a slot for a custom-scheme URL, and bringing the main window forward.
#include "core/signin/signin.h"
#include "core/logsafe.h"
#include "platform/webview_host.h"
#include "util/quoted.h"

namespace core::signin {
namespace {

// compare clamps the length it takes, so a text shorter than the prefix, the empty one included,
// compares unequal instead of throwing.
bool starts_with(const std::string& text, std::string_view prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

void SignIn::_dispatch_callback_url(const std::string& url) {
  if (starts_with(url, "signinwithapple://")) {
    deliver_apple_callback(url);
    bring_main_window_forward();
    return;
  }
  const std::string normalized = normalize_percent_encoding(url);
  if (is_tesla_callback(normalized)) {
    deliver_tesla_callback(normalized, url);
    bring_main_window_forward();
    return;
  }
  if (starts_with(normalized, "zentu://app-open") && normalized.find("oid=") != std::string::npos) {
    deliver_reset_password_callback(normalized, url);
    bring_main_window_forward();
    return;
  }
  _log("unrecognized custom-scheme callback, ignoring: " + util::quoted_literal(core::logsafe::redact_word(url)));
}

void SignIn::bring_main_window_forward() {
  // The host pointer may be null; the delivery made just before still stands.
  if (host_) _focus_main_window(*host_);
}

void _focus_main_window(platform::webview::Host& host) {
  std::shared_ptr<platform::webview::Window> window;
  try {
    const auto windows = host.windows();
    if (windows.empty()) return;
    window = windows.front();
  } catch (...) {
    return;  // no host yet: nothing to bring forward
  }
  // Each step runs in its own try, so a failed restore is logged and show is still attempted.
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

}  // namespace core::signin
