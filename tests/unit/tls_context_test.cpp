#include "net/tls_context.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "fixtures/test_ca.h"
#include "support/test_env.h"

namespace {

std::string failure_of(const std::filesystem::path& bundle) {
  try {
    (void)net::make_tls_context(bundle);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// A bundle is taken only when the HTTP client can load a certificate from it; every refusal
// names the file, since start-up shows it as the reason it cannot go on.
TEST(TlsContext, TakesABundleOnlyWhenItHoldsACertificate) {
  testsupport::TempDir dir;
  const testsupport::TestCa ca;
  const std::string cert = ca.cert_pem();
  std::string random_bytes;
  for (int i = 0; i < 4096; ++i) random_bytes += static_cast<char>((i * 7919 + 13) % 256);
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file at all
    const char* refusal;                 // empty: accepted
  };
  const Case cases[] = {
      {"missing", std::nullopt, "the CA bundle is missing: "},
      {"empty", "", "cannot read the CA bundle "},
      {"random bytes", random_bytes, "the CA bundle holds no certificate: "},
      {"text without a certificate", "# no authorities here\n", "the CA bundle holds no certificate: "},
      {"a block that is no certificate", "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n",
       "the CA bundle holds no certificate: "},
      {"a key instead of a certificate", ca.key_pem(), "the CA bundle holds no certificate: "},
      {"one certificate", cert, ""},
      {"certificates among comments", "# Mozilla's list\n" + cert + "\n# next\n" + cert, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bundle = dir.path() / (std::string(c.name) + ".pem");
    if (c.content) testsupport::write_file(bundle, *c.content);
    const std::string refusal = c.refusal;
    if (refusal.empty()) {
      const auto context = net::make_tls_context(bundle);
      EXPECT_EQ(context.ca_bundle, bundle);
      EXPECT_TRUE(context.verify_peer && context.verify_host);
      EXPECT_EQ(context.ca_pem, *c.content);
    } else {
      EXPECT_EQ(failure_of(bundle), refusal + bundle.string());
    }
  }
}

// The shipped bundle lies beside the executable; an unknown executable folder is a failure, never
// the relative path "cacert.pem", which would be read from the current folder.
TEST(TlsContext, ShippedBundleNeedsTheProgramsOwnFolder) {
  EXPECT_EQ(net::shipped_ca_bundle("/opt/Zentu"), std::filesystem::path("/opt/Zentu") / "cacert.pem");
  try {
    const auto path = net::shipped_ca_bundle({});
    ADD_FAILURE() << "an unknown folder gave " << path;
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cacert.pem"), std::string::npos) << e.what();
  }
}

}  // namespace
