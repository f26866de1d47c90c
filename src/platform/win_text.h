#pragma once
// UTF-8 <-> UTF-16 for the wide Win32 calls of this folder's Windows files.
#include <optional>
#include <string>
#include <string_view>

namespace platform::win_text {

// Nothing when `text` is not valid UTF-8 or holds a NUL (no wide API could take it whole).
std::optional<std::wstring> widen(std::string_view text);

// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

}  // namespace platform::win_text
