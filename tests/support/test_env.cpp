/*
 * Gives tests their own temporary folders, environment, time zone and home folder, undone when the
 * owning object is destroyed, plus whole-file reads and writes. The time zone and home helpers
 * hold ScopedEnv objects, whose constructor saves a variable and whose destructor puts it back.
 * The environment belongs to the whole process, so overlapping objects for one variable must end
 * in reverse order of creation.
 */
#include "support/test_env.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

TempDir::TempDir() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  // create_directory gives false when the folder already exists, so a taken name leads to a new
  // draw and no folder is shared.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("zentu-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// _putenv_s changes the C library's copy and the process environment that Win32 calls read; an
// empty value removes the variable, so a variable set to "" cannot be made there.
void set_or_unset(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old text is copied before the variable changes, since the change may invalidate getenv's
  // pointer.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  set_or_unset(name_, value);
}

ScopedEnv::~ScopedEnv() { set_or_unset(name_, old_); }

ScopedTimeZone::ScopedTimeZone(const std::string& tz) {
  env_.emplace("TZ", tz);
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  // Resetting here, not in the later member destruction, puts the old TZ back before tzset reads
  // it.
  env_.reset();
  ::tzset();
}

// The home folder is HOME elsewhere and the user-profile folder on Windows.
#ifdef _WIN32
TempHome::TempHome() : dir_(), home_("USERPROFILE", dir_.path().string()) {
  local_app_data_.emplace("LOCALAPPDATA", (dir_.path() / "AppData" / "Local").string());
}
#else
TempHome::TempHome() : dir_(), home_("HOME", dir_.path().string()) {}
#endif

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::filesystem::path app_dir() { return ZENTU_APP_DIR; }
std::filesystem::path source_dir() { return ZENTU_SOURCE_DIR; }

bool returns_despite_fifo(const std::filesystem::path& fifo, const std::function<void()>& call) {
  // Shared with the detached thread, so the promise outlives set_value even if this function has
  // already returned.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([call, done] {
    call();
    done->set_value();
  }).detach();
  if (finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
#ifndef _WIN32
  // O_RDWR counts as both reader and writer, so an open stuck in either direction is released.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
#else
  (void)fifo;  // Windows has no FIFOs in its folders
#endif
  // The call may refer to the caller's locals, so it must end before this returns.
  finished.wait();
  return false;
}

}  // namespace testsupport
