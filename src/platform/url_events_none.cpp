#include "platform/url_events.h"

namespace platform::url_events {

// Systems without a "get URL" event (all but macOS) deliver custom-scheme URLs as launch arguments.
UrlEventSource* system_source() { return nullptr; }

}  // namespace platform::url_events
