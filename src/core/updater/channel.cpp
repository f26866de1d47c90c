// The update channel: fetch the manifest and its detached signature within one deadline, verify
// before parsing, hold the sequence against the stored one, and answer this machine's offer.
#include <cstdlib>

#include "core/ed25519_verify.h"
#include "core/env.h"
#include "core/updater/internal.h"

namespace core::updater {
namespace {

// A fixed set instead of std::isspace, which depends on the locale and is undefined for negative
// char values.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Trims both ends only; white space inside the text stays and makes _b64decode_strict refuse it.
// Text of nothing but white space comes back empty.
std::string strip_ascii_space(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_ascii_space(s[b])) ++b;
  while (e > b && is_ascii_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// JSON null, false, 0, "", [] and {} count as empty.
bool is_empty(const nlohmann::json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  // The comparison is numeric, so 0.0 counts as empty as well as 0.
  if (v.is_number()) return v == 0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

std::optional<std::int64_t> valid_size(const nlohmann::json& v) {
  if (!v.is_number_integer()) return std::nullopt;  // booleans and fractions are not
  // The parser stores non-negative integers as unsigned and negative ones as signed, so both kinds
  // need a branch.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // Compared as unsigned before the cast: 18446744073709551615 would turn into -1 if it were
    // cast first.
    if (n >= 1 && n <= static_cast<std::uint64_t>(MAX_ARTIFACT_BYTES)) return static_cast<std::int64_t>(n);
    return std::nullopt;
  }
  const auto n = v.get<std::int64_t>();
  if (n >= 1 && n <= MAX_ARTIFACT_BYTES) return n;
  return std::nullopt;
}

// Returns a reference into entry, which must outlive its use. A key that is present with a null
// value passes; the caller judges the type.
const nlohmann::json& required(const nlohmann::json& entry, const char* key) {
  if (!entry.contains(key)) throw UpdateError(std::string("update manifest entry has no '") + key + "'");
  return entry.at(key);
}

// dump() would put quotes around a string, so strings are taken as they are; a number 7 becomes
// "7".
std::string as_text(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

nlohmann::ordered_json UpdateOffer::to_json() const {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // output.
  nlohmann::ordered_json j;
  j["version"] = version;
  j["url"] = url;
  j["sha256"] = sha256;
  j["size"] = size;
  return j;
}

// Turns each four characters into a 24-bit group and then into up to three bytes. Returns nullopt
// for malformed text, but an empty vector for empty text, so callers must not take an empty result
// for a failure.
std::optional<std::vector<std::uint8_t>> _b64decode_strict(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised only at the end of the last group. In "T===" it counts as two, and the
    // "=" left in second place is then refused as a character.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int v;
      if (k >= 4 - pad) {
        v = 0;  // the padding itself
      } else {
        v = value(c);
        if (v < 0) return std::nullopt;  // "=" elsewhere, white space, other characters
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    // Bits that the padding leaves over must be zero (one encoding per byte string).
    if (pad == 1 && (group & 0xff)) return std::nullopt;
    // "TQ==" gives the group 0x4D0000 and the single byte 0x4D. "TR==" gives 0x4D1000, whose
    // leftover bits are not zero, so it is refused.
    if (pad == 2 && (group & 0xffff)) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

std::string _base_url(const std::optional<std::string>& environment) {
  const char* override_url = std::getenv("CORVAZ_UPDATE_URL");
  // A non-empty override wins over the table for every environment; an empty one counts as unset.
  // check builds the manifest, signature and artifact URLs from this one base.
  if (override_url && *override_url) return override_url;
  const std::string env = environment && !environment->empty() ? *environment : env::current_env();
  const auto& urls = UPDATE_BASE_URLS();
  const auto it = urls.find(env);
  if (it == urls.end()) throw UpdateError("no update base URL for environment '" + env + "'");
  return it->second;
}

// Returns the reason why a check would be pointless, or nullopt to go ahead. _run_if_needed asks
// this first and skips the check when it gets a reason.
std::optional<std::string> _no_channel_reason(std::span<const std::uint8_t> manifest_pubkey) {
  if (manifest_pubkey.empty()) return "this build has no update channel (it carries no manifest signing key)";
  std::string env_name, base;
  try {
    env_name = env::current_env();
    base = _base_url(env_name);
  } catch (const std::exception&) {
    return std::nullopt;  // an invalid environment is the check's to report
  }
  if (base.empty()) return "this build has no update channel (it names no update server for the " + env_name + " environment)";
  return std::nullopt;
}

std::optional<UpdateOffer> check(const std::string& version) { return check(version, MANIFEST_PUBKEY()); }

std::optional<UpdateOffer> check(const std::string& version, std::span<const std::uint8_t> manifest_pubkey) {
  // Read once, so the base URL lookup and the stored sequence refer to the same environment. The
  // sequence is held under this name even when the URL is overridden.
  const std::string environment = env::current_env();
  const std::string base = _base_url(environment);
  const std::string ua = "Corvaz/" + version + " (" + platform_key() + "; " + _machine_name() + ")";
  // One deadline covers both fetches: the signature gets only the time that the manifest left
  // over.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(CHECK_TIMEOUT);
  const std::string manifest_url = base + "/" + MANIFEST_NAME;
  // A failure here goes to the caller as an exception, while a failed signature fetch below is
  // logged and answered as no update.
  const std::string raw = _fetch_limited(manifest_url, ua, MAX_MANIFEST_BYTES, deadline, CHECK_TIMEOUT);

  std::vector<std::uint8_t> signature;
  try {
    const std::string sig_text = _fetch_limited(manifest_url + ".sig", ua, MAX_SIGNATURE_BYTES, deadline, CHECK_TIMEOUT);
    const auto decoded = _b64decode_strict(strip_ascii_space(sig_text));
    if (!decoded) throw UpdateError("signature file is not valid base64");
    signature = *decoded;
  } catch (const std::exception& e) {
    _log("update manifest signature could not be fetched/decoded (" + _error_repr(e) + ") — treating as no update");
    return std::nullopt;
  }
  // A view of the bytes exactly as received. The signature covers these bytes, so verification
  // must come before parsing and use raw itself, not JSON written out again.
  const std::span<const std::uint8_t> raw_bytes(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
  if (!ed25519_verify::verify(manifest_pubkey, raw_bytes, signature)) {
    _log("update manifest signature INVALID — refusing (possible tampered/unsigned manifest)");
    return std::nullopt;
  }

  const auto manifest = nlohmann::json::parse(raw);  // throws on bad UTF-8 or JSON
  if (!manifest.is_object()) throw UpdateError("update manifest is not a JSON object");
  const auto seq = manifest.find("sequence");
  // Judged for the manifest as a whole, before the platform lookup, so it applies even when there
  // is nothing for this machine. A missing sequence is passed as nullptr, and the callee decides.
  if (!_accept_manifest_sequence(environment, seq == manifest.end() ? nullptr : &*seq)) return std::nullopt;

  nlohmann::json platforms = nlohmann::json::object();
  // A missing, null or otherwise empty value leaves an empty object and ends as no update; a
  // non-empty value of another type, such as [1], throws below.
  if (manifest.contains("platforms") && !is_empty(manifest.at("platforms"))) platforms = manifest.at("platforms");
  if (!platforms.is_object()) throw UpdateError("update manifest 'platforms' is not an object");
  const auto found = platforms.find(manifest_key());
  if (found == platforms.end() || is_empty(*found)) return std::nullopt;
  const nlohmann::json& entry = *found;
  if (!entry.is_object()) throw UpdateError("update manifest entry for " + manifest_key() + " is not an object");

  const auto size = entry.contains("size") ? valid_size(entry.at("size")) : std::nullopt;
  // Tested before the version, so a bad size is logged even if the version offered is the one
  // running.
  if (!size) {
    _log("update manifest artifact size is invalid or exceeds the safety limit");
    return std::nullopt;
  }
  // Only equality is tested, not order: a running 2.0 would be offered a 1.9. A missing version
  // falls through to required(), which throws.
  if (entry.contains("version") && entry.at("version").is_string() && entry.at("version").get<std::string>() == version)
    return std::nullopt;

  UpdateOffer offer;
  offer.version = as_text(required(entry, "version"));
  // The manifest supplies only the part after the base, so the server is the one _base_url chose.
  offer.url = base + "/" + as_text(required(entry, "file"));
  const auto& sha = required(entry, "sha256");
  if (!sha.is_string()) throw UpdateError("update manifest entry's 'sha256' is not text");
  offer.sha256 = sha.get<std::string>();
  offer.size = *size;
  return offer;
}

}  // namespace core::updater
