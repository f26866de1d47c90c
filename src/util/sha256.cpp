/*
 * Computes SHA-256 through OpenSSL's EVP interface along one path: new_ctx starts a digest, update
 * feeds it, finish closes it and spells it in hexadecimal. Text in memory goes in with one call, a
 * file piece by piece, and Hasher keeps its context between calls. An OpenSSL step that reports
 * failure throws std::runtime_error.
 */
#include "util/sha256.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "util/file.h"

namespace util::sha256 {
namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_MD_CTX, CtxFree>;

CtxPtr new_ctx() {
  CtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
  return ctx;
}

// Finalizing ends the digest: the context takes no more data until it is initialized again.
std::string finish(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, md, &len) != 1) throw std::runtime_error("SHA-256 failed");
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xa7 becomes 'a', then '7'.
    out[2 * i] = digits[md[i] >> 4];
    out[2 * i + 1] = digits[md[i] & 0xF];
  }
  return out;
}

void update(EVP_MD_CTX* ctx, const void* data, std::size_t n) {
  if (EVP_DigestUpdate(ctx, data, n) != 1) throw std::runtime_error("SHA-256 failed");
}

}  // namespace

struct Hasher::Ctx {
  CtxPtr ctx = new_ctx();
};

Hasher::Hasher() : ctx_(std::make_unique<Ctx>()) {}
// Defined here because unique_ptr can delete Ctx only where that type is complete.
Hasher::~Hasher() = default;
// Qualified because the member update hides the free function of that name.
void Hasher::update(const void* data, std::size_t n) { sha256::update(ctx_->ctx.get(), data, n); }
std::string Hasher::hex() { return finish(ctx_->ctx.get()); }

std::string hex_of(std::string_view data) {
  CtxPtr ctx = new_ctx();
  update(ctx.get(), data.data(), data.size());
  return finish(ctx.get());
}

std::string hex_of_file(const std::filesystem::path& path, std::size_t piece) {
  std::error_code error;
  // Staged files lie in the data folder: a FIFO put there must fail, not hold the call forever.
  File file = File::open(path, {.read = true, .regular_only = true, .sequential = true}, error);
  if (error) throw std::system_error(error, "cannot open '" + path.string() + "'");
  CtxPtr ctx = new_ctx();
  std::vector<unsigned char> buf(piece);
  for (;;) {
    const std::size_t n = file.read(buf.data(), buf.size(), error);
    if (error) throw std::system_error(error, "cannot read '" + path.string() + "'");
    if (n == 0) break;
    // Only the n bytes just read are fed: the last piece may leave older bytes behind it in the
    // buffer.
    update(ctx.get(), buf.data(), n);
  }
  return finish(ctx.get());
}

}  // namespace util::sha256
