#include <cmath>

#include "core/signin/socket_error_text.h"
#include "core/wallet/wallet.h"
#include "core/wallet/server.h"
#include "platform/browser.h"

namespace core::wallet {
namespace {

// A wait in seconds the clock can represent: nothing is the default, NaN and negatives are no
// wait, and anything beyond ten years is ten years.
std::chrono::duration<double> wait_length(std::optional<double> timeout) {
  const double seconds = timeout.value_or(DEFAULT_TIMEOUT);
  if (!(seconds > 0)) return std::chrono::duration<double>(0);
  return std::chrono::duration<double>(std::min(seconds, 10.0 * 365 * 24 * 3600));
}

// Stops the attempt's server on every way out of the wait, an exception of the opener included.
struct StopOnExit {
  std::shared_ptr<server::PageServer>& server;
  ~StopOnExit() { server->stop(); }
};

// A text made only of base58 characters and of at most `max_chars` of them; null, other JSON
// types and the empty text do not qualify.
bool well_formed(const json& value, std::size_t max_chars) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return !text.empty() && text.size() <= max_chars && _is_base58(text);
}

}  // namespace

bool _is_base58(std::string_view text) {
  static constexpr std::string_view alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  for (const char c : text) {
    if (alphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

OpenUrl system_opener() {
  return [](const std::string& url) { return platform::browser::system_browser().open(url); };
}

WalletResult _run(const std::shared_ptr<Attempt>& attempt, std::optional<double> timeout, const OpenUrl& open_url) {
  auto server = server::PageServer::create(attempt);
  if (const int error = server->bind_loopback(); error != 0) {
    return failure("unavailable", signin::socket_error_text(error));
  }
  attempt->host = "127.0.0.1:" + std::to_string(server->port());
  server->start();
  StopOnExit stop{server};
  if (!open_url("http://" + attempt->host + "/" + attempt->kind + "/" + attempt->nonce)) {
    return failure("unavailable", "Could not open the browser");
  }
  if (!attempt->event.wait_for(wait_length(timeout))) return failure("unavailable", "Timed out waiting for Phantom");
  std::optional<WalletResult> result = attempt->result();
  if (!result) return failure("unavailable", "Timed out waiting for Phantom");
  return *result;
}

WalletResult connect_wallet(std::optional<double> timeout, const OpenUrl& open_url) {
  return _run(std::make_shared<Attempt>("connect"), timeout, open_url);
}

WalletResult sign_and_send(const json& transaction, const json& expected_public_key, std::optional<double> timeout,
                           const OpenUrl& open_url, const Broadcast& broadcast) {
  if (!well_formed(transaction, MAX_TX_CHARS)) return failure("unavailable", "Malformed transaction");
  if (!well_formed(expected_public_key, MAX_ADDRESS_CHARS)) return failure("unavailable", "Malformed wallet address");
  WalletResult result = _run(std::make_shared<Attempt>("sign", transaction.get<std::string>(),
                                                        expected_public_key.get<std::string>()),
                             timeout, open_url);
  if (result.value("ok", false) && result.contains("signedTransaction")) {
    const std::string signed_tx = result["signedTransaction"].get<std::string>();
    return broadcast ? broadcast(signed_tx) : _rpc_send(signed_tx);
  }
  return result;
}

}  // namespace core::wallet
