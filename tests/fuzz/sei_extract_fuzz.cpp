// Fuzzes the telemetry extraction of clips on the car's drive: the atom walk, the unit walk and
// the payload unwrapping, reading the fuzz bytes as a whole clip through an in-memory source.
// With ZENTU_FUZZ_SEEDS=<folder> the program writes a few small generated clips there and exits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/telemetry/sei.h"
#include "fixtures/clip_generator.h"

namespace sei = core::telemetry::sei;
namespace clips = fixtures::clips;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

class MemorySource final : public sei::ByteSource {
 public:
  MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint64_t size() override { return size_; }
  std::size_t read_at(std::uint64_t offset, void* buf, std::size_t n) override {
    if (offset >= size_) return 0;
    const std::size_t got = std::min<std::size_t>(n, size_ - offset);
    if (got) std::memcpy(buf, data_ + offset, got);
    return got;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

void write_seeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto clip = [](std::size_t frames) {
    clips::ClipOptions o;
    o.frames = clips::track_frames(frames, 52.52, 13.40, 10.0f);
    o.slice_bytes = 24;
    return o;
  };
  struct Seed {
    const char* name;
    clips::ClipOptions options;
  };
  std::vector<Seed> seeds;
  seeds.push_back({"plain", clip(3)});
  seeds.push_back({"moov_first", clip(2)});
  seeds.back().options.layout = clips::Layout::moov_first;
  seeds.push_back({"no_moov", clip(2)});
  seeds.back().options.layout = clips::Layout::no_moov;
  seeds.push_back({"mdat_size_zero", clip(2)});
  seeds.back().options.mdat_size_zero = true;
  seeds.push_back({"large_sizes", clip(2)});
  seeds.back().options.large_sizes = true;
  seeds.push_back({"markers_slices_corrupt", clip(4)});
  seeds.back().options.marker_0x42_count = 3;
  seeds.back().options.slices_per_frame = 2;
  seeds.back().options.corrupt_frames = {1};
  seeds.push_back({"cut", clip(3)});
  seeds.back().options.cut_last_bytes = 50;
  seeds.push_back({"no_telemetry", clip(2)});
  seeds.back().options.no_telemetry = true;
  for (const auto& s : seeds) {
    std::ofstream(dir / s.name, std::ios::binary) << clips::build_clip(s.options);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("ZENTU_FUZZ_SEEDS")) {
    write_seeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemorySource source(data, size);
  const sei::Messages messages = sei::extract_sei_messages(source);
  // The read window is invisible: a window far smaller than any unit gives the same messages.
  MemorySource again(data, size);
  const sei::Messages small_window = sei::extract_sei_messages(again, 3);
  check(small_window.size() == messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    check(small_window[i].SerializeAsString() == messages[i].SerializeAsString());
  }
  if (!messages.empty()) {
    check(sei::_has_moov(source));
    // The CSV text of what was found: every message gives one line after the header.
    const std::string csv = sei::sei_csv_text(messages);
    std::size_t lines = 0;
    for (std::size_t at = csv.find("\r\n"); at != std::string::npos; at = csv.find("\r\n", at + 2)) ++lines;
    check(lines >= messages.size() + 1);
  }
  // The unit-level steps on the raw bytes as one unit.
  const std::string_view unit(reinterpret_cast<const char*>(data), size);
  const std::string stripped = sei::_strip_emulation_prevention_bytes(unit);
  check(stripped.size() <= size);
  if (unit.find(std::string_view("\0\0\3", 3)) == std::string_view::npos) check(stripped == unit);
  if (const auto payload = sei::_extract_proto_payload(unit)) check(payload->size() <= size);
  return 0;
}
