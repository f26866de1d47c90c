#include "core/ed25519_verify.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <optional>

namespace core::ed25519_verify {
namespace {

// ---------------------------------------------------------------------------------------------
// Field elements modulo p = 2^255 - 19 in five 51-bit limbs. Every operation below returns
// limbs under about 2^51 (a "carried" element); a value may still be at or above p until
// _contract gives its canonical bytes.
using u64 = std::uint64_t;
using u128 = unsigned __int128;
constexpr u64 MASK51 = (u64{1} << 51) - 1;

struct Fe {
  u64 v[5];
};

Fe fe_small(u64 n) { return Fe{{n, 0, 0, 0, 0}}; }

void carry_pass(u64 t[5]) {
  t[1] += t[0] >> 51;
  t[0] &= MASK51;
  t[2] += t[1] >> 51;
  t[1] &= MASK51;
  t[3] += t[2] >> 51;
  t[2] &= MASK51;
  t[4] += t[3] >> 51;
  t[3] &= MASK51;
}

// One pass with the top carry folded back in as 19 (2^255 = 19 mod p).
void carry_full(u64 t[5]) {
  carry_pass(t);
  t[0] += 19 * (t[4] >> 51);
  t[4] &= MASK51;
}

Fe carried(Fe a) {
  carry_full(a.v);
  return a;
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return carried(r);
}

// a - b + 2p, so that no limb goes below zero for carried inputs.
Fe fe_sub(const Fe& a, const Fe& b) {
  Fe r;
  r.v[0] = a.v[0] + ((u64{1} << 52) - 38) - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + ((u64{1} << 52) - 2) - b.v[i];
  return carried(r);
}

Fe fe_mul(const Fe& a, const Fe& b) {
  const u64 *x = a.v, *y = b.v;
  const u64 y1_19 = 19 * y[1], y2_19 = 19 * y[2], y3_19 = 19 * y[3], y4_19 = 19 * y[4];
  u128 t[5];
  t[0] = (u128)x[0] * y[0] + (u128)x[1] * y4_19 + (u128)x[2] * y3_19 + (u128)x[3] * y2_19 +
         (u128)x[4] * y1_19;
  t[1] = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y4_19 + (u128)x[3] * y3_19 +
         (u128)x[4] * y2_19;
  t[2] = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y4_19 +
         (u128)x[4] * y3_19;
  t[3] = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] +
         (u128)x[4] * y4_19;
  t[4] = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] +
         (u128)x[4] * y[0];
  for (int i = 0; i < 4; ++i) {
    t[i + 1] += t[i] >> 51;
    t[i] &= MASK51;
  }
  t[0] += (t[4] >> 51) * 19;
  t[4] &= MASK51;
  t[1] += t[0] >> 51;
  t[0] &= MASK51;
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = static_cast<u64>(t[i]);
  return r;
}

Fe fe_sq(const Fe& a) { return fe_mul(a, a); }

// The canonical 32 little-endian bytes (value reduced to 0 .. p - 1).
std::array<std::uint8_t, 32> fe_contract(const Fe& a) {
  u64 t[5];
  std::memcpy(t, a.v, sizeof t);
  carry_full(t);
  carry_full(t);
  // Now 0 <= t < 2^255. Adding 19 and then 2^255 - 19 in a way that drops bit 255 subtracts p
  // exactly when t >= p.
  t[0] += 19;
  carry_full(t);
  t[0] += (MASK51 + 1) - 19;
  for (int i = 1; i < 5; ++i) t[i] += (MASK51 + 1) - 1;
  carry_pass(t);
  t[4] &= MASK51;
  std::array<std::uint8_t, 32> out{};
  const u64 w0 = t[0] | (t[1] << 51);
  const u64 w1 = (t[1] >> 13) | (t[2] << 38);
  const u64 w2 = (t[2] >> 26) | (t[3] << 25);
  const u64 w3 = (t[3] >> 39) | (t[4] << 12);
  const u64 words[4] = {w0, w1, w2, w3};
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < 8; ++i) out[8 * w + i] = static_cast<std::uint8_t>(words[w] >> (8 * i));
  return out;
}

u64 load64(const std::uint8_t* p) {
  u64 r = 0;
  for (int i = 7; i >= 0; --i) r = (r << 8) | p[i];
  return r;
}

