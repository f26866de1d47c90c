#pragma once
// Per-frame telemetry of the car's clips: extraction from the MP4 file, the telemetry CSV file,
// speed samples, GPS points and day GPS logs. The only door to the generated message code.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/telemetry/dashcam.pb.h"
#include "platform/os.h"
#include "util/file.h"
#include "util/sha256.h"

namespace core::telemetry::sei {

using ::SeiMetadata;
using Messages = std::vector<SeiMetadata>;

inline constexpr int SEI_FPS = 36;
inline constexpr std::uint8_t NAL_ID_SEI = 6;
inline constexpr std::uint8_t NAL_SEI_ID_USER_DATA_UNREGISTERED = 5;

// True once the schema is registered (at load, before main).
bool _schema_registered();

// ---------------------------------------------------------------------------------------------
// Extraction

// Random-access reads of one clip. Extraction reads through this layer only, so a test can count
// every byte it asks for.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The length of the data in bytes. Throws std::system_error when it cannot be determined.
  virtual std::uint64_t size() = 0;
  // Reads up to `n` bytes at `offset` into `buf`; fewer only at the end of the data. Throws
  // std::system_error on a read failure.
  virtual std::size_t read_at(std::uint64_t offset, void* buf, std::size_t n) = 0;
  // The same read when all `n` bytes can be had without waiting for the device (the page cache
  // holds them); nothing otherwise, and nothing when the source cannot tell.
  virtual std::optional<std::size_t> read_cached(std::uint64_t offset, void* buf, std::size_t n);
};

// A clip file opened read-only; closed when the object goes away. Throws std::system_error when
// the file cannot be opened.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(const std::filesystem::path& path);
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  std::uint64_t size() override;
  std::size_t read_at(std::uint64_t offset, void* buf, std::size_t n) override;
  std::optional<std::size_t> read_cached(std::uint64_t offset, void* buf, std::size_t n) override;

 private:
  util::File file_;
  bool no_cached_reads_ = false;  // the file system cannot read without waiting
};

// Serves the unit walk from a large window of the data moved forward in order, so that a clip
// that is not in the page cache costs a few large sequential reads instead of one small read per
// unit. Where the cache already holds the bytes, small reads are served from it directly. With a
// hash, every byte from offset 0 to the end passes through the window exactly once and in order
// into it, so the clip's digest needs no read of its own. A window read that fails leaves the
// rest of the walk to exact reads of `inner` (what each step asks for, as without the window).
class WindowSource final : public ByteSource {
 public:
  static constexpr std::size_t WINDOW = 1048576;
  explicit WindowSource(ByteSource& inner, util::sha256::Hasher* hash = nullptr, std::size_t window = WINDOW);
  std::uint64_t size() override;
  std::size_t read_at(std::uint64_t offset, void* buf, std::size_t n) override;
  // With a hash: reads what the walk left of the data into it. Throws std::system_error with the
  // code of the first window read that failed, also of one met during the walk.
  void finish_hash();

 private:
  bool load(std::uint64_t offset);  // false when the read failed
  bool advance();                    // the next window of the hashed stream; false at its end

  ByteSource& inner_;
  util::sha256::Hasher* hash_;
  std::vector<char> buf_;
  std::uint64_t win_off_ = 0;
  std::size_t win_len_ = 0;
  bool at_end_ = false;  // the hashed stream met the end of the data
  bool exact_ = false;   // a window read failed: no more window reads
  std::error_code failure_;
};

// The failure of the mdat search ("mdat atom not found", "truncated extended atom size",
// "invalid MP4 atom size").
class Mp4Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every telemetry message of the clip in stream order. An empty list means no valid telemetry:
// an incomplete container, no usable mdat, a read failure or no telemetry units. Never throws.
Messages extract_sei_messages(const std::string& vid_path);
Messages extract_sei_messages(ByteSource& source, std::size_t window = WindowSource::WINDOW);

// The messages of a clip (exactly those of extract_sei_messages) and the SHA-256 of its bytes,
// taken from the same sequential read. The digest is given only with messages; a read failure of
// the bytes the telemetry did not need is kept in `hash_error` ("cannot read '<path>'").
struct HashedMessages {
  Messages messages;
  std::string sha256;
  std::exception_ptr hash_error;
};
HashedMessages extract_sei_messages_hashed(const std::string& vid_path);

