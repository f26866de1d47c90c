// System statistics from Win32: drive letters and their free space, the adapters' byte counters,
// the system's CPU times and its processor topology.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/adapters_win.h"
#include "platform/drive_queries_win.h"
#include "platform/sysstats.h"
#include "platform/win_text.h"

namespace platform::sysstats {
namespace {

std::uint64_t ticks(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

struct CpuTimes {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
};

std::optional<CpuTimes> read_cpu_times() {
  FILETIME idle{}, kernel{}, user{};
  if (!GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
  // Kernel time includes the idle time.
  return CpuTimes{ticks(kernel) + ticks(user), ticks(idle)};
}

double busy_percent(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total) return 0.0;
  const double total = static_cast<double>(after.total - before.total);
  const double idle = after.idle >= before.idle ? static_cast<double>(after.idle - before.idle) : 0.0;
  double busy = (total - idle) / total * 100.0;
  if (busy < 0.0) busy = 0.0;
  if (busy > 100.0) busy = 100.0;
  return std::round(busy * 10.0) / 10.0;
}

std::optional<int> physical_cores() {
  DWORD size = 0;
  GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &size);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  auto buffer = std::make_unique<unsigned char[]>(size);
  if (!GetLogicalProcessorInformationEx(
          RelationProcessorCore, reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer.get()), &size)) {
    return std::nullopt;
  }
  int cores = 0;
  for (DWORD at = 0; at < size;) {
    const auto* entry = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.get() + at);
    if (entry->Size == 0) break;
    if (entry->Relationship == RelationProcessorCore) ++cores;
    at += entry->Size;
  }
  if (cores <= 0) return std::nullopt;
  return cores;
}

// No "insert a disk" dialog for an empty drive while this thread asks about it; the drive then
// just answers with an error.
class QuietErrors {
 public:
  QuietErrors() { SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_); }
  ~QuietErrors() { SetThreadErrorMode(old_, nullptr); }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  DWORD old_ = 0;
};

class WindowsSysStats final : public SysStats {
 public:
  std::vector<Partition> disk_partitions() const override {
    return windows_drives::list(windows_drives::system_queries());
  }

  std::optional<DiskUsage> disk_usage(const std::string& path) const override {
    const auto wide = win_text::widen(path);
    if (!wide || wide->empty()) return std::nullopt;
    ULARGE_INTEGER available{}, total{}, total_free{};
    {
      const QuietErrors quiet;
      if (!GetDiskFreeSpaceExW(wide->c_str(), &available, &total, &total_free)) return std::nullopt;
    }
    // Windows counts used against the whole volume: free is all the volume's free space, whatever
    // a quota leaves this user.
    DiskUsage usage;
    usage.total = total.QuadPart;
    usage.free = total_free.QuadPart;
    usage.used = usage.total >= usage.free ? usage.total - usage.free : 0;
    const double divisor = static_cast<double>(usage.used) + static_cast<double>(usage.free);
    if (divisor > 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(usage.used) / divisor * 100.0);
      usage.percent = std::strtod(buf, nullptr);
    }
    return usage;
  }

  std::optional<NetCounters> net_io_counters() const override {
    // The adapters the system lists, not every row of the interface table: that table also
    // holds the filter layers stacked on an adapter, which would count its bytes again.
    const auto buffer = adapters_win::adapter_list();
    if (!buffer) return std::nullopt;
    NetCounters total;
    bool any = false;
    for (auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.get()); a; a = a->Next) {
      MIB_IF_ROW2 row{};
      row.InterfaceIndex = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
      if (row.InterfaceIndex == 0 || GetIfEntry2(&row) != NO_ERROR) continue;
      total.bytes_recv += row.InOctets;
      total.bytes_sent += row.OutOctets;
      any = true;
    }
    if (!any) return std::nullopt;
    return total;
  }

  std::optional<double> cpu_percent(std::chrono::milliseconds interval) const override {
    const auto before = read_cpu_times();
    std::this_thread::sleep_for(interval);
    const auto after = read_cpu_times();
    if (!before || !after) return std::nullopt;
    return busy_percent(*before, *after);
  }

  std::optional<int> cpu_count(bool logical) const override {
    if (!logical) return physical_cores();
    const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (n == 0) return std::nullopt;
    return static_cast<int>(n);
  }
};

}  // namespace

namespace windows_drives {
namespace {

// The drive-type words of a partition's options text; the drive rules skip "cdrom", "remote"
// and "ramdisk".
const char* drive_type_word(unsigned type) {
  switch (type) {
    case DRIVE_REMOVABLE: return "removable";
    case DRIVE_FIXED: return "fixed";
    case DRIVE_REMOTE: return "remote";
    case DRIVE_CDROM: return "cdrom";
    case DRIVE_RAMDISK: return "ramdisk";
    default: return nullptr;
  }
}

// The drives whose volume the drive rules never use: asking an unreachable share or an empty
// optical drive would only wait.
bool skipped_by_the_rules(unsigned type) {
  return type == DRIVE_REMOTE || type == DRIVE_CDROM || type == DRIVE_RAMDISK;
}

class SystemQueries final : public DriveQueries {
 public:
  unsigned type(const std::wstring& root) const override { return GetDriveTypeW(root.c_str()); }

  std::optional<Volume> volume(const std::wstring& root) const override {
    wchar_t fs_name[MAX_PATH + 1] = {};
    DWORD flags = 0;
    const QuietErrors quiet;
    if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, &flags, fs_name, MAX_PATH + 1)) {
      return std::nullopt;
    }
    return Volume{win_text::narrow(fs_name), (flags & FILE_READ_ONLY_VOLUME) != 0};
  }
};

}  // namespace

const DriveQueries& system_queries() {
  static const SystemQueries queries;
  return queries;
}

std::optional<Partition> describe(const std::wstring& root, const DriveQueries& queries) {
  const unsigned type = queries.type(root);
  const char* word = drive_type_word(type);
  if (!word) return std::nullopt;
  Partition part;
  part.device = win_text::narrow(root);
  part.mountpoint = part.device;
  // An empty slot or a drive without a file system has no volume; it is listed all the same, as
  // the drive letter exists, and its usage query later leaves it out.
  const auto volume = skipped_by_the_rules(type) ? std::nullopt : queries.volume(root);
  if (volume) part.fstype = volume->fstype;
  part.opts = std::string(volume && volume->read_only ? "ro" : "rw") + "," + word;
  return part;
}

std::vector<Partition> list(const DriveQueries& queries) {
  std::vector<wchar_t> roots(MAX_PATH);
  while (true) {
    const DWORD n = GetLogicalDriveStringsW(static_cast<DWORD>(roots.size()), roots.data());
    if (n == 0) {
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "cannot list the drives");
    }
    if (n < roots.size()) break;
    roots.resize(n + 1);
  }
  std::vector<Partition> parts;
  // "A:\\\0C:\\\0\0": root folders, each ended by a NUL, the list by an empty one.
  for (const wchar_t* root = roots.data(); *root; root += std::wcslen(root) + 1) {
    if (auto part = describe(root, queries)) parts.push_back(std::move(*part));
  }
  return parts;
}

}  // namespace windows_drives

const SysStats& system_sysstats() {
  static const WindowsSysStats stats;
  return stats;
}

}  // namespace platform::sysstats
