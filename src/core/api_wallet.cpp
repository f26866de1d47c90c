#include <stdexcept>

#include "core/api.h"

// Placeholder bodies until the operations behind these methods are built.
namespace core::api {

json Api::connect_phantom(const json&) { throw std::logic_error("connect_phantom is not available in this build"); }
json Api::sign_phantom_transaction(const json&, const json&, const json&) { throw std::logic_error("sign_phantom_transaction is not available in this build"); }

}  // namespace core::api
