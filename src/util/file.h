#pragma once
// One open file, by descriptor on POSIX systems and by handle on Windows, with the few open
// rules the program relies on: regular files only (never waiting on a FIFO), no link followed at
// the path, exclusive creation, appends that land whole. Always binary; errors are values (POSIX:
// errno in the generic category; Windows: the Win32 error in the system category, which compares
// equal to the matching std::errc). The layer's own refusals are the same on both: FileError's
// not_regular, and std::errc::too_many_symbolic_link_levels for a link not to be followed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace util {

struct OpenOptions {
  bool read = false;
  bool write = false;
  bool append = false;        // writes only, each one added whole at the end, amid other appenders
  bool create = false;        // a missing file is created
  bool exclusive = false;     // with create: anything already at the path, a dangling link too, fails
  bool truncate = false;      // an existing file is emptied, once the checks below have passed
  bool follow_links = true;   // false: a symbolic link (Windows: any reparse point) at the path fails
  bool regular_only = false;  // a FIFO, device or folder fails at once, without waiting for a writer
  bool owner_only = false;    // POSIX: a new file gets mode 0600 instead of 0666 (less the umask)
  bool sequential = false;    // read front to back: the system may read further ahead
};

// The error of an open with regular_only that found something else than a regular file.
enum class FileError { not_regular = 1 };
std::error_code make_error_code(FileError e) noexcept;

class File {
 public:
  File() noexcept = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // An open file, or a closed one with `error` set. Never throws.
  static File open(const std::filesystem::path& path, const OpenOptions& options, std::error_code& error) noexcept;

  bool is_open() const noexcept;

  // Up to `n` bytes from the file position; 0 at the end of the file.
  std::size_t read(void* buf, std::size_t n, std::error_code& error) noexcept;
  // Up to `n` bytes from `offset`, fewer only at the end of the file. Use either this or read on
  // one file: on Windows it moves the file position too.
  std::size_t read_at(std::uint64_t offset, void* buf, std::size_t n, std::error_code& error) noexcept;
  // As read_at, but only bytes the system can hand over without waiting for the device (Linux:
  // the page cache holds them); fewer than asked when some are not held. Where this file system
  // or system cannot read that way, the error is std::errc::operation_not_supported.
  std::size_t read_at_nowait(std::uint64_t offset, void* buf, std::size_t n, std::error_code& error) noexcept;
  // All of `data`, in as few writes as the system allows: one, unless the disk fills up.
  [[nodiscard]] std::error_code write_all(std::string_view data) noexcept;
  std::uint64_t size(std::error_code& error) const noexcept;
  // Cuts the file back to `length` bytes (an append-only file too), taking back a write that
  // failed part-way.
  [[nodiscard]] std::error_code truncate(std::uint64_t length) noexcept;
  // The content on the device before this returns.
  [[nodiscard]] std::error_code sync() noexcept;
  // POSIX: mode 0600 whatever the file had. Windows: nothing (the folders of the user's profile
  // already keep other users out).
  [[nodiscard]] std::error_code restrict_to_owner() noexcept;
  // Closes the file, telling whether the system reported a failure (a delayed write's, say). The
  // destructor closes without telling.
  [[nodiscard]] std::error_code close() noexcept;

 private:
#ifdef _WIN32
  using Native = void*;
  static constexpr Native kClosed = nullptr;
#else
  using Native = int;
  static constexpr Native kClosed = -1;
#endif
  explicit File(Native native) noexcept : native_(native) {}
  Native native_ = kClosed;
};

// Removes the file or link at `path` (never a folder).
std::error_code remove_file(const std::filesystem::path& path) noexcept;

// Renames the file `from` over `to` in one step, replacing whatever file stands at `to`. Windows
// refuses a replacement for a moment while another is being made of the same name (access denied,
// sharing violation); there it is tried again for up to a second.
std::error_code rename_over(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;

// Creates the folder `path` (POSIX: mode 0700, less the umask). An entry already there is the
// error std::errc::file_exists.
std::error_code create_private_folder(const std::filesystem::path& path) noexcept;

// A new folder of a random name starting with `prefix` in `parent` (POSIX: mode 0700), as
// mkdtemp makes one; the empty path with `error` set when none could be made.
std::filesystem::path create_unique_folder(const std::filesystem::path& parent, const std::string& prefix,
                                           std::error_code& error);

// Whether this process may create entries in the folder `path` (POSIX: access(2) with W_OK).
bool can_write_in(const std::filesystem::path& path) noexcept;

// The errno value matching `error` (as a C library on the system names it), for texts in the
// "[Errno N] ..." form; EIO when there is none.
int errno_value(const std::error_code& error) noexcept;

}  // namespace util

template <>
struct std::is_error_code_enum<util::FileError> : std::true_type {};
