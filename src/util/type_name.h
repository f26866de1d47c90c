#pragma once
#include <exception>
#include <string>

namespace util {

// The unqualified class name of the exception's dynamic type ("VaultError" for
// platform::vault::VaultError), for log lines that name a failure's type. Never throws.
std::string type_name(const std::exception& e) noexcept;

}  // namespace util
