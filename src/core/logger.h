#pragma once
#include <string>
#include <string_view>

namespace core {

// A writer of diagnostic-log lines under one tag ("[updater] "; may be empty). Every message is
// masked by logsafe::redact before it goes anywhere, so no writer can leak a secret by forgetting
// to. With Echo::standard_output the tagged line is also written to standard output. Calling it
// never throws: a line that cannot be written is lost and the caller goes on.
class Logger {
 public:
  enum class Echo { none, standard_output };

  constexpr explicit Logger(std::string_view tag, Echo echo = Echo::none) : tag_(tag), echo_(echo) {}

  void operator()(const std::string& message) const noexcept;

 private:
  std::string_view tag_;
  Echo echo_;
};

}  // namespace core
