// The default browser on Linux: the commands of BROWSER when set, otherwise xdg-open.
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/browser.h"
#include "platform/process.h"

namespace platform::browser {
namespace {

// A launcher that is still running after this long counts as a launched browser; one that has
// ended by then counts when it ended with status 0 (xdg-open ends non-zero when it found none).
constexpr std::chrono::milliseconds kGrace{1500};

std::vector<std::string> split_blanks(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> split_entries(const std::string& text) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find(':', start);
    entries.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return entries;
}

bool launch(const std::vector<std::string>& argv) { return process::system_runner().launch_detached(argv, kGrace); }

std::vector<std::string> command_for(const std::string& entry, const std::string& url) {
  auto argv = split_blanks(entry);
  bool placed = false;
  for (auto& arg : argv) {
    for (std::size_t at = arg.find("%s"); at != std::string::npos; at = arg.find("%s", at + url.size())) {
      arg.replace(at, 2, url);
      placed = true;
    }
  }
  if (!placed && !argv.empty()) argv.push_back(url);
  return argv;
}

class LinuxBrowser : public Browser {
 public:
  bool open(const std::string& url) override {
    try {
      const char* chosen = std::getenv("BROWSER");
      if (!chosen || !*chosen) return launch({"xdg-open", url});
      for (const auto& entry : split_entries(chosen)) {
        const auto argv = command_for(entry, url);
        if (!argv.empty() && launch(argv)) return true;
      }
      return false;
    } catch (...) {
      return false;
    }
  }
};

}  // namespace

Browser& system_browser() {
  static LinuxBrowser browser;
  return browser;
}

}  // namespace platform::browser
