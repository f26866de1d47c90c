#include <windows.h>

#include "platform/system_names.h"

namespace platform::system_names {
namespace {

// GetVersionExW reports the version the program's manifest declares support for;
// RtlGetVersion reports the real one.
std::optional<RTL_OSVERSIONINFOW> real_version() {
  using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return std::nullopt;
  // Through the generic function type, which GCC accepts as a cast of any function pointer.
  const auto fn = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, "RtlGetVersion")));
  if (!fn) return std::nullopt;
  RTL_OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (fn(&info) != 0) return std::nullopt;  // STATUS_SUCCESS is 0
  return info;
}

}  // namespace

std::string machine() {
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "AMD64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "ARM64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    case PROCESSOR_ARCHITECTURE_ARM:
      return "ARM";
    case PROCESSOR_ARCHITECTURE_IA64:
      return "IA64";
    default:
      return "";
  }
}

std::optional<std::string> description() {
  const auto version = real_version();
  if (!version) return std::nullopt;
  std::string out = "Windows-" + std::to_string(version->dwMajorVersion) + "." +
                    std::to_string(version->dwMinorVersion) + "." + std::to_string(version->dwBuildNumber);
  if (const std::string m = machine(); !m.empty()) out += "-" + m;
  return out;
}

}  // namespace platform::system_names
