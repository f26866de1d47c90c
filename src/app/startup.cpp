#include "app/startup.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <typeinfo>

#include "app/api.h"
#include "app/diag.h"
#include "app/main_window.h"
#include "app/startup_diagnostics.h"
#include "core/logsafe.h"
#include "core/paths.h"
#include "core/signin/signin.h"
#include "core/single_instance.h"
#include "core/storage/footage_prepare.h"
#include "core/updater/updater.h"
#include "core/wallet/wallet.h"
#include "net/tls_context.h"
#include "platform/message_box.h"
#include "platform/os.h"
#include "platform/system_names.h"
#include "platform/webview_host.h"
#include "util/exception_text.h"
#include "util/path_text.h"
#include "util/program_location.h"
#include "util/quoted.h"
#include "util/type_name.h"

namespace app {
namespace {

constexpr const char* kApplyUpdate = "--apply-update";
constexpr const char* kAppleScheme = "signinwithapple://";
constexpr const char* kAppOpen = "zentu://app-open";
constexpr const char* kResetMarker = "oid=";
constexpr const char* kAlreadyRunning = "Zentu Desktop is already running. Quit it, then run the update again.";

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Ordinary exit: exit handlers run.
[[noreturn]] void ordinary_exit(int status) { std::exit(status); }

// Immediate exit: no exit handlers, no waiting for the relay or page-call threads.
[[noreturn]] void immediate_exit(int status) { std::_Exit(status); }

// A URL from the command line as a log line shows it: as written, or percent-normalised, with
// every secret masked in whichever form it was found.
std::string logged_url(const std::string& word) { return core::logsafe::redact_word(word); }
std::string logged_normalized_url(const std::string& word) {
  return core::signin::normalize_percent_encoding(core::logsafe::redact_word(word));
}

// The first "zentu://app-open" word whose normalised form holds "oid=", as written.
std::optional<std::string> reset_password_word(const Words& words) {
  for (const auto& word : words) {
    if (!starts_with(word, kAppOpen)) continue;
    if (core::signin::normalize_percent_encoding(word).find(kResetMarker) != std::string::npos) return word;
  }
  return std::nullopt;
}

std::optional<std::string> tesla_callback_word(const Words& words) {
  for (const auto& word : words) {
    if (!starts_with(word, kAppOpen)) continue;
    if (core::signin::is_tesla_callback(core::signin::normalize_percent_encoding(word))) return word;
  }
  return std::nullopt;
}

// The trace text of a start-up failure.
std::string failure_trace(const std::exception& e) {
  return "Failure trace:\n  in the start-up sequence\n" + util::qualified_type_name(typeid(e)) + ": " + e.what();
}

std::string path_text_of_log() {
  try {
    return util::path_text::to_utf8(_diag_log_path());
  } catch (...) {
    return util::path_text::to_utf8(core::paths::diag_log_path());
  }
}

// The start-up failure path: the trace in the log and on standard error, the message box, status 1.
int report_startup_failure(const std::exception& e) {
  const std::string tb = failure_trace(e);
  _diag("STARTUP FAILED:\n" + tb);
  _fatal_dialog("Zentu Desktop could not start.\n\nPlease send this log file to the Zentu Desktop team:\n" +
                path_text_of_log());
  std::cerr << tb << "\n";
  return 1;
}

// The single-instance lock. A lock socket the system refuses (no descriptors or buffers left) is
// a start-up failure like the guarded ones: logged with its trace, status 1, never an abort.
bool acquire_lock_or_fail() {
  try {
    return core::single_instance::acquire();
  } catch (const std::exception& e) {
    ordinary_exit(report_startup_failure(e));
  }
}

[[noreturn]] void _run_apply_update(const std::string& path) {
  if (!acquire_lock_or_fail()) {
    _diag(std::string("--apply-update refused: ") + kAlreadyRunning);
    std::cerr << kAlreadyRunning << "\n";
    _fatal_dialog(kAlreadyRunning);
    ordinary_exit(1);
  }
  try {
    // The word is UTF-8 text; a path made from it directly would read it in the ANSI code page.
    core::updater::apply(util::path_text::from_utf8(path));  // ends the process after the hand-over, or throws
  } catch (const std::exception& e) {
    _diag("--apply-update FAILED: " + util::exception_repr(e));
    std::cerr << "Update failed: " << e.what() << "\n";
    _fatal_dialog(std::string("Update failed.\n\n") + e.what() + "\n\nSee " + path_text_of_log());
    ordinary_exit(1);
  }
}

}  // namespace

std::optional<std::string> _pending_apply_update_path(const Words& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == kApplyUpdate) {
      if (i + 1 < words.size()) return words[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> _pending_apple_callback_url(const Words& words) {
  for (const auto& word : words) {
    if (starts_with(word, kAppleScheme)) return word;
  }
  return std::nullopt;
}

std::optional<std::string> _pending_tesla_callback_url(const Words& words) {
  if (const auto word = tesla_callback_word(words)) return core::signin::normalize_percent_encoding(*word);
  return std::nullopt;
}

std::optional<std::string> _pending_reset_password_url(const Words& words) {
  if (const auto word = reset_password_word(words)) return core::signin::normalize_percent_encoding(*word);
  return std::nullopt;
}

void _fatal_dialog(const std::string& text) {
  // Only Windows shows a box (the program has no console there); elsewhere it does nothing.
  platform::message_box::show_error("Zentu Desktop \xe2\x80\x94 startup error", text);
}

std::string start_line(const std::vector<std::string>& argv) {
  std::string list = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) list += ", ";
    // Masked before quoting: decoding ("%20", "oid%3D") and the quoted form's escapes would
    // otherwise hide a secret's name or cut its value short of the log's masking.
    list += util::quoted_literal(core::logsafe::redact_word(argv[i]));
  }
  list += "]";
  const std::string system_word = platform::system_names::description().value_or("unknown");
  const std::string runtime = std::string("c++=") + std::to_string(__cplusplus) + "/gcc-" + __VERSION__;
  std::string runtime_word;
  for (char c : runtime) runtime_word += (c == ' ') ? '_' : c;
#ifdef ZENTU_PACKAGED
  const char* frozen = "True";
#else
  const char* frozen = "False";
#endif
  return "start argv=" + list + " " + runtime_word + " platform=" + system_word + " frozen=" + frozen;
}

bool debug_from_environment() {
  const char* value = std::getenv("CORVAZ_DEBUG");
  return value && std::string(value) == "1";
}

int run(int argc, char** argv) {
  std::vector<std::string> all(argv, argv + argc);
  util::record_program_path(argc > 0 ? argv[0] : "");
  const Words words(all.begin() + (all.empty() ? 0 : 1), all.end());

  // What loading the modules does before anything else: the TLS contexts read the CA bundle and
  // the staging folder's path is fixed. A broken installation (no CA bundle) ends the start here,
  // with the failure in the log and on standard error.
  try {
    net::SSL_CONTEXT();
    core::wallet::_tls_context();
    core::storage::footage::STAGING_DIR();
  } catch (const std::exception& e) {
    _scrub_existing_log();
    return report_startup_failure(e);
  }

  // Unguarded: each of these reports trouble in the log or its result.
  _scrub_existing_log();
  _diag(start_line(all));

  if (const auto file = _pending_apply_update_path(words)) _run_apply_update(*file);

  if (const auto url = _pending_apple_callback_url(words)) {
    _diag("forwarding signinwithapple:// callback to running instance: " + logged_url(*url));
    core::signin::forward_callback_url(*url);
    ordinary_exit(0);
  }
  if (const auto word = tesla_callback_word(words)) {
    _diag("forwarding zentu://app-open (Tesla linking) callback to running instance: " + logged_normalized_url(*word));
    core::signin::forward_callback_url(core::signin::normalize_percent_encoding(*word));
    ordinary_exit(0);
  }
  const std::optional<std::string> reset_word = reset_password_word(words);
  std::optional<std::string> reset_password_url;
  if (reset_word) reset_password_url = core::signin::normalize_percent_encoding(*reset_word);

  // The run's one sign-in object: its slots keep what the relay and the URL events deliver until
  // the page takes it. It lives until the process ends, as the relay that fills it does.
  static core::signin::SignIn signin(platform::browser::system_browser(), &platform::webview::host());

  if (!acquire_lock_or_fail()) {
    _diag("another instance is already running \xe2\x80\x94 duplicate launch, exiting");
    if (reset_password_url) {
      _diag("forwarding zentu://app-open (reset-password) callback to running instance: " +
            logged_normalized_url(*reset_word));
      core::signin::forward_callback_url(*reset_password_url);
    }
    if (platform::os::current_os() == platform::os::Os::macos) {
      core::signin::wait_briefly_for_stray_callback_and_forward(signin);
    }
    ordinary_exit(0);
  }

  _check_windows_runtime();
  _pin_mime_types();
  _route_webview_logs();

  try {
    core::signin::start_callback_relay(signin);
    if (platform::os::current_os() == platform::os::Os::macos) core::signin::register_url_scheme_handler(signin);
    if (reset_password_url) {
      _diag("pre-delivering zentu://app-open (reset-password) callback from this launch: " +
            logged_normalized_url(*reset_word));
      signin.deliver_reset_password_callback(*reset_password_url, *reset_word);
    }
    // The one bridge object of the run; it lives until the process ends.
    static app::api::Api api(app::api::system_services(signin));
    const std::string index_html = resource("ui/dist/index.html");
    std::error_code ec;
    _diag("ui bundle: " + index_html + " exists=" + (std::filesystem::exists(index_html, ec) ? "True" : "False"));
    set_main_window_inputs(&api, index_html);
    const bool debug = debug_from_environment();

    if (!reset_password_url) {
      const std::string version = bundled_version();
      if (!version.empty()) {
        core::updater::run_if_needed(
            platform::webview::host(), version, [](bool hidden) { return create_main_window(hidden); }, _window_icon());
      } else {
        _diag("no bundled VERSION file \xe2\x80\x94 skipping update check");
      }
    }

    create_main_window();
    _diag("window created; starting event loop");
    platform::webview::host().start(nullptr, _window_icon(), debug);
    _diag("event loop exited cleanly");
    immediate_exit(0);
  } catch (const std::exception& e) {
    return report_startup_failure(e);
  }
}

}  // namespace app
