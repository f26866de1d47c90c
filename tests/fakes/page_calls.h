#pragma once
// What a test needs to call the page's methods the way the host does: a browser that opens
// nothing, and one page call through the method table.
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/api.h"
#include "core/signin/signin.h"
#include "fakes/fake_sysstats.h"
#include "fakes/fake_vault.h"
#include "fakes/recording_host.h"
#include "platform/bridge.h"
#include "platform/browser.h"

namespace fakes {

// Records every URL it is asked to open and reports `opens` (true unless changed).
class RecordingBrowser : public platform::browser::Browser {
 public:
  bool opens = true;
  bool open(const std::string& url) override;
  std::vector<std::string> urls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
};

// Fakes of every service the page's methods use, the system clock and a given data folder.
struct FakeServices {
  explicit FakeServices(std::filesystem::path data_dir) : data_dir(std::move(data_dir)) {}
  FakeVault vault;
  testsupport::FakeSysStats stats;
  RecordingBrowser browser;
  RecordingHost host;
  core::signin::SignIn signin{browser};
  std::filesystem::path data_dir;
  app::api::Services services() { return services(stats); }
  // The same with other statistics (the system's, for tests that list or upload real files).
  app::api::Services services(const platform::sysstats::SysStats& with_stats) { return services(with_stats, signin); }
  // The same over a test's own sign-in object.
  app::api::Services services(const platform::sysstats::SysStats& with_stats, core::signin::SignIn& with_signin) {
    return app::api::Services{vault,      with_stats, browser, host, with_signin, [] { return std::chrono::system_clock::now(); },
                              data_dir};
  }
};

// What the host does for one page call: finds the method, binds the argument array (defaults
// filled in), invokes it. Throws std::invalid_argument when no method has the name or the
// arguments do not fit; whatever the method throws passes on.
nlohmann::ordered_json page_call(const platform::bridge::Bridge& bridge, const std::string& name,
                                 const nlohmann::ordered_json& args = nlohmann::ordered_json::array());

// The same call as the host makes it, on the bridge's page-call threads: the future holds the
// settled outcome, a rejected call's included.
std::future<platform::bridge::Outcome> call_as_host(const platform::bridge::Bridge& bridge, const std::string& name,
                                                    const nlohmann::ordered_json& args = nlohmann::ordered_json::array());

}  // namespace fakes
