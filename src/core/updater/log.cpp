/*
 * Sends the updater's messages through one constant tagged logger and leaves the wording of
 * exceptions to the shared utility.
 */
#include "core/logger.h"
#include "core/updater/internal.h"
#include "util/exception_text.h"

namespace core::updater {
namespace {

constexpr Logger kLog{"[updater] ", Logger::Echo::standard_output};

}  // namespace

void _log(const std::string& msg) { kLog(msg); }

std::string _error_repr(const std::exception& e) { return util::exception_repr(e); }

}  // namespace core::updater
