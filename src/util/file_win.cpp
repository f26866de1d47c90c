// util::File on Windows: a handle from CreateFileW, shared for reading, writing and deleting so
// that other readers, writers and deleters carry on as they do on POSIX systems.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <limits>
#include <random>

#include "util/file.h"

namespace util {
namespace {

std::error_code last_error() noexcept { return {static_cast<int>(::GetLastError()), std::system_category()}; }

// The most one ReadFile or WriteFile call moves.
constexpr std::size_t kMaxTransfer = 1u << 30;

DWORD access_of(const OpenOptions& o) noexcept {
  // The attributes are read after the open to check what was opened.
  DWORD access = FILE_READ_ATTRIBUTES;
  if (o.read) access |= GENERIC_READ;
  if (o.append) {
    // Append data without write data: every write goes to the end, as one piece.
    access |= FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | READ_CONTROL | SYNCHRONIZE;
  } else if (o.write) {
    access |= GENERIC_WRITE;
  }
  return access;
}

DWORD disposition_of(const OpenOptions& o) noexcept {
  if (o.create && o.exclusive) return CREATE_NEW;
  // An append-only handle cannot set the end of the file: it is emptied by the open instead.
  if (o.truncate && o.append) return o.create ? CREATE_ALWAYS : TRUNCATE_EXISTING;
  return o.create ? OPEN_ALWAYS : OPEN_EXISTING;
}

// Why an open that found the path taken by something other than a file failed, in the terms
// the options give: a folder is no regular file, a link not to be followed is a link.
std::error_code classify_failed_open(const std::filesystem::path& path, const OpenOptions& o,
                                     std::error_code error) noexcept {
  if (error.value() != ERROR_ACCESS_DENIED) return error;
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return error;
  if (!o.follow_links && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  if (o.regular_only && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return FileError::not_regular;
  return error;
}

std::wstring random_suffix() {
  static constexpr wchar_t kLetters[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device source;
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kLetters) - 2);
  std::wstring out;
  for (int i = 0; i < 6; ++i) out += kLetters[pick(source)];
  return out;
}

}  // namespace

File File::open(const std::filesystem::path& path, const OpenOptions& options, std::error_code& error) noexcept {
  error.clear();
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if (!options.follow_links) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  if (options.sequential) flags |= FILE_FLAG_SEQUENTIAL_SCAN;
  HANDLE handle = ::CreateFileW(path.c_str(), access_of(options), FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, disposition_of(options), flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = classify_failed_open(path, options, last_error());
    return File();
  }
  File file(handle);
  if (options.regular_only && ::GetFileType(handle) != FILE_TYPE_DISK) {
    error = FileError::not_regular;
    return File();
  }
  if (!options.follow_links || options.regular_only) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) {
      error = last_error();
      return File();
    }
    if (!options.follow_links && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
      return File();
    }
    if (options.regular_only && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      error = FileError::not_regular;
      return File();
    }
  }
  // Emptied only now, so that a link or a file of another kind that was refused stays as it was.
  if (options.truncate && options.write && !options.append && !(options.create && options.exclusive)) {
    if (!::SetEndOfFile(handle)) {
      error = last_error();
      return File();
    }
  }
  return file;
}

std::size_t File::read(void* buf, std::size_t n, std::error_code& error) noexcept {
  error.clear();
  DWORD got = 0;
  if (!::ReadFile(native_, buf, static_cast<DWORD>(std::min(n, kMaxTransfer)), &got, nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
    error = {static_cast<int>(code), std::system_category()};
    return 0;
  }
  return got;
}

std::size_t File::read_at(std::uint64_t offset, void* buf, std::size_t n, std::error_code& error) noexcept {
  error.clear();
  auto* out = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    const std::uint64_t at = offset + got;
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD r = 0;
    if (!::ReadFile(native_, out + got, static_cast<DWORD>(std::min(n - got, kMaxTransfer)), &r, &position)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_HANDLE_EOF) break;
      error = {static_cast<int>(code), std::system_category()};
      return got;
    }
    if (r == 0) break;
    got += r;
  }
  return got;
}

std::size_t File::read_at_nowait(std::uint64_t, void*, std::size_t, std::error_code& error) noexcept {
  // Windows has no read that only takes what the cache holds.
  error = std::make_error_code(std::errc::operation_not_supported);
  return 0;
}

std::error_code File::write_all(std::string_view data) noexcept {
  while (!data.empty()) {
    DWORD n = 0;
    if (!::WriteFile(native_, data.data(), static_cast<DWORD>(std::min(data.size(), kMaxTransfer)), &n, nullptr))
      return last_error();
    if (n == 0) return std::make_error_code(std::errc::io_error);
    data.remove_prefix(n);
  }
  return {};
}

std::uint64_t File::size(std::error_code& error) const noexcept {
  error.clear();
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(native_, &size)) {
    error = last_error();
    return 0;
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::error_code File::truncate(std::uint64_t length) noexcept {
  if (length > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) {
    return std::make_error_code(std::errc::file_too_large);
  }
  // An append-only handle may not set the end of the file; a second handle to the same file
  // with write access may.
  HANDLE writer = ::ReOpenFile(native_, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (writer == INVALID_HANDLE_VALUE) return last_error();
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  std::error_code error;
  if (!::SetFileInformationByHandle(writer, FileEndOfFileInfo, &end, sizeof end)) error = last_error();
  ::CloseHandle(writer);
  return error;
}

std::error_code File::sync() noexcept {
  if (!::FlushFileBuffers(native_)) return last_error();
  return {};
}

std::error_code File::restrict_to_owner() noexcept { return {}; }

std::error_code File::close() noexcept {
  if (native_ == kClosed) return {};
  HANDLE handle = native_;
  native_ = kClosed;
  if (!::CloseHandle(handle)) return last_error();
  return {};
}

std::error_code remove_file(const std::filesystem::path& path) noexcept {
  if (!::DeleteFileW(path.c_str())) return last_error();
  return {};
}

std::error_code rename_over(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    const DWORD error = ::GetLastError();
    const bool busy = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
    // A folder at `to` is refused as "access denied" too, and for good.
    const DWORD target = ::GetFileAttributesW(to.c_str());
    const bool folder = target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!busy || folder || attempt >= 100) return {static_cast<int>(error), std::system_category()};
    ::Sleep(10);
  }
}

std::error_code create_private_folder(const std::filesystem::path& path) noexcept {
  if (!::CreateDirectoryW(path.c_str(), nullptr)) return last_error();
  return {};
}

std::filesystem::path create_unique_folder(const std::filesystem::path& parent, const std::string& prefix,
                                           std::error_code& error) {
  error.clear();
  const std::wstring stem = std::filesystem::path(prefix).wstring();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto folder = parent / (stem + random_suffix());
    if (::CreateDirectoryW(folder.c_str(), nullptr)) return folder;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      error = last_error();
      return {};
    }
  }
  error = std::make_error_code(std::errc::file_exists);
  return {};
}

bool can_write_in(const std::filesystem::path& path) noexcept {
  // Windows tells a folder's write permission only by trying: a new file that goes on close.
  try {
    const auto probe = path / (L".zentu-write-probe-" + random_suffix());
    HANDLE handle = ::CreateFileW(probe.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(handle);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace util
