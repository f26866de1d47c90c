#pragma once
// Start-up diagnostics: the web-view runtime on Windows, the pinned content types of the page
// server, and the web-view host's log records copied into the diagnostic log. None of these
// lets an error escape.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview_host.h"

namespace app {

// ---- Web-view runtime (Windows) --------------------------------------------------------------

enum class RegistryRoot { local_machine, current_user };

struct RuntimeLocation {
  RegistryRoot root;
  std::string sub_key;
};

// Where the runtime records its version ("pv"), in probe order.
const std::vector<RuntimeLocation>& RUNTIME_LOCATIONS();
inline constexpr const char* RUNTIME_VALUE = "pv";

// What the runtime check needs of Windows. `read_value` opens the key read-only, reads the value
// and closes the key again; nothing when any of that fails. `load_bridge` loads the component
// the host starts its web view through and returns nothing on success, else the error's
// representation (kind name, then the message quoted in parentheses).
struct WindowsRuntimeProbe {
  std::function<std::optional<std::string>(RegistryRoot, const std::string& sub_key, const std::string& value)>
      read_value;
  std::string selector_variable;  // the runtime-selection variable, only read for the log
  std::function<std::optional<std::string>(const std::string& name)> read_variable;
  std::string bridge_label;
  std::function<std::optional<std::string>()> load_bridge;
};

// The real probe on Windows, nothing elsewhere (startup_diagnostics_<platform>.cpp).
std::optional<WindowsRuntimeProbe> _platform_runtime_probe();

// Returns at once off Windows; on Windows writes the runtime, architecture and bridge lines.
void _check_windows_runtime();
// The Windows steps over a given probe (tests).
void _check_windows_runtime(const WindowsRuntimeProbe& probe);

// "Kind('message')", the representation of an error in the bridge's FAILED line.
std::string _error_repr(const std::string& kind, const std::string& message);

// ---- Content types ----------------------------------------------------------------------------

// Pins ".js" to "text/javascript" and ".css" to "text/css" in the page server's table and
// writes what the table gave before.
void _pin_mime_types();
// "mime types before pin: {'.js': ..., '.css': ...} (pinned .js=text/javascript .css=text/css)".
std::string _mime_line(const std::optional<std::string>& js, const std::optional<std::string>& css);

// ---- Web-view log routing ---------------------------------------------------------------------

// The sink that copies each record of the host's log into the diagnostic log as
// "[webview] LEVEL message" (a multi-line message stays one entry over several lines).
class ToDiag {
 public:
  void emit(const std::string& level, const std::string& message) noexcept;
  static std::string format(const std::string& level, const std::string& message);
};

// Attaches one ToDiag to the host's log and returns it.
std::shared_ptr<ToDiag> _route_webview_logs();
std::shared_ptr<ToDiag> _route_webview_logs(platform::webview::Host& host);

}  // namespace app
