#pragma once
// Swapping two entries of one file system in a single step, so that neither path is ever empty.
// Every function here is thread-safe.
#include <filesystem>
#include <string>
#include <system_error>

namespace platform::folder_exchange {

// Exchanges what `a` and `b` name, atomically (Linux: renameat2 with RENAME_EXCHANGE). Both must
// exist on the same file system. Where the file system or the system cannot exchange in one step
// the error is std::errc::operation_not_supported or std::errc::invalid_argument (what Linux
// answers for such file systems); any other error is the system's own. Never throws.
std::error_code exchange(const std::filesystem::path& a, const std::filesystem::path& b) noexcept;

// Whether `error` from exchange means only that this file system or system cannot exchange in one
// step (so two plain renames are the one way left), not that the entries cannot be moved.
bool unsupported(const std::error_code& error) noexcept;

// What stays the same of a folder through renames and exchanges on its file system (Linux: its
// device and inode numbers as "<device>:<inode>"), telling which folder now stands at a path; empty
// when the folder cannot be examined or the system has no such identity. Never throws.
std::string identity(const std::filesystem::path& folder) noexcept;

}  // namespace platform::folder_exchange
