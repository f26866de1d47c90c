#pragma once
// The wallet link: a small page served on 127.0.0.1 for one attempt and opened in the user's own
// browser (where the wallet extension lives) talks to the wallet and posts its answer back. A
// connect yields the wallet's public key; a sign attempt has the wallet sign (and as a rule send)
// a transaction, and a signed-only answer is broadcast here over JSON-RPC. Nothing is stored and
// nothing is logged.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "net/tls_context.h"
#include "util/event.h"

namespace core::wallet {

using json = nlohmann::ordered_json;

// The answer of both wallet calls: {"ok": true, "publicKey"}, {"ok": true, "signature"},
// {"ok": true, "signedTransaction"} (sign attempts only, never handed to the page) or
// {"ok": false, "reason": "rejected" | "unavailable", "detail"}.
using WalletResult = json;

// Takes a URL, reports whether a browser was started with it. May throw.
using OpenUrl = std::function<bool(const std::string&)>;
// Sends a signed-only transaction (standard base64) to the network.
using Broadcast = std::function<WalletResult(const std::string&)>;

inline constexpr std::size_t MAX_BODY = 4096;      // largest POST body, bytes
inline constexpr std::size_t MAX_TX_CHARS = 4096;  // longest transaction text
inline constexpr std::size_t MAX_ADDRESS_CHARS = 64;
inline constexpr double DEFAULT_TIMEOUT = 180;     // seconds

// A fresh failure record.
WalletResult failure(const std::string& reason, const std::string& detail);

// The state of one attempt; made afresh for every call, never reused.
class Attempt {
 public:
  explicit Attempt(std::string kind = "connect", std::string transaction = "", std::string expected = "");
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  // Takes a posted JSON object as the attempt's answer; true when it was taken, false when an
  // earlier answer already was. Thread-safe: exactly one answer is ever taken.
  bool accept(const json& body);
  // The answer taken, nothing until then.
  std::optional<WalletResult> result() const;

  const std::string kind;         // "connect" or "sign"; the page path's first segment
  const std::string transaction;  // base58; "" for a connect
  const std::string expected;     // base58 key the wallet must hold; "" for a connect
  const std::string nonce;        // 32 URL-safe base64 characters from 24 random bytes
  util::Event event;              // set once the first answer is taken
  std::string host;               // "127.0.0.1:<port>", written before serving starts

 private:
  mutable std::mutex mutex_;
  std::optional<WalletResult> result_;
};

// The system browser as an opener (platform/browser.h).
OpenUrl system_opener();

// Serves the attempt's page on a loopback server, opens it, waits up to `timeout` seconds
// (nothing: the default) for the first answer and stops the server before returning, whatever
// happens. An exception of `open_url` passes on after the server is stopped.
WalletResult _run(const std::shared_ptr<Attempt>& attempt, std::optional<double> timeout, const OpenUrl& open_url);

// A connect attempt: the wallet's public key or a failure.
WalletResult connect_wallet(std::optional<double> timeout = std::nullopt, const OpenUrl& open_url = system_opener());

// A sign attempt for `transaction` (base58) in the wallet holding `expected_public_key` (base58);
// JSON values as the page passes them (texts; null and other types count as malformed). Returns
// the sent or the failed variant: a signed-only answer goes to `broadcast`.
WalletResult sign_and_send(const json& transaction, const json& expected_public_key,
                           std::optional<double> timeout = std::nullopt, const OpenUrl& open_url = system_opener(),
                           const Broadcast& broadcast = nullptr);

// Broadcasts a signed transaction with sendTransaction to the endpoint of the build environment
// over the module's TLS context. Throws when the environment is invalid or the reply is JSON
// but not an object.
WalletResult _rpc_send(const std::string& signed_b64);
// The same against a given endpoint and context; `timeout_s` bounds the connect and each read.
WalletResult _rpc_send_to(const std::string& signed_b64, const std::string& endpoint,
                          const net::TlsContext& tls, long timeout_s = 30);

// What a broadcast's complete reply (its HTTP status and body) comes to: the signature, or the
// failure. Throws when the body is JSON but not an object.
WalletResult _rpc_result(long status, const std::string& body);

// The JSON-RPC endpoint of an environment ("dev", "stage", "prod"); throws for any other.
const std::string& rpc_endpoint(const std::string& env);
// This module's TLS context: the program's one context (net::SSL_CONTEXT), from the CA bundle
// beside the executable, built once on first use.
const net::TlsContext& _tls_context();
// The request body of a broadcast, as sent.
std::string _rpc_body(const std::string& signed_b64);

// The page templates and the page an attempt serves.
extern const std::string_view CONNECT_PAGE;
extern const std::string_view SIGN_PAGE;
std::string _fill_page(const Attempt& attempt);

// Small pure rules, exposed for tests.
std::string _new_nonce();
bool _is_base58(std::string_view text);
// Decoded length of strict standard base64 text; nothing when the text is not that.
std::optional<std::size_t> _strict_base64_length(std::string_view text);
// The first `max_chars` characters (code points) of UTF-8 text.
std::string _cut(const std::string& text, std::size_t max_chars);

}  // namespace core::wallet
