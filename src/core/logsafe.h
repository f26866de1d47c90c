#pragma once
#include <string>

namespace core::logsafe {

// Masks the values of secret parameters (access_token, id_token, refresh_token, resetPassCode,
// oid, code, otp, hotp, password; any letter case) in name=value and quoted-key forms. Text
// without a match comes back unchanged. Thread-safe; never throws.
std::string redact(const std::string& msg);

}  // namespace core::logsafe
