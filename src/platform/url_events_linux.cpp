#include "platform/url_events.h"

namespace platform::url_events {

// Custom-scheme URLs reach this system as launch arguments, never as events.
UrlEventSource* system_source() { return nullptr; }

}  // namespace platform::url_events