// Bits 0 to 254 of the 32 bytes; bit 255 is left out.
Fe fe_frombytes(const std::uint8_t* in) {
  u64 x0 = load64(in), x1 = load64(in + 8), x2 = load64(in + 16), x3 = load64(in + 24);
  Fe r;
  r.v[0] = x0 & MASK51;
  r.v[1] = ((x0 >> 51) | (x1 << 13)) & MASK51;
  r.v[2] = ((x1 >> 38) | (x2 << 26)) & MASK51;
  r.v[3] = ((x2 >> 25) | (x3 << 39)) & MASK51;
  r.v[4] = (x3 >> 12) & MASK51;
  return r;
}

bool fe_is_zero(const Fe& a) {
  const auto b = fe_contract(a);
  std::uint8_t acc = 0;
  for (auto c : b) acc |= c;
  return acc == 0;
}

bool fe_equal(const Fe& a, const Fe& b) { return fe_is_zero(fe_sub(a, b)); }

int fe_parity(const Fe& a) { return fe_contract(a)[0] & 1; }

// a^e for an exponent given as 32 little-endian bytes, square-and-multiply from the top bit.
Fe fe_pow(const Fe& a, const std::array<std::uint8_t, 32>& e) {
  Fe r = fe_small(1);
  for (int bit = 255; bit >= 0; --bit) {
    r = fe_sq(r);
    if ((e[bit / 8] >> (bit % 8)) & 1) r = fe_mul(r, a);
  }
  return r;
}

std::array<std::uint8_t, 32> bytes_with(std::uint8_t first, std::uint8_t fill, std::uint8_t last) {
  std::array<std::uint8_t, 32> b{};
  b.fill(fill);
  b[0] = first;
  b[31] = last;
  return b;
}

// p itself, and the exponents p - 2, (p - 1)/4 and (p + 3)/8 of the inverse and the roots.
const std::array<std::uint8_t, 32> P_BYTES = bytes_with(0xed, 0xff, 0x7f);
const std::array<std::uint8_t, 32> EXP_INV = bytes_with(0xeb, 0xff, 0x7f);
const std::array<std::uint8_t, 32> EXP_SQRT_M1 = bytes_with(0xfb, 0xff, 0x1f);
const std::array<std::uint8_t, 32> EXP_ROOT = bytes_with(0xfe, 0xff, 0x0f);

// L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<std::uint8_t, 32> L_BYTES = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// x^(p - 2): the inverse for x != 0 mod p, 0 for x = 0.
Fe _modp_inv(const Fe& x) { return fe_pow(x, EXP_INV); }

// ---------------------------------------------------------------------------------------------
// Points in extended coordinates (X, Y, Z, T): x = X/Z, y = Y/Z, x*y = T/Z.
struct Point {
  Fe X, Y, Z, T;
};

struct Constants {
  Fe d, d2, I;
  Point G;
};

std::optional<Fe> recover_x_with(const Constants& c, const Fe& y, int sign);

const Constants& constants() {
  static const Constants k = [] {
    Constants c{};
    c.d = fe_mul(fe_sub(fe_small(0), fe_small(121665)), _modp_inv(fe_small(121666)));
    c.d2 = fe_add(c.d, c.d);
    c.I = fe_pow(fe_small(2), EXP_SQRT_M1);
    const Fe gy = fe_mul(fe_small(4), _modp_inv(fe_small(5)));
    const Fe gx = *recover_x_with(c, gy, 0);
    c.G = Point{gx, gy, fe_small(1), fe_mul(gx, gy)};
    return c;
  }();
  return k;
}

std::optional<Fe> recover_x_with(const Constants& c, const Fe& y, int sign) {
  const Fe y2 = fe_sq(y);
  const Fe x2 = fe_mul(fe_sub(y2, fe_small(1)), _modp_inv(fe_add(fe_mul(c.d, y2), fe_small(1))));
  if (fe_is_zero(x2)) {
    if (sign) return std::nullopt;
    return fe_small(0);
  }
  Fe x = fe_pow(x2, EXP_ROOT);
  if (!fe_equal(fe_sq(x), x2)) x = fe_mul(x, c.I);
  if (!fe_equal(fe_sq(x), x2)) return std::nullopt;
  if (fe_parity(x) != sign) x = fe_sub(fe_small(0), x);
  return x;
}

