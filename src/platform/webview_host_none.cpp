// The web-view host of builds for a system that has none here (neither Linux nor Windows):
// no window can open, and the GUI loop refuses to start, so start-up takes its failure path.
#include <stdexcept>

#include "platform/webview_host.h"

namespace platform::webview {
namespace {

constexpr const char* NO_WEB_VIEW = "this build of the program has no web view";

class NoWebViewHost final : public Host {
 public:
  std::shared_ptr<Window> create_window(const WindowOptions&) override { throw std::runtime_error(NO_WEB_VIEW); }
  std::vector<std::shared_ptr<Window>> windows() override { return {}; }
  void start(std::function<void()>, std::optional<std::string>, bool) override {
    throw std::runtime_error(NO_WEB_VIEW);
  }
  void set_log_sink(LogSink) override {}
};

}  // namespace

Host& host() {
  static NoWebViewHost instance;
  return instance;
}

}  // namespace platform::webview
