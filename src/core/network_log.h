#pragma once
#include <nlohmann/json.hpp>
#include <string>

#include "platform/bridge.h"
#include "platform/webview_host.h"

// The in-memory log of the page's calls to the maker's service and the window that shows it.
// The back end only stores what the page reports; both windows reach it through one bridge.
namespace core::network_log {

using json = nlohmann::ordered_json;

inline constexpr std::size_t MAX_ENTRIES = 300;
extern const char* const WINDOW_HTML;
inline constexpr const char* WINDOW_TITLE = "Zentu Desktop \u2014 Network Log";

// Stores a copy of `entry` (an object) with "loggedAt" set to now, keeping the newest 300.
// Throws std::invalid_argument for a value that is not an object, leaving the log unchanged.
void record(const json& entry);
// The entries, oldest first.
json get_log();
void clear();

// Shows the open log window, or has `host` create one with `js_api` as its bridge object. Open
// requests are serialised, so at most one log window exists. Errors of creating the window pass on.
void open_window(platform::bridge::Bridge& js_api, platform::webview::Host& host);

}  // namespace core::network_log
