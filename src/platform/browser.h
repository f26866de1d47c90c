#pragma once
#include <string>

namespace platform::browser {

// Opens `url` in the user's default browser: the command named by BROWSER when set (each
// ':'-separated entry tried in turn, "%s" replaced by the URL, else the URL appended), otherwise
// xdg-open. Started from an argument vector, never through a shell, detached from this process.
// Returns true when a browser process was launched. Thread-safe; never throws.
class Browser {
 public:
  virtual ~Browser() = default;
  virtual bool open(const std::string& url) = 0;
};

Browser& system_browser();

}  // namespace platform::browser
