// Fuzzes the readers of the record files in the data folder and of the session kept in the
// credential vault: whatever the bytes, the upload history reads as a list, the pending-deletion
// flag as an object or nothing, and the session (header plus chunks) as an object or nothing.
// The first byte picks the reader; for the session, NUL bytes split the header from the chunks.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/deletion_pending.h"
#include "core/history.h"
#include "core/paths.h"
#include "core/session_store.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Holds the session's entries for one input; the store finds a Secret Service back end.
class MemoryVault : public platform::vault::Vault {
 public:
  std::map<std::string, std::string> entries;
  platform::vault::Backend current_backend() override {
    return {platform::vault::Kind::secret_service_libsecret, "memory", {}};
  }
  std::optional<std::string> read(const platform::vault::Backend&, const std::string& service,
                                  const std::string&) override {
    const auto it = entries.find(service);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  void write(const platform::vault::Backend&, const std::string& service, const std::string&,
             const std::string& text) override {
    entries[service] = text;
  }
  bool remove(const platform::vault::Backend&, const std::string& service, const std::string&) override {
    return entries.erase(service) == 1;
  }
};

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A home of its own, so the real data folder is never touched.
  static const std::string home =
      (std::filesystem::temp_directory_path() / ("zentu-records-fuzz-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(std::filesystem::path(home) / core::paths::DIR_NAME);
  setenv("HOME", home.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto dir = core::paths::data_dir();
  switch (data[0] % 3) {
    case 0: {
      write_file(dir / "upload_history.json", bytes);
      check(core::history::load_history().is_array());
      break;
    }
    case 1: {
      write_file(dir / "deletion_pending.json", bytes);
      const auto flag = core::deletion_pending::get_deletion_pending();
      if (flag) check(flag->is_object());
      break;
    }
    case 2: {
      MemoryVault vault;
      std::size_t start = 0;
      for (int part = -1; start <= bytes.size(); ++part) {
        const std::size_t cut = std::min(bytes.find('\0', start), bytes.size());
        const std::string text(bytes.substr(start, cut - start));
        vault.entries[part < 0 ? std::string(core::session_store::SERVICE) : core::session_store::_chunk_service(part)] =
            text;
        start = cut + 1;
      }
      const auto session = core::session_store::load_session(vault);
      if (session) check(session->is_object());
      break;
    }
  }
  return 0;
}
