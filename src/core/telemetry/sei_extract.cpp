// The MP4 atom walk, the NAL unit walk and the payload unwrapping of the telemetry units.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

#include "util/path_text.h"
#include "core/telemetry/sei.h"

namespace core::telemetry::sei {
namespace {

// Pulls telemetry messages out of an MP4 clip. The top-level atoms are walked first to confirm a
// moov atom and to locate the mdat payload; NalWalker then steps through the length-prefixed units
// there and yields the ones that may hold telemetry. Each of these is unwrapped, freed of its 0x03
// escape bytes and parsed as protobuf. The atom walks read the source directly while the unit walk
// reads through a WindowSource, which can also hash the file as it passes. Read and format errors
// travel as exceptions up to collect, which turns them into an empty list.
constexpr std::uint64_t MAX_POSITION = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::uint32_t be32(const unsigned char* p) {
  // Big-endian: the bytes 00 00 01 02 give 258. The first three are widened before the shift, so a
  // high bit in p[0] does not land in the sign bit of an int.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint64_t be64(const unsigned char* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

// A move forward that the file position cannot express counts as a read failure.
std::uint64_t advance(std::uint64_t pos, std::uint64_t by) {
  // Testing `by` first keeps MAX_POSITION - by from wrapping below zero in the second test.
  if (by > MAX_POSITION || pos > MAX_POSITION - by) throw std::system_error(EOVERFLOW, std::generic_category());
  return pos + by;
}

}  // namespace

FileSource::FileSource(const std::filesystem::path& path) {
  std::error_code error;
  // Clips are read front to back: a larger read-ahead. Only regular files: a FIFO on the drive
  // would hold the open until some writer came.
  file_ = util::File::open(path, {.read = true, .regular_only = true, .sequential = true}, error);
  if (error) throw std::system_error(error, "cannot open '" + util::path_text::to_utf8(path) + "'");
}

std::uint64_t FileSource::size() {
  std::error_code error;
  const std::uint64_t size = file_.size(error);
  if (error) throw std::system_error(error, "cannot stat clip");
  // A folder opens read-only on Linux but cannot be read: the read reports it.
  return size;
}

std::size_t FileSource::read_at(std::uint64_t offset, void* buf, std::size_t n) {
  // An offset beyond the signed range reads as the end of the data, not as an error.
  if (offset > MAX_POSITION) return 0;
  std::error_code error;
  const std::size_t got = file_.read_at(offset, buf, n, error);
  if (error) throw std::system_error(error, "cannot read clip");
  return got;
}

bool _has_moov(ByteSource& source) {
  const std::uint64_t file_size = source.size();
  std::uint64_t offset = 0;
  unsigned char header[8];
  while (offset + 8 <= file_size) {
    if (source.read_at(offset, header, 8) < 8) return false;
    // The name is tested before the size, so a moov atom counts even if its own size field is
    // unusable.
    if (std::memcmp(header + 4, "moov", 4) == 0) return true;
    std::uint64_t size = be32(header);
    // A size of 1 means that the real size follows the name as 64 bits.
    if (size == 1) {
      if (file_size - offset - 8 < 8) return false;
      unsigned char ext[8];
      if (source.read_at(offset + 8, ext, 8) < 8) return false;
      size = be64(ext);
    }
    // At least 8 guarantees that the walk progresses, and the upper limit keeps offset within
    // file_size, so the subtractions above cannot wrap. An atom of size 0, which runs to the end
    // of the file, also stops here, since nothing can follow it.
    if (size < 8 || size > file_size - offset) return false;
    offset += size;
  }
  return false;
}

// Returns where the mdat payload starts and how long it is. An atom at 40 with size 100 gives {48,
// 92}, or {56, 84} if the size came in the extended form. Length 0 stands for "up to the end of
// the data".
std::pair<std::uint64_t, std::int64_t> _find_mdat(ByteSource& source) {
  std::uint64_t pos = 0;
  unsigned char header[8];
  for (;;) {
    if (source.read_at(pos, header, 8) < 8) throw Mp4Error("mdat atom not found");
    pos += 8;
    std::uint64_t atom_size = be32(header);
    std::uint64_t header_size = 8;
    if (atom_size == 1) {
      unsigned char ext[8];
      if (source.read_at(pos, ext, 8) < 8) throw Mp4Error("truncated extended atom size");
      pos += 8;
      atom_size = be64(ext);
      header_size = 16;
    }
    // This comes before the size check below, so an mdat size smaller than its header gives a
    // negative length, which NalWalker takes as nothing to walk.
    if (std::memcmp(header + 4, "mdat", 4) == 0) {
      if (atom_size == 0) return {pos, 0};
      if (atom_size > MAX_POSITION) return {pos, std::numeric_limits<std::int64_t>::max()};
      return {pos, static_cast<std::int64_t>(atom_size) - static_cast<std::int64_t>(header_size)};
    }
    // Without this the subtraction in the next step would wrap to a huge distance. It also rejects
    // a size of 0 on an atom other than mdat.
    if (atom_size < header_size) throw Mp4Error("invalid MP4 atom size");
    pos = advance(pos, atom_size - header_size);
  }
}

NalWalker::NalWalker(ByteSource& source, std::uint64_t offset, std::int64_t size)
    : source_(source),
      pos_(offset),
      end_(size > 0 ? offset + static_cast<std::uint64_t>(size) : std::numeric_limits<std::uint64_t>::max()),
      size_(size),
      file_size_(source.size()),
      done_(size < 0) {
  // Replaces an end that would lie past the largest file position, such as the one from the
  // clamped length of _find_mdat.
  if (size > 0 && static_cast<std::uint64_t>(size) > MAX_POSITION - offset) end_ = MAX_POSITION;
}

std::size_t NalWalker::read(std::uint64_t offset, char* out, std::size_t n) {
  if (offset >= ahead_off_ && offset + n <= ahead_off_ + ahead_len_) {
    std::memcpy(out, ahead_ + (offset - ahead_off_), n);
    return n;
  }
  if (n == 4) {
    // A unit's length: fetch the unit's first two bytes along with it, where they lie within the
    // payload. A unit of length 0 or 1 at its end has no such bytes, and what follows the mdat
    // may not be readable at all.
    ahead_off_ = offset;
    const std::size_t want = offset < end_ && end_ - offset >= sizeof ahead_ ? sizeof ahead_ : n;
    ahead_len_ = source_.read_at(offset, ahead_, want);
    const std::size_t got = ahead_len_ < n ? ahead_len_ : n;
    std::memcpy(out, ahead_, got);
    return got;
  }
  return source_.read_at(offset, out, n);
}

// Yields the next matching unit including its two header bytes, without its length prefix. pos_ is
// the read position and consumed_ the bytes of finished units, prefixes included; a size_ of 0
// lifts the byte limit, and the walk then runs until a read comes up short.
bool NalWalker::next(std::string& unit) {
  while (!done_ && (size_ == 0 || consumed_ < static_cast<std::uint64_t>(size_))) {
    char len_bytes[4];
    if (read(pos_, len_bytes, 4) < 4) break;
    const std::uint64_t length = be32(reinterpret_cast<unsigned char*>(len_bytes));
    pos_ = advance(pos_, 4);
    // Too short to hold the two header bytes. At most one byte is skipped.
    if (length < 2) {
      pos_ += length;
      consumed_ += 4 + length;
      continue;
    }
    char head[2];
    if (read(pos_, head, 2) < 2) break;
    pos_ += 2;
    // The low five bits of the first byte are the H.264 unit type; the upper bits do not matter
    // here.
    const auto type = static_cast<unsigned char>(head[0]) & 0x1F;
    if (type != NAL_ID_SEI || static_cast<unsigned char>(head[1]) != NAL_SEI_ID_USER_DATA_UNREGISTERED) {
      // Only the position moves, so the body of an unwanted unit, usually picture data, is not
      // requested.
      pos_ = advance(pos_, length - 2);
      consumed_ += 4 + length;
      continue;
    }
    // A unit cut off by the end of the file ends the walk without being read.
    if (length - 2 > file_size_ || pos_ > file_size_ - (length - 2)) break;
    // The length is now known to fit in the file, so a corrupt prefix cannot make the resize below
    // ask for up to 4 GiB.
    const std::size_t rest = static_cast<std::size_t>(length - 2);
    // The next unit's length and first two bytes come in the same read, within the payload.
    std::size_t extra = 0;
    if (pos_ + rest < end_) {
      const std::uint64_t left = end_ - (pos_ + rest);
      extra = left < sizeof ahead_ ? static_cast<std::size_t>(left) : sizeof ahead_;
    }
    unit.resize(2 + rest + extra);
    unit[0] = head[0];
    unit[1] = head[1];
    const std::size_t got = source_.read_at(pos_, unit.data() + 2, rest + extra);
    if (got < rest) break;
    // What was read past this unit starts exactly at the new pos_, so the next call can take its
    // length and header from ahead_. Near the end of the data ahead_len_ may be short or 0, and
    // read() then goes back to the source.
    ahead_off_ = pos_ + rest;
    ahead_len_ = got - rest;
    std::memcpy(ahead_, unit.data() + 2 + rest, ahead_len_);
    unit.resize(2 + rest);
    pos_ += rest;
    consumed_ += 4 + length;
    return true;
  }
  // Makes the end permanent: later calls return false without reading.
  done_ = true;
  return false;
}

std::optional<std::string> _extract_proto_payload(std::string_view nal) {
  if (nal.size() < 2) return std::nullopt;
  // From index 3 a run of 0x42, possibly empty, must lead to 0x69; another byte rejects the unit.
  // The payload lies between that 0x69 and the unit's last byte, which is left out. In a 10-byte
  // unit with 0x69 at index 5, bytes 6 to 8 are returned. The loop bound keeps the substr length
  // from wrapping below zero.
  for (std::size_t i = 3; i + 2 <= nal.size(); ++i) {
    const auto c = static_cast<unsigned char>(nal[i]);
    if (c == 0x42) continue;
    if (c == 0x69) return _strip_emulation_prevention_bytes(nal.substr(i + 1, nal.size() - 1 - (i + 1)));
    return std::nullopt;
  }
  return std::nullopt;
}

std::string _strip_emulation_prevention_bytes(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  // Copied in runs up to each 0x03; `zeros` counts the zero bytes that end the output since the
  // last dropped byte (two are enough to drop a 0x03).
  std::size_t zeros = 0;
  std::size_t i = 0;
  while (i < data.size()) {
    const void* hit = std::memchr(data.data() + i, 0x03, data.size() - i);
    const std::size_t j = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - data.data()) : data.size();
    if (j > i) {
      out.append(data.data() + i, j - i);
      std::size_t t = j;
      while (t > i && data[t - 1] == '\0') --t;
      zeros = t == i ? std::min<std::size_t>(zeros + (j - i), 2) : std::min<std::size_t>(j - t, 2);
    }
    if (j == data.size()) break;
    // 00 00 03 01 becomes 00 00 01, while in 00 03 01 the 0x03 follows a single zero and stays.
    if (zeros < 2) out.push_back('\x03');
    // The count restarts whether the 0x03 was kept or dropped, so in 00 00 03 03 only the first
    // 0x03 goes.
    zeros = 0;
    i = j + 1;
  }
  return out;
}

namespace {

// The clip's messages: the atom walks read a few headers of `source` itself, the unit walk goes
// through `walk`. Any failure gives the empty list, never a partial one.
Messages collect(ByteSource& source, ByteSource& walk) {
  if (!_schema_registered()) return {};
  try {
    Messages result;
    if (!_has_moov(source)) return {};
    const auto [offset, size] = _find_mdat(source);
    NalWalker walker(walk, offset, size);
    std::string unit;
    while (walker.next(unit)) {
      const std::optional<std::string> payload = _extract_proto_payload(unit);
      // An empty payload would parse successfully as a message of defaults, and ParseFromArray
      // takes its size as an int.
      if (!payload || payload->empty() || payload->size() > static_cast<std::size_t>(INT_MAX)) continue;
      SeiMetadata& message = result.emplace_back();
      // Parsed in place to avoid a copy. A unit that fails to parse is removed on its own and the
      // walk continues.
      if (!message.ParseFromArray(payload->data(), static_cast<int>(payload->size()))) result.pop_back();
    }
    return result;
  } catch (const std::system_error&) {
    return {};
  } catch (const Mp4Error&) {
    return {};
  } catch (const std::bad_alloc&) {
    return {};
  } catch (const std::length_error&) {
    return {};
  }
}

}  // namespace

Messages extract_sei_messages(ByteSource& source, std::size_t window) {
  try {
    // The window buffer is allocated here, outside collect, hence the separate catch. The null
    // hasher leaves hashing off.
    WindowSource walk(source, nullptr, window);
    return collect(source, walk);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

Messages extract_sei_messages(const std::string& vid_path) {
  try {
    FileSource source(util::path_text::from_utf8(vid_path));
    return extract_sei_messages(source);
  } catch (const std::system_error&) {
    return {};
  } catch (const std::bad_alloc&) {
    return {};
  }
}

HashedMessages extract_sei_messages_hashed(const std::string& vid_path) {
  HashedMessages out;
  try {
    FileSource source(util::path_text::from_utf8(vid_path));
    util::sha256::Hasher hash;
    WindowSource walk(source, &hash);
    out.messages = collect(source, walk);
    if (out.messages.empty()) return out;
    try {
      walk.finish_hash();
      out.sha256 = hash.hex();
    } catch (const std::system_error& e) {
      out.hash_error = std::make_exception_ptr(std::system_error(e.code(), "cannot read '" + vid_path + "'"));
    }
    return out;
  } catch (const std::system_error&) {
    return {};
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace core::telemetry::sei
