/*
 * Settles one wallet attempt: the first answer posted by the browser page becomes its result, and
 * later ones are turned away. Construction gives the attempt a random nonce, which the page's
 * address and its reply path must carry. accept() stores the result and then sets the event;
 * result() hands out a copy. Both take the same mutex, since connection threads and the waiting
 * caller share the attempt.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "core/wallet/wallet.h"

namespace core::wallet {

WalletResult failure(const std::string& reason, const std::string& detail) {
  return WalletResult{{"ok", false}, {"reason", reason}, {"detail", detail}};
}

// Cuts at a character boundary. The limit is tested when a further character starts, so "aéb" cut
// to 2 stops at byte 3 and gives "aé", while text of exactly max_chars comes back whole.
std::string _cut(const std::string& text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every byte that is not a continuation byte starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

std::string _new_nonce() {
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("the system's random source failed");
  // EVP_EncodeBlock also writes a terminating NUL, hence 33 bytes.
  unsigned char encoded[33];
  EVP_EncodeBlock(encoded, raw, sizeof raw);  // 24 bytes: 32 characters, no padding
  std::string nonce(reinterpret_cast<const char*>(encoded), 32);
  // A slash would split the URL path the nonce is placed in.
  for (char& c : nonce) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return nonce;
}

Attempt::Attempt(std::string kind_, std::string transaction_, std::string expected_)
    : kind(std::move(kind_)), transaction(std::move(transaction_)), expected(std::move(expected_)), nonce(_new_nonce()) {}

namespace {

// A text member that is present and not empty.
const std::string* non_empty_text(const json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return nullptr;
  const std::string& text = it->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

}  // namespace

bool Attempt::accept(const json& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (event.is_set()) return false;
  const bool sign = kind == "sign";
  const std::string* signature = non_empty_text(body, "signature");
  const std::string* signed_tx = non_empty_text(body, "signedTransaction");
  const std::string* key = non_empty_text(body, "publicKey");
  if (sign && signature) {
    result_ = WalletResult{{"ok", true}, {"signature", _cut(*signature, 200)}};
  } else if (sign && signed_tx) {
    result_ = WalletResult{{"ok", true}, {"signedTransaction", *signed_tx}};
  } else if (!sign && key) {
    result_ = WalletResult{{"ok", true}, {"publicKey", *key}};
  } else {
    const auto error = body.find("error");
    std::string reason = "unavailable";
    if (error != body.end() && error->is_string() && (*error == "rejected" || *error == "unavailable")) {
      reason = error->get<std::string>();
    }
    const auto detail = body.find("detail");
    const bool text = detail != body.end() && detail->is_string();
    result_ = failure(reason, text ? _cut(detail->get<std::string>(), 200) : std::string());
  }
  // Set only after result_ is filled, so a woken waiter finds a result.
  event.set();
  return true;
}

std::optional<WalletResult> Attempt::result() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return result_;
}

}  // namespace core::wallet
