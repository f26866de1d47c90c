#pragma once
// A native message box for failures the user must see although the program has no console.
#include <string>

namespace platform::message_box {

// Shows `text` under `title` (both UTF-8) with an error icon and one OK button, owned by no
// window, and returns once the user has dismissed it. Only Windows shows one; elsewhere this does
// nothing. Never fails: a box that cannot be shown is skipped.
void show_error(const std::string& title, const std::string& text) noexcept;

}  // namespace platform::message_box
