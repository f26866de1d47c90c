// The default browser on Linux: the commands of BROWSER when set, otherwise xdg-open.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/browser.h"

extern char** environ;

namespace platform::browser {
namespace {

// A launcher that is still running after this long counts as a launched browser; one that has
// ended by then counts when it ended with status 0 (xdg-open ends non-zero when it found none).
constexpr int kGraceMs = 1500;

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

// The program's path: as given when it names a path, else the first executable on PATH.
std::string resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0 ? program : "";
  const char* path = std::getenv("PATH");
  for (const auto& dir : split_entries(path && *path ? path : "/usr/local/bin:/usr/bin:/bin")) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Starts argv detached from this process. A short-lived intermediate process starts the
// program in a session of its own, watches it for the grace period and reports; the program
// is then an orphan that the system reaps, so no zombie and no waiting thread is left here.
// Only async-signal-safe calls happen between fork and exec.
bool launch(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  const std::string path = resolve(argv[0]);
  if (path.empty()) return false;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  const pid_t watcher = ::fork();
  if (watcher < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (watcher == 0) {
    ::close(report[0]);
    ::setsid();
    const pid_t child = ::fork();
    if (child == 0) {
      const int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
      // Nothing of this process but the standard streams reaches the browser.
      ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
      ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(path.c_str(), args.data(), environ);
      write_all(report[1], "X", 1);
      ::_exit(127);
    }
    if (child < 0) {
      write_all(report[1], "F", 1);
      ::_exit(0);
    }
    const timespec tick{0, 10 * 1000 * 1000};
    for (int waited = 0; waited < kGraceMs; waited += 10) {
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) {
        write_all(report[1], WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "0" : "1", 1);
        ::_exit(0);
      }
      ::nanosleep(&tick, nullptr);
    }
    write_all(report[1], "R", 1);
    ::_exit(0);
  }
  ::close(report[1]);
  std::string answer;
  char buf[16];
  for (;;) {
    const ssize_t n = ::read(report[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(watcher, &status, 0) < 0 && errno == EINTR) {
  }
  if (answer.find('X') != std::string::npos || answer.find('F') != std::string::npos) return false;
  return answer.find('0') != std::string::npos || answer.find('R') != std::string::npos;
}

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
