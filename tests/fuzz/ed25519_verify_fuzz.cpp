// Fuzzes the Ed25519 verifier on arbitrary key, message and signature bytes, and compares it
// with OpenSSL's Ed25519 where both follow the same rules.
// Input: a mode byte, then
//   mode even: raw  - key (32), signature (64), message (rest); short inputs give short fields.
//   mode odd:  signed - seed (32), key mask (32), signature mask (64), message (rest): OpenSSL
//              signs the message with the seed's key, the masks are XORed into key and signature.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <tuple>
#include <vector>

#include "core/ed25519_verify.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

// The verifier refuses encodings OpenSSL may take: y >= p, and the sign bit set on a point whose
// x is 0 (y = 1 or y = p - 1). Outside these both must agree.
bool canonical_point(const std::uint8_t* enc) {
  std::array<std::uint8_t, 32> y;
  std::copy(enc, enc + 32, y.begin());
  const bool sign = y[31] & 0x80;
  y[31] &= 0x7f;
  // p = 2^255 - 19, little-endian: ed ff .. ff 7f.
  static const std::array<std::uint8_t, 32> p = [] {
    std::array<std::uint8_t, 32> v;
    v.fill(0xff);
    v[0] = 0xed;
    v[31] = 0x7f;
    return v;
  }();
  for (int i = 31; i >= 0; --i) {
    if (y[i] < p[i]) break;
    if (y[i] > p[i]) return false;
    if (i == 0) return false;  // y == p
  }
  std::array<std::uint8_t, 32> one{}, p_minus_1 = p;
  one[0] = 1;
  p_minus_1[0] = 0xec;
  if (sign && (y == one || y == p_minus_1)) return false;
  return true;
}

bool openssl_verify(const Bytes& pub, const Bytes& msg, const Bytes& sig) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Signs `msg` with the key of `seed`; returns the public key and the signature.
std::pair<Bytes, Bytes> openssl_sign(const std::uint8_t* seed, const Bytes& msg) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32);
  check(key != nullptr);
  Bytes pub(32), sig(64);
  std::size_t len = pub.size();
  check(EVP_PKEY_get_raw_public_key(key, pub.data(), &len) == 1);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  len = sig.size();
  check(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1);
  check(EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size()) == 1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return {pub, sig};
}

Bytes take(const std::uint8_t*& data, std::size_t& size, std::size_t n) {
  n = std::min(n, size);
  Bytes out(data, data + n);
  data += n;
  size -= n;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using core::ed25519_verify::verify;
  if (size == 0) return 0;
  const bool signed_mode = data[0] & 1;
  ++data;
  --size;
  Bytes key, sig, msg;
  bool intact = false;
  if (!signed_mode) {
    key = take(data, size, 32);
    sig = take(data, size, 64);
    msg = take(data, size, size);
  } else {
    if (size < 32 + 32 + 64) return 0;
    const Bytes seed = take(data, size, 32);
    const Bytes key_mask = take(data, size, 32);
    const Bytes sig_mask = take(data, size, 64);
    msg = take(data, size, size);
    std::tie(key, sig) = openssl_sign(seed.data(), msg);
    intact = true;
    for (int i = 0; i < 32; ++i) intact &= key_mask[i] == 0, key[i] ^= key_mask[i];
    for (int i = 0; i < 64; ++i) intact &= sig_mask[i] == 0, sig[i] ^= sig_mask[i];
  }
  const bool ours = verify(key, msg, sig);
  if (intact) check(ours);
  if (key.size() != 32 || sig.size() != 64) {
    check(!ours);
    return 0;
  }
  if (canonical_point(key.data()) && canonical_point(sig.data())) check(ours == openssl_verify(key, msg, sig));
  return 0;
}