// Little-endian comparison a < b of two 32-byte numbers.
bool less_than(const std::uint8_t* a, const std::uint8_t* b) {
  for (int i = 31; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

std::optional<Point> _decompress(std::span<const std::uint8_t> s) {
  if (s.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> ybytes{};
  std::memcpy(ybytes.data(), s.data(), 32);
  const int sign = ybytes[31] >> 7;
  ybytes[31] &= 0x7f;
  if (!less_than(ybytes.data(), P_BYTES.data())) return std::nullopt;  // y >= p
  const Constants& c = constants();
  const Fe y = fe_frombytes(ybytes.data());
  const auto x = recover_x_with(c, y, sign);
  if (!x) return std::nullopt;
  return Point{*x, y, fe_small(1), fe_mul(*x, y)};
}

// The unified addition for a = -1, doubling included.
Point _point_add(const Point& P, const Point& Q) {
  const Constants& c = constants();
  const Fe A = fe_mul(fe_sub(P.Y, P.X), fe_sub(Q.Y, Q.X));
  const Fe B = fe_mul(fe_add(P.Y, P.X), fe_add(Q.Y, Q.X));
  const Fe C = fe_mul(fe_mul(P.T, c.d2), Q.T);
  const Fe ZZ = fe_mul(P.Z, Q.Z);
  const Fe D = fe_add(ZZ, ZZ);
  const Fe E = fe_sub(B, A), F = fe_sub(D, C), G = fe_add(D, C), H = fe_add(B, A);
  return Point{fe_mul(E, F), fe_mul(G, H), fe_mul(F, G), fe_mul(E, H)};
}

// [s]P by double-and-add from the least significant bit; s as 32 little-endian bytes.
Point _point_mul(const std::array<std::uint8_t, 32>& s, Point P) {
  int top = 255;
  while (top >= 0 && !((s[top / 8] >> (top % 8)) & 1)) --top;
  Point Q{fe_small(0), fe_small(1), fe_small(1), fe_small(0)};
  for (int bit = 0; bit <= top; ++bit) {
    if ((s[bit / 8] >> (bit % 8)) & 1) Q = _point_add(Q, P);
    P = _point_add(P, P);
  }
  return Q;
}

bool _point_equal(const Point& P, const Point& Q) {
  return fe_is_zero(fe_sub(fe_mul(P.X, Q.Z), fe_mul(Q.X, P.Z))) &&
         fe_is_zero(fe_sub(fe_mul(P.Y, Q.Z), fe_mul(Q.Y, P.Z)));
}

// ---------------------------------------------------------------------------------------------
// Scalars modulo L: the 512-bit digest reduced by shift and subtract, one bit at a time.
using Limbs4 = std::array<u64, 4>;

Limbs4 limbs_of(const std::array<std::uint8_t, 32>& b) {
  Limbs4 r{};
  for (int i = 0; i < 4; ++i) r[i] = load64(b.data() + 8 * i);
  return r;
}

bool limbs_ge(const Limbs4& a, const Limbs4& b) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return true;
}

std::array<std::uint8_t, 32> reduce_mod_l(const std::uint8_t digest[64]) {
  const Limbs4 l = limbs_of(L_BYTES);
  Limbs4 r{};
  for (int bit = 511; bit >= 0; --bit) {
    // r < L < 2^253, so the shift never leaves the four limbs.
    for (int i = 3; i > 0; --i) r[i] = (r[i] << 1) | (r[i - 1] >> 63);
    r[0] = (r[0] << 1) | ((digest[bit / 8] >> (bit % 8)) & 1);
    if (limbs_ge(r, l)) {
      u64 borrow = 0;
      for (int i = 0; i < 4; ++i) {
        const u128 diff = (u128)r[i] - l[i] - borrow;
        r[i] = static_cast<u64>(diff);
        borrow = (diff >> 64) ? 1 : 0;
      }
    }
  }
  std::array<std::uint8_t, 32> out{};
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < 8; ++i) out[8 * w + i] = static_cast<std::uint8_t>(r[w] >> (8 * i));
  return out;
}

bool sha512_parts(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                  std::span<const std::uint8_t> c, std::uint8_t out[64]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  unsigned int len = 0;
  const bool ok = EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
                  EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
                  EVP_DigestUpdate(ctx, c.data(), c.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == 64;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace

bool verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) noexcept {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  const auto A = _decompress(public_key);
  if (!A) return false;
  const auto R = _decompress(signature.subspan(0, 32));
  if (!R) return false;
  std::array<std::uint8_t, 32> S{};
  std::memcpy(S.data(), signature.data() + 32, 32);
  if (!less_than(S.data(), L_BYTES.data())) return false;
  std::uint8_t digest[64];
  if (!sha512_parts(signature.subspan(0, 32), public_key, message, digest)) return false;
  const auto h = reduce_mod_l(digest);
  const Point sB = _point_mul(S, constants().G);
  const Point rhs = _point_add(*R, _point_mul(h, *A));
  return _point_equal(sB, rhs);
}

}  // namespace core::ed25519_verify
