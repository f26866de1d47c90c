// The Windows hand-over: the maker's installer, started detached, with the publisher rule that
// keeps a maker-signed installation from running an installer someone else signed.
#include "core/updater/internal.h"
#include "platform/authenticode.h"
#include "util/path_text.h"

namespace core::updater {

std::filesystem::path _installed_win_exe(const System& sys) { return sys.executable; }

std::optional<nlohmann::json> _win_signature(const std::filesystem::path& path, const System& sys) {
  return platform::authenticode::query(*sys.runner, util::path_text::to_utf8(path));
}

bool _sig_is_brelt(const std::optional<nlohmann::json>& sig, const std::optional<std::string>& eku) {
  if (!eku || !sig || sig->is_null()) return false;
  if (!sig->is_object()) throw UpdateError("signature record is not an object");
  if (sig->empty()) return false;
  const auto status = sig->find("Status");
  if (status == sig->end() || !status->is_string() || status->get<std::string>() != "Valid") return false;
  std::vector<std::string> ekus;
  const auto found = sig->find("Ekus");
  if (found != sig->end() && !found->is_null()) {
    if (found->is_string()) {
      if (!found->get<std::string>().empty()) ekus.push_back(found->get<std::string>());
    } else if (found->is_array()) {
      for (const auto& e : *found) ekus.push_back(e.get<std::string>());  // throws on another shape
    } else {
      throw UpdateError("signature record has Ekus of an unknown shape");
    }
  }
  for (const auto& e : ekus)
    if (e == *eku) return true;
  return false;
}

bool _is_brelt_signed_win(const std::filesystem::path& path, const System& sys) {
  if (!sys.publisher_eku) return false;
  return _sig_is_brelt(_win_signature(path, sys), sys.publisher_eku);
}

void _apply_win(const std::filesystem::path& artifact, const System& sys) {
  if (sys.publisher_eku) {
    const auto installed = _win_signature(_installed_win_exe(sys), sys);
    // An unreadable installed signature counts as the maker's: only a positive answer that the
    // installation is not maker-signed lets an unchecked installer through.
    if (!installed || _sig_is_brelt(installed, sys.publisher_eku)) {
      if (!_is_brelt_signed_win(artifact, sys))
        throw UpdateError(
            util::path_text::to_utf8(artifact.filename()) +
            " is not signed by BRELT, and the installed app is BRELT-signed or its signature could not be "
            "read. Refusing to apply.");
    }
  }
  // The runner takes UTF-8 words and widens them for the system.
  const std::string program = util::path_text::to_utf8(artifact);
  if (!sys.runner->spawn_detached({program, "/SILENT", "/NORESTART"}))
    throw ToolError("could not start the installer " + program);
}

}  // namespace core::updater
