#pragma once
// A web-view host without windows: it records every window created, every operation made on a
// window (show, restore, destroy, run_script) and the loop's start, and lets the test raise the
// loaded and closed events and records of the host's log. Safe to use from several threads.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview_host.h"

namespace testsupport {

class FakeWindow final : public platform::webview::Window {
 public:
  explicit FakeWindow(platform::webview::WindowOptions options) : options_(std::move(options)) {}

  void show() override { record("show"); }
  void restore() override { record("restore"); }
  void destroy() override;
  void run_script(const std::string& js) override;
  std::string current_url() override;
  void on_loaded(std::function<void()> handler) override;
  void on_closed(std::function<void()> handler) override;

  const platform::webview::WindowOptions& options() const { return options_; }
  // Operations in call order: "show", "restore", "destroy", "run_script".
  std::vector<std::string> operations() const;
  std::vector<std::string> scripts() const;
  bool destroyed() const;

  // What the host would do: a page load completing at `url`, the user closing the window.
  void load(const std::string& url);
  void close();


 private:
  void record(const std::string& op);

  platform::webview::WindowOptions options_;
  mutable std::mutex mutex_;
  std::vector<std::string> operations_;
  std::vector<std::string> scripts_;
  std::string url_;
  bool destroyed_ = false;
  std::function<void()> on_loaded_;
  std::function<void()> on_closed_;
};

class FakeHost final : public platform::webview::Host {
 public:
  struct StartCall {
    bool had_background = false;
    std::optional<std::string> icon;
    bool debug = false;
  };

  std::shared_ptr<platform::webview::Window> create_window(const platform::webview::WindowOptions& options) override;
  // Open windows in creation order (destroyed and closed ones left out).
  std::vector<std::shared_ptr<platform::webview::Window>> windows() override;
  // Records the call and runs `background` on the calling thread before returning.
  void start(std::function<void()> background, std::optional<std::string> icon, bool debug) override;
  void set_log_sink(platform::webview::LogSink sink) override;

  // Every window ever created, in creation order, open or not.
  std::vector<std::shared_ptr<FakeWindow>> created() const;
  std::vector<StartCall> starts() const;
  // Hands one record to the attached sink, as the host's log would.
  void log(const std::string& level, const std::string& message);
  // When set, create_window throws std::runtime_error with this text.
  void fail_create(std::optional<std::string> message);

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeWindow>> created_;
  std::vector<StartCall> starts_;
  platform::webview::LogSink sink_;
  std::optional<std::string> fail_create_;
};

}  // namespace testsupport
