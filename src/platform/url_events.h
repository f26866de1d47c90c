#pragma once
#include <functional>
#include <optional>
#include <string>

namespace platform::url_events {

// The operating system's "get URL" event (macOS) and a bounded turn of the run loop that
// delivers it. Every operation runs on the main thread.
class UrlEventSource {
 public:
  virtual ~UrlEventSource() = default;
  // Makes sure the shared application object exists (without it no URL event arrives).
  virtual void ensure_application() = 0;
  // Installs `handler` for the "get URL" event, replacing an earlier one. The handler gets the
  // event's direct object as text, or nothing when it has none. Throws when it cannot register.
  virtual void install(std::function<void(const std::optional<std::string>& url)> handler) = 0;
  // Seconds on the system's wall clock (the run loop's dates).
  virtual double now() = 0;
  // Runs the run loop once in its default mode until `limit_seconds` have passed or input (a
  // URL event among it) has been handled, whichever comes first.
  virtual void run_turn(double limit_seconds) = 0;
};

// The system's source; nothing where the system has no URL events (every system but macOS).
UrlEventSource* system_source();

}  // namespace platform::url_events
