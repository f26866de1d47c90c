// Fuzzes what the wallet's broadcast takes from outside: the wallet's signed transaction text
// (strict standard base64) and the JSON-RPC reply (its HTTP status and body).
// The first input byte picks the part:
//   0: the rest as a text for _strict_base64_length, against a decoder written here and
//      OpenSSL's: a length only for the A-Z a-z 0-9 + / alphabet in whole groups of four with at
//      most two "=" at the very end; OpenSSL decodes every such text to the same length. The
//      rest's bytes, encoded by OpenSSL, read back as their own length.
//   1: the next two bytes as the HTTP status (big-endian, less 100), the rest as the reply body
//      for _rpc_result: a status outside 2xx fails with it, a body that is no JSON fails, JSON
//      that is no object throws std::runtime_error and nothing else throws, a string "result" is
//      the signature, anything else is an "unavailable" failure whose detail starts
//      "Solana RPC: " and holds at most 200 characters of valid UTF-8; every result serialises.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/wallet/wallet.h"
#include "util/utf8.h"

namespace pb = core::wallet;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The decoded length of strict standard base64, by a separate reading: every character a digit
// of the alphabet until the padding begins, the padding only "=" to the end, and no more of it
// than a group of four leaves room for.
std::optional<std::size_t> reference_length(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  const std::size_t digits = text.find('=') == std::string::npos ? text.size() : text.find('=');
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i < digits && alphabet.find(text[i]) == std::string::npos) return std::nullopt;
    if (i >= digits && text[i] != '=') return std::nullopt;
  }
  const std::size_t last_group = text.size() - 4;
  if (!text.empty() && digits < last_group + 2) return std::nullopt;  // a group holds at least two digits
  return digits * 6 / 8;
}

void fuzz_base64(const std::string& text) {
  const auto length = pb::_strict_base64_length(text);
  check(length == reference_length(text));
  if (length && !text.empty()) {
    std::string out(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // OpenSSL counts the padding's places as bytes.
    check(n >= 0 && static_cast<std::size_t>(n) == text.size() / 4 * 3);
  }
  std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  encoded.resize(static_cast<std::size_t>(n));
  check(pb::_strict_base64_length(encoded) == text.size());
}

std::size_t code_points(const std::string& text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

void fuzz_reply(long status, const std::string& body) {
  pb::WalletResult result;
  try {
    result = pb::_rpc_result(status, body);
  } catch (const std::runtime_error&) {
    const pb::json parsed = pb::json::parse(body, nullptr, false);
    check(status >= 200 && status <= 299 && !parsed.is_discarded() && !parsed.is_object());
    return;
  }
  (void)result.dump();  // the page receives it as JSON text
  check(result.is_object() && result["ok"].is_boolean());
  if (result["ok"].get<bool>()) {
    check(status >= 200 && status <= 299);
    const pb::json parsed = pb::json::parse(body, nullptr, false);
    check(parsed.is_object() && parsed.contains("result") && parsed["result"].is_string());
    check(result.size() == 2 && result["signature"] == parsed["result"]);
    return;
  }
  check(result.size() == 3 && result["reason"] == "unavailable" && result["detail"].is_string());
  const std::string detail = result["detail"].get<std::string>();
  check(detail.rfind("Solana RPC: ", 0) == 0);
  // An empty message of any kind is told as "no result", never as its empty JSON form.
  check(detail != "Solana RPC: " && detail != "Solana RPC: []" && detail != "Solana RPC: {}");
  check(util::utf8::is_valid(detail) && code_points(detail) <= 200);
  if (status < 200 || status > 299) check(detail == "Solana RPC: HTTP status " + std::to_string(status));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    fuzz_base64(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
  }
  if (size < 3) return 0;
  const long status = static_cast<long>((data[1] << 8) | data[2]) - 100;
  fuzz_reply(status, std::string(reinterpret_cast<const char*>(data) + 3, size - 3));
  return 0;
}
