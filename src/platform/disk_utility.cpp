/*
 * Runs diskutil on a device and, once the run has succeeded and its output is valid UTF-8, passes
 * the text to a line scanner that starts no process itself and returns at the first line naming a
 * known field.
 */
#include "platform/disk_utility.h"

#include "util/utf8.h"

namespace platform::disk_utility {

bool external_from_info(std::string_view info) {
  constexpr std::string_view location = "Device Location";
  constexpr std::string_view removable = "Removable Media";
  std::size_t pos = 0;
  while (pos <= info.size()) {
    auto end = info.find('\n', pos);
    if (end == std::string_view::npos) end = info.size();
    const auto line = info.substr(pos, end - pos);
    if (line.find(location) != std::string_view::npos) return line.find("External") != std::string_view::npos;
    const auto at = line.find(removable);
    if (at != std::string_view::npos) {
      // Only the text after the label is searched, since the label itself contains "Removable":
      // "Removable Media: Fixed" leaves ": Fixed" and gives false.
      const auto rest = line.substr(at + removable.size());
      return rest.find("Removable") != std::string_view::npos || rest.find("Yes") != std::string_view::npos;
    }
    if (end == info.size()) break;
    pos = end + 1;
  }
  return false;
}

bool is_external(process::Runner& runner, const std::string& device) {
  const auto result = runner.run({"diskutil", "info", device}, INFO_LIMIT);
  if (!result.started || result.timed_out || result.exit_code != 0) return false;
  if (!util::utf8::is_valid(result.out)) return false;
  return external_from_info(result.out);
}

}  // namespace platform::disk_utility
