/*
 * Writes start-up facts to the diagnostic log and fixes two content types, with failures swallowed
 * so that the launch goes on. The Windows check reaches the system through the callbacks of a
 * probe, so its steps run the same over a substitute. It logs the runtime version, then the
 * architecture and selector variable, then the result of loading the bridge. Log routing hands the
 * host a callback that shares ownership of the sink also returned to the caller.
 */
#include "app/startup_diagnostics.h"

#include "app/diag.h"
#include "platform/os.h"
#include "util/exception_text.h"
#include "util/quoted.h"

namespace app {
namespace {

// An absent type becomes the bare word None, while a present one is quoted, so the log tells "no
// entry" from an entry whose text is None.
std::string mapping_text(const std::optional<std::string>& type) {
  return type ? util::quoted_literal(*type) : std::string("None");
}

}  // namespace

// The order matters, because the check stops at the first location with a usable version:
// machine-wide entries win over the current user's. The list is built on the first call and the
// reference stays valid afterwards.
const std::vector<RuntimeLocation>& RUNTIME_LOCATIONS() {
  static const std::vector<RuntimeLocation> locations = {
      {RegistryRoot::local_machine,
       "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"},
      {RegistryRoot::local_machine, "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"},
      {RegistryRoot::current_user, "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"},
  };
  return locations;
}

std::string _error_repr(const std::string& kind, const std::string& message) {
  return util::failure_repr(kind, std::nullopt, message);
}

void _check_windows_runtime(const WindowsRuntimeProbe& probe) {
  try {
    std::optional<std::string> version;
    for (const auto& location : RUNTIME_LOCATIONS()) {
      std::optional<std::string> value;
      // Caught per location, so a read that throws counts as no value and the next location is
      // still tried.
      try {
        if (probe.read_value) value = probe.read_value(location.root, location.sub_key, RUNTIME_VALUE);
      } catch (...) {
      }
      if (value && !value->empty() && *value != "0.0.0.0") {
        version = value;
        break;
      }
    }
    _diag("WebView2 runtime: " + (version ? "v" + *version : std::string("NOT FOUND")));

    std::optional<std::string> selector;
    try {
      if (probe.read_variable) selector = probe.read_variable(probe.selector_variable);
    } catch (...) {
    }
    _diag("process arch: " + std::to_string(sizeof(void*) * 8) + "bit (64-bit), " + probe.selector_variable + "=" +
          selector.value_or("<unset>"));

    std::optional<std::string> failure;
    try {
      if (probe.load_bridge) failure = probe.load_bridge();
    } catch (const std::exception& e) {
      // A thrown error is turned into the same kind of text that load_bridge returns on failure,
      // so both end in the FAILED line.
      failure = _error_repr("Exception", e.what());
    }
    if (failure) {
      _diag(probe.bridge_label + ": FAILED \xe2\x80\x94 " + *failure);
    } else {
      _diag(probe.bridge_label + ": import OK");
    }
  } catch (...) {
    // Diagnostics never stop the start-up.
  }
}

void _check_windows_runtime() {
  try {
    if (platform::os::current_os() != platform::os::Os::windows) return;
    if (const auto probe = _platform_runtime_probe()) _check_windows_runtime(*probe);
  } catch (...) {
  }
}

std::string _mime_line(const std::optional<std::string>& js, const std::optional<std::string>& css) {
  return "mime types before pin: {'.js': " + mapping_text(js) + ", '.css': " + mapping_text(css) +
         "} (pinned .js=text/javascript .css=text/css)";
}

void _pin_mime_types() {
  try {
    // Both old types must be read before the first set call, or the log line would show the pinned
    // values instead of what the table held.
    const auto js = platform::webview::content_type_for(".js");
    const auto css = platform::webview::content_type_for(".css");
    platform::webview::set_content_type(".js", "text/javascript");
    platform::webview::set_content_type(".css", "text/css");
    _diag(_mime_line(js, css));
  } catch (...) {
  }
}

std::string ToDiag::format(const std::string& level, const std::string& message) { return level + " " + message; }

void ToDiag::emit(const std::string& level, const std::string& message) noexcept {
  try {
    _diag("[webview] " + format(level, message));
  } catch (...) {
    // The record is dropped.
  }
}

std::shared_ptr<ToDiag> _route_webview_logs(platform::webview::Host& host) {
  auto sink = std::make_shared<ToDiag>();
  try {
    // The lambda holds its own shared_ptr, so the sink outlives a caller that drops the returned
    // one, for as long as the host keeps the callback.
    host.set_log_sink([sink](const std::string& level, const std::string& message) { sink->emit(level, message); });
  } catch (...) {
  }
  return sink;
}

std::shared_ptr<ToDiag> _route_webview_logs() {
  try {
    return _route_webview_logs(platform::webview::host());
  } catch (...) {
    // The caller still gets a usable, non-null sink when the host cannot be obtained; it is just
    // attached to nothing.
    return std::make_shared<ToDiag>();
  }
}

}  // namespace app
