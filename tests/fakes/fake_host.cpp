#include "fakes/fake_host.h"

#include <stdexcept>

namespace testsupport {

void FakeWindow::record(const std::string& op) {
  std::lock_guard<std::mutex> lock(mutex_);
  operations_.push_back(op);
}

void FakeWindow::destroy() {
  std::function<void()> closed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    operations_.push_back("destroy");
    // The request is recorded before this check, so a second destroy still shows in operations()
    // but does not run the closed handler again.
    if (destroyed_) return;
    destroyed_ = true;
    closed = on_closed_;
  }
  if (closed) closed();
}

void FakeWindow::close() {
  std::function<void()> closed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Shares the flag with destroy(), so the closed handler runs at most once, whichever comes
    // first. Unlike destroy(), a close leaves no entry in operations().
    if (destroyed_) return;
    destroyed_ = true;
    closed = on_closed_;
  }
  if (closed) closed();
}

void FakeWindow::run_script(const std::string& js) {
  std::lock_guard<std::mutex> lock(mutex_);
  operations_.push_back("run_script");
  scripts_.push_back(js);
}

std::string FakeWindow::current_url() {
  std::lock_guard<std::mutex> lock(mutex_);
  return url_;
}

void FakeWindow::on_loaded(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_loaded_ = std::move(handler);
}

void FakeWindow::on_closed(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_closed_ = std::move(handler);
}

std::vector<std::string> FakeWindow::operations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return operations_;
}

std::vector<std::string> FakeWindow::scripts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return scripts_;
}

bool FakeWindow::destroyed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return destroyed_;
}

void FakeWindow::load(const std::string& url) {
  std::function<void()> loaded;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the handler runs, so a handler that asks current_url() gets the new address.
    url_ = url;
    loaded = on_loaded_;
  }
  if (loaded) loaded();
}

std::shared_ptr<platform::webview::Window> FakeHost::create_window(const platform::webview::WindowOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Thrown before the window exists, so created() shows no trace of a failed attempt. The failure
  // repeats until fail_create() is given an empty optional.
  if (fail_create_) throw std::runtime_error(*fail_create_);
  auto window = std::make_shared<FakeWindow>(options);
  created_.push_back(window);
  return window;
}

std::vector<std::shared_ptr<platform::webview::Window>> FakeHost::windows() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<platform::webview::Window>> open;
  for (const auto& w : created_) {
    // destroyed() takes the window's mutex while the host's is held. Window code must therefore
    // not call the host with its own lock held.
    if (!w->destroyed()) open.push_back(w);
  }
  return open;
}

void FakeHost::start(std::function<void()> background, std::optional<std::string> icon, bool debug) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    starts_.push_back(StartCall{static_cast<bool>(background), icon, debug});
  }
  if (background) background();
}

void FakeHost::set_log_sink(platform::webview::LogSink sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = std::move(sink);
}

std::vector<std::shared_ptr<FakeWindow>> FakeHost::created() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return created_;
}

std::vector<FakeHost::StartCall> FakeHost::starts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return starts_;
}

void FakeHost::log(const std::string& level, const std::string& message) {
  platform::webview::LogSink sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sink = sink_;
  }
  if (sink) sink(level, message);
}

void FakeHost::fail_create(std::optional<std::string> message) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_create_ = std::move(message);
}

}  // namespace testsupport
