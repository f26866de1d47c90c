// Fuzzes the custom-scheme URL rules: the parameter scan against the documented pattern, the
// percent normalisation and the UTF-8 repair, the Tesla-return test.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "core/signin/signin.h"
#include "util/utf8.h"

namespace ob = core::signin;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The parameters as the pattern itself finds them.
ob::ParamMap reference_params(const std::string& url) {
  static const std::regex pattern(ob::PARAM_RE);
  ob::ParamMap map;
  for (auto it = std::sregex_iterator(url.begin(), url.end(), pattern); it != std::sregex_iterator(); ++it) {
    const std::string key = (*it)[1], value = (*it)[2];
    bool found = false;
    for (auto& kv : map) {
      if (kv.first == key) {
        kv.second = value;
        found = true;
      }
    }
    if (!found) map.emplace_back(key, value);
  }
  return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);

  const auto params = ob::extract_redirect_params(url);
  check(params.has_value());
  if (size <= 512) check(*params == reference_params(url));  // the regex is slow on long inputs
  ob::extract_redirect_params(url, std::vector<std::string>{"b.c", ""});

  const std::string repaired = ob::_decode_utf8_replacing(url);
  check(util::utf8::is_valid(repaired));
  if (util::utf8::is_valid(url)) {
    check(repaired == url);
    const std::string once = ob::normalize_percent_encoding(url, 1);
    check(util::utf8::is_valid(once));
    check(once.size() <= url.size() + 2 * size);
    const std::string normalized = ob::normalize_percent_encoding(url);
    check(util::utf8::is_valid(normalized));
    if (url.find('%') == std::string::npos) check(normalized == url);
    // A pass that changed nothing ends the loop: more passes change nothing either.
    if (ob::normalize_percent_encoding(normalized, 1) == normalized) {
      check(ob::normalize_percent_encoding(url, 10) == normalized);
    }
  }
  const bool tesla = ob::is_tesla_callback(url);
  if (tesla) check(url.rfind("zentu://app-open", 0) == 0);
  return 0;
}
