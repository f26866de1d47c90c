// Small value rules of the self-update that the server tests cannot reach.
#include <gtest/gtest.h>

#include "core/env.h"
#include "core/updater/updater.h"
#include "core/updater/internal.h"
#include "platform/os.h"
#include "support/test_env.h"

namespace {

namespace up = core::updater;

// The length stays text from input to result, so a value too wide for a 64-bit integer passes
// through unchanged. Outer white space, a leading plus and leading zeros are dropped ("007" gives
// "7", "-0" gives "0"), while a minus before a non-zero number is kept. A sign without digits, or
// a blank between digits, gives nullopt.
TEST(ContentLength, DecimalWithWhiteSpaceAndSign) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"10", "10"},   {" 10 ", "10"},     {"\t+10\r\n", "10"}, {"007", "7"},     {"-5", "-5"},
      {"-0", "0"},    {"10.0", std::nullopt}, {"1e3", std::nullopt}, {"ten", std::nullopt},
      {"+", std::nullopt}, {"1 0", std::nullopt}, {"99999999999999999999999", "99999999999999999999999"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(up::_content_length_number(raw), want) << raw;
}

TEST(ChannelNames, PlatformKeysAndAnInvalidEnvironment) {
  const bool windows = platform::os::current_os() == platform::os::Os::windows;
  EXPECT_EQ(up::platform_key(), windows ? "win" : "linux");
  EXPECT_EQ(up::manifest_key(), windows ? "win64" : "linux");
  testsupport::TempHome home;
  testsupport::ScopedEnv env{"CORVAZ_ENV", "qa"};
  // Nullopt leaves the variable unset, so the invalid environment name is met without a URL
  // override in play.
  testsupport::ScopedEnv url{"CORVAZ_UPDATE_URL", std::nullopt};
  EXPECT_THROW(up::check("1.0.0"), core::env::InvalidValueError);
}

// The system is a parameter here, so one build can check the keys of all four. Of these rows only
// macOS puts the given architecture into its manifest key: "arm64" yields "mac-arm64", while
// Windows stays "win64".
TEST(ChannelNames, KeysOfEachSystem) {
  using platform::os::Os;
  const struct {
    Os os;
    const char* platform;
    const char* manifest;
  } cases[] = {
      {Os::linux_os, "linux", "linux"},
      {Os::windows, "win", "win64"},
      {Os::macos, "mac", "mac-arm64"},
      {Os::other, "linux", "linux"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(up::_platform_key_for(c.os), c.platform) << c.platform;
    EXPECT_EQ(up::_manifest_key_for(c.os, "arm64"), c.manifest) << c.manifest;
  }
}

// The test build names no update server and carries no key, as a default build does.
TEST(ChannelNames, ABuildWithoutKeyOrServerHasNoChannel) {
  testsupport::TempHome home;
  const std::vector<std::uint8_t> key(32, 7);
  struct Case {
    std::vector<std::uint8_t> key;
    std::optional<std::string> url_variable, env;
    std::optional<std::string> reason;
  };
  // The first row has a URL but no key, so a missing key is enough on its own to refuse the
  // channel. A nullopt reason means that nothing is reported.
  const std::vector<Case> cases = {
      {{}, "https://u.example/chan", "prod", "this build has no update channel (it carries no manifest signing key)"},
      {key, std::nullopt, "stage", "this build has no update channel (it names no update server for the stage environment)"},
      {key, "", "dev", "this build has no update channel (it names no update server for the dev environment)"},
      {key, "https://u.example/chan", "prod", std::nullopt},
      {key, std::nullopt, "qa", std::nullopt},  // the check reports the invalid environment itself
  };
  // The condition that skips a row tests for an expected reason first, so at() is never asked
  // about "qa", a name the map may not hold.
  for (const auto& c : cases) {
    // A test build made with release URLs has a server in every environment.
    if (c.reason && !c.key.empty() && !up::UPDATE_BASE_URLS().at(*c.env).empty()) continue;
    testsupport::ScopedEnv url{"CORVAZ_UPDATE_URL", c.url_variable};
    testsupport::ScopedEnv env{"CORVAZ_ENV", c.env};
    EXPECT_EQ(up::_no_channel_reason(c.key), c.reason) << c.url_variable.value_or("(unset)") << " " << c.env.value_or("");
  }
}

}  // namespace
