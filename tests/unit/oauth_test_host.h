/*
 * Calls to show and restore go through one helper that notes the call's name under a lock and then
 * throws if that step is set to fail, so a failed call is still recorded. The host shares
 * ownership of each window it creates and keeps it listed until it is cleared. One host serves the
 * whole test program, so a test that counts on its windows clears the host before and after.
 */
#pragma once
// A stand-in web-view host for the sign-in tests: windows that record restore/show and can be
// told to fail; a test hands it to its sign-in object.
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/webview_host.h"

namespace oauth_test {

class RecordingWindow : public platform::webview::Window {
 public:
  void show() override { step("show", fail_show); }
  void restore() override { step("restore", fail_restore); }
  void destroy() override {}
  void run_script(const std::string&) override {}
  std::string current_url() override { return ""; }
  void on_loaded(std::function<void()>) override {}
  void on_closed(std::function<void()>) override {}

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Read without the lock, so set these before another thread uses the window.
  bool fail_show = false;
  bool fail_restore = false;

 private:
  void step(const char* name, bool fail) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(name);
    }
    if (fail) throw std::runtime_error(std::string(name) + " refused");
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class RecordingHost : public platform::webview::Host {
 public:
  std::shared_ptr<platform::webview::Window> create_window(const platform::webview::WindowOptions&) override {
    auto w = std::make_shared<RecordingWindow>();
    std::lock_guard<std::mutex> lock(mutex_);
    windows_.push_back(w);
    return w;
  }
  std::vector<std::shared_ptr<platform::webview::Window>> windows() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so a caller can walk it while windows are added or
    // cleared.
    return {windows_.begin(), windows_.end()};
  }
  void start(std::function<void()>, std::optional<std::string>, bool) override {}
  void set_log_sink(platform::webview::LogSink) override {}
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    windows_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<platform::webview::Window>> windows_;
};

inline RecordingHost& test_host() {
  static RecordingHost h;
  return h;
}

}  // namespace oauth_test
