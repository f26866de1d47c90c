/*
 * Builds the shared TLS settings once; C++ makes this first-call initialisation thread-safe.
 */
#include "core/storage/tls_context.h"

#include "util/program_location.h"

namespace core::storage {

const TlsContext& SSL_CONTEXT() {
  static const TlsContext context{util::executable_dir() / "cacert.pem", true, true};
  return context;
}

}  // namespace core::storage
