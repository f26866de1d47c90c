// The node number from the network adapters' hardware addresses, as the system lists them.
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <iphlpapi.h>

#include <memory>

#include "platform/adapters_win.h"
#include "platform/net_identity.h"

namespace platform::net_identity {
namespace {

std::optional<std::uint64_t> read_adapters() {
  const auto buffer = adapters_win::adapter_list();
  if (!buffer) return std::nullopt;
  // Universally administered addresses first; a locally administered one only when no other.
  std::optional<std::uint64_t> local;
  for (auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.get()); a; a = a->Next) {
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK || a->PhysicalAddressLength != 6) continue;
    std::uint64_t mac = 0;
    for (ULONG i = 0; i < 6; ++i) mac = (mac << 8) | a->PhysicalAddress[i];
    if (mac == 0 || ((mac >> 40) & 1U)) continue;  // none, or a multicast address
    if (((mac >> 41) & 1U) == 0) return mac;
    if (!local) local = mac;
  }
  return local;
}

}  // namespace

std::optional<std::uint64_t> node_number() {
  try {
    static const std::optional<std::uint64_t> found = read_adapters();
    if (found) return found;
    unsigned char bytes[6];
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return std::nullopt;
    }
    std::uint64_t n = 0;
    for (unsigned char byte : bytes) n = (n << 8) | byte;
    return n | (std::uint64_t{1} << 40);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace platform::net_identity
