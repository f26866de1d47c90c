/*
 * Masks the message once, then hands that same text to the optional echo and to the diagnostic
 * log.
 */
#include "core/logger.h"

#include <cstdio>

#include "core/diag_line.h"
#include "core/logsafe.h"

namespace core {

void Logger::operator()(const std::string& message) const noexcept {
  try {
    const std::string tag(tag_);
    const std::string text = logsafe::redact(message);
    if (echo_ == Echo::standard_output) {
      const std::string echo = tag + text + "\n";
      std::fwrite(echo.data(), 1, echo.size(), stdout);
      // Flushed before the log append, so a throw there cannot hold back the echoed line.
      std::fflush(stdout);
    }
    diag_line::append_to_diag_log(diag_line::format_line(tag, text));
  } catch (...) {
    // The line is lost; the caller goes on.
  }
}

}  // namespace core
