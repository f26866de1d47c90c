#include "core/storage/s3_upload.h"

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <variant>

#include "core/storage/drives.h"
#include "util/path_text.h"
#include "net/http.h"
#include "util/file.h"
#include "util/quoted.h"

namespace core::storage::s3_upload {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNotExternal = "path is not a regular file on an external drive";
constexpr std::chrono::milliseconds kCpuSample{200};
constexpr std::chrono::milliseconds kCpuPause{500};
// Each network step (connecting, each body block, the wait for the answer) may take this long;
// the whole upload has no limit.
constexpr std::chrono::seconds kNetworkStep{1200};
// Bytes the client pulls from the body source per block; each block is one check of the cancel event.
constexpr std::size_t kUploadBlock = 64 * 1024;

UploadResult failure(const std::string& reason) {
  return UploadResult{{"ok", false}, {"reason", reason}};
}

// The path guard's answer for an upload.
std::optional<std::string> guarded_path(const std::string& path, const std::vector<std::string>& roots) {
  return drives::safe_external_path(path, roots, /*regular_file=*/true);
}

std::string os_error_text(const std::error_code& error, const std::string& path) {
  const int err = util::errno_value(error);
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + util::quoted_literal(path);
}

struct Transfer {
  const detail::CancellableReader* body = nullptr;
  std::string reason_phrase;  // of the last status line
  long status = 0;            // of the last status line
  bool answered = false;      // the head of the final answer has arrived
  bool stopped = false;       // and the transfer was ended there on purpose
};

// Whether curl has written the whole body to the connection.
bool body_written(const Transfer& t, const net::Progress& progress) { return progress.sent >= t.body->size(); }

// The answer's body is never read: a server that sends it slowly, or never ends it, would hold
// the upload, its thread and the file's bytes with no cancel able to stop it. So the transfer
// ends at the blank line after the final answer's head, once the whole request body is written;
// a head that arrives earlier (the server answering before the body is in) ends it at the next
// progress call after the last byte is written.
bool read_status_line(Transfer* t, std::string_view data, const net::Progress& progress) {
  const std::string line(data);
  if (line.rfind("HTTP/", 0) == 0) {
    // "HTTP/1.1 403 Forbidden\r\n": the status follows the first blank, the reason phrase the second.
    t->reason_phrase.clear();
    t->status = 0;
    const auto first = line.find(' ');
    const auto second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (first != std::string::npos) t->status = std::strtol(line.c_str() + first + 1, nullptr, 10);
    if (second != std::string::npos) {
      t->reason_phrase = line.substr(second + 1);
      while (!t->reason_phrase.empty() && (t->reason_phrase.back() == '\r' || t->reason_phrase.back() == '\n')) {
        t->reason_phrase.pop_back();
      }
    }
  } else if ((line == "\r\n" || line == "\n") && t->status >= 200) {
    t->answered = true;
    // curl itself stops sending once an error answer has come, so nothing is cut short then.
    if (t->status >= 300 || body_written(*t, progress)) {
      t->stopped = true;
      return false;  // ends the transfer here
    }
  }
  return true;
}

bool on_progress(Transfer* t, const net::Progress& progress) {
  if (t->answered && body_written(*t, progress)) {
    t->stopped = true;
    return false;  // ends the transfer here
  }
  return true;
}

// Sends the PUT. Returns nothing on success, else the failure's text. A cancel found by the body
// source passes on as detail::Cancelled.
std::optional<std::string> send_put(const std::string& url, detail::CancellableReader& body) {
  if (auto refusal = net::url_refusal(url)) return refusal;
  Transfer transfer;
  transfer.body = &body;
  net::Request request;
  request.url = url;
  // Content-Length comes from the declared body size.
  request.headers = {"Content-Type: application/octet-stream"};
  request.tls = &net::SSL_CONTEXT();
  request.http_1_1 = true;
  request.connect_timeout = kNetworkStep;
  request.stall_timeout = kNetworkStep;
  request.put = net::Request::Put{body.size(), kUploadBlock,
                                  [&body](char* out, std::size_t n) { return body.read(out, n); }};
  net::Handlers handlers;
  handlers.on_header = [&](std::string_view line, const net::Progress& p) {
    return read_status_line(&transfer, line, p);
  };
  handlers.on_progress = [&](const net::Progress& p) { return on_progress(&transfer, p); };
  const net::Result result = net::perform(request, handlers);
  if (!result.ok() && !transfer.stopped) return result.error;
  const long status = transfer.stopped ? transfer.status : result.status;
  if (status < 200 || status > 299) {
    std::string text = "HTTP Error " + std::to_string(status);
    if (!transfer.reason_phrase.empty()) text += ": " + transfer.reason_phrase;
    return text;
  }
  return std::nullopt;
}

std::string seconds_text(Clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", std::chrono::duration<double>(d).count());
  return buf;
}

}  // namespace

