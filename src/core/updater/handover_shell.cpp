// The macOS and Linux hand-overs: a detached shell that waits for this process to go, replaces
// the install folder (on Linux through this program's hand-over mode) and starts the program
// again.
#include "core/updater/internal.h"
#include "platform/folder_exchange.h"
#include "util/file.h"
#include "util/path_text.h"

namespace core::updater {

namespace path_text = util::path_text;

namespace {

std::string command_text(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) text += (text.empty() ? "" : " ") + shell_quote(a);
  return text;
}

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

void detach_image(const System& sys, const std::filesystem::path& mount) {
  sys.runner->run({"hdiutil", "detach", path_text::to_utf8(mount)}, std::chrono::minutes(5));
}

}  // namespace

std::string shell_quote(const std::string& text) {
  if (text.empty()) return "''";
  bool safe = true;
  for (unsigned char c : text) {
    if (!(std::isalnum(c) && c < 0x80) &&
        std::string_view("_@%+=:,./-").find(static_cast<char>(c)) == std::string_view::npos) {
      safe = false;
      break;
    }
  }
  if (safe) return text;
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  return out + "'";
}

std::filesystem::path _aside_path(const std::filesystem::path& install) {
  auto aside = install;
  return aside += ".zentu-old";
}
std::filesystem::path _incoming_path(const std::filesystem::path& install) {
  auto incoming = install;
  return incoming += ".zentu-new";
}

std::string swap_script(const std::filesystem::path& old_path, const std::filesystem::path& new_path,
                        const std::string& relaunch, const std::string& extra_cleanup, const std::string& install_cmd,
                        const std::filesystem::path& handover_record) {
  // The old folder is moved aside and the new one moved in by renames on one file system, so the
  // install path never holds a half-removed or half-copied program; the old one is removed only
  // once the new one runs. A copy tool (ditto from a read-only image) copies beside the install
  // folder first. A leftover of an interrupted swap is never the live installation.
  const std::string old_q = shell_quote(path_text::to_utf8(old_path));
  const std::string aside = shell_quote(path_text::to_utf8(_aside_path(old_path)));
  std::vector<std::string> lines = {"set -e", "sleep 1"};
  if (install_cmd == "mv") {
    lines.push_back("rm -rf " + aside);
    // One process renames the old folder aside, then the new one in.
    lines.push_back("mv -T --backup=simple --suffix=.zentu-old " + shell_quote(path_text::to_utf8(new_path)) + " " +
                    old_q);
  } else {
    const std::string incoming = shell_quote(path_text::to_utf8(_incoming_path(old_path)));
    lines.push_back("rm -rf " + aside + " " + incoming);
    lines.push_back(install_cmd + " " + shell_quote(path_text::to_utf8(new_path)) + " " + incoming);
    lines.push_back("mv " + old_q + " " + aside);
    lines.push_back("mv " + incoming + " " + old_q);
  }
  // What held the new program is done with (an empty staging folder, an attached image).
  if (!extra_cleanup.empty()) lines.push_back(extra_cleanup);
  // The new program is in place: the hand-over has completed.
  if (!handover_record.empty()) lines.push_back("rm -f " + shell_quote(path_text::to_utf8(handover_record)));
  lines.push_back(relaunch + " &");
  lines.push_back("rm -rf " + aside);
  std::string script;
  for (const auto& line : lines) script += (script.empty() ? "" : "\n") + line;
  return script;
}

namespace {

void remove_staging(const std::filesystem::path& staging) {
  std::error_code ec;
  std::filesystem::remove_all(staging, ec);
}

// Notes that a hand-over has begun and what it leaves beside the installation until its swap is
// done; the swap deletes the note once its clean-up is done.
void begin_handover(const System& sys, const HandoverRecord& record) {
  if (sys.handover_record.empty()) return;
  _write_handover_record(sys.handover_record, record);
}

void spawn_handover(const std::string& script, const System& sys) {
  try {
    _spawn_detached(script, sys);
  } catch (...) {
    if (!sys.handover_record.empty()) (void)util::remove_file(sys.handover_record);
    throw;
  }
}

}  // namespace

void _spawn_detached(const std::string& script, const System& sys) {
  _log("handing off to swap script:\n" + script);
  if (!sys.runner->spawn_detached_inheriting({"/bin/sh", "-c", script})) throw ToolError("could not start /bin/sh");
}

bool _is_signed(const std::filesystem::path& app, const System& sys) {
  return run_captured(sys, {"codesign", "--verify", "--deep", "--strict", path_text::to_utf8(app)}).exit_code == 0;
}

void _apply_mac(const std::filesystem::path& artifact, const System& sys) {
  const auto app = _install_root(sys);
  const auto parent = app.parent_path();
  if (!sys.writable(parent))
    throw UpdateError(
        path_text::to_utf8(parent) +
        " is not writable — install Zentu Desktop somewhere writable (drag it into Applications) and run this again.");
  const auto mount = _make_temp_dir(sys.temp_dir);
  run_checked(sys, {"hdiutil", "attach", "-nobrowse", "-readonly", "-mountpoint", path_text::to_utf8(mount),
                    path_text::to_utf8(artifact)});
  std::vector<std::filesystem::path> bundles;
  for (const auto& entry : std::filesystem::directory_iterator(mount)) {
    const std::string name = path_text::to_utf8(entry.path().filename());
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".app") == 0) bundles.push_back(entry.path());
  }
  const std::string file_name = path_text::to_utf8(artifact.filename());
  if (bundles.empty()) {
    detach_image(sys, mount);
    throw UpdateError("No .app found inside " + file_name);
  }
  const auto new_app = bundles.front();
  if (_is_signed(app, sys) && !_is_signed(new_app, sys)) {
    detach_image(sys, mount);
    throw UpdateError(file_name +
                      " failed signature verification, but the installed app is signed. Refusing to apply.");
  }
  begin_handover(sys, {{}, app, {}});
  spawn_handover(swap_script(app, new_app, "open " + shell_quote(path_text::to_utf8(app)),
                             "hdiutil detach " + shell_quote(path_text::to_utf8(mount)) + " || true", "ditto",
                             sys.handover_record),
                 sys);
}

void _apply_linux(const std::filesystem::path& artifact, const System& sys) {
  const auto root = _install_root(sys);
  if (sys.relaunch_name.empty())
    throw UpdateError("cannot tell the name of this program, so it could not be started again after an update");
  const auto staging = _make_temp_dir(root.parent_path());
  const std::vector<std::string> tar = {"tar", "-xzf", path_text::to_utf8(artifact), "-C", path_text::to_utf8(staging)};
  const auto result = sys.runner->run_attached(tar);
  if (!result.started) throw ToolError("could not start tar");
  if (result.exit_code != 0)
    throw ToolError("command " + command_text(tar) + " exited with status " + std::to_string(result.exit_code));
  const auto extracted = staging / root.filename();
  std::error_code ec;
  if (!std::filesystem::is_directory(extracted, ec))
    throw UpdateError(path_text::to_utf8(artifact.filename()) + " does not contain a " +
                      path_text::to_utf8(root.filename()) + "/ directory");
  // Without its record a hand-over could not be told from an update that never started, and its
  // extraction would only stay behind.
  try {
    begin_handover(sys, {staging, root, platform::folder_exchange::identity(extracted)});
    // The installed program, this one, swaps the folders in its hand-over mode and starts the
    // program again under the name it runs under now.
    spawn_handover(_linux_handover_script(root, staging, sys.relaunch_name), sys);
  } catch (...) {
    remove_staging(staging);
    throw;
  }
}

}  // namespace core::updater
