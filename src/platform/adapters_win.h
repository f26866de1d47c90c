#pragma once
// The system's adapter list (GetAdaptersAddresses) for the Windows files that read it: the
// buffer that holds it, grown as the system asks, without addresses, DNS servers or names.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <memory>

namespace platform::adapters_win {

// The first adapter lies at the buffer's start; nothing when the list cannot be read.
inline std::unique_ptr<unsigned char[]> adapter_list() {
  ULONG size = 16 * 1024;
  std::unique_ptr<unsigned char[]> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer = std::make_unique<unsigned char[]>(size);
    rc = GetAdaptersAddresses(AF_UNSPEC,
                              GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                  GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME,
                              nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.get()), &size);
  }
  if (rc != NO_ERROR) return nullptr;
  return buffer;
}

}  // namespace platform::adapters_win
