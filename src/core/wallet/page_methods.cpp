/*
 * Adapts the page's JSON arguments to the wallet calls, with the injected browser as the opener of
 * the attempt's URL, and returns their result unchanged.
 */
#include "core/wallet/page_methods.h"

#include <stdexcept>

#include "core/wallet/wallet.h"
#include "platform/bridge_method.h"

namespace core::wallet::page_methods {
namespace {

OpenUrl opener(platform::browser::Browser& browser) {
  // Holds a reference, so the browser must outlive the returned function.
  return [&browser](const std::string& url) { return browser.open(url); };
}

}  // namespace

void from_json(const json& value, Timeout& timeout) {
  if (value.is_null()) {
    // No value makes the wait fall back to DEFAULT_TIMEOUT.
    timeout.seconds = std::nullopt;
    return;
  }
  if (!value.is_number()) throw platform::bridge::wrong_argument("timeout", "a number of seconds or null");
  timeout.seconds = value.get<double>();
}

json connect_phantom(platform::browser::Browser& browser, const Timeout& timeout) {
  return connect_wallet(timeout.seconds, opener(browser));
}

json sign_phantom_transaction(platform::browser::Browser& browser, const json& transaction, const json& public_key,
                              const Timeout& timeout) {
  return sign_and_send(transaction, public_key, timeout.seconds, opener(browser));
}

}  // namespace core::wallet::page_methods
