#pragma once
#include <curl/curl.h>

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
  // The bundle's PEM text, read once when the context is built; the only authorities trusted.
  std::string ca_pem;
};

// The uploader's context (SSL_CONTEXT), built on first use from the bundle beside the executable.
// Throws std::runtime_error when the bundle cannot be read: the program cannot make a trusted
// connection without it, so this is a fault of the installation, not an expected failure.
const TlsContext& SSL_CONTEXT();

// Builds a context from the given bundle file (what SSL_CONTEXT does with the shipped one).
TlsContext make_tls_context(const std::filesystem::path& ca_bundle);

// Applies the context to a curl handle, for the server and for an HTTPS proxy alike: the bundle's
// authorities only (the system's certificate folder and curl's built-in bundle are switched
// off), peer and host-name verification on. Returns the first curl error, CURLE_OK when all set.
CURLcode apply_tls(CURL* curl, const TlsContext& context);

}  // namespace core::storage
