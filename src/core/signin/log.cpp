// The module's diagnostic-log writer and the failure text its lines use.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "core/logger.h"
#include "core/signin/signin.h"
#include "util/exception_text.h"
#include "util/type_name.h"

namespace core::signin {
namespace {

constexpr Logger kLog{"[oauth_bridge] ", Logger::Echo::standard_output};

}  // namespace

void _log(const std::string& msg) { kLog(msg); }

// The other overloads end here, so failure lines share one format; number is left out for failures
// that have no code.
std::string _failure_text(std::string_view kind, std::optional<long> number, std::string_view message) {
  return util::failure_repr(kind, number, message);
}

std::string _failure_text(const std::exception& e) {
  // filesystem_error derives from system_error, so it must be tested first or the path would be
  // lost from the line.
  if (const auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    return _failure_text("filesystem_error", fs->code().value(), fs->code().message() + ": " + fs->path1().string());
  }
  if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) {
    return _failure_text("system_error", sys->code().value(), sys->code().message());
  }
  std::string kind = util::qualified_type_name(typeid(e));
  // A standard type is logged without its namespace: "std::invalid_argument" becomes
  // "invalid_argument".
  if (kind.rfind("std::", 0) == 0) kind.erase(0, 5);
  return _failure_text(kind, std::nullopt, e.what());
}

// Rethrowing is the way to get at the stored exception's type. A null pointer must not be
// rethrown; it ends as "unknown_error", as does anything not derived from std::exception.
std::string _failure_text(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return _failure_text(ex);
  } catch (...) {
  }
  return _failure_text("unknown_error", std::nullopt, "");
}

}  // namespace core::signin
