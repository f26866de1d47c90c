// Fuzzes the per-minute fusion of telemetry CSV files: the fuzz input holds two or three files
// separated by a 0xFF byte (which no UTF-8 text contains).
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/telemetry/fusion.h"
#include "util/sha256.h"

namespace fusion = core::telemetry::fusion;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const char* const CAMERAS[] = {"front", "left_repeater", "right_repeater"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  std::vector<fusion::SeiInput> inputs;
  std::size_t start = 0;
  while (inputs.size() < 3) {
    const std::size_t cut = inputs.size() == 2 ? std::string_view::npos : all.find('\xff', start);
    inputs.push_back({CAMERAS[inputs.size()], std::string(all.substr(start, cut == std::string_view::npos
                                                                                ? std::string_view::npos
                                                                                : cut - start))});
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  try {
    const fusion::FusedResult result = fusion::fuse_sei_files(inputs);
    check(result.digest.size() == 64);
    check(result.fused_bytes.rfind("version,", 0) == 0);
    // The same inputs fuse to the same bytes.
    check(fusion::fuse_sei_files(inputs).fused_bytes == result.fused_bytes);
  } catch (const core::env::InvalidValueError&) {
    // Not UTF-8, or CSV text the reader refuses: an expected refusal.
  }
  return 0;
}
