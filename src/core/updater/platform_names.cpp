/*
 * Turns the operating system and hardware name into the keys that select platform rules and
 * manifest entries. The inner functions take both as arguments, so the answer for another system
 * can be computed anywhere; the public ones pass in the running machine's values.
 */
#include "core/updater/internal.h"
#include "platform/system_names.h"

namespace core::updater {

using platform::os::Os;

std::string _machine_name() { return platform::system_names::machine(); }

std::string _platform_key_for(Os os) {
  switch (os) {
    case Os::macos:
      return "mac";
    case Os::windows:
      return "win";
    case Os::linux_os:
    case Os::other:
      break;
  }
  return "linux";
}

// Only macOS uses the hardware name: "arm64" gives "mac-arm64", while Windows gives "win64" for
// any machine.
std::string _manifest_key_for(Os os, const std::string& machine) {
  const std::string key = _platform_key_for(os);
  if (key == "mac") return "mac-" + machine;
  if (key == "win") return "win64";
  return key;
}

std::string platform_key() { return _platform_key_for(platform::os::current_os()); }

std::string manifest_key() { return _manifest_key_for(platform::os::current_os(), _machine_name()); }

}  // namespace core::updater
