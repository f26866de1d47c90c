#include "net/tls_context.h"

#include <stdexcept>

#include "util/program_location.h"
#include "util/file_read.h"

namespace core::storage {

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
  static const TlsContext context = make_tls_context(util::executable_dir() / "cacert.pem");
  return context;
}

CURLcode apply_tls(CURL* curl, const TlsContext& context) {
  // curl_blob is only read during setopt (CURL_BLOB_COPY), so the temporary is fine.
  curl_blob blob{const_cast<char*>(context.ca_pem.data()), context.ca_pem.size(), CURL_BLOB_COPY};
  const long verify_host = context.verify_host ? 2L : 0L;
  const long verify_peer = context.verify_peer ? 1L : 0L;
  for (CURLcode rc : {
           // No file and no folder: the compiled-in defaults would add the system's store.
           curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr),
           curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr),
           curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob),
           curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, verify_peer),
           curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, verify_host),
           curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, nullptr),
           curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, nullptr),
           curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO_BLOB, &blob),
           curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYPEER, verify_peer),
           curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYHOST, verify_host),
       }) {
    if (rc != CURLE_OK) return rc;
  }
  return CURLE_OK;
}

}  // namespace core::storage
