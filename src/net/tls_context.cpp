/*
 * Reads a CA bundle into one read-only settings object shared by the whole process, and throws
 * with a text that tells an absent file from an unreadable or empty one.
 */
#include "net/tls_context.h"

#include <stdexcept>

#include "util/program_location.h"
#include "util/file_read.h"

namespace net {

TlsContext make_tls_context(const std::filesystem::path& ca_bundle) {
  const auto text = util::read_whole_file(ca_bundle);
  if (!text || text->empty()) {
    std::error_code ec;
    const bool missing = !std::filesystem::exists(ca_bundle, ec) && !ec;
    throw std::runtime_error((missing ? "the CA bundle is missing: " : "cannot read the CA bundle ") + ca_bundle.string());
  }
  return TlsContext{ca_bundle, true, true, *text};
}

const TlsContext& SSL_CONTEXT() {
  // A throw here leaves the static unset, so the next call tries again.
  static const TlsContext context = make_tls_context(util::executable_dir() / "cacert.pem");
  return context;
}

}  // namespace net
