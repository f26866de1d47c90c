#include <sys/utsname.h>

#include "core/updater/internal.h"

namespace core::updater {
namespace {

std::string system_name() {
  struct utsname u{};
  if (::uname(&u) != 0) return "";
  return u.sysname;
}

}  // namespace

std::string _machine_name() {
  struct utsname u{};
  if (::uname(&u) != 0) return "";
  return u.machine;
}

std::string platform_key() {
  const std::string name = system_name();
  if (name == "Darwin") return "mac";
  if (name == "Windows") return "win";
  return "linux";
}

std::string manifest_key() {
  const std::string key = platform_key();
  if (key == "mac") return "mac-" + _machine_name();
  if (key == "win") return "win64";
  return "linux";
}

}  // namespace core::updater
