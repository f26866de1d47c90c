// The module's diagnostic-log writer and the failure text its lines use.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "core/diag_line.h"
#include "core/logsafe.h"
#include "core/signin/signin.h"
#include "util/quoted.h"

#include "util/type_name.h"

namespace core::signin {
namespace {

constexpr const char* kTag = "[oauth_bridge] ";

}  // namespace

void _log(const std::string& msg) {
  try {
    const std::string text = logsafe::redact(msg);
    const std::string echo = kTag + text + "\n";
    std::fwrite(echo.data(), 1, echo.size(), stdout);
    std::fflush(stdout);
    diag_line::append_to_diag_log(diag_line::format_line(kTag, text));
  } catch (...) {
    // The line is lost; the caller goes on.
  }
}

std::string _failure_text(std::string_view kind, std::optional<long> number, std::string_view message) {
  std::string out(kind);
  out += '(';
  if (number) out += std::to_string(*number) + ", ";
  out += util::quoted_literal(message);
  out += ')';
  return out;
}

std::string _failure_text(const std::exception& e) {
  if (const auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    return _failure_text("filesystem_error", fs->code().value(), fs->code().message() + ": " + fs->path1().string());
  }
  if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) {
    return _failure_text("system_error", sys->code().value(), sys->code().message());
  }
  std::string kind = util::qualified_type_name(typeid(e));
  if (kind.rfind("std::", 0) == 0) kind.erase(0, 5);
  return _failure_text(kind, std::nullopt, e.what());
}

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
