#pragma once
#include <string>

namespace core::logsafe {

// Masks the values of secret parameters (access_token, id_token, refresh_token, resetPassCode,
// oid, code, otp, hotp, password; any letter case) in name=value and quoted-key forms. Text
// without a match comes back unchanged. Thread-safe; never throws.
std::string redact(const std::string& msg);

// The same masking for one word from outside (a launch argument, a URL) over every form a reader
// may see it in: as written and after each round of percent-decoding. The value of a secret found
// in any of these forms is replaced by "***" in the word as written, and runs there up to the
// first "&", "#", quote or blank, so that neither an encoded terminator ("%20", "%26") nor an
// encoded name ("oid%3D") lets a fragment through, nor does a quoted form that escapes the white
// space before a name. Never throws.
std::string redact_word(const std::string& word);

// The same masking for a URL that was percent-decoded before it is logged (a sign-in return as
// its slot holds it): decoding may have put any character inside a secret's value, so the value
// begins right after "=" (a quote or blank there too) and runs up to the next "&" that starts a
// further parameter ("&", a name, "="), or to the end: a "#", a lone "&", blanks and quotes
// inside it never end it early. Never throws.
std::string redact_decoded_url(const std::string& url);

}  // namespace core::logsafe
