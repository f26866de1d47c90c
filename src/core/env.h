#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace core::env {

inline constexpr std::array<const char*, 3> ENVS = {"dev", "stage", "prod"};

// A malformed value from a file, a variable or an argument.
class InvalidValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Bytes that are not valid in the expected text encoding; a kind of invalid value.
class DecodingError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// The build environment: "dev", "stage" or "prod". Reads BUILD_ENV beside the executable, else
// CORVAZ_ENV, else "dev"; nothing cached. Throws InvalidValueError on any other value.
std::string current_env();

std::string _validate(const std::string& value, const std::string& source);
std::vector<std::filesystem::path> _search_dirs();
std::optional<std::string> _bundled_env();
// The same search over given folders, in order.
std::optional<std::string> _bundled_env(const std::vector<std::filesystem::path>& dirs);

}  // namespace core::env
