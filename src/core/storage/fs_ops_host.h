#pragma once
// What the shared rules of fs_ops.cpp ask of the host system; fs_ops_posix.cpp and
// fs_ops_win.cpp each supply it. Internal to the fs_ops files.
#include <optional>
#include <string>

namespace core::storage::fs::host {

// The process's current folder as UTF-8 text; nothing when it is unknown.
std::optional<std::string> current_folder();

// The simple case mapping of one code point above ASCII; nothing when the host has no case table.
std::optional<char32_t> map_code_point(char32_t code_point, bool to_upper);

}  // namespace core::storage::fs::host
