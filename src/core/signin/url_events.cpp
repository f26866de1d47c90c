// URL events in the running process and the stray-callback wait of a second process.
#include <stdexcept>

#include "core/signin/signin.h"
#include "core/logsafe.h"
#include "platform/url_events.h"
#include "util/quoted.h"

namespace core::signin {
namespace {

void install_handler(platform::url_events::UrlEventSource& source) {
  source.install([](const std::optional<std::string>& url) { _handle_url_event(url); });
  _log("registered macOS Apple Event handler for signinwithapple:// and zentu://app-open");
}

std::optional<std::string> peek(std::optional<std::string>& held, std::mutex& lock) {
  std::lock_guard<std::mutex> guard(lock);
  return held;
}

}  // namespace

void _handle_url_event(const std::optional<std::string>& url) {
  try {
    if (!url || url->empty()) return;
    _dispatch_callback_url(*url);
  } catch (...) {
    // The event manager must never see a fault.
    _log("URL scheme handler error: " + _failure_text(std::current_exception()));
  }
}

void register_url_scheme_handler() {
  auto* source = platform::url_events::system_source();
  if (!source) throw std::runtime_error("this system has no URL events to register for");
  install_handler(*source);
}

void wait_briefly_for_stray_callback_and_forward(double timeout) {
  auto* source = platform::url_events::system_source();
  if (!source) return;
  _wait_for_stray_callback(*source, timeout);
}

void _wait_for_stray_callback(platform::url_events::UrlEventSource& source, double timeout, Forwarder forward) {
  source.ensure_application();
  install_handler(source);
  const double deadline = source.now() + timeout;
  while (!_apple_callback_event.is_set() && !_reset_password_callback_event.is_set() &&
         !_tesla_callback_event.is_set() && !(source.now() > deadline)) {
    source.run_turn(0.1);
  }
  struct Slot {
    util::Event& event;
    std::optional<std::string>& held;
    std::mutex& lock;
    const char* line;
  };
  const Slot slots[] = {
      {_apple_callback_event, _apple_callback_url, _apple_callback_lock,
       "second instance caught a stray Apple callback, forwarding: "},
      {_reset_password_callback_event, _reset_password_callback_url, _reset_password_callback_lock,
       "second instance caught a stray reset-password callback, forwarding: "},
      {_tesla_callback_event, _tesla_callback_url, _tesla_callback_lock,
       "second instance caught a stray Tesla callback, forwarding: "},
  };
  for (const auto& slot : slots) {
    if (!slot.event.is_set()) continue;
    const auto url = peek(slot.held, slot.lock);
    if (!url || url->empty()) continue;
    _log(slot.line + util::quoted_literal(core::logsafe::redact_decoded_url(*url)));
    forward(*url, 2.0);
  }
}

}  // namespace core::signin
