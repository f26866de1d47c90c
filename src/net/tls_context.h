#pragma once
#include <filesystem>
#include <string>

namespace net {

// The TLS client settings of every outbound HTTPS request: the shipped CA bundle (cacert.pem
// beside the running executable) as the only trust store, certificate chain and host name
// verified. Built once, never changed.
struct TlsContext {
  std::filesystem::path ca_bundle;
  bool verify_peer = true;
  bool verify_host = true;
  // The bundle's PEM text, read once when the context is built; the only authorities trusted.
  std::string ca_pem;
};

// The program's one context (SSL_CONTEXT), built on first use from the bundle beside the
// executable. Throws std::runtime_error when the bundle cannot be read or used, or the executable's
// folder is unknown: the program cannot make a trusted connection without it, so this is a fault
// of the installation, not an expected failure.
const TlsContext& SSL_CONTEXT();

// Builds a context from the given bundle file (what SSL_CONTEXT does with the shipped one).
// Throws std::runtime_error naming the file when it is missing, unreadable, empty or holds no
// certificate that the HTTP client could load.
TlsContext make_tls_context(const std::filesystem::path& ca_bundle);

// The shipped bundle's path: cacert.pem in `program_dir`, the running executable's folder.
// Throws std::runtime_error when that folder is unknown (empty), never naming a relative path.
std::filesystem::path shipped_ca_bundle(const std::filesystem::path& program_dir);

}  // namespace net
