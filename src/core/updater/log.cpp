#include <iostream>

#include "core/diag_line.h"
#include "core/logsafe.h"
#include "core/updater/internal.h"
#include "util/quoted.h"
#include "util/type_name.h"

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
  return util::type_name(e) + "(" + util::quoted_literal(e.what()) + ")";
}

}  // namespace core::updater
