#pragma once
// The self-update's module-private operations, shared by its files and reachable by its tests.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "core/updater/updater.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/webview_host.h"

namespace core::updater {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// The updater's diagnostic writer: redacts, echoes "[updater] msg" to standard output and
// appends the tagged line to the diagnostic log. Never throws.
void _log(const std::string& msg);

// An error as log lines show it: its kind name and its message as a quoted literal, as in
// UpdateError('artifact exceeded its signed size').
std::string _error_repr(const std::exception& e);

// ---- HTTP client ------------------------------------------------------------------------------
// A transport failure: name resolution, connection, TLS, status outside 200..299, idle timeout,
// a body cut short.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One open GET response whose body is pulled in bounded reads.
class Response {
 public:
  virtual ~Response() = default;
  // Between 1 and n bytes, or "" at the end of the body. Throws HttpError on a broken
  // connection, a short body or no data within the receive timeout.
  virtual std::string read(std::size_t n) = 0;
  virtual void set_receive_timeout(Seconds timeout) = 0;
  // A header of the final response by name, any letter case.
  virtual std::optional<std::string> header(const std::string& name) = 0;
};

// Opens a GET of `url` with the one User-Agent header, verifying the server against the shipped
// CA bundle, following redirects; `timeout` bounds connecting and the wait for the response
// head. Throws HttpError. Closing is the destructor's.
std::unique_ptr<Response> _open(const std::string& url, const std::string& ua, Seconds timeout);

void _set_response_timeout(Response& response, Seconds timeout);

// The bounded fetch: one total deadline tested before the open and before and after every read,
// reads of at most min(FETCH_CHUNK, byte_limit + 1 - held) bytes.
std::string _fetch_limited(const std::string& url, const std::string& ua, std::int64_t byte_limit,
                           Clock::time_point deadline, Seconds idle_timeout);

// ---- channel ------------------------------------------------------------------------------------
std::string _base_url(const std::optional<std::string>& environment = std::nullopt);
std::filesystem::path _update_state_path();
std::map<std::string, std::int64_t> _load_update_state();
void _write_update_state(const std::map<std::string, std::int64_t>& state);
// `sequence` is the manifest's value, or null when the key is missing.
bool _accept_manifest_sequence(const std::string& environment, const nlohmann::json* sequence);
// Strict standard base64 with padding; nothing for any other text.
std::optional<std::vector<std::uint8_t>> _b64decode_strict(const std::string& text);
std::string _machine_name();
// platform_key() and manifest_key() of a given system and hardware name; any system but macOS
// and Windows takes the Linux names.
std::string _platform_key_for(platform::os::Os os);
std::string _manifest_key_for(platform::os::Os os, const std::string& machine);
// Why this build cannot check for updates at all (no signing key, or no server for the build
// environment and no CORVAZ_UPDATE_URL), or nothing when it can.
std::optional<std::string> _no_channel_reason(std::span<const std::uint8_t> manifest_pubkey);

// A Content-Length value read as a decimal integer (surrounding white space and a sign allowed):
// the number's canonical decimal text, or nothing when the value is not one.
std::optional<std::string> _content_length_number(const std::string& raw);

// ---- start-up flow ------------------------------------------------------------------------------
extern const char* const PROGRESS_HTML;
std::filesystem::path _last_applied_path();
nlohmann::json _last_applied();  // an object; empty when there is no readable record
void _record_applied(const UpdateOffer& update, const std::string& running_version) noexcept;
void _forget_applied() noexcept;
void _report(const std::shared_ptr<platform::webview::Window>& window, std::int64_t done,
             std::int64_t total) noexcept;

// What a start found of the last hand-over, once it has cleared up after it.
struct HandoverRecovery {
  enum class Outcome {
    none,         // no hand-over was recorded (or one of another installation, left alone)
    completed,    // its new program is in place; only its clean-up had not finished
    interrupted,  // it stopped before its new program was in place: this installation is the old one
  };
  Outcome outcome = Outcome::none;
  // Why no hand-over can be recorded now (something that is no record stands where it is kept
  // and cannot be removed); nothing when one can.
  std::optional<std::string> blocked;
};

// Notes in last_update.json that the hand-over it records stopped before its new program was in
// place. The first time, the loop guard lets the same artifact through once more; after that it
// refuses it. Never fails.
void _note_interrupted_handover() noexcept;
// Whether the loop guard lets this record's artifact through once more.
bool _retry_allowed(const nlohmann::json& record);

// What the flow calls; the real ones are check, download, apply, cannot_update_reason and the
// process's immediate exit. Tests pass their own.
struct FlowServices {
  platform::webview::Host* host = nullptr;
  std::function<std::optional<UpdateOffer>(const std::string& version)> check;
  std::function<std::filesystem::path(const UpdateOffer&, const ProgressFn&)> download;
  std::function<void(const std::filesystem::path&)> apply;
  std::function<std::optional<std::string>()> cannot_update_reason;
  // Unset: the channel is taken to exist.
  std::function<std::optional<std::string>()> no_channel_reason;
  // Unset: nothing to recover.
  std::function<HandoverRecovery()> recover_handover;
  std::function<void(int status)> exit_process;
};
void _run_if_needed(const std::string& version, const WindowFactory& on_abort,
                    const std::optional<std::string>& icon, const FlowServices& services);

// ---- local apply --------------------------------------------------------------------------------
const std::map<std::string, std::string>& SUFFIXES();
const std::map<std::string, std::string>& OS_LABEL();

// What the local apply reads of the machine and the tools it runs; tests of the Windows and
// macOS rules pass their own values and a recording runner.
struct System {
  std::string platform;                       // platform_key()
  platform::process::Runner* runner = nullptr;
  std::optional<std::string> publisher_eku;   // WIN_PUBLISHER_EKU
  std::filesystem::path executable;           // the running executable, links resolved
  std::optional<std::filesystem::path> program_dir;  // folder of argv[0], absolute, resolved
  std::filesystem::path temp_dir;             // the system's temporary folder
  std::function<bool(const std::filesystem::path&)> writable;
  std::string relaunch_name;                  // file name of the running program (argv[0])
  // Present from the start of a hand-over until its swap has put the new program in place
  // (data_dir()/update_handover); empty: not kept.
  std::filesystem::path handover_record;
  std::function<void(int status)> exit_process;
};
System _real_system();

// Ends the process at once with `status`, after flushing the standard streams; no clean-up runs.
[[noreturn]] void _exit_now(int status);

// An outside tool that could not be started or whose checked exit status was not 0.
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A new private (0700) folder "zentu-update-<random>" inside `parent`.
std::filesystem::path _make_temp_dir(const std::filesystem::path& parent);

void _apply(const std::filesystem::path& artifact, const System& sys);
void _validate_artifact(const std::filesystem::path& artifact, const std::string& platform);
std::filesystem::path _install_root(const System& sys);
std::optional<std::filesystem::path> _mac_app_bundle(const std::filesystem::path& executable);
std::optional<std::string> _cannot_update_reason(const System& sys);
void _spawn_detached(const std::string& script, const System& sys);
// Where a swap puts the old folder, and where a copying swap puts the new one first.
std::filesystem::path _aside_path(const std::filesystem::path& install);
std::filesystem::path _incoming_path(const std::filesystem::path& install);
// Clears up after a hand-over that did not finish (the hand-over record still there, or the old
// folder still beside the installation) and tells what it found. Only what the record names
// beside this installation is removed, so a start of a left-over copy elsewhere touches nothing.
HandoverRecovery _recover_handover(const System& sys);
HandoverRecovery recover_handover();

// The hand-over record (update_handover): the staging folder, the installation it replaces and
// the identity of the new program's folder (platform::folder_exchange::identity), one per line.
// A record of one line (the staging folder only) is an older program's.
struct HandoverRecord {
  std::filesystem::path staging;
  std::filesystem::path install;
  std::string new_identity;
};
std::string _handover_record_text(const HandoverRecord& record);
HandoverRecord _parse_handover_record(const std::string& text);
// Writes the record as a new regular file, never through a link at its path. Throws UpdateError.
void _write_handover_record(const std::filesystem::path& path, const HandoverRecord& record);

// Where the Linux hand-over puts the new folder beside the installation before exchanging the
// two (it then holds the old one), and where the old one goes when the file system cannot
// exchange: both named after the staging folder, so that a previous version nobody could remove
// never stands in the way of a later update.
std::filesystem::path _incoming_beside(const std::filesystem::path& install, const std::filesystem::path& staging);
std::filesystem::path _previous_beside(const std::filesystem::path& install, const std::filesystem::path& staging);

// The Linux swap script: waits for this process to end, then runs the installed program in its
// hand-over mode (handover_command), which swaps the folders and starts the program again.
std::string _linux_handover_script(const std::filesystem::path& install, const std::filesystem::path& staging,
                                   const std::string& program_name);

// The hand-over mode's work, over the exchange and the start of a program it is given (tests
// pass their own): puts the new folder from `staging` in place of `install` in one exchange
// (two renames where the file system cannot exchange), removes the old folder, the staging
// folder and `record`, and starts install/program_name. When the swap fails it starts whatever
// complete program is at the install path and keeps the record, so that the next start knows the
// hand-over stopped. The process's exit status: 0 when the new program was started.
struct SwapSteps {
  std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)> exchange;
  std::function<bool(const std::filesystem::path& program)> start;
};
int _finish_handover(const std::filesystem::path& install, const std::filesystem::path& staging,
                     const std::string& program_name, const std::filesystem::path& record, const SwapSteps& steps);
void _apply_win(const std::filesystem::path& artifact, const System& sys);
void _apply_mac(const std::filesystem::path& artifact, const System& sys);
void _apply_linux(const std::filesystem::path& artifact, const System& sys);
bool _is_signed(const std::filesystem::path& app, const System& sys);
std::filesystem::path _installed_win_exe(const System& sys);
std::optional<nlohmann::json> _win_signature(const std::filesystem::path& path, const System& sys);
bool _sig_is_brelt(const std::optional<nlohmann::json>& sig, const std::optional<std::string>& eku);
bool _is_brelt_signed_win(const std::filesystem::path& path, const System& sys);

}  // namespace core::updater