namespace detail {

Bytes::Bytes(std::size_t capacity) { reserve(capacity); }

Bytes::Bytes(std::string_view text) : Bytes(text.size()) {
  if (!text.empty()) std::memcpy(data(), text.data(), text.size());
  size_ = text.size();
}

void Bytes::Free::operator()(char* p) const { std::free(p); }

namespace {

constexpr std::size_t kHugePage = 2 * 1024 * 1024;

char* allocate(std::size_t capacity) {
#ifdef MADV_HUGEPAGE
  // A large buffer on huge pages: fewer page faults while the file is read into it.
  if (capacity >= kHugePage) {
    const std::size_t rounded = (capacity + kHugePage - 1) / kHugePage * kHugePage;
    char* p = static_cast<char*>(std::aligned_alloc(kHugePage, rounded));
    if (p) ::madvise(p, rounded, MADV_HUGEPAGE);
    return p;
  }
#endif
  return static_cast<char*>(std::malloc(std::max<std::size_t>(capacity, 1)));
}

}  // namespace

void Bytes::reserve(std::size_t capacity) {
  if (capacity <= capacity_ && data_) return;
  char* p = allocate(capacity);
  if (!p) throw std::bad_alloc();
  if (size_ > 0) std::memcpy(p, data_.get(), size_);
  data_.reset(p);
  capacity_ = capacity;
}

std::size_t CancellableReader::read(char* out, std::size_t n) {
  if (cancel_.is_set()) throw Cancelled();
  const std::size_t take = std::min(n, buf_.size() - pos_);
  if (take > 0) std::memcpy(out, buf_.data() + pos_, take);
  pos_ += take;
  sent_ += take;
  return take;
}

FileBytes read_whole_file(const std::string& path) {
  // Regular files only, refused at once: a FIFO (or a device) put at the path after the guard's
  // check would otherwise wait for a writer, beyond any cancel.
  std::error_code error;
  util::File file = util::File::open(util::path_text::from_utf8(path),
                                     {.read = true, .follow_links = false, .regular_only = true}, error);
  if (error == util::FileError::not_regular) return NotRegular{};
  if (error) return os_error_text(error, path);
  const std::uint64_t size = file.size(error);
  if (error) return os_error_text(error, path);
  // Exactly the size the file has now; a file that grew meanwhile is read to its end.
  Bytes bytes(static_cast<std::size_t>(size));
  for (;;) {
    if (bytes.size() == bytes.capacity()) {
      char probe;
      const std::size_t n = file.read(&probe, 1, error);
      if (error) return os_error_text(error, path);
      if (n == 0) break;
      bytes.reserve(std::max<std::size_t>(bytes.capacity() * 2, 64 * 1024));
      bytes.data()[bytes.size()] = probe;
      bytes.set_size(bytes.size() + 1);
      continue;
    }
    const std::size_t n = file.read(bytes.data() + bytes.size(), bytes.capacity() - bytes.size(), error);
    if (error) return os_error_text(error, path);
    if (n == 0) break;
    bytes.set_size(bytes.size() + n);
  }
  return bytes;
}

bool wait_for_cpu(const platform::sysstats::SysStats& stats, double cpu_limit, const util::Event& cancel) {
  for (;;) {
    const double load = stats.cpu_percent(kCpuSample).value_or(0.0);
    if (load <= cpu_limit) return true;
    if (cancel.is_set()) return false;
    std::this_thread::sleep_for(kCpuPause);
  }
}

bool https_proxy_configured() { return !net::system_proxy("https").empty(); }

}  // namespace detail

int cpu_core_count(const platform::sysstats::SysStats& stats) {
  if (const auto physical = stats.cpu_count(false); physical && *physical > 0) return *physical;
  if (const auto logical = stats.cpu_count(true); logical && *logical > 0) return *logical;
  return 4;
}

int cpu_core_count() { return cpu_core_count(platform::sysstats::system_sysstats()); }

UploadResult upload_file(const platform::sysstats::SysStats& stats, const std::string& path,
                         const std::string& presigned_url, const util::Event& cancel_event, double cpu_limit,
                         const std::optional<std::vector<std::string>>& allowed_roots) {
  // The trust store is part of loading the uploader: a missing bundle is a fault, not a result.
  (void)net::SSL_CONTEXT();
  if (cancel_event.is_set()) return failure("cancelled");
  const auto resolved = guarded_path(path, allowed_roots.value_or(std::vector<std::string>{}));
  if (!resolved) return failure(kNotExternal);
  if (!detail::wait_for_cpu(stats, cpu_limit, cancel_event)) return failure("cancelled");

  const auto start = Clock::now();
  std::optional<detail::CancellableReader> body;
  std::optional<std::string> error;
  try {
    detail::FileBytes file = detail::read_whole_file(*resolved);
    if (std::holds_alternative<detail::NotRegular>(file)) return failure(kNotExternal);
    if (auto* err = std::get_if<std::string>(&file)) return failure(*err);
    body.emplace(std::move(std::get<detail::Bytes>(file)), cancel_event);
    error = send_put(presigned_url, *body);
  } catch (const detail::Cancelled&) {
    return failure("cancelled");
  } catch (const std::exception& e) {
    // Running out of memory for a large file, for instance.
    if (!body) return failure(e.what());
    error = e.what();
  }
  if (!error) return UploadResult{{"ok", true}};
  std::string reason = *error + " (after " + std::to_string(body->sent()) + " of " + std::to_string(body->size()) +
                       " bytes, " + seconds_text(Clock::now() - start) + "s";
  if (detail::https_proxy_configured()) reason += ", via system proxy";
  reason += ")";
  return failure(reason);
}

UploadResult upload_file(const std::string& path, const std::string& presigned_url, const util::Event& cancel_event,
                         double cpu_limit, const std::optional<std::vector<std::string>>& allowed_roots) {
  return upload_file(platform::sysstats::system_sysstats(), path, presigned_url, cancel_event, cpu_limit,
                     allowed_roots);
}

}  // namespace core::storage::s3_upload
