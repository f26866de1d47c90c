// The build settings of the self-update (cmake/updater.cmake passes them to this file only).
#include <stdexcept>

#include "core/updater/internal.h"

#ifndef ZENTU_MANIFEST_PUBKEY
#define ZENTU_MANIFEST_PUBKEY ""
#endif
#ifndef ZENTU_UPDATE_URL_DEV
#define ZENTU_UPDATE_URL_DEV ""
#endif
#ifndef ZENTU_UPDATE_URL_STAGE
#define ZENTU_UPDATE_URL_STAGE ""
#endif
#ifndef ZENTU_UPDATE_URL_PROD
#define ZENTU_UPDATE_URL_PROD ""
#endif
#ifndef ZENTU_WIN_PUBLISHER_EKU
#define ZENTU_WIN_PUBLISHER_EKU ""
#endif

namespace core::updater {

const std::map<std::string, std::string>& UPDATE_BASE_URLS() {
  static const std::map<std::string, std::string> urls = {
      {"dev", ZENTU_UPDATE_URL_DEV}, {"stage", ZENTU_UPDATE_URL_STAGE}, {"prod", ZENTU_UPDATE_URL_PROD}};
  return urls;
}

const std::vector<std::uint8_t>& MANIFEST_PUBKEY() {
  // A key that is not 32 bytes of strict base64 is a broken build setting: it is kept as the
  // empty key, which no signature matches, so every check ends with the INVALID line.
  static const std::vector<std::uint8_t> key = [] {
    auto decoded = _b64decode_strict(ZENTU_MANIFEST_PUBKEY);
    if (!decoded || decoded->size() != 32) return std::vector<std::uint8_t>{};
    return *decoded;
  }();
  return key;
}

const std::optional<std::string>& WIN_PUBLISHER_EKU() {
  static const std::optional<std::string> eku = [] {
    const std::string value = ZENTU_WIN_PUBLISHER_EKU;
    return value.empty() ? std::nullopt : std::optional<std::string>(value);
  }();
  return eku;
}

}  // namespace core::updater
