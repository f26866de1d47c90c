// Fuzzes what the self-update takes from the update server: the signature text (ASCII space
// stripped, strict base64), the verified manifest's parse and validation in the real check, with
// the network layer replaced by the fuzz bytes, and the Content-Length reading.
// The first input byte picks the part:
//   0: check() - the rest is "<signature text>\xff<manifest>"; an empty signature text stands
//      for the valid signature of the manifest, so that the fuzzer reaches the parse.
//   1: the strict base64 decoding, against OpenSSL's encoder.
//   2: the Content-Length reading.
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/updater/internal.h"

namespace up = core::updater;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Served {
  std::string manifest;
  std::string signature;
};
Served served;

EVP_PKEY* signing_key = nullptr;
std::vector<std::uint8_t> public_key(32);

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string sign(const std::string& message) {
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  check(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, signing_key) == 1);
  check(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1);
  EVP_MD_CTX_free(ctx);
  return sig;
}

void fuzz_check(const std::string& rest) {
  const std::size_t cut = rest.find('\xff');
  if (cut == std::string::npos) return;
  served.manifest = rest.substr(cut + 1);
  served.signature = cut == 0 ? base64(sign(served.manifest)) + "\n" : rest.substr(0, cut);
  // Every check starts from no accepted sequence, as the state file would hold.
  std::filesystem::remove_all(core::paths::data_dir());
  try {
    const auto offer = up::check("1.0.0", public_key);
    if (offer) {
      check(offer->size >= 1 && offer->size <= up::MAX_ARTIFACT_BYTES);
      check(offer->url.rfind("https://updates.invalid/", 0) == 0);
    }
  } catch (const std::exception&) {
    // A manifest the check refuses loudly (JSON, format): the update flow logs it and goes on.
  }
}

void fuzz_base64(const std::string& rest) {
  if (const auto decoded = up::_b64decode_strict(rest)) {
    // One encoding per byte string: what is accepted is exactly what the encoder writes.
    check(base64(std::string(decoded->begin(), decoded->end())) == rest);
  }
  const auto back = up::_b64decode_strict(base64(rest));
  check(back && std::string(back->begin(), back->end()) == rest);
}

void fuzz_content_length(const std::string& rest) {
  const auto number = up::_content_length_number(rest);
  if (!number) return;
  check(!number->empty() && number->size() <= rest.size() + 1);
  check(up::_content_length_number(*number) == number);  // canonical
  const std::size_t digits = (*number)[0] == '-' ? 1 : 0;
  check(number->size() > digits && number->find_first_not_of("0123456789", digits) == std::string::npos);
  check(number->size() == digits + 1 || (*number)[digits] != '0');
}

}  // namespace

// The network layer of the channel: what the fuzz input serves.
namespace core::updater {
std::unique_ptr<Response> _open(const std::string&, const std::string&, Seconds) {
  throw HttpError("no network in the fuzz target");
}
void _set_response_timeout(Response& response, Seconds timeout) { response.set_receive_timeout(timeout); }
std::string _fetch_limited(const std::string& url, const std::string&, std::int64_t byte_limit, Clock::time_point,
                           Seconds) {
  const bool signature = url.size() > 4 && url.compare(url.size() - 4, 4, ".sig") == 0;
  const std::string& body = signature ? served.signature : served.manifest;
  if (static_cast<std::int64_t>(body.size()) > byte_limit) throw UpdateError("response exceeds its limit");
  return body;
}
}  // namespace core::updater

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A private home for the state file and the diagnostic log; the log's echo goes nowhere.
  static std::string home = [] {
    char dir[] = "/tmp/zentu-fuzz-updater-XXXXXX";
    check(mkdtemp(dir) != nullptr);
    return std::string(dir);
  }();
  setenv("HOME", home.c_str(), 1);
  setenv("CORVAZ_ENV", "dev", 1);
  setenv("CORVAZ_UPDATE_URL", "https://updates.invalid", 1);
  check(std::freopen("/dev/null", "w", stdout) != nullptr);
  std::atexit([] { std::filesystem::remove_all(home); });
  std::uint8_t seed[32] = {7};
  signing_key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
  std::size_t len = public_key.size();
  check(signing_key && EVP_PKEY_get_raw_public_key(signing_key, public_key.data(), &len) == 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: fuzz_check(rest); break;
    case 1: fuzz_base64(rest); break;
    case 2: fuzz_content_length(rest); break;
  }
  return 0;
}
