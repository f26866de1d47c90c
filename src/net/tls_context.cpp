#include "net/tls_context.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <limits>
#include <new>
#include <stdexcept>

#include "util/file_read.h"
#include "util/program_location.h"

namespace net {
namespace {

// How many certificates libcurl will take from the bundle's text: it reads the blob with the
// same OpenSSL call and refuses a text from which no certificate comes, so a bundle that passes
// here is one every later request can use.
std::size_t certificate_count(const std::string& pem) {
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return 0;
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!in) throw std::bad_alloc();
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  // A text that is no bundle leaves its parse errors queued on this thread; the next TLS user
  // there must not read them as its own.
  ERR_clear_error();
  std::size_t count = 0;
  if (infos) {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      if (sk_X509_INFO_value(infos, i)->x509) ++count;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  return count;
}

}  // namespace

TlsContext make_tls_context(const std::filesystem::path& ca_bundle) {
  const auto text = util::read_whole_file(ca_bundle);
  if (!text || text->empty()) {
    std::error_code ec;
    const bool missing = !std::filesystem::exists(ca_bundle, ec) && !ec;
    throw std::runtime_error((missing ? "the CA bundle is missing: " : "cannot read the CA bundle ") + ca_bundle.string());
  }
  if (certificate_count(*text) == 0)
    throw std::runtime_error("the CA bundle holds no certificate: " + ca_bundle.string());
  return TlsContext{ca_bundle, true, true, *text};
}

std::filesystem::path shipped_ca_bundle(const std::filesystem::path& program_dir) {
  // A relative path would be looked up in the current folder, which may be anyone's.
  if (program_dir.empty()) {
    throw std::runtime_error(
        "the program's own folder is unknown (its location cannot be read), so the CA bundle cacert.pem beside it "
        "cannot be found");
  }
  return program_dir / "cacert.pem";
}

const TlsContext& SSL_CONTEXT() {
  static const TlsContext context = make_tls_context(shipped_ca_bundle(util::executable_dir()));
  return context;
}

}  // namespace net
