#pragma once
#include <filesystem>
#include <string>

namespace core::storage {

// The TLS client settings of every outbound HTTPS request the storage uploader and the
// self-update make: the shipped CA bundle (cacert.pem beside the running executable) as the only
// trust store, certificate chain and host name verified. Built once, never changed.
struct TlsContext {
  std::filesystem::path ca_bundle;
  bool verify_peer = true;
  bool verify_host = true;
};

// The uploader's context (SSL_CONTEXT), built on first use from the bundle beside the executable.
const TlsContext& SSL_CONTEXT();

}  // namespace core::storage
