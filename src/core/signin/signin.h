#pragma once
// Browser account linking: the three callback slots, the rules that recognise custom-scheme
// returns, the relay between instances, the macOS URL events, and the sign-in flows the page
// drives (Apple, Tesla, the reset-link wait, Google through a loopback page).
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/browser.h"
#include "util/event.h"

namespace platform::url_events {
class UrlEventSource;
}

namespace core::signin {

using json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Callback slots. Each lives for the whole process; a delivery stores the URL under the slot's
// mutex and then sets the event; consumers clear the event and take the URL.
extern util::Event _apple_callback_event;
extern std::optional<std::string> _apple_callback_url;
extern std::mutex _apple_callback_lock;

extern util::Event _tesla_callback_event;
extern std::optional<std::string> _tesla_callback_url;
extern std::mutex _tesla_callback_lock;

extern util::Event _reset_password_callback_event;
extern std::optional<std::string> _reset_password_callback_url;
extern std::mutex _reset_password_callback_lock;

// Numbers the Tesla-linking attempts; read and written only under _tesla_callback_lock.
extern std::int64_t _tesla_generation;

// ---------------------------------------------------------------------------------------------
// URL rules (pure; thread-safe; never throw).

// The recognised parameters in order of first occurrence, each with the raw value of its last
// occurrence.
using ParamMap = std::vector<std::pair<std::string, std::string>>;

// The pattern the parameters are read with (case-sensitive).
inline constexpr const char* PARAM_RE =
    "[?&#](access_token|code|id_token|state|error|oid|resetPassCode|username|auth)=([^&#]+)";

// Nothing only when host patterns are given and the URL's host matches none of them.
std::optional<ParamMap> extract_redirect_params(std::string_view url,
                                                const std::optional<std::vector<std::string>>& host_patterns = std::nullopt);

// Percent-decodes repeatedly (at most max_passes times) until a pass changes nothing.
std::string normalize_percent_encoding(std::string_view url, int max_passes = 3);

// One decoding pass: %XX in each ASCII run read as UTF-8 (invalid sequences become U+FFFD),
// '+' kept, characters outside ASCII copied.
std::string _percent_decode_pass(std::string_view url);

// Starts with "zentu://app-open", carries a non-empty auth and neither oid nor access_token.
bool is_tesla_callback(std::string_view normalized_url);

// Bytes read as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string _decode_utf8_replacing(std::string_view bytes);

// ---------------------------------------------------------------------------------------------
// Deliveries and routing (never throw).
void deliver_apple_callback(const std::string& url);
void deliver_tesla_callback(const std::string& url);
void deliver_reset_password_callback(const std::string& url);

// Routes a custom-scheme URL to its slot and brings the main window forward; an unrecognised
// URL is logged and dropped.
void _dispatch_callback_url(const std::string& url);

// Restores and shows the host's first open window; each failing step is logged.
void _focus_main_window();

// ---------------------------------------------------------------------------------------------
// The module's diagnostic-log writer: redacted, echoed to standard output, appended to the
// diagnostic log tagged "[oauth_bridge] ". Never throws.
void _log(const std::string& msg);

// A failure as log lines show it: kind name, then details in parentheses (error number and
// the message in quoted form where there are such).
std::string _failure_text(std::string_view kind, std::optional<long> number, std::string_view message);
std::string _failure_text(const std::exception& e);
std::string _failure_text(std::exception_ptr e);

// ---------------------------------------------------------------------------------------------
// Callback relay between instances.

// The largest body the relay accepts, in bytes.
inline constexpr std::size_t RELAY_MAX_BODY = 64 * 1024;

// The port file's path; creates the data folder (last level only) when it is missing. Throws
// std::filesystem::filesystem_error or std::runtime_error when that fails.
std::string _callback_port_file();

// Binds 127.0.0.1 on a port the system picks, writes the port file, serves on a thread of its
// own for the rest of the process. Throws when binding or writing the port file fails.
void start_callback_relay();

// Posts `url` to the running instance's relay; true when it answered with a 2xx status.
// Never throws.
bool forward_callback_url(const std::string& url, double timeout = 2.0);

// ---------------------------------------------------------------------------------------------
// macOS URL events and the stray-callback wait.

// Installs the "get URL" handler (macOS only; throws std::runtime_error elsewhere).
void register_url_scheme_handler();

// What the "get URL" handler does with one event's direct object: nothing for an absent or
// empty text, else the dispatch; a fault is logged, never thrown.
void _handle_url_event(const std::optional<std::string>& url);

// Returns at once where the system has no URL events; on macOS listens up to `timeout`
// seconds for a stray callback and forwards what arrived.
void wait_briefly_for_stray_callback_and_forward(double timeout = 5.0);

// The wait itself over an event source (tests pass a fake; `forward` defaults to
// forward_callback_url).
using Forwarder = bool (*)(const std::string& url, double timeout);
void _wait_for_stray_callback(platform::url_events::UrlEventSource& source, double timeout,
                              Forwarder forward = &forward_callback_url);

// ---------------------------------------------------------------------------------------------
// Sign-in flows.

// A time limit in seconds as the page wrote it: its value and its text for log lines ("180"
// for an integer, the shortest decimal form for a fractional number).
struct Seconds {
  Seconds(int v);        // NOLINT(google-explicit-constructor)
  Seconds(long long v);  // NOLINT(google-explicit-constructor)
  Seconds(double v);     // NOLINT(google-explicit-constructor)
  // A JSON number; null gives `fallback`. Throws std::invalid_argument for anything else.
  static Seconds from_json(const json& value, const Seconds& fallback);
  double value;
  std::string text;
};

// {"ok": true, "params": {...}} or {"ok": false, "error": text}.
using SignInResult = json;
// {"ok": true, "generation": n} or {"ok": false, "error": "could not open browser"}.
using TeslaOpenResult = json;

// The callback result rule: an error parameter, else no parameters, else the parameters.
SignInResult _callback_result(std::string_view taken_text);

SignInResult open_apple_signin(const std::string& url, const Seconds& timeout = 180,
                               platform::browser::Browser& browser = platform::browser::system_browser());
SignInResult wait_for_reset_password_callback(const Seconds& timeout = 600);
TeslaOpenResult open_tesla_signin(const std::string& url,
                                  platform::browser::Browser& browser = platform::browser::system_browser());
// `generation`: nothing skips the check; a value that can never match (a negative number)
// stands for a generation of the wrong kind and is superseded at once.
SignInResult wait_for_tesla_callback(const Seconds& timeout = 300, std::optional<std::int64_t> generation = std::nullopt);

// Google sign-in through a loopback page.
inline constexpr int GOOGLE_LOOPBACK_PORTS[] = {38251, 41873, 45619};
inline constexpr const char* GOOGLE_LOOPBACK_PATH = "/google";
inline constexpr std::size_t GOOGLE_MAX_BODY = 8192;
extern const std::string GOOGLE_PAGE;

SignInResult open_google_signin(const std::string& url, const Seconds& timeout = 180,
                                platform::browser::Browser& browser = platform::browser::system_browser());

// Every character outside the unreserved set of RFC 3986 as %XX (upper-case hex).
std::string _percent_encode_all(std::string_view text);

}  // namespace core::signin
