// The rules that recognise custom-scheme returns: the parameter scan, the bounded percent
// normalisation and the Tesla-return test.
#include <algorithm>
#include <array>

#include "core/signin/signin.h"
#include "util/utf8.h"

namespace core::signin {
namespace {

// The same names as the alternatives in PARAM_RE; the two lists must change together. Their order
// does not affect matching, because a key counts only when '=' follows it directly.
constexpr std::array<std::string_view, 9> kParamKeys = {
    "access_token", "code", "id_token", "state", "error", "oid", "resetPassCode", "username", "auth"};

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps the length, so a text shorter than the prefix compares unequal instead of
  // throwing.
  return text.substr(0, prefix.size()) == prefix;
}


bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The host name of a URL as a URL splitter yields it: lower case, without user information,
// port or the brackets of an address literal; empty when the URL has none.
std::string host_of(std::string_view url) {
  // Tabs and line breaks are dropped wherever they stand, so one inside the host cannot split it.
  std::string cleaned;
  for (char c : url) {
    if (c != '\t' && c != '\r' && c != '\n') cleaned += c;
  }
  std::string_view rest = cleaned;
  while (!rest.empty() && static_cast<unsigned char>(rest.front()) <= 0x20) rest.remove_prefix(1);
  const auto colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0])) {
    const auto scheme = rest.substr(0, colon);
    const bool valid = std::all_of(scheme.begin(), scheme.end(), [](char c) {
      return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
    if (valid) rest.remove_prefix(colon + 1);
  }
  if (!starts_with(rest, "//")) return "";
  rest.remove_prefix(2);
  std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user information: "a@b@host" gives "host".
  const auto at = netloc.rfind('@');
  if (at != std::string_view::npos) netloc.remove_prefix(at + 1);
  std::string_view host;
  // Brackets are looked for before the port, because an address literal has colons of its own:
  // "[::1]:80" gives "::1".
  const auto open = netloc.find('[');
  if (open != std::string_view::npos) {
    const auto inner = netloc.substr(open + 1);
    host = inner.substr(0, inner.find(']'));
  } else {
    host = netloc.substr(0, netloc.find(':'));
  }
  std::string lower(host);
  // Only ASCII letters are folded. Patterns are compared as written, so they must be lower case to
  // match.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return lower;
}

bool host_matches(const std::string& host, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns) {
    if (host == p) return true;
    // The character before the suffix must be a dot: "example.com" admits "a.example.com" but not
    // "badexample.com". The size test comes first and keeps both index calculations from wrapping.
    if (host.size() > p.size() && host.compare(host.size() - p.size(), p.size(), p) == 0 &&
        host[host.size() - p.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<ParamMap> extract_redirect_params(std::string_view url,
                                                const std::optional<std::vector<std::string>>& host_patterns) {
  // Absent patterns skip the check, while an empty list rejects every URL.
  if (host_patterns && !host_matches(host_of(url), *host_patterns)) return std::nullopt;
  ParamMap params;
  std::size_t i = 0;
  // A hand-written scan with the matches PARAM_RE would give, left to right.
  while (i < url.size()) {
    const char c = url[i];
    if (c != '?' && c != '&' && c != '#') {
      ++i;
      continue;
    }
    bool matched = false;
    for (const auto key : kParamKeys) {
      // For "?code=ab", i is 0, eq is 5 and end becomes 8, so the value is "ab".
      const std::size_t eq = i + 1 + key.size();
      if (url.substr(i + 1, key.size()) != key || eq >= url.size() || url[eq] != '=') continue;
      // A '?' does not end a value: "?code=a?state=b" gives only code, as "a?state=b".
      std::size_t end = eq + 1;
      while (end < url.size() && url[end] != '&' && url[end] != '#') ++end;
      if (end == eq + 1) break;  // an empty value never matches
      std::string value(url.substr(eq + 1, end - eq - 1));
      // A repeated key keeps its first place but takes the newer value: "?code=1&state=s&code=2"
      // gives code 2, then state s.
      auto found = std::find_if(params.begin(), params.end(), [&](const auto& kv) { return kv.first == key; });
      if (found != params.end()) {
        found->second = std::move(value);
      } else {
        params.emplace_back(std::string(key), std::move(value));
      }
      // Resumes on the delimiter itself, not past it, because that character opens the next
      // parameter.
      i = end;
      matched = true;
      break;
    }
    if (!matched) ++i;
  }
  return params;
}

std::string _decode_utf8_replacing(std::string_view bytes) { return util::utf8::replace_invalid(bytes); }

// util's decoding repairs only the decoded bytes as UTF-8 and copies every byte as written, so
// an ASCII run here reads as it does there.
std::string _percent_decode_pass(std::string_view url) { return util::utf8::percent_decode(url); }

std::string normalize_percent_encoding(std::string_view url, int max_passes) {
  std::string current(url);
  // Each pass removes one layer of encoding: "%2541" becomes "%41", then "A", and the third pass
  // changes nothing. With max_passes at zero or below, the text returns unchanged.
  for (int pass = 0; pass < max_passes; ++pass) {
    std::string next = _percent_decode_pass(current);
    if (next == current) break;
    current = std::move(next);
  }
  return current;
}

bool is_tesla_callback(std::string_view normalized_url) {
  if (!starts_with(normalized_url, "zentu://app-open")) return false;
  // Dereferencing is sound because no host patterns are passed, the only case that returns
  // nothing.
  const auto params = *extract_redirect_params(normalized_url);
  const auto has = [&](std::string_view key) {
    return std::any_of(params.begin(), params.end(), [&](const auto& kv) { return kv.first == key; });
  };
  // Empty values never reach the map, so "oid=" with nothing after it counts as absent.
  return has("auth") && !has("oid") && !has("access_token");
}

}  // namespace core::signin
