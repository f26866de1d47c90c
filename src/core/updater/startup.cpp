// run_if_needed bound to the real services: the given web-view host, the channel, the
// download, the local apply and the immediate exit.
#include "core/updater/internal.h"

namespace core::updater {

void run_if_needed(platform::webview::Host& host, const std::string& version, const WindowFactory& on_abort,
                   const std::optional<std::string>& icon) {
  FlowServices services;
  services.host = &host;
  services.check = [](const std::string& v) { return check(v); };
  services.download = [](const UpdateOffer& offer, const ProgressFn& progress) {
    return download(offer.url, offer.sha256, offer.size, progress);
  };
  services.apply = [](const std::filesystem::path& artifact) { apply(artifact); };
  services.cannot_update_reason = [] { return cannot_update_reason(); };
  services.recover_handover = [] { return recover_handover(); };
  services.no_channel_reason = [] { return _no_channel_reason(MANIFEST_PUBKEY()); };
  services.exit_process = _exit_now;
  _run_if_needed(version, on_abort, icon, services);
}

}  // namespace core::updater
