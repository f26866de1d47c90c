/*
 * Asks uname afresh on each call; when it fails, machine() gives an empty string and description()
 * no value.
 */
#include <sys/utsname.h>

#include "platform/system_names.h"

namespace platform::system_names {

std::string machine() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return u.machine;
}

std::optional<std::string> description() {
  struct utsname u {};
  if (::uname(&u) != 0) return std::nullopt;
  return std::string(u.sysname) + "-" + u.release + "-" + u.machine;
}

}  // namespace platform::system_names
