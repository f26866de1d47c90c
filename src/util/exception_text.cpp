/*
 * Describes exceptions as text, either a given std::exception or the one being handled.
 */
#include "util/exception_text.h"

#include <cxxabi.h>

#include <typeinfo>

#include "util/quoted.h"
#include "util/type_name.h"

namespace util {

std::string failure_repr(std::string_view kind, std::optional<long> number, std::string_view message) {
  std::string out(kind);
  out += '(';
  if (number) out += std::to_string(*number) + ", ";
  out += quoted_literal(message);
  out += ')';
  return out;
}

std::string exception_repr(const std::exception& e) { return failure_repr(type_name(e), std::nullopt, e.what()); }

CurrentException current_exception() {
  CurrentException out;
  const std::type_info* type = abi::__cxa_current_exception_type();
  out.type = type ? qualified_type_name(type->name()) : "unknown";
  // With no exception being handled, a bare throw calls std::terminate, so this return must come
  // first.
  if (!type) return out;
  try {
    // Rethrown only to reach what(); for other types the message stays unset.
    throw;
  } catch (const std::exception& e) {
    out.message = e.what();
  } catch (...) {
  }
  return out;
}

}  // namespace util
