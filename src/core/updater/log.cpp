#include <iostream>
#include <typeinfo>

#include "core/diag_line.h"
#include "core/env.h"
#include "core/logsafe.h"
#include "core/updater/internal.h"
#include "util/quoted.h"

namespace core::updater {

void _log(const std::string& msg) {
  try {
    const std::string text = logsafe::redact(msg);
    std::cout << "[updater] " << text << std::endl;
    diag_line::append_to_diag_log(diag_line::format_line("[updater] ", text));
  } catch (...) {
    // The log never fails its caller.
  }
}

std::string _error_repr(const std::exception& e) {
  std::string kind = "Error";
  if (dynamic_cast<const UpdateError*>(&e)) {
    kind = "UpdateError";
  } else if (dynamic_cast<const HttpError*>(&e)) {
    kind = "HttpError";
  } else if (dynamic_cast<const ToolError*>(&e)) {
    kind = "ToolError";
  } else if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    kind = "FileSystemError";
  } else if (dynamic_cast<const env::InvalidValueError*>(&e)) {
    kind = "InvalidValueError";
  } else if (dynamic_cast<const nlohmann::json::exception*>(&e)) {
    kind = "JsonError";
  } else if (dynamic_cast<const std::system_error*>(&e)) {
    kind = "SystemError";
  }
  return kind + "(" + util::quoted_literal(e.what()) + ")";
}

}  // namespace core::updater
