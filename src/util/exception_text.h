#pragma once
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// A failure as log lines and error texts name it: the kind, the number when there is one, and
// the message as a quoted literal: "Exception('no runtime')", "system_error(13, 'Permission
// denied')".
std::string failure_repr(std::string_view kind, std::optional<long> number, std::string_view message);

// An exception in that form under the unqualified name of its type: "VaultError('locked')".
std::string exception_repr(const std::exception& e);

// The exception being handled: the demangled, fully qualified name of its type (of any type, not
// only std::exception's) and, for a std::exception, its what(). Outside a catch block the type
// is "unknown". May throw only std::bad_alloc.
struct CurrentException {
  std::string type;
  std::optional<std::string> message;
};
CurrentException current_exception();

}  // namespace util
