// Small value rules of the self-update that the server tests cannot reach.
#include <gtest/gtest.h>

#include "core/env.h"
#include "core/updater.h"
#include "core/updater/internal.h"
#include "support/test_env.h"

namespace {

namespace up = core::updater;

TEST(ContentLength, DecimalWithWhiteSpaceAndSign) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"10", "10"},   {" 10 ", "10"},     {"\t+10\r\n", "10"}, {"007", "7"},     {"-5", "-5"},
      {"-0", "0"},    {"10.0", std::nullopt}, {"1e3", std::nullopt}, {"ten", std::nullopt},
      {"+", std::nullopt}, {"1 0", std::nullopt}, {"99999999999999999999999", "99999999999999999999999"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(up::_content_length_number(raw), want) << raw;
}

TEST(ChannelNames, PlatformKeysAndAnInvalidEnvironment) {
  EXPECT_EQ(up::platform_key(), "linux");
  EXPECT_EQ(up::manifest_key(), "linux");
  testsupport::TempHome home;
  testsupport::ScopedEnv env{"CORVAZ_ENV", "qa"};
  testsupport::ScopedEnv url{"CORVAZ_UPDATE_URL", std::nullopt};
  EXPECT_THROW(up::check("1.0.0"), core::env::InvalidValueError);
}

}  // namespace