bool _has_moov(ByteSource& source);
// (payload offset, payload size); a size of 0 means "to the end of the file", a negative size
// comes from a declared size below the header's. Throws Mp4Error.
std::pair<std::uint64_t, std::int64_t> _find_mdat(ByteSource& source);

// The SEI user-data units of an mdat payload, one per next() call.
class NalWalker {
 public:
  NalWalker(ByteSource& source, std::uint64_t offset, std::int64_t size);
  // The next whole unit into `unit`; false when the walk has ended.
  bool next(std::string& unit);

 private:
  std::size_t read(std::uint64_t offset, char* out, std::size_t n);

  ByteSource& source_;
  std::uint64_t pos_;
  std::uint64_t end_;  // payload end, or UINT64_MAX when the payload runs to the end of the file
  std::int64_t size_;
  std::uint64_t file_size_;
  std::uint64_t consumed_ = 0;
  bool done_ = false;
  // The few bytes after the last whole unit read, fetched in the same read so that the next
  // unit's length and first two bytes cost no read of their own.
  char ahead_[6] = {};
  std::uint64_t ahead_off_ = 0;
  std::size_t ahead_len_ = 0;
};

std::optional<std::string> _extract_proto_payload(std::string_view nal);
std::string _strip_emulation_prevention_bytes(std::string_view data);

// ---------------------------------------------------------------------------------------------
// Telemetry CSV file

// Writes the header and one line per message, CR LF after every line; the file appears whole or
// not at all (util::file_bytes::replace). Throws std::system_error when the file cannot be
// created or written.
void write_sei_csv(const Messages& messages, const std::filesystem::path& csv_path);
// The CSV text itself (what write_sei_csv writes).
std::string sei_csv_text(const Messages& messages);

// The cell of one field of one message.
std::string _format_field_value(const google::protobuf::FieldDescriptor& field, const SeiMetadata& message);
// The cell of one non-repeated value; `index` selects the element of a repeated field.
std::string _format_scalar_value(const google::protobuf::FieldDescriptor& field, const SeiMetadata& message,
                                 int index = -1);

// ---------------------------------------------------------------------------------------------
// GPS points, speed samples, day logs

struct GpsPoint {
  std::int64_t sys_time = 0;
  std::int64_t time = 0;
  double lat = 0;
  double lon = 0;
  std::int64_t alt = 0;
  double speed = 0;
  std::int64_t climb = 0;
  std::int64_t hor_error = 0;
  std::int64_t ver_error = 0;
  bool operator==(const GpsPoint&) const = default;
};

// One minute (or clip) handed to the GPS sampling: its start in seconds and its messages.
struct TripClip {
  double start = 0;
  const Messages* messages = nullptr;
};

// `value` rounded to two decimals on its exact binary value, ties to even.
double _round2(double value);

std::vector<double> speed_samples_kmh(const Messages& messages);
std::vector<GpsPoint> sample_trip_points(const std::vector<TripClip>& clips);

// The line of a day log without its line end.
std::string _gps_line(const GpsPoint& point);
// Writes one log per local date, returns their paths in date order. Each log appears whole or
// not at all (util::file_bytes::replace). Throws on file-system failures and on times the
// local-time conversion refuses.
std::vector<std::string> write_day_gps_logs(const std::vector<GpsPoint>& points,
                                            const std::filesystem::path& out_dir);
// One day log as written: its path (UTF-8 text) and the size and SHA-256 of the bytes this call
// stored there, which another writer of the same name cannot change under the caller.
struct DayLog {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const DayLog&) const = default;
};
std::vector<DayLog> write_day_gps_logs_hashed(const std::vector<GpsPoint>& points,
                                              const std::filesystem::path& out_dir);
// The same with the text-mode line ends of the given system (CR LF on Windows).
std::vector<DayLog> _write_day_gps_logs_for(const std::vector<GpsPoint>& points, const std::filesystem::path& out_dir,
                                            platform::os::Os os);

}  // namespace core::telemetry::sei
