#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sysstats.h"
#include "util/event.h"

namespace core::storage::s3_upload {

// {"ok": true} on success, else {"ok": false, "reason": text}.
using UploadResult = nlohmann::ordered_json;

// Physical cores, else logical processors, else 4; read afresh on every call.
int cpu_core_count();
int cpu_core_count(const platform::sysstats::SysStats& stats);

// Uploads one file with a single PUT to `presigned_url` once the system's CPU load is at or below
// `cpu_limit` percent. The file must pass the path guard against `allowed_roots` (none refuses
// every path). Setting `cancel_event` stops the upload while it waits and while it hands over its
// body. Expected failures are results; nothing here throws for them. Safe to call from many
// threads at once with one shared cancel event.
UploadResult upload_file(const std::string& path, const std::string& presigned_url,
                         const util::Event& cancel_event, double cpu_limit = 60,
                         const std::optional<std::vector<std::string>>& allowed_roots = std::nullopt);
// The same with the system statistics injected (tests, benchmarks).
UploadResult upload_file(const platform::sysstats::SysStats& stats, const std::string& path,
                         const std::string& presigned_url, const util::Event& cancel_event,
                         double cpu_limit = 60,
                         const std::optional<std::vector<std::string>>& allowed_roots = std::nullopt);

namespace detail {

// A file's bytes in memory: allocated without being zero-filled first, and for large files in
// huge pages where the system offers them, since touching every small page of a clip-sized
// buffer costs more than the transfer on a loaded machine.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::size_t capacity);
  explicit Bytes(std::string_view text);  // a copy, for tests
  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  void set_size(std::size_t n) { size_ = n; }  // n <= capacity
  // Grows the capacity, keeping the bytes held.
  void reserve(std::size_t capacity);

 private:
  struct Free {
    void operator()(char* p) const;
  };
  std::unique_ptr<char, Free> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Raised only by the body source when it finds the cancel event set; caught only by upload_file.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("cancelled") {}
};

// The request body: the file's bytes in memory, handed out block by block. Every read checks the
// cancel event first, the final empty read included.
class CancellableReader {
 public:
  CancellableReader(Bytes buf, const util::Event& cancel) : buf_(std::move(buf)), cancel_(cancel) {}
  bool readable() const { return true; }
  // Copies up to `n` bytes into `out` and returns how many; 0 once exhausted.
  std::size_t read(char* out, std::size_t n);
  std::size_t size() const { return buf_.size(); }
  std::size_t sent() const { return sent_; }

 private:
  Bytes buf_;
  std::size_t pos_ = 0;
  const util::Event& cancel_;
  std::size_t sent_ = 0;
};

// The file's bytes, or NotRegular when the open file is no regular file, or the system's error
// text. Opens without following a final link and checks the open file itself, so a file swapped
// for a link or a folder after the path guard's check is not read.
struct NotRegular {};
using FileBytes = std::variant<Bytes, NotRegular, std::string>;
FileBytes read_whole_file(const std::string& path);

// The CPU gate: true once a 0.2-second measurement is at or below `cpu_limit`, false when the
// cancel event is found set while waiting. A measurement that cannot be taken counts as 0.
bool wait_for_cpu(const platform::sysstats::SysStats& stats, double cpu_limit, const util::Event& cancel);

// True when the environment names a proxy for HTTPS (https_proxy, HTTPS_PROXY, all_proxy,
// ALL_PROXY), which is what adds ", via system proxy" to a failure.
bool https_proxy_configured();

}  // namespace detail

}  // namespace core::storage::s3_upload
