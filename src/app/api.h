#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/page_methods.h"
#include "core/storage/page_methods.h"
#include "platform/bridge.h"
#include "platform/browser.h"
#include "platform/sysstats.h"
#include "platform/vault.h"
#include "platform/webview_host.h"
#include "util/event.h"

namespace core::signin {
class SignIn;
}

namespace app::api {

using json = nlohmann::ordered_json;

// What the page's methods work with. Each must outlive the Api built over it.
struct Services {
  platform::vault::Vault& vault;
  const platform::sysstats::SysStats& sysstats;
  platform::browser::Browser& browser;
  platform::webview::Host& host;
  // The sign-in methods' callback slots and flows (start-up makes the one of the run).
  core::signin::SignIn& signin;
  std::function<std::chrono::system_clock::time_point()> clock;
  // The data folder of the records and the upload staging; the empty path when the home folder
  // could not be determined (each store then fails its operations as it fails any other).
  std::filesystem::path data_dir;
};

// The program's own: the system's vault, statistics, browser and web-view host, the run's
// sign-in, the system clock and the data folder in the home folder.
Services system_services(core::signin::SignIn& signin);

// The page's bridge object. Its method table (api.cpp) lists every method the page can call, in
// the order the page knows them, each forwarding to one typed function of the module that owns
// it; each call runs on a thread of its own. Methods without a result return null. Faults are
// not caught here: the host rejects the page's call.
class Api : public platform::bridge::Bridge {
 public:
  explicit Api(Services services);
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  const platform::bridge::MethodTable& methods() const override;

  // The one upload-cancellation event shared by every upload of every window.
  util::Event _cancel_upload;

 private:
  Services services_;
  core::page_methods::Records records_;
  core::storage::page_methods::Storage storage_;
  platform::bridge::MethodTable table_;
};

// The network-speed sample over given statistics: two readings half a second apart, in bytes per
// second; {"upload": 0, "download": 0} when the counters cannot be read. Never throws.
json _network_speed(const platform::sysstats::SysStats& stats);

}  // namespace app::api
