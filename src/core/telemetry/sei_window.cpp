// The sequential read window of the unit walk, and the cache-only reads it falls back on.
#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/telemetry/sei.h"

namespace core::telemetry::sei {
namespace {

constexpr std::uint64_t MAX_POSITION = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// Windows of a few pages or more start on page boundaries, so that no page is read into two.
constexpr std::uint64_t PAGE = 4096;
constexpr std::size_t CACHED_READ = 256;

}  // namespace

std::optional<std::size_t> ByteSource::read_cached(std::uint64_t, void*, std::size_t) { return std::nullopt; }

std::optional<std::size_t> FileSource::read_cached(std::uint64_t offset, void* buf, std::size_t n) {
  if (no_cached_reads_ || offset > MAX_POSITION - n) return std::nullopt;
  std::error_code error;
  const std::size_t got = file_.read_at_nowait(offset, buf, n, error);
  if (error == std::errc::operation_not_supported) no_cached_reads_ = true;
  // Fewer bytes than asked: the end of the file or a page the cache lacks; the window decides.
  if (error || got != n) return std::nullopt;
  return n;
}

WindowSource::WindowSource(ByteSource& inner, util::sha256::Hasher* hash, std::size_t window)
    : inner_(inner), hash_(hash), buf_(std::max<std::size_t>(window, 1)) {}

std::uint64_t WindowSource::size() { return inner_.size(); }

bool WindowSource::load(std::uint64_t offset) {
  win_off_ = offset;
  win_len_ = 0;
  try {
    win_len_ = inner_.read_at(offset, buf_.data(), buf_.size());
    return true;
  } catch (const std::system_error& e) {
    if (!failure_) failure_ = e.code();
    exact_ = true;
    return false;
  }
}

bool WindowSource::advance() {
  if (at_end_ || exact_) return false;
  if (!load(win_off_ + win_len_)) return false;
  if (win_len_ > 0) hash_->update(buf_.data(), win_len_);
  // The inner source returns fewer bytes only at the end of the data.
  if (win_len_ < buf_.size()) at_end_ = true;
  return win_len_ > 0;
}

std::size_t WindowSource::read_at(std::uint64_t offset, void* buf, std::size_t n) {
  auto* out = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    const std::uint64_t pos = offset + got;
    if (pos >= win_off_ && pos - win_off_ < win_len_) {
      const std::size_t from = static_cast<std::size_t>(pos - win_off_);
      const std::size_t take = std::min(n - got, win_len_ - from);
      std::memcpy(out + got, buf_.data() + from, take);
      got += take;
      continue;
    }
    if (exact_) return got + inner_.read_at(pos, out + got, n - got);
    if (hash_) {
      // The walk only moves forward; the stream follows it window by window, hashing each once.
      if (pos < win_off_) return got + inner_.read_at(pos, out + got, n - got);
      if (!advance() && !exact_) return got;
      continue;
    }
    // Bytes the cache holds: a small read, large enough to serve the steps that follow it in
    // the same place (a unit's header, its body and the next header) without reads of their own.
    const std::size_t want = n - got;
    const std::size_t small = std::min(buf_.size(), CACHED_READ);
    if (want > small) {
      if (const auto cached = inner_.read_cached(pos, out + got, want)) return got + *cached;
    } else if (const auto cached = inner_.read_cached(pos, buf_.data(), small)) {
      win_off_ = pos;
      win_len_ = *cached;
      continue;
    }
    // A position within a window's length past this one continues the stream without a gap;
    // beyond that the walk has moved over more than a window, and the stream moves with it.
    const std::uint64_t end = win_off_ + win_len_;
    const bool follows = win_len_ > 0 && pos >= end && pos - end < buf_.size();
    if (!load(follows ? end : buf_.size() >= 2 * PAGE ? pos - pos % PAGE : pos)) continue;
    if (pos - win_off_ >= win_len_) return got;  // the data ends before `pos`
  }
  return got;
}

void WindowSource::finish_hash() {
  while (advance()) {
  }
  if (failure_) throw std::system_error(failure_);
}

}  // namespace core::telemetry::sei
