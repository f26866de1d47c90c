// The start-up update flow: decide, then either return for a normal start or run the GUI loop
// behind a progress window with a worker that downloads and installs.
#include "core/updater/internal.h"

namespace core::updater {

void _report(const std::shared_ptr<platform::webview::Window>& window, std::int64_t done, std::int64_t total) noexcept {
  try {
    const long long percent = total == 0 ? 0 : static_cast<long long>(static_cast<double>(done) * 100.0 / static_cast<double>(total));
    if (window) window->run_script("setProgress(" + std::to_string(percent) + ")");
  } catch (...) {
  }
}

void _run_if_needed(const std::string& version, const WindowFactory& on_abort, const std::optional<std::string>& icon,
                    const FlowServices& services) {
  // A hand-over that stopped before the new program was in place did not apply anything: its
  // artifact is let through once more, not for ever, so that a swap that fails every time ends in
  // a normal start.
  const auto recovery = services.recover_handover ? services.recover_handover() : HandoverRecovery{};
  if (recovery.outcome == HandoverRecovery::Outcome::interrupted) _note_interrupted_handover();

  const auto record = _last_applied();
  if (record.contains("version") && record["version"].is_string() && record["version"].get<std::string>() == version)
    _forget_applied();

  // Decided before anything is downloaded: a hand-over that cannot be recorded is not started.
  if (recovery.blocked) {
    _log("self-update unavailable (" + *recovery.blocked + ") — launching normally");
    return;
  }
  const auto blocked = services.cannot_update_reason();
  if (blocked && !blocked->empty()) {
    _log("self-update unavailable (" + *blocked + ") — launching normally");
    return;
  }

  // A build without a key or a server would only log a failed check at every start.
  if (services.no_channel_reason) {
    if (const auto missing = services.no_channel_reason()) {
      _log(*missing + " — skipping update check");
      return;
    }
  }

  std::optional<UpdateOffer> offer;
  try {
    offer = services.check(version);
  } catch (const std::exception& e) {
    _log("update check failed, launching installed version: " + _error_repr(e));
    return;
  }
  if (!offer) {
    _log("v" + version + " is current");
    return;
  }

  const auto last = _last_applied();
  if (!offer->sha256.empty() && last.contains("sha256") && last["sha256"].is_string() &&
      last["sha256"].get<std::string>() == offer->sha256 && last.contains("from") && last["from"].is_string() &&
      last["from"].get<std::string>() == version && !_retry_allowed(last)) {
    _log("REFUSING to re-apply " + offer->sha256.substr(0, 12) + "… — already applied, yet this build is still v" + version +
         " while the manifest claims v" + offer->version +
         ". The published artifact does not contain the version the manifest advertises; re-publish it. Launching "
         "normally.");
    return;
  }

  _log("update available: v" + version + " -> v" + offer->version);
  platform::webview::WindowOptions options;
  options.title = "Updating Zentu Desktop";
  options.html = PROGRESS_HTML;
  options.width = 420;
  options.height = 180;
  options.min_width = 420;
  options.min_height = 180;
  options.frameless = true;
  options.background = "#1a1a1a";
  const auto progress = services.host->create_window(options);
  const auto main_window = on_abort(true);

  const UpdateOffer update = *offer;
  auto worker = [update, version, main_window, progress, services] {
    try {
      const auto artifact = services.download(update, [progress](std::int64_t done, std::int64_t total) {
        _report(progress, done, total);
      });
      _record_applied(update, version);
      services.apply(artifact);
    } catch (const std::exception& e) {
      _log("update FAILED, launching installed version: " + _error_repr(e));
      _forget_applied();
      if (main_window) main_window->show();
      if (progress) progress->destroy();
    }
  };
  services.host->start(worker, icon, false);
  services.exit_process(0);
}

}  // namespace core::updater
