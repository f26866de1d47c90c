#pragma once
// The page's wallet methods: a connect and a sign attempt through the injected browser.
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/browser.h"

namespace core::wallet::page_methods {

using json = nlohmann::ordered_json;

// A page timeout in seconds; nothing (the default) when the page gave null. Throws
// std::invalid_argument for anything but a number or null.
struct Timeout {
  std::optional<double> seconds;
};
void from_json(const json& value, Timeout& timeout);

json connect_phantom(platform::browser::Browser& browser, const Timeout& timeout);
// The transaction and the key as the page passed them: the wallet code tells malformed values
// apart itself.
json sign_phantom_transaction(platform::browser::Browser& browser, const json& transaction, const json& public_key,
                              const Timeout& timeout);

}  // namespace core::wallet::page_methods
