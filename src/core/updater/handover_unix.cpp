// The macOS and Linux hand-overs: a detached shell that waits for this process to go, replaces
// the install folder and starts the program again.
#include "core/updater/internal.h"

namespace core::updater {
namespace {

std::string command_text(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) text += (text.empty() ? "" : " ") + shell_quote(a);
  return text;
}

// Only a failed start throws here. A non-zero exit status goes back to the caller: run_checked
// turns it into an error, _is_signed reads it as an answer.
platform::process::RunResult run_captured(const System& sys, const std::vector<std::string>& argv) {
  const auto result = sys.runner->run(argv, std::chrono::hours(1));
  if (!result.started) throw ToolError("could not start " + argv[0]);
  return result;
}

void run_checked(const System& sys, const std::vector<std::string>& argv) {
  const auto result = run_captured(sys, argv);
  if (result.exit_code != 0)
    throw ToolError("command " + command_text(argv) + " exited with status " + std::to_string(result.exit_code));
}

// The result is dropped, so a failed detach does not replace the UpdateError the caller throws
// next.
void detach_image(const System& sys, const std::filesystem::path& mount) {
  sys.runner->run({"hdiutil", "detach", mount.string()}, std::chrono::minutes(5));
}

}  // namespace

// Text made only of ASCII letters, digits and _@%+=:,./- comes back unchanged; anything else goes
// into single quotes, where the shell expands nothing. Empty text becomes '' so that it still
// counts as an argument.
std::string shell_quote(const std::string& text) {
  if (text.empty()) return "''";
  bool safe = true;
  for (unsigned char c : text) {
    // isalnum depends on the locale; the c < 0x80 test keeps bytes of multi-byte characters out of
    // the unquoted form.
    if (!(std::isalnum(c) && c < 0x80) && std::string_view("_@%+=:,./-").find(static_cast<char>(c)) == std::string_view::npos) {
      safe = false;
      break;
    }
  }
  if (safe) return text;
  std::string out = "'";
  for (char c : text) {
    // A single quote cannot stand inside single quotes, so the string is closed, a double-quoted '
    // added and the string reopened: it's becomes 'it'"'"'s'.
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  return out + "'";
}

std::string swap_script(const std::filesystem::path& old_path, const std::filesystem::path& new_path,
                        const std::string& relaunch, const std::string& extra_cleanup, const std::string& install_cmd) {
  // The old folder must be gone before the install command runs, since mv would otherwise put the
  // new folder inside it. Under set -e a failing step ends the script, so a failed install is not
  // followed by a relaunch.
  return "set -e\nsleep 1\nrm -rf " + shell_quote(old_path.string()) + "\n" + install_cmd + " " +
         shell_quote(new_path.string()) + " " + shell_quote(old_path.string()) + "\n" + extra_cleanup + "\n" + relaunch;
}

void _spawn_detached(const std::string& script, const System& sys) {
  _log("handing off to swap script:\n" + script);
  if (!sys.runner->spawn_detached_inheriting({"/bin/sh", "-c", script})) throw ToolError("could not start /bin/sh");
}

// The exit status is the answer, but a codesign that cannot be started throws, so a missing tool
// is not mistaken for an unsigned app.
bool _is_signed(const std::filesystem::path& app, const System& sys) {
  return run_captured(sys, {"codesign", "--verify", "--deep", "--strict", app.string()}).exit_code == 0;
}

void _apply_mac(const std::filesystem::path& artifact, const System& sys) {
  const auto app = _install_root(sys);
  const auto parent = app.parent_path();
  if (!sys.writable(parent))
    throw UpdateError(parent.string() +
                      " is not writable — install Zentu Desktop somewhere writable (drag it into Applications) and run this again.");
  const auto mount = _make_temp_dir(sys.temp_dir);
  run_checked(sys, {"hdiutil", "attach", "-nobrowse", "-readonly", "-mountpoint", mount.string(), artifact.string()});
  std::vector<std::filesystem::path> bundles;
  for (const auto& entry : std::filesystem::directory_iterator(mount)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".app") == 0) bundles.push_back(entry.path());
  }
  const std::string file_name = artifact.filename().string();
  if (bundles.empty()) {
    detach_image(sys, mount);
    throw UpdateError("No .app found inside " + file_name);
  }
  const auto new_app = bundles.front();
  // The new bundle is tested only when the installed one verifies; a signed app is then replaced
  // only by one that verifies too.
  if (_is_signed(app, sys) && !_is_signed(new_app, sys)) {
    detach_image(sys, mount);
    throw UpdateError(file_name + " failed signature verification, but the installed app is signed. Refusing to apply.");
  }
  // The image stays mounted on this path because the script still copies from it and detaches it
  // afterwards. ditto copies, as nothing can be moved off a read-only mount, and "|| true" keeps a
  // failed detach from stopping the script before the relaunch.
  _spawn_detached(swap_script(app, new_app, "open " + shell_quote(app.string()),
                              "hdiutil detach " + shell_quote(mount.string()) + " || true", "ditto"),
                  sys);
}

void _apply_linux(const std::filesystem::path& artifact, const System& sys) {
  const auto root = _install_root(sys);
  // Unpacking beside the install folder normally stays on one file system, where the script's mv
  // is a plain rename. For a root of /opt/app the archive must hold app/ at its top level.
  const auto staging = _make_temp_dir(root.parent_path());
  const std::vector<std::string> tar = {"tar", "-xzf", artifact.string(), "-C", staging.string()};
  const auto result = sys.runner->run_attached(tar);
  if (!result.started) throw ToolError("could not start tar");
  if (result.exit_code != 0)
    throw ToolError("command " + command_text(tar) + " exited with status " + std::to_string(result.exit_code));
  const auto extracted = staging / root.filename();
  std::error_code ec;
  if (!std::filesystem::is_directory(extracted, ec))
    throw UpdateError(artifact.filename().string() + " does not contain a " + root.filename().string() + "/ directory");
  // The program is started again under the name it runs under now, in the replaced folder.
  _spawn_detached(swap_script(root, extracted, "exec " + shell_quote((root / sys.relaunch_name).string()),
                              "rm -rf " + shell_quote(staging.string())),
                  sys);
}

}  // namespace core::updater
