#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace testsupport {

// A fresh temporary folder removed (with its contents) when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the life of the object, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets TZ and tells the C library, for the life of the object; restores both after. POSIX zone
// strings ("CET-1CEST,M3.5.0,M10.5.0/3") need no zone database.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

// A temporary home folder (HOME; on Windows USERPROFILE, and LOCALAPPDATA inside it), so
// ~/.corvaz and the diagnostic log are never the real ones.
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return dir_.path() / ".corvaz"; }

 private:
  TempDir dir_;
  ScopedEnv home_;
  std::optional<ScopedEnv> local_app_data_;  // Windows: the diagnostic log's folder goes with it
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// The built program's install layout (executable, VERSION, cacert.pem, ui/dist, icons).
std::filesystem::path app_dir();
std::filesystem::path source_dir();

// Runs `call` on a thread of its own. When it is still stuck after ten seconds (in the open of the
// FIFO at `fifo`), opening the FIFO's other end releases it, and the answer is false: a test of
// code that must never block on a FIFO fails instead of hanging.
bool returns_despite_fifo(const std::filesystem::path& fifo, const std::function<void()>& call);

}  // namespace testsupport
