// The fs_ops file-system calls on Windows. Every reparse point (symbolic link, junction, mount
// point) counts as a link: the status of the path itself reports it as one and never follows it.
#include <windows.h>

#include <climits>
#include <utility>

#include "core/storage/fs_ops.h"
#include "core/storage/fs_ops_host.h"
#include "platform/win_text.h"

namespace core::storage::fs {
namespace {

using platform::win_text::narrow;
using platform::win_text::widen;

// An open file or folder handle, closed when the object goes away.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

Handle open_path(const std::string& path, DWORD access, DWORD share, DWORD flags) {
  const auto wide = widen(path);
  if (!wide || wide->empty()) return Handle(INVALID_HANDLE_VALUE);
  return Handle(::CreateFileW(wide->c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr));
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A FILETIME (100 ns steps since 1601) as seconds and nanoseconds since 1970.
void set_mtime(Status& s, const FILETIME& ft) {
  constexpr std::int64_t TICKS_PER_SECOND = 10'000'000;
  constexpr std::int64_t EPOCH_OFFSET = 116'444'736'000'000'000;  // 1601 to 1970
  ULARGE_INTEGER t;
  t.LowPart = ft.dwLowDateTime;
  t.HighPart = ft.dwHighDateTime;
  const std::int64_t ticks = static_cast<std::int64_t>(t.QuadPart) - EPOCH_OFFSET;
  std::int64_t sec = ticks / TICKS_PER_SECOND;
  std::int64_t rest = ticks % TICKS_PER_SECOND;
  if (rest < 0) {
    sec -= 1;
    rest += TICKS_PER_SECOND;
  }
  s.mtime_sec = sec;
  s.mtime_nsec = rest * 100;
}

std::uint64_t size_of(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

bool is_reparse(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
bool is_folder(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// The status of the path itself: a reparse point is a link, neither folder nor regular file.
std::optional<Status> own_status(const std::string& path) {
  const auto wide = widen(path);
  if (!wide || wide->empty()) return std::nullopt;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  const DWORD a = data.dwFileAttributes;
  Status s;
  s.is_symlink = is_reparse(a);
  s.is_dir = !s.is_symlink && is_folder(a);
  s.is_regular = !s.is_symlink && !is_folder(a) && (a & FILE_ATTRIBUTE_DEVICE) == 0;
  s.size = size_of(data.nFileSizeHigh, data.nFileSizeLow);
  set_mtime(s, data.ftLastWriteTime);
  return s;
}

// The status of what the path leads to, every reparse point on the way followed.
std::optional<Status> target_status(const std::string& path) {
  const Handle h = open_path(path, FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_FLAG_BACKUP_SEMANTICS);
  if (!h.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  Status s;
  s.is_dir = is_folder(info.dwFileAttributes);
  // A device name ("NUL", "COM1") opens too; only a disk file is a regular file.
  s.is_regular = !s.is_dir && ::GetFileType(h.get()) == FILE_TYPE_DISK;
  s.size = size_of(info.nFileSizeHigh, info.nFileSizeLow);
  set_mtime(s, info.ftLastWriteTime);
  return s;
}

// The wildcards FindFirstFileW would expand; no real name holds them.
bool has_wildcard(const std::string& path) { return path.find_first_of("*?<>\"") != std::string::npos; }

// The path as the system reports it for an open handle, with every name in its stored case, in
// the plain forms "C:\..." and "\\server\share\..." (without the "\\?\" prefix); nothing
// when `folder` asks for a folder and the path leads elsewhere.
std::optional<std::string> final_path(const std::string& path, bool folder) {
  if (has_wildcard(path)) return std::nullopt;
  const Handle h = open_path(path, FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_FLAG_BACKUP_SEMANTICS);
  if (!h.valid()) return std::nullopt;
  if (folder) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info) || !is_folder(info.dwFileAttributes)) return std::nullopt;
  }
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD n = ::GetFinalPathNameByHandleW(h.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      std::wstring_view text(buffer);
      if (text.substr(0, 8) == L"\\\\?\\UNC\\") return "\\\\" + narrow(text.substr(8));
      if (text.substr(0, 4) == L"\\\\?\\") return narrow(text.substr(4));
      return narrow(text);
    }
    buffer.resize(n);  // too small: n is the size needed, its terminating NUL included
  }
  return std::nullopt;
}

AbsoluteForm windows_form(const std::string& path) {
  return absolute_form_in(path, "C:\\", platform::os::Os::windows);
}

// The name itself, read after its handle is open, is no reparse point either: a system that
// follows a link despite FILE_FLAG_OPEN_REPARSE_POINT (Wine does) reports the target's attributes
// on the handle.
bool names_itself(const std::string& path) {
  const auto own = own_status(path);
  return own && !own->is_symlink;
}

// A folder held open until the removal is done. It is opened itself, never through a reparse
// point, and without sharing deletion, so that it can be neither renamed nor replaced while held.
std::optional<Handle> hold_folder(const std::string& path, bool is_anchor) {
  Handle h = open_path(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!h.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  if (!is_folder(info.dwFileAttributes)) return std::nullopt;
  // The drive or share itself is trusted as the guard trusts its roots.
  if (is_anchor) return h;
  if (is_reparse(info.dwFileAttributes) || !names_itself(path)) return std::nullopt;
  return h;
}

}  // namespace

namespace host {

std::optional<std::string> current_folder() {
  const DWORD needed = ::GetCurrentDirectoryW(0, nullptr);
  if (needed == 0) return std::nullopt;
  std::wstring buffer(needed, L'\0');
  const DWORD n = ::GetCurrentDirectoryW(needed, buffer.data());
  if (n == 0 || n >= needed) return std::nullopt;
  buffer.resize(n);
  return narrow(buffer);
}

std::optional<char32_t> map_code_point(char32_t code_point, bool to_upper) {
  wchar_t source[2];
  int length = 1;
  if (code_point >= 0x10000) {
    const char32_t v = code_point - 0x10000;
    source[0] = static_cast<wchar_t>(0xD800 + (v >> 10));
    source[1] = static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
    length = 2;
  } else {
    source[0] = static_cast<wchar_t>(code_point);
  }
  wchar_t mapped[4];
  const int n = ::LCMapStringW(LOCALE_INVARIANT, to_upper ? LCMAP_UPPERCASE : LCMAP_LOWERCASE, source, length,
                               mapped, 4);
  if (n == 1 && (mapped[0] < 0xD800 || mapped[0] > 0xDFFF)) return static_cast<char32_t>(mapped[0]);
  if (n == 2 && mapped[0] >= 0xD800 && mapped[0] <= 0xDBFF && mapped[1] >= 0xDC00 && mapped[1] <= 0xDFFF) {
    return 0x10000 + ((static_cast<char32_t>(mapped[0]) - 0xD800) << 10) + (static_cast<char32_t>(mapped[1]) - 0xDC00);
  }
  // No single code point to map to: the code point stays as it is.
  return code_point;
}

}  // namespace host

std::optional<Status> stat(const std::string& path, bool follow) {
  if (has_wildcard(path)) return std::nullopt;
  return follow ? target_status(path) : own_status(path);
}

std::optional<std::vector<Entry>> list_dir(const std::string& path) {
  if (path.empty() || has_wildcard(path)) return std::nullopt;
  const auto pattern = widen(join(path, "*"));
  if (!pattern) return std::nullopt;
  WIN32_FIND_DATAW data{};
  const HANDLE find = ::FindFirstFileW(pattern->c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    // A drive's root has no "." entry, so an empty one lists nothing at all.
    const auto st = ::GetLastError() == ERROR_FILE_NOT_FOUND ? target_status(path) : std::nullopt;
    if (st && st->is_dir) return std::vector<Entry>{};
    return std::nullopt;
  }
  std::vector<Entry> entries;
  for (bool more = true; more; more = ::FindNextFileW(find, &data) != 0) {
    const std::wstring_view wide_name(data.cFileName);
    if (wide_name == L"." || wide_name == L"..") continue;
    Entry e;
    e.name = narrow(wide_name);
    e.is_symlink = is_reparse(data.dwFileAttributes);
    e.is_dir = !e.is_symlink && is_folder(data.dwFileAttributes);
    if (e.is_dir) {
      e.leads_to_dir = true;
    } else if (e.is_symlink) {
      const auto target = target_status(join(path, e.name));
      e.leads_to_dir = target && target->is_dir;
    }
    entries.push_back(std::move(e));
  }
  // The listing ends with "no more files"; any other error broke it off part-way.
  const bool broken = ::GetLastError() != ERROR_NO_MORE_FILES;
  ::FindClose(find);
  if (broken) return std::nullopt;
  return entries;
}

std::optional<std::string> resolve_strict(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  const auto form = absolute_form(path);
  if (!form) return std::nullopt;
  // The system folds ".." by the text alone, before any link is followed; here each ".." steps up
  // from the folder that the names before it really lead to, which must exist and be a folder.
  AbsoluteForm walk{form->anchor, {}, '\\'};
  for (const auto& name : form->names) {
    if (name != "..") {
      walk.names.push_back(name);
      continue;
    }
    const auto real = final_path(walk.text(), true);
    if (!real) return std::nullopt;
    walk = windows_form(*real);
    if (!walk.names.empty()) walk.names.pop_back();
  }
  return final_path(walk.text(), false);
}

bool link_free_below(const std::string& root, const std::vector<std::string>& names) {
  // Each step's own status is read through its whole path.
  AbsoluteForm step = windows_form(root);
  for (const auto& name : names) {
    step.names.push_back(name);
    const auto own = stat(step.text(), false);
    if (!own || own->is_symlink) return false;
  }
  return true;
}

bool remove_regular_file(const std::string& resolved) {
  if (resolved.empty() || resolved.find('\0') != std::string::npos || has_wildcard(resolved)) return false;
  // Only a fully qualified path ("C:\..." or "\\server\share\..."), never one that would take
  // the current folder or drive.
  const bool unc = resolved.size() > 2 && resolved[0] == '\\' && resolved[1] == '\\';
  const bool drive = resolved.size() > 3 && resolved[1] == ':' && resolved[2] == '\\';
  if (!unc && !drive) return false;
  const AbsoluteForm form = windows_form(resolved);
  if (form.names.empty()) return false;
  for (const auto& name : form.names) {
    if (name == "." || name == "..") return false;
  }
  std::vector<Handle> held;
  AbsoluteForm step{form.anchor, {}, '\\'};
  for (std::size_t i = 0; i < form.names.size(); ++i) {
    auto folder = hold_folder(step.text(), i == 0);
    if (!folder) return false;
    held.push_back(std::move(*folder));
    step.names.push_back(form.names[i]);
  }
  // The last name is opened itself, not through a reparse point, and checked on that handle; a
  // folder (no FILE_FLAG_BACKUP_SEMANTICS) or link put there meanwhile is not removed through it.
  const Handle file = open_path(step.text(), DELETE | FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file.valid()) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return false;
  if (is_folder(info.dwFileAttributes) || is_reparse(info.dwFileAttributes)) return false;
  if (::GetFileType(file.get()) != FILE_TYPE_DISK || !names_itself(step.text())) return false;
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

}  // namespace core::storage::fs
