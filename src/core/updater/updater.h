#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/webview_host.h"

// Self-update: the signed update channel, the bounded artifact download, the start-up update
// flow with its progress window, and the local apply of an update file.
namespace core::updater {

// Anything that must abort an update and leave the installation untouched.
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* MANIFEST_NAME = "corvaz-manifest.json";
inline constexpr std::int64_t MAX_MANIFEST_BYTES = 1048576;
inline constexpr std::int64_t MAX_SIGNATURE_BYTES = 1024;
inline constexpr std::int64_t MAX_ARTIFACT_BYTES = 2147483648LL;  // itself allowed
inline constexpr std::chrono::duration<double> CHECK_TIMEOUT{2.0};
inline constexpr std::chrono::duration<double> DOWNLOAD_TIMEOUT{14400.0};
inline constexpr std::chrono::duration<double> DOWNLOAD_IDLE_TIMEOUT{60.0};
inline constexpr std::int64_t FETCH_CHUNK = 65536;
inline constexpr std::int64_t CHUNK = 1048576;

// Build settings (cmake/updater.cmake). The base URL of each environment, without a trailing "/".
const std::map<std::string, std::string>& UPDATE_BASE_URLS();
// The manifest signing key, decoded once from its base64 build setting; empty when the build
// sets none (then no manifest verifies).
const std::vector<std::uint8_t>& MANIFEST_PUBKEY();
// Windows publisher rule: the pinned enhanced-key-usage OID, or nothing (rule off).
const std::optional<std::string>& WIN_PUBLISHER_EKU();

// The offered build, keys in this order when written out.
struct UpdateOffer {
  std::string version;
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
  nlohmann::ordered_json to_json() const;
  bool operator==(const UpdateOffer&) const = default;
};

// "mac", "win" or "linux".
std::string platform_key();
// "mac-<hardware name>", "win64" or "linux".
std::string manifest_key();

// Fetches and verifies the signed manifest of the build environment and answers the build it
// offers for this machine, or nothing. Refusals (bad signature, rollback, no entry, invalid size,
// the running version) are nothing and logged where documented; network, limit and manifest
// format failures throw. Called once per start, on the main thread.
std::optional<UpdateOffer> check(const std::string& version);
// Test seam: the same check against another manifest key. Tests sign their own manifests with a
// key made at run time, since the build's key has no private half anywhere near this code.
std::optional<UpdateOffer> check(const std::string& version, std::span<const std::uint8_t> manifest_pubkey);

using ProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;

// Streams `url` into ~/.corvaz/updates/<name>.part and moves it to <name> once exactly `size`
// bytes hashing to `sha256` (hex, either case) have arrived. Throws UpdateError (or the HTTP
// client's or file system's error) and leaves no .part file behind. Returns the final path.
std::filesystem::path download(const std::string& url, const std::string& sha256, std::int64_t size,
                               const ProgressFn& on_progress = {});

// Builds a window; called once with hidden = true by the update flow.
using WindowFactory = std::function<std::shared_ptr<platform::webview::Window>(bool hidden)>;

// The start-up update step. Returns only when there is nothing to install; otherwise runs the
// GUI loop on `host` with a progress window and a download-and-install worker and ends the
// process.
void run_if_needed(platform::webview::Host& host, const std::string& version, const WindowFactory& on_abort,
                   const std::optional<std::string>& icon = std::nullopt);

// Why this installation cannot replace itself, or nothing when it can.
std::optional<std::string> cannot_update_reason();

// Installs an update file: validates it, hands over to the platform's installer or replace
// script and ends the process with status 0. Returns only by throwing.
[[noreturn]] void apply(const std::filesystem::path& artifact);

// Throws UpdateError when `artifact` is not an existing regular file with the platform's ending.
void validate_artifact(const std::filesystem::path& artifact);

// The folder an update replaces (the .app bundle on macOS). Throws UpdateError on macOS outside
// a bundle.
std::filesystem::path install_root();
std::optional<std::filesystem::path> mac_app_bundle();

// The replace-and-relaunch script: moves `old_path` aside (to old_path + ".zentu-old") and the
// new folder in (copied beside it first when `install_cmd` is not "mv"), runs `extra_cleanup`,
// deletes `handover_record` when one is given, starts `relaunch` and only then removes the old
// folder. Only the paths are quoted here.
std::string swap_script(const std::filesystem::path& old_path, const std::filesystem::path& new_path,
                        const std::string& relaunch, const std::string& extra_cleanup = "",
                        const std::string& install_cmd = "mv", const std::filesystem::path& handover_record = {});

// The hand-over mode: when the command line is the one the swap script gives this program
// ("--finish-update" with the install folder, the staging folder and the program's name), swaps
// the installation and starts the new program, and answers the process's exit status; nothing
// for any other command line. Runs before anything of a normal start.
std::optional<int> handover_command(int argc, const char* const* argv);

// POSIX single-quote form of a text for a shell command line.
std::string shell_quote(const std::string& text);

}  // namespace core::updater
