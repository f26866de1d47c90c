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
namespace platform::webview {
class Host;
}

namespace core::signin {

using json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Callback slots.

// One callback slot: the URL a delivery left, the event that announces it, and the lock that
// guards the URL. A delivery stores the URL under the lock and then sets the event; consumers
// clear the event and take (or read) the URL. The lock is held only to read or write the URL,
// never while waiting, logging or calling out.
class CallbackSlot {
 public:
  CallbackSlot() = default;
  CallbackSlot(const CallbackSlot&) = delete;
  CallbackSlot& operator=(const CallbackSlot&) = delete;

  // Stores `url` (replacing what the slot holds), logs `line` followed by the URL in quoted
  // form, secrets masked, then sets the event. `as_received`, when the caller has it, is the URL
  // before it was decoded into `url`: secrets are then masked where any form of it shows them,
  // since the decoded URL alone cannot tell a value that decoding gave an "&name=" from a
  // further parameter. Never throws.
  void deliver(const std::string& url, std::string_view line, std::optional<std::string_view> as_received = {});
  // The held URL, read under the lock; the slot stays as it is.
  std::optional<std::string> peek() const;
  // The held URL, taken: in one hold of the lock the slot is emptied and the event cleared, so
  // that a later delivery sets it again.
  std::optional<std::string> take();
  // Empties the slot before an attempt: the event is cleared, then the URL dropped under the lock.
  void clear();
  // Set from a delivery until a consumer clears it.
  const util::Event& event() const { return event_; }

 private:
  friend class CallbackSlots;  // the Tesla generation shares the Tesla slot's lock

  // take() with the lock already held.
  std::optional<std::string> take_held();

  util::Event event_;
  std::optional<std::string> url_;
  mutable std::mutex lock_;
};

// What a Tesla wait found under the Tesla lock.
struct TeslaTake {
  bool superseded = false;         // a newer attempt began: the slot was left as it is
  std::optional<std::string> url;  // else the URL taken (nothing when the slot was empty)
};

// The three slots and the Tesla generation counter. The members keep the names the slots are
// known by: `apple` is _apple_callback_event, _apple_callback_url and _apple_callback_lock,
// `tesla` the _tesla_callback_* trio, `reset_password` the _reset_password_callback_* trio.
class CallbackSlots {
 public:
  CallbackSlot apple;
  CallbackSlot tesla;
  CallbackSlot reset_password;

  // A new Tesla-linking attempt: under the Tesla lock the generation is raised and the URL
  // dropped; the event is cleared after the lock is released. Returns the attempt's number.
  std::int64_t begin_tesla_attempt();
  // _tesla_generation, read under the Tesla lock.
  std::int64_t tesla_generation() const;
  // True when `generation` is given and is no longer the current one (read under the Tesla lock).
  bool tesla_superseded(std::optional<std::int64_t> generation) const;
  // The generation check and the take in one hold of the Tesla lock, so that a superseded
  // waiter never takes a return that belongs to the newer attempt.
  TeslaTake take_tesla(std::optional<std::int64_t> generation);

 private:
  // Numbers the Tesla-linking attempts; read and written only under tesla's lock. Only grows.
  std::int64_t tesla_generation_ = 0;
};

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
// Bringing the main window forward.

// Restores and shows the host's first open window; each failing step is logged.
void _focus_main_window(platform::webview::Host& host);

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

class SignIn;

// The largest body the relay accepts, in bytes.
inline constexpr std::size_t RELAY_MAX_BODY = 64 * 1024;

// The port file's path; creates the data folder (last level only) when it is missing. Throws
// std::filesystem::filesystem_error or std::runtime_error when that fails.
std::string _callback_port_file();

// Binds 127.0.0.1 on a port the system picks, writes the port file, serves on a thread of its
// own for the rest of the process, routing each posted URL into `signin`'s slots (so `signin`
// must live as long). Throws when binding or writing the port file fails.
void start_callback_relay(SignIn& signin);

// Posts `url` to the running instance's relay; true when it answered with a 2xx status.
// Never throws.
bool forward_callback_url(const std::string& url, double timeout = 2.0);

// ---------------------------------------------------------------------------------------------
// macOS URL events and the stray-callback wait. The handler routes into `signin`'s slots, so
// `signin` must outlive it.

// Installs the "get URL" handler (macOS only; throws std::runtime_error elsewhere).
void register_url_scheme_handler(SignIn& signin);

// What the "get URL" handler does with one event's direct object: nothing for an absent or
// empty text, else the dispatch; a fault is logged, never thrown.
void _handle_url_event(SignIn& signin, const std::optional<std::string>& url);

// Returns at once where the system has no URL events; on macOS listens up to `timeout`
// seconds for a stray callback and forwards what arrived.
void wait_briefly_for_stray_callback_and_forward(SignIn& signin, double timeout = 5.0);

// The wait itself over an event source (tests pass a fake; `forward` defaults to
// forward_callback_url).
using Forwarder = bool (*)(const std::string& url, double timeout);
void _wait_for_stray_callback(SignIn& signin, platform::url_events::UrlEventSource& source, double timeout,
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

// Google sign-in through a loopback page.
inline constexpr int GOOGLE_LOOPBACK_PORTS[] = {38251, 41873, 45619};
inline constexpr const char* GOOGLE_LOOPBACK_PATH = "/google";
inline constexpr std::size_t GOOGLE_MAX_BODY = 8192;
extern const std::string GOOGLE_PAGE;

// Every character outside the unreserved set of RFC 3986 as %XX (upper-case hex).
std::string _percent_encode_all(std::string_view text);

// Browser account linking for one run: the callback slots, the deliveries and routing that fill
// them, and the sign-in flows that open the browser and wait on them. Start-up makes one and
// hands it to whoever delivers (relay, URL events) and whoever waits (the page's calls). Every
// operation is safe to call from any thread.
class SignIn {
 public:
  // `browser` opens the provider pages; `host`, when given, holds the main window that a
  // delivered callback brings forward. Both must outlive this object.
  explicit SignIn(platform::browser::Browser& browser, platform::webview::Host* host = nullptr);
  SignIn(const SignIn&) = delete;
  SignIn& operator=(const SignIn&) = delete;

  CallbackSlots& slots() { return slots_; }
  const CallbackSlots& slots() const { return slots_; }

  // Deliveries (never throw). `as_received`: the URL before normalisation, as for
  // CallbackSlot::deliver.
  void deliver_apple_callback(const std::string& url);
  void deliver_tesla_callback(const std::string& url, std::optional<std::string_view> as_received = {});
  void deliver_reset_password_callback(const std::string& url, std::optional<std::string_view> as_received = {});

  // Routes a custom-scheme URL to its slot and brings the main window forward; an
  // unrecognised URL is logged and dropped. Never throws.
  void _dispatch_callback_url(const std::string& url);

  SignInResult open_apple_signin(const std::string& url, const Seconds& timeout = 180);
  SignInResult wait_for_reset_password_callback(const Seconds& timeout = 600);
  TeslaOpenResult open_tesla_signin(const std::string& url);
  // `generation`: nothing skips the check; a value that can never match (a negative number)
  // stands for a generation of the wrong kind and is superseded at once.
  SignInResult wait_for_tesla_callback(const Seconds& timeout = 300,
                                       std::optional<std::int64_t> generation = std::nullopt);
  SignInResult open_google_signin(const std::string& url, const Seconds& timeout = 180);

 private:
  void bring_main_window_forward();

  platform::browser::Browser& browser_;
  platform::webview::Host* host_;
  CallbackSlots slots_;
};

}  // namespace core::signin
