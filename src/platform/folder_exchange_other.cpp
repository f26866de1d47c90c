#include "platform/folder_exchange.h"

namespace platform::folder_exchange {

// Systems whose hand-over does not swap folders (Windows runs the maker's installer; macOS copies
// out of an image) have no one-step exchange here.
std::error_code exchange(const std::filesystem::path&, const std::filesystem::path&) noexcept {
  return std::make_error_code(std::errc::operation_not_supported);
}

bool unsupported(const std::error_code& error) noexcept {
  return error == std::errc::operation_not_supported || error == std::errc::invalid_argument ||
         error == std::errc::function_not_supported;
}

std::string identity(const std::filesystem::path&) noexcept { return {}; }

}  // namespace platform::folder_exchange
