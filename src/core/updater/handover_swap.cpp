// The Linux hand-over mode: the installed program, started by the swap script once the process that
// applied the update has ended, puts the new folder in place of the installation. One exchange of
// the two folders leaves a complete program at the install path at every instant.
#include <cstring>

#include "core/paths.h"
#include "core/updater/internal.h"
#include "platform/folder_exchange.h"
#include "util/file.h"
#include "util/path_text.h"

namespace core::updater {

namespace path_text = util::path_text;

namespace {

constexpr const char* kFinishUpdate = "--finish-update";

bool is_program(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return false;
  using std::filesystem::perms;
  return (st.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

}  // namespace

std::string _linux_handover_script(const std::filesystem::path& install, const std::filesystem::path& staging,
                                   const std::string& program_name) {
  // The pause lets the exiting process let go of its files first.
  return "set -e\nsleep 1\nexec " + shell_quote(path_text::to_utf8(install / path_text::from_utf8(program_name))) +
         " " + kFinishUpdate + " " + shell_quote(path_text::to_utf8(install)) + " " +
         shell_quote(path_text::to_utf8(staging)) + " " + shell_quote(program_name);
}

int _finish_handover(const std::filesystem::path& install, const std::filesystem::path& staging,
                     const std::string& program_name, const std::filesystem::path& record, const SwapSteps& steps) {
  const auto extracted = staging / install.filename();
  const auto incoming = _incoming_beside(install, staging);
  const auto program = install / path_text::from_utf8(program_name);
  std::error_code ec;

  const auto give_up = [&](const std::string& why) {
    _log("the update could not replace the installation at " + path_text::to_utf8(install) + " (" + why +
         ") — starting the installed version");
    // The record stays: the next start counts this hand-over as stopped and tries it once more at
    // most.
    std::error_code ignored;
    std::filesystem::remove_all(incoming, ignored);
    std::filesystem::remove_all(staging, ignored);
    if (!steps.start(program)) _log("could not start " + path_text::to_utf8(program));
    return 1;
  };

  if (!is_program(extracted / path_text::from_utf8(program_name)))
    return give_up("the new version holds no program " + program_name);
  // Beside the installation first, so that the exchange stays within one folder: moving a folder to
  // another one needs write access to the folder itself, which an installation owned by another
  // user does not give.
  std::filesystem::rename(extracted, incoming, ec);
  if (ec) return give_up("cannot move the new version beside it: " + ec.message());

  std::filesystem::path previous = incoming;
  ec = steps.exchange(incoming, install);
  if (ec && platform::folder_exchange::unsupported(ec)) {
    _log("the file system of " + path_text::to_utf8(install.parent_path()) +
         " cannot exchange two folders in one step (" + ec.message() + ") — replacing the installation by two renames");
    previous = _previous_beside(install, staging);
    std::filesystem::rename(install, previous, ec);
    if (ec) return give_up(ec.message());
    std::filesystem::rename(incoming, install, ec);
    if (ec) {
      std::error_code back;
      std::filesystem::rename(previous, install, back);
      return give_up(ec.message());
    }
  } else if (ec) {
    return give_up(ec.message());
  }
  _log("the update replaced the installation at " + path_text::to_utf8(install));

  // The record goes last, so that a start after a kill during this clean-up still finds what to
  // remove and knows that the swap had completed.
  std::filesystem::remove_all(previous, ec);
  if (ec)
    _log("could not remove the previous version at " + path_text::to_utf8(previous) + " (" + ec.message() +
         ") — it is no longer used; remove it by hand");
  std::filesystem::remove_all(staging, ec);
  if (const auto removed = util::remove_file(record); removed && removed != std::errc::no_such_file_or_directory)
    _log("could not remove the update hand-over record " + path_text::to_utf8(record) + " (" + removed.message() + ")");
  if (!steps.start(program)) {
    _log("could not start " + path_text::to_utf8(program));
    return 1;
  }
  return 0;
}

std::optional<int> handover_command(int argc, const char* const* argv) {
  if (argc != 5 || std::strcmp(argv[1], kFinishUpdate) != 0) return std::nullopt;
  const auto install = path_text::from_utf8(argv[2]), staging = path_text::from_utf8(argv[3]);
  const std::string name = argv[4];
  // Only the swap script's own command line: a staging folder of ours beside an absolute install
  // folder, and a plain file name.
  if (!install.is_absolute() || !install.has_filename() || staging.parent_path() != install.parent_path() ||
      path_text::to_utf8(staging.filename()).rfind("zentu-update-", 0) != 0 || name.empty() ||
      name.find('/') != std::string::npos || name == "." || name == "..") {
    _log(std::string("refusing a hand-over command line that no swap script gives: ") + kFinishUpdate + " " +
         path_text::to_utf8(install) + " " + path_text::to_utf8(staging) + " " + name);
    return 2;
  }
  SwapSteps steps;
  steps.exchange = platform::folder_exchange::exchange;
  steps.start = [](const std::filesystem::path& program) {
    return platform::process::system_runner().spawn_detached_inheriting({path_text::to_utf8(program)});
  };
  return _finish_handover(install, staging, name, paths::data_dir() / "update_handover", steps);
}

}  // namespace core::updater
