// The fs_ops file-system calls on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/storage/fs_ops.h"
#include "core/storage/fs_ops_host.h"

namespace core::storage::fs {
namespace {

Status from_stat(const struct ::stat& st) {
  Status s;
  s.is_dir = S_ISDIR(st.st_mode);
  s.is_regular = S_ISREG(st.st_mode);
  s.is_symlink = S_ISLNK(st.st_mode);
  s.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  s.mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  s.mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  return s;
}

// The C library's Unicode case table; made once, never changed, shared by every thread.
locale_t utf8_locale() {
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// The system cannot name a path with a NUL in it; passing it on would cut the text short.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

constexpr int MAX_LINKS = 40;

// One folder held open as a bare handle (O_PATH: stepping through needs search permission only),
// so that each name is looked up in it without walking the whole path again. Invalid once an open
// failed; every later step then fails too.
class Folder {
 public:
  explicit Folder(int fd) noexcept : fd_(fd) {}
  ~Folder() {
    if (fd_ >= 0) ::close(fd_);
  }
  Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Folder& operator=(Folder&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  static Folder open_root() { return Folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); }
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The folder `name` inside this one, the name itself never followed as a link.
  Folder enter(const std::string& name) const {
    return Folder(fd_ < 0 ? -1 : ::openat(fd_, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  std::optional<std::string> read_link(const std::string& name) const {
    std::string buf(256, '\0');
    for (;;) {
      const ::ssize_t n = ::readlinkat(fd_, name.c_str(), buf.data(), buf.size());
      if (n < 0) return std::nullopt;
      if (static_cast<std::size_t>(n) < buf.size()) {
        buf.resize(static_cast<std::size_t>(n));
        return buf;
      }
      if (buf.size() > 65536) return std::nullopt;
      buf.resize(buf.size() * 2);
    }
  }

 private:
  int fd_;
};

}  // namespace

namespace host {

std::optional<std::string> current_folder() {
  std::error_code ec;
  const auto current = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return current.string();
}

std::optional<char32_t> map_code_point(char32_t code_point, bool to_upper) {
  const locale_t loc = utf8_locale();
  if (loc == static_cast<locale_t>(0)) return std::nullopt;
  const auto wc = static_cast<wint_t>(code_point);
  return static_cast<char32_t>(to_upper ? ::towupper_l(wc, loc) : ::towlower_l(wc, loc));
}

}  // namespace host

std::optional<Status> stat(const std::string& path, bool follow) {
  if (has_nul(path)) return std::nullopt;
  struct ::stat st {};
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::nullopt;
  return from_stat(st);
}

std::optional<std::vector<Entry>> list_dir(const std::string& path) {
  if (has_nul(path)) return std::nullopt;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<Entry> entries;
  bool broken = false;
  for (;;) {
    errno = 0;
    const struct dirent* de = ::readdir(dir);
    if (de == nullptr) {
      broken = errno != 0;
      break;
    }
    const std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    Entry e;
    e.name = name;
    unsigned char type = de->d_type;
    if (type == DT_UNKNOWN) {
      if (auto st = stat(join(path, name), false)) {
        type = st->is_dir ? DT_DIR : st->is_symlink ? DT_LNK : DT_REG;
      }
    }
    e.is_dir = type == DT_DIR;
    e.is_symlink = type == DT_LNK;
    if (e.is_dir) {
      e.leads_to_dir = true;
    } else if (e.is_symlink) {
      const auto target = stat(join(path, name), true);
      e.leads_to_dir = target && target->is_dir;
    }
    entries.push_back(std::move(e));
  }
  ::closedir(dir);
  if (broken) return std::nullopt;
  return entries;
}

std::optional<std::string> resolve_strict(const std::string& path) {
  if (path.empty() || has_nul(path)) return std::nullopt;
  const auto form = absolute_form(path);
  if (!form) return std::nullopt;
  // The names still to resolve, front first; a link's target is put in front of them.
  std::deque<std::string> pending(form->names.begin(), form->names.end());
  // The names of a real path without links: ".." takes the last one off, as the system's own
  // resolution steps up from the folder a link led to.
  std::vector<std::string> resolved;
  Folder at = Folder::open_root();
  int links = 0;
  while (!pending.empty()) {
    if (!at.valid()) return std::nullopt;
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!resolved.empty()) {
        resolved.pop_back();
        at = at.enter("..");
      }
      continue;
    }
    struct ::stat st {};
    if (::fstatat(at.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      // Links nested as deeply as the system allows (40 on Linux) form a loop or go too deep.
      if (++links > MAX_LINKS) return std::nullopt;
      const auto target = at.read_link(name);
      if (!target || target->empty()) return std::nullopt;
      std::vector<std::string> names;
      for (std::size_t pos = 0; pos <= target->size();) {
        auto end = target->find('/', pos);
        if (end == std::string::npos) end = target->size();
        names.push_back(target->substr(pos, end - pos));
        pos = end + 1;
      }
      pending.insert(pending.begin(), names.begin(), names.end());
      if (target->front() == '/') {
        resolved.clear();
        at = Folder::open_root();
      }
      continue;
    }
    resolved.push_back(name);
    // A name with more to come must be a folder to step into; "file/." and "file/.." fail, as
    // they do for the system.
    if (!pending.empty()) {
      if (!S_ISDIR(st.st_mode)) return std::nullopt;
      at = at.enter(name);
    }
  }
  std::string out;
  for (const auto& name : resolved) out += "/" + name;
  return out.empty() ? std::string("/") : out;
}

bool link_free_below(const std::string& root, const std::vector<std::string>& names) {
  if (names.empty()) return true;
  if (has_nul(root)) return false;
  // The root is opened as the system resolves it: the links that lead to it are trusted.
  Folder at(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!at.valid() || has_nul(names[i])) return false;
    struct ::stat st {};
    if (::fstatat(at.fd(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) return false;
    // What is no folder cannot be stepped through: the next name's status is then unreadable.
    if (i + 1 < names.size()) at = at.enter(names[i]);
  }
  return true;
}

bool remove_regular_file(const std::string& resolved) {
  if (resolved.empty() || resolved.front() != '/' || has_nul(resolved)) return false;
  std::vector<std::string> names;
  for (std::size_t pos = 1; pos <= resolved.size();) {
    auto end = resolved.find('/', pos);
    if (end == std::string::npos) end = resolved.size();
    if (end > pos) names.push_back(resolved.substr(pos, end - pos));
    pos = end + 1;
  }
  if (names.empty()) return false;
  for (const auto& name : names) {
    if (name == "." || name == "..") return false;
  }
  // Folders are opened as bare handles (O_PATH): walking needs search permission only.
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const int next = ::openat(dir, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    if (next < 0) return false;
    dir = next;
  }
  const std::string& last = names.back();
  struct ::stat st {};
  bool removed = false;
  // The last name is checked in the folder now held; a link or folder put there meanwhile is not
  // removed through it (unlinkat removes a link itself, never its target, and refuses folders).
  if (::fstatat(dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    removed = ::unlinkat(dir, last.c_str(), 0) == 0;
  }
  ::close(dir);
  return removed;
}

}  // namespace core::storage::fs
