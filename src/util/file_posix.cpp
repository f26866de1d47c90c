// util::File on Linux and macOS: a descriptor, opened close-on-exec.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>

#include "util/file.h"

namespace util {
namespace {

// Call this straight after the failed call, before another one can overwrite errno.
std::error_code last_error() noexcept { return {errno, std::generic_category()}; }

int open_flags(const OpenOptions& o) noexcept {
  int flags = O_CLOEXEC;
  const bool writes = o.write || o.append;
  // Append counts as writing, so read with append gives O_RDWR and append alone O_WRONLY.
  flags |= o.read && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
  if (o.append) flags |= O_APPEND;
  if (o.create) flags |= O_CREAT;
  // O_EXCL has defined behaviour only together with O_CREAT, so exclusive without create is
  // ignored.
  if (o.create && o.exclusive) flags |= O_EXCL;
  if (o.truncate) flags |= O_TRUNC;
  // A link at the path then fails with ELOOP, which equals
  // std::errc::too_many_symbolic_link_levels.
  if (!o.follow_links) flags |= O_NOFOLLOW;
  // Without O_NONBLOCK a FIFO at the path would hold the open until a writer comes (forever,
  // with whatever lock the caller holds); the type check after the open refuses it.
  if (o.regular_only) flags |= O_NONBLOCK;
  return flags;
}

}  // namespace

File File::open(const std::filesystem::path& path, const OpenOptions& options, std::error_code& error) noexcept {
  error.clear();
  int fd;
  // A signal can interrupt an open that waits, so EINTR means try again and not failure.
  do {
    fd = ::open(path.c_str(), open_flags(options), options.owner_only ? 0600 : 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = last_error();
    return File();
  }
  // From here the object owns the descriptor, so each early return below closes it. The error is
  // stored before that close can change errno.
  File file(fd);
  if (options.regular_only) {
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) {
      error = last_error();
      return File();
    }
    if (!S_ISREG(st.st_mode)) {
      error = FileError::not_regular;
      return File();
    }
    // Reads and writes then wait as they do on any file.
    const int status = ::fcntl(fd, F_GETFL);
    if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
      error = last_error();
      return File();
    }
  }
#ifdef POSIX_FADV_SEQUENTIAL
  // Only a hint: its result is dropped, since the file reads the same without it.
  if (options.sequential) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  return file;
}

std::size_t File::read(void* buf, std::size_t n, std::error_code& error) noexcept {
  error.clear();
  for (;;) {
    // A count above SSIZE_MAX has no defined result, hence the cap. A short read is returned as it
    // is, so callers loop until 0.
    const ssize_t got = ::read(native_, buf, std::min<std::size_t>(n, SSIZE_MAX));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) {
      error = last_error();
      return 0;
    }
  }
}

std::size_t File::read_at(std::uint64_t offset, void* buf, std::size_t n, std::error_code& error) noexcept {
  error.clear();
  auto* out = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    // pread leaves the file position alone. If 100 bytes are asked at offset 1000 and 60 arrive,
    // the next turn asks for 40 at 1060.
    const ssize_t r = ::pread(native_, out + got, std::min<std::size_t>(n - got, SSIZE_MAX),
                              static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      error = last_error();
      // The bytes before the failure are already in the buffer, so their count goes back along
      // with the error.
      return got;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

std::size_t File::read_at_nowait(std::uint64_t offset, void* buf, std::size_t n, std::error_code& error) noexcept {
  error.clear();
#ifdef RWF_NOWAIT
  iovec piece{buf, std::min<std::size_t>(n, SSIZE_MAX)};
  for (;;) {
    // One call with no loop for the rest: a short count tells the caller that the remainder was
    // not at hand. Nothing held at all usually arrives as EAGAIN, through the last branch below.
    const ssize_t r = ::preadv2(native_, &piece, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    // Kernels and file systems without the flag answer one of these.
    if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)
      error = std::make_error_code(std::errc::operation_not_supported);
    else
      error = last_error();
    return 0;
  }
#else
  (void)offset;
  (void)buf;
  (void)n;
  error = std::make_error_code(std::errc::operation_not_supported);
  return 0;
#endif
}

std::error_code File::write_all(std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(native_, data.data(), std::min<std::size_t>(data.size(), SSIZE_MAX));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    // A write that takes nothing without an error would otherwise repeat this loop forever.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    // After 4 of 10 bytes are taken, the view holds the other 6 and the loop writes those.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::uint64_t File::size(std::error_code& error) const noexcept {
  error.clear();
  struct ::stat st {};
  if (::fstat(native_, &st) != 0) {
    error = last_error();
    return 0;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

std::error_code File::truncate(std::uint64_t length) noexcept {
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::make_error_code(std::errc::file_too_large);
  }
  while (::ftruncate(native_, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

std::error_code File::sync() noexcept {
  if (::fsync(native_) != 0) return last_error();
  return {};
}

std::error_code File::restrict_to_owner() noexcept {
  if (::fchmod(native_, 0600) != 0) return last_error();
  return {};
}

std::error_code File::close() noexcept {
  if (native_ == kClosed) return {};
  // The descriptor is gone whatever close answers, EINTR included: never closed twice.
  const int fd = native_;
  // Marked closed before the call, so a second close or the destructor returns early and cannot
  // hit a descriptor number that has since been reused.
  native_ = kClosed;
  if (::close(fd) != 0) return last_error();
  return {};
}

std::error_code remove_file(const std::filesystem::path& path) noexcept {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

std::error_code rename_over(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::error_code create_private_folder(const std::filesystem::path& path) noexcept {
  if (::mkdir(path.c_str(), 0700) != 0) return last_error();
  return {};
}

std::filesystem::path create_unique_folder(const std::filesystem::path& parent, const std::string& prefix,
                                           std::error_code& error) {
  error.clear();
  // mkdtemp replaces the six X characters in place, so it needs a writable string, and that same
  // string is the result.
  std::string name = (parent / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(name.data())) {
    error = last_error();
    return {};
  }
  return name;
}

// access checks with the real user and group ids, not the effective ones.
bool can_write_in(const std::filesystem::path& path) noexcept { return ::access(path.c_str(), W_OK) == 0; }

}  // namespace util
