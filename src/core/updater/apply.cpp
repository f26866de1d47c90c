// The local apply: validate an update file and hand it to the platform's hand-over. Takes
// nothing from the channel, so that --apply-update works without any network.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/paths.h"
#include "core/updater/internal.h"
#include "util/file.h"
#include "util/path_text.h"
#include "util/program_location.h"

namespace core::updater {

namespace path_text = util::path_text;

// The keys are the platform names used in System. Lookups go through at(), so a platform missing
// here or in OS_LABEL throws std::out_of_range.
const std::map<std::string, std::string>& SUFFIXES() {
  static const std::map<std::string, std::string> m = {{"mac", ".dmg"}, {"win", ".exe"}, {"linux", ".tar.gz"}};
  return m;
}

const std::map<std::string, std::string>& OS_LABEL() {
  static const std::map<std::string, std::string> m = {{"mac", "macOS"}, {"win", "Windows"}, {"linux", "Linux"}};
  return m;
}

// Collects what the underscore functions need to know about this machine in one value, which they
// take as an argument.
System _real_system() {
  System sys;
  sys.platform = platform_key();
  sys.runner = &platform::process::system_runner();
  sys.publisher_eku = WIN_PUBLISHER_EKU();
  std::error_code ec;
  sys.program_dir = util::program_path_dir();
  sys.temp_dir = std::filesystem::temp_directory_path(ec);
  if (ec) sys.temp_dir = "/tmp";
  sys.writable = [](const std::filesystem::path& p) { return util::can_write_in(p); };
  const std::string argv0 = util::program_path();
  if (!argv0.empty()) {
    // The name comes from the path with its links resolved; relaunch_name is left as it was when
    // that fails or yields no file name.
    auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path_text::from_utf8(argv0), ec), ec);
    if (!ec && !resolved.filename().empty()) sys.relaunch_name = path_text::to_utf8(resolved.filename());
  }
  // The running executable as the system reports it for this process; empty when unknown.
  sys.executable = util::executable_path();
  sys.exit_process = _exit_now;
  sys.handover_record = paths::data_dir() / "update_handover";
  return sys;
}

// _Exit runs no destructors or atexit handlers and need not flush streams, so pending output is
// pushed out first; fflush with a null argument covers all open C output streams.
void _exit_now(int status) {
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

std::filesystem::path _make_temp_dir(const std::filesystem::path& parent) {
  // A new folder of mode 0700 with a random name, as mkdtemp makes one.
  std::error_code error;
  // is_named_leftover in the hand-over recovery looks for this same prefix before a recorded
  // staging folder is removed, so the two must change together.
  auto folder = util::create_unique_folder(parent, "zentu-update-", error);
  if (error) throw std::filesystem::filesystem_error("cannot create a temporary folder in", parent, error);
  return folder;
}

// Looks only at the file type and the name's ending; the content is not read here, and the
// publisher rule for Windows belongs to _apply_win.
void _validate_artifact(const std::filesystem::path& artifact, const std::string& platform) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(artifact, ec))
    throw UpdateError("Update file not found: " + path_text::to_utf8(artifact));
  const std::string name = path_text::to_utf8(artifact.filename());
  const std::string& suffix = SUFFIXES().at(platform);
  // The length test comes first because the subtraction would wrap for a shorter name. For
  // "app.tar.gz" the last seven characters are compared with ".tar.gz". Case counts, so
  // "setup.EXE" is refused.
  if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    throw UpdateError(name + " is not a " + OS_LABEL().at(platform) + " update (expected a " + suffix + " file)");
}

std::optional<std::filesystem::path> _mac_app_bundle(const std::filesystem::path& executable) {
  // Climbs from the executable's folder: /Applications/X.app/Contents/MacOS/x passes MacOS and
  // Contents and stops at X.app. With nested bundles the innermost one is returned.
  for (auto p = executable.parent_path(); !p.empty() && p.has_filename(); p = p.parent_path()) {
    if (p.extension() == ".app") return p;
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

// The folder an update replaces: the bundle on macOS, otherwise the program folder if known, else
// the one holding the executable. Only the macOS branch refuses with UpdateError.
std::filesystem::path _install_root(const System& sys) {
  if (sys.platform == "mac") {
    const auto bundle = _mac_app_bundle(sys.executable);
    if (!bundle)
      throw UpdateError(
          "Not running from a .app bundle — a source run cannot self-update. Build and install a packaged app first.");
    return *bundle;
  }
  if (sys.program_dir) return *sys.program_dir;
  return sys.executable.parent_path();
}

// An empty result means that an update can go ahead; otherwise the text is the reason to report.
std::optional<std::string> _cannot_update_reason(const System& sys) {
  std::filesystem::path root;
  try {
    root = _install_root(sys);
  } catch (const UpdateError& e) {
    return std::string(e.what());
  }
  // The parent is tested rather than the root, because the incoming and previous versions stand
  // beside the installation and need new entries there.
  const auto parent = root.parent_path();
  if (sys.writable(parent)) return std::nullopt;
  // A prefix test, reached only when the parent is not writable. macOS mounts disk images under
  // /Volumes, so this case gets advice of its own.
  if (path_text::to_utf8(root).rfind("/Volumes/", 0) == 0)
    return "running from the disk image at " + path_text::to_utf8(parent) +
           " — drag Zentu Desktop into Applications to enable updates";
  return path_text::to_utf8(parent) + " is not writable";
}

void _apply(const std::filesystem::path& artifact, const System& sys) {
  std::error_code ec;
  auto path = std::filesystem::absolute(artifact);
  // Links are resolved before validation, so the suffix test sees the target's name: a link
  // "latest" to app.dmg passes on macOS. If resolving fails, the absolute path is used.
  const auto resolved = std::filesystem::weakly_canonical(path, ec);
  if (!ec) path = resolved;
  _validate_artifact(path, sys.platform);
  _log("applying update from " + path_text::to_utf8(path));
  if (sys.platform == "win") {
    _apply_win(path, sys);
  } else if (sys.platform == "mac") {
    _apply_mac(path, sys);
  } else {
    _apply_linux(path, sys);
  }
  // Reached only when the hand-over returned. One that throws leaves the process running, so that
  // the caller can report the error and go on with the installed version.
  sys.exit_process(0);
}

// These public forms supply the real platform or a freshly built System to their underscore
// counterparts.
void validate_artifact(const std::filesystem::path& artifact) { _validate_artifact(artifact, platform_key()); }
std::filesystem::path install_root() { return _install_root(_real_system()); }
std::optional<std::filesystem::path> mac_app_bundle() { return _mac_app_bundle(_real_system().executable); }
std::optional<std::string> cannot_update_reason() { return _cannot_update_reason(_real_system()); }

void apply(const std::filesystem::path& artifact) {
  const System sys = _real_system();
  _apply(artifact, sys);
  _exit_now(0);  // exit_process has ended the process already; this only tells the compiler so
}

}  // namespace core::updater
