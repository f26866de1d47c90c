/*
 * Turns the runtime type of an exception into a short readable name by demangling it and cutting
 * off the enclosing scopes.
 */
#include "util/type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace util {

std::string type_name(const std::exception& e) noexcept {
  try {
    const char* mangled = typeid(e).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : mangled;
    // The demangler allocates with malloc; after a failure the pointer is null and free does
    // nothing.
    std::free(demangled);
    // Keep the last component outside any template arguments.
    int depth = 0;
    // Moved only by a "::" at depth 0: "a::B<c::D>" gives "B<c::D>".
    std::size_t start = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (name[i] == '<') ++depth;
      if (name[i] == '>') --depth;
      if (depth == 0 && name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') start = i + 2;
    }
    return name.substr(start);
  } catch (...) {
    return "exception";
  }
}

}  // namespace util
