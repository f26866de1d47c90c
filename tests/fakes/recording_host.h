#pragma once
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/webview_host.h"

namespace fakes {

// A window that counts show() calls and fires its closed handlers when the test closes it.
struct RecordingWindow : platform::webview::Window {
  int shows = 0;
  bool fail_show = false;
  std::vector<std::function<void()>> closed;
  void show() override {
    if (fail_show) throw std::runtime_error("window is gone");
    ++shows;
  }
  void restore() override {}
  void destroy() override {}
  void run_script(const std::string&) override {}
  std::string current_url() override { return ""; }
  void on_loaded(std::function<void()>) override {}
  void on_closed(std::function<void()> handler) override { closed.push_back(std::move(handler)); }
  void close() {
    for (auto& handler : closed) handler();
  }
};

// A host that keeps the options of every window it was asked to create.
struct RecordingHost : platform::webview::Host {
  std::vector<platform::webview::WindowOptions> created;
  std::vector<std::shared_ptr<RecordingWindow>> made;
  bool fail_create = false;
  std::shared_ptr<platform::webview::Window> create_window(const platform::webview::WindowOptions& options) override {
    if (fail_create) throw std::runtime_error("no display");
    created.push_back(options);
    made.push_back(std::make_shared<RecordingWindow>());
    return made.back();
  }
  std::vector<std::shared_ptr<platform::webview::Window>> windows() override { return {made.begin(), made.end()}; }
  void start(std::function<void()>, std::optional<std::string>, bool) override {}
  void set_log_sink(platform::webview::LogSink) override {}
};

}  // namespace fakes
