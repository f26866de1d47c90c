#pragma once
// The web-view host's own log, the same on every system: each record goes to standard error,
// which stays, and to the sink the program set, if any.
#include <iostream>
#include <mutex>
#include <string>
#include <utility>

#include "platform/webview_host.h"

namespace platform::webview {

class HostLog {
 public:
  // An empty sink detaches the last one. Callable from any thread.
  void set_sink(LogSink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
  }

  // One record. Callable from any thread; never throws.
  void write(const std::string& level, const std::string& message) noexcept {
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      std::cerr << level << " " << message << std::endl;
      if (sink_) sink_(level, message);
    } catch (...) {
    }
  }

 private:
  std::mutex mutex_;
  LogSink sink_;
};

}  // namespace platform::webview
