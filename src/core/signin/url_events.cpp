// URL events in the running process and the stray-callback wait of a second process.
#include <stdexcept>

#include "core/signin/signin.h"
#include "core/logsafe.h"
#include "platform/url_events.h"
#include "util/quoted.h"

namespace core::signin {
namespace {

// Shared by the running process and the waiting second one, so both route events through
// _handle_url_event. The lambda holds `signin` by reference and does not extend its life.
void install_handler(SignIn& signin, platform::url_events::UrlEventSource& source) {
  source.install([&signin](const std::optional<std::string>& url) { _handle_url_event(signin, url); });
  _log("registered macOS Apple Event handler for signinwithapple:// and zentu://app-open");
}

}  // namespace

void _handle_url_event(SignIn& signin, const std::optional<std::string>& url) {
  try {
    if (!url || url->empty()) return;
    signin._dispatch_callback_url(*url);
  } catch (...) {
    // The event manager must never see a fault.
    _log("URL scheme handler error: " + _failure_text(std::current_exception()));
  }
}

void register_url_scheme_handler(SignIn& signin) {
  auto* source = platform::url_events::system_source();
  // No source is an error here, whereas the stray-callback wait below treats it as nothing to do.
  if (!source) throw std::runtime_error("this system has no URL events to register for");
  install_handler(signin, *source);
}

void wait_briefly_for_stray_callback_and_forward(SignIn& signin, double timeout) {
  auto* source = platform::url_events::system_source();
  if (!source) return;
  _wait_for_stray_callback(signin, *source, timeout);
}

void _wait_for_stray_callback(SignIn& signin, platform::url_events::UrlEventSource& source, double timeout,
                              Forwarder forward) {
  CallbackSlots& slots = signin.slots();
  source.ensure_application();
  install_handler(signin, source);
  // The deadline is measured on the source's own clock, so a fake source also controls how time
  // passes.
  const double deadline = source.now() + timeout;
  // The first event set ends the wait. A deadline reached exactly still allows one more turn, as
  // only a later time stops the loop.
  while (!slots.apple.event().is_set() && !slots.reset_password.event().is_set() && !slots.tesla.event().is_set() &&
         !(source.now() > deadline)) {
    source.run_turn(0.1);
  }
  // The pairs hold references because a CallbackSlot cannot be copied.
  const std::pair<const CallbackSlot&, const char*> caught[] = {
      {slots.apple, "second instance caught a stray Apple callback, forwarding: "},
      {slots.reset_password, "second instance caught a stray reset-password callback, forwarding: "},
      {slots.tesla, "second instance caught a stray Tesla callback, forwarding: "},
  };
  for (const auto& [slot, line] : caught) {
    // Every slot is checked, since more than one may have been filled by the time the loop ends.
    if (!slot.event().is_set()) continue;
    const auto url = slot.peek();  // read, not taken
    if (!url || url->empty()) continue;
    _log(line + util::quoted_literal(core::logsafe::redact_decoded_url(*url)));
    // The limit is spelled out because a call through a function pointer gets no default
    // arguments.
    forward(*url, 2.0);
  }
}

}  // namespace core::signin
