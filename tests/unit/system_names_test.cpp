#include "platform/system_names.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/os.h"

namespace {

using platform::os::current_os;
using platform::os::Os;

// The start line carries the description as one word: the system, its version, the machine.
TEST(SystemNames, DescriptionIsOneWordEndingInTheMachine) {
  const std::string machine = platform::system_names::machine();
  const auto description = platform::system_names::description();
  ASSERT_TRUE(description);
  ASSERT_FALSE(machine.empty());
  EXPECT_EQ(description->find(' '), std::string::npos) << *description;
  EXPECT_TRUE(description->ends_with("-" + machine)) << *description;
  if (current_os() == Os::windows) {
    // A version the system really reports: every supported Windows is 6.x or later.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*description, m, std::regex(R"(Windows-(\d+)\.(\d+)\.(\d+)-.+)"))) << *description;
    EXPECT_GE(std::stoi(m[1]), 6) << *description;
    EXPECT_TRUE(machine == "AMD64" || machine == "ARM64") << machine;
  } else if (current_os() == Os::linux_os) {
    EXPECT_TRUE(description->starts_with("Linux-")) << *description;
  }
}

}  // namespace
