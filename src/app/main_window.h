#pragma once
// The main window and the resource files that ship beside the program.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bridge.h"
#include "platform/webview_host.h"

namespace app {

inline constexpr int MAIN_WIDTH = 980;
inline constexpr int MAIN_HEIGHT = 760;
inline constexpr int MAIN_MIN_WIDTH = 720;
inline constexpr int MAIN_MIN_HEIGHT = 600;
inline constexpr const char* MAIN_BACKGROUND = "#1a1a1a";

// The full path of the first candidate folder holding `rel` (a relative path with forward
// slashes), else its path under the last candidate. Candidates: the folder of the program path
// the process was started with (not for a bare name found through PATH), then the folder of the
// running executable; never the current folder (empty text when no folder is known). Never throws.
std::string resource(const std::string& rel);
// The same rule over given candidate folders (tests).
std::string resource_in(const std::string& rel, const std::vector<std::filesystem::path>& candidates);

// The running version: the VERSION file found by resource(), trimmed; when it cannot be read,
// the version line of the project file in the program's own folder; else "". Never throws.
std::string bundled_version();

// The platform's icon file when it exists. Never throws.
std::optional<std::string> _window_icon();

// "Zentu Desktop <version>", with " — <ENV>" outside production builds ("?" for an invalid
// environment). Reads the version and the environment anew on every call. Never throws.
std::string _window_title();

// The run's bridge object and page file, set once by start-up before the main window is first
// created; `api` is not owned and must live for the whole run.
void set_main_window_inputs(platform::bridge::Bridge* api, std::string index_html);

// Creates the main window on the process's host (hidden when asked), with a "page loaded: "
// line written on every completed load. Host failures propagate; std::logic_error when the
// inputs were never set.
std::shared_ptr<platform::webview::Window> create_main_window(bool hidden = false);
// The same on a given host (tests).
std::shared_ptr<platform::webview::Window> create_main_window(platform::webview::Host& host, bool hidden);

}  // namespace app
