// The verifier against the published vectors, against OpenSSL's own Ed25519 on random keys and
// mutations, and on the encodings at the edges of the decoding rules.
#include "core/ed25519_verify.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using core::ed25519_verify::verify;

Bytes hex(const std::string& h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

Bytes cat(const Bytes& a, const Bytes& b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

struct Rfc {
  const char* name;
  const char* pub;
  const char* msg;
  const char* sig;
};

// RFC 8032 section 7.1 (TEST 1024, whose message is 1023 bytes long, is checked from the shared
// vector file below, where it appears as "Test 1024").
const Rfc RFC_VECTORS[] = {
    {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519Rfc, EveryVectorVerifiesAndAnyChangedByteFails) {
  for (const auto& v : RFC_VECTORS) {
    SCOPED_TRACE(v.name);
    const Bytes pub = hex(v.pub), msg = hex(v.msg), sig = hex(v.sig);
    EXPECT_TRUE(verify(pub, msg, sig));
    for (std::size_t i = 0; i < sig.size(); i += 7) {
      Bytes bad = sig;
      bad[i] ^= 0x01;
      EXPECT_FALSE(verify(pub, msg, bad)) << "signature byte " << i;
    }
    Bytes longer = cat(msg, {0});
    EXPECT_FALSE(verify(pub, longer, sig));
  }
}

TEST(Ed25519Lengths, WrongLengthsGiveFalse) {
  const Rfc& v = RFC_VECTORS[1];
  const Bytes pub = hex(v.pub), msg = hex(v.msg), sig = hex(v.sig);
  for (std::size_t n : {0u, 31u, 33u}) {
    Bytes p = pub;
    p.resize(n, 0);
    EXPECT_FALSE(verify(p, msg, sig)) << "key of " << n << " bytes";
  }
  for (std::size_t n : {0u, 63u, 65u}) {
    Bytes s = sig;
    s.resize(n, 0);
    EXPECT_FALSE(verify(pub, msg, s)) << "signature of " << n << " bytes";
  }
  EXPECT_FALSE(verify(Bytes{}, Bytes{}, Bytes{}));
}

// ---------------------------------------------------------------------------------------------
// OpenSSL as the reference.
struct KeyPair {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  Bytes pub;
};

KeyPair key_from_seed(const Bytes& seed) {
  KeyPair kp;
  kp.key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  std::size_t len = 32;
  kp.pub.resize(32);
  EVP_PKEY_get_raw_public_key(kp.key.get(), kp.pub.data(), &len);
  return kp;
}

Bytes openssl_sign(EVP_PKEY* key, const Bytes& msg) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes sig(64);
  std::size_t len = sig.size();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
  EVP_MD_CTX_free(ctx);
  return sig;
}

bool openssl_verify(const Bytes& pub, const Bytes& msg, const Bytes& sig) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

TEST(Ed25519AgainstOpenSsl, RandomKeysMessagesAndSingleByteMutationsAgree) {
  std::mt19937_64 rng(20261221);
  auto byte = [&] { return static_cast<std::uint8_t>(rng() & 0xff); };
  int valid = 0, mutated = 0;
  for (int round = 0; round < 10000; ++round) {
    Bytes seed(32);
    for (auto& b : seed) b = byte();
    const KeyPair kp = key_from_seed(seed);
    Bytes msg(rng() % 200);
    for (auto& b : msg) b = byte();
    const Bytes sig = openssl_sign(kp.key.get(), msg);
    ASSERT_TRUE(verify(kp.pub, msg, sig)) << "round " << round;
    ++valid;
    // One changed byte each in the message, R and S; the changed value is never the old one.
    std::vector<std::pair<Bytes, Bytes>> cases;
    if (!msg.empty()) {
      Bytes m = msg;
      m[rng() % m.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      cases.emplace_back(m, sig);
    }
    for (std::size_t half : {0u, 32u}) {
      Bytes s = sig;
      s[half + rng() % 32] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      cases.emplace_back(msg, s);
    }
    for (const auto& [m, s] : cases) {
      ASSERT_EQ(verify(kp.pub, m, s), openssl_verify(kp.pub, m, s)) << "round " << round;
      ++mutated;
    }
  }
  EXPECT_EQ(valid, 10000);
  EXPECT_GT(mutated, 29000);
}

// ---------------------------------------------------------------------------------------------
// Edge encodings.
Bytes enc(std::uint8_t first, std::uint8_t fill, std::uint8_t last) {
  Bytes b(32, fill);
  b[0] = first;
  b[31] = last;
  return b;
}

const Bytes NEUTRAL = enc(0x01, 0x00, 0x00);          // y = 1, sign clear
const Bytes NEUTRAL_SIGNED = enc(0x01, 0x00, 0x80);   // y = 1, sign set
const Bytes Y_P = enc(0xed, 0xff, 0x7f);              // y = p
const Bytes Y_P_MINUS_1 = enc(0xec, 0xff, 0x7f);      // y = p - 1, sign clear
const Bytes Y_P_MINUS_1_SIGNED = enc(0xec, 0xff, 0xff);
const Bytes Y_2 = enc(0x02, 0x00, 0x00);
const Bytes BASE = hex("5866666666666666666666666666666666666666666666666666666666666666");
const Bytes L_LE = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

Bytes scalar(std::uint64_t n) {
  Bytes s(32, 0);
  for (int i = 0; i < 8; ++i) s[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return s;
}

Bytes add_le(const Bytes& a, const Bytes& b) {
  Bytes r(32);
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned s = a[i] + b[i] + carry;
    r[i] = static_cast<std::uint8_t>(s);
    carry = s >> 8;
  }
  return r;
}

TEST(Ed25519Edges, ScalarAtOrAboveTheGroupOrderIsRefused) {
  const Rfc& v = RFC_VECTORS[2];
  const Bytes pub = hex(v.pub), msg = hex(v.msg), sig = hex(v.sig);
  const Bytes R(sig.begin(), sig.begin() + 32), S(sig.begin() + 32, sig.end());
  EXPECT_FALSE(verify(pub, msg, cat(R, add_le(S, L_LE)))) << "S + L";
  EXPECT_FALSE(verify(pub, msg, cat(R, L_LE))) << "S = L";
  // With the neutral key, S = L would pass the equation (as [L]B is neutral) if S were not tested.
  EXPECT_FALSE(verify(NEUTRAL, msg, cat(NEUTRAL, L_LE)));
}

TEST(Ed25519Edges, NeutralKeyAcceptsAnyMessageWhenRIsSB) {
  for (const std::string text : {"", "a", "any message at all"}) {
    const Bytes msg(text.begin(), text.end());
    EXPECT_TRUE(verify(NEUTRAL, msg, cat(NEUTRAL, scalar(0)))) << "S = 0, R = neutral";
    EXPECT_TRUE(verify(NEUTRAL, msg, cat(BASE, scalar(1)))) << "S = 1, R = B";
    EXPECT_FALSE(verify(NEUTRAL, msg, cat(BASE, scalar(2))));
    // The same point with the sign bit set is no canonical encoding.
    EXPECT_FALSE(verify(NEUTRAL_SIGNED, msg, cat(BASE, scalar(1)))) << "key y = 1 with sign";
    EXPECT_FALSE(verify(NEUTRAL, msg, cat(NEUTRAL_SIGNED, scalar(0)))) << "R y = 1 with sign";
  }
}

TEST(Ed25519Edges, NonCanonicalAndOffCurveEncodingsFailAsKeyAndAsR) {
  const Bytes msg = {1, 2, 3};
  for (const auto& [name, bad] : std::map<std::string, Bytes>{{"y = p", Y_P}, {"y = 2", Y_2}}) {
    EXPECT_FALSE(verify(bad, msg, cat(NEUTRAL, scalar(0)))) << name << " as key";
    EXPECT_FALSE(verify(NEUTRAL, msg, cat(bad, scalar(0)))) << name << " as R";
  }
}

TEST(Ed25519Edges, YPMinusOneDecodesOnlyWithSignClear) {
  // (0, p - 1) has order 2, so with S = 1 and R = B the equation holds exactly when h is even:
  // about half of the messages verify when the key decodes, none when it does not.
  int decoded = 0, signed_decoded = 0;
  for (int i = 0; i < 32; ++i) {
    const std::string text = "message " + std::to_string(i);
    const Bytes msg(text.begin(), text.end());
    decoded += verify(Y_P_MINUS_1, msg, cat(BASE, scalar(1)));
    signed_decoded += verify(Y_P_MINUS_1_SIGNED, msg, cat(BASE, scalar(1)));
  }
  EXPECT_GT(decoded, 4);
  EXPECT_LT(decoded, 28);
  EXPECT_EQ(signed_decoded, 0);
}

// ---------------------------------------------------------------------------------------------
// Wycheproof, where the verifier's own rules (cofactorless equation, S < L, canonical encodings,
// small-order points accepted) decide against a vector's verdict, the vector is listed here.
// None at present: every valid or invalid verdict of the file matches these rules.
const std::map<int, std::string> OUR_RULES_DIFFER = {};

TEST(Ed25519Wycheproof, VectorsFromTheSharedFolder) {
  // ZENTU_SHARED_VECTORS names the folder when the checkout does not sit beside it.
  const char* dir = std::getenv("ZENTU_SHARED_VECTORS");
  const auto file = (dir && *dir ? std::filesystem::path(dir) : testsupport::source_dir() / "../shared/vectors") /
                    "wycheproof_ed25519_test.json";
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "no shared vectors at " << file;
  std::ifstream in(file);
  const auto doc = nlohmann::json::parse(in);
  int checked = 0;
  bool saw_test_1024 = false;
  for (const auto& group : doc.at("testGroups")) {
    const Bytes pub = hex(group.at("publicKey").at("pk").get<std::string>());
    for (const auto& t : group.at("tests")) {
      const int id = t.at("tcId").get<int>();
      const std::string result = t.at("result").get<std::string>();
      const bool got = verify(pub, hex(t.at("msg").get<std::string>()), hex(t.at("sig").get<std::string>()));
      if (t.at("comment").get<std::string>().find("Test 1024") != std::string::npos) {
        saw_test_1024 = true;
        EXPECT_TRUE(got) << "RFC 8032 TEST 1024";
      }
      ++checked;
      if (result == "acceptable") continue;
      const bool expected = result == "valid";
      if (OUR_RULES_DIFFER.count(id)) {
        EXPECT_NE(got, expected) << "tcId " << id << " listed as differing: " << OUR_RULES_DIFFER.at(id);
      } else {
        EXPECT_EQ(got, expected) << "tcId " << id << ": " << t.at("comment").get<std::string>();
      }
    }
  }
  EXPECT_TRUE(saw_test_1024);
  EXPECT_GT(checked, 100);
}

}  // namespace
