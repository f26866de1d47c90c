// Fuzzes the readers of the kernel's mount tables and file-system list and the line rules on the
// macOS disk utility's output. The first input byte picks what the rest is read as.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/disk_utility.h"
#include "platform/mount_table.h"

namespace mt = platform::mount_table;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      // The file-system list and the mount table as one text, split at the first NUL byte.
      const std::size_t cut = text.find('\0');
      const std::string_view filesystems = text.substr(0, cut);
      const std::string_view mounts = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
      const auto types = mt::device_fstypes(filesystems);
      for (const auto& t : types) check(!t.empty() && t.find_first_of(" \t\n") == std::string::npos);
      for (const auto& p : mt::physical_partitions(mounts, types)) {
        check(!p.device.empty());
        check(types.count(p.fstype) == 1);
        check(p.mountpoint.size() <= mounts.size());
      }
      // The same text read as a mount-information table: the same guarantees per entry, and an
      // options text that starts with its read-only or read-write word.
      for (const auto& p : mt::physical_partitions_from_mountinfo(mounts, types)) {
        check(!p.device.empty());
        check(types.count(p.fstype) == 1);
        check(p.mountpoint.size() <= mounts.size());
        check(p.opts.rfind("ro", 0) == 0 || p.opts.rfind("rw", 0) == 0);
      }
      break;
    }
    case 1: {
      const std::string decoded = mt::decode_octal_escapes(text);
      check(decoded.size() <= text.size());
      if (text.find('\\') == std::string_view::npos) check(decoded == text);
      break;
    }
    case 2: {
      const bool external = platform::disk_utility::external_from_info(text);
      if (external) check(text.find("Device Location") != std::string_view::npos ||
                          text.find("Removable Media") != std::string_view::npos);
      break;
    }
  }
  return 0;
}
