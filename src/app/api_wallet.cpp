#include <stdexcept>

#include "app/api.h"
#include "core/wallet/wallet.h"

namespace app::api {
namespace {

// A page timeout in seconds: null is the default, any other value must be a number.
std::optional<double> timeout_seconds(const json& timeout) {
  if (timeout.is_null()) return std::nullopt;
  if (!timeout.is_number()) throw std::invalid_argument("timeout must be a number of seconds");
  return timeout.get<double>();
}

}  // namespace

json Api::connect_phantom(const json& timeout) { return core::wallet::connect_wallet(timeout_seconds(timeout)); }

json Api::sign_phantom_transaction(const json& transaction, const json& public_key, const json& timeout) {
  return core::wallet::sign_and_send(transaction, public_key, timeout_seconds(timeout));
}

}  // namespace app::api
