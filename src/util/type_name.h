#pragma once
#include <exception>
#include <string>
#include <typeinfo>

namespace util {

// The unqualified class name of the exception's dynamic type ("VaultError" for
// platform::vault::VaultError), for log lines that name a failure's type. Never throws.
std::string type_name(const std::exception& e) noexcept;

// The demangled, fully qualified name of a type ("std::invalid_argument"); the raw name when it
// cannot be demangled. Never throws.
std::string qualified_type_name(const std::type_info& type) noexcept;
std::string qualified_type_name(const char* mangled) noexcept;

}  // namespace util
