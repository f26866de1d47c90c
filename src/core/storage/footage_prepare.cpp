#include "core/storage/footage_prepare.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "core/env.h"
#include "core/paths.h"
#include "core/storage/drives.h"
#include "util/path_text.h"
#include "util/file_bytes.h"
#include "core/storage/footage.h"
#include "core/storage/fs_ops.h"
#include "core/telemetry/fusion.h"
#include "core/telemetry/sei.h"
#include "util/decimal_integer.h"
#include "util/sha256.h"

namespace core::storage::footage {
namespace {

using core::env::InvalidValueError;
namespace sfs = std::filesystem;
namespace path_text = util::path_text;
namespace sei = core::telemetry::sei;
namespace fusion = core::telemetry::fusion;

// One clip of a minute whose telemetry could be read.
struct KeptClip {
  std::string camera;
  std::string path;  // as the guard resolved it
  fs::Status status;
  sei::Messages messages;
  std::string sha256;  // of the clip's bytes, from the read that gave the messages
  std::exception_ptr hash_error;
};

const json& member(const json& record, const char* key, const char* what) {
  if (!record.is_object() || !record.contains(key)) {
    throw InvalidValueError(std::string(what) + " without \"" + key + "\"");
  }
  return record.at(key);
}

const std::string& text_member(const json& record, const char* key, const char* what) {
  const json& value = member(record, key, what);
  if (!value.is_string()) throw InvalidValueError(std::string(what) + " \"" + key + "\" must be text");
  return value.get_ref<const std::string&>();
}

// The hour of a minute stem, its 12th and 13th characters read as a decimal integer (blanks
// around it and a sign allowed).
int stem_hour(const std::string& stem) {
  const std::string part = stem.size() > 11 ? stem.substr(11, 2) : std::string();
  const auto number = util::parse_decimal_integer(part);
  if (!number) throw InvalidValueError("not a decimal integer: '" + part + "'");
  return (number->negative ? -1 : 1) * std::stoi(number->digits);
}

// The mean as an exactly rounded sum would give it (compensated summation).
double mean(const std::vector<double>& values) {
  double sum = 0, compensation = 0;
  for (const double v : values) {
    const double t = sum + v;
    compensation += std::fabs(sum) >= std::fabs(v) ? (sum - t) + v : (v - t) + sum;
    sum = t;
  }
  return (sum + compensation) / static_cast<double>(values.size());
}

// The name with its last extension removed (leading dots never start one).
std::string without_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || name.find_first_not_of('.') >= dot) return name;
  return name.substr(0, dot);
}

std::string file_name(const std::string& path) { return path_text::to_utf8(path_text::from_utf8(path).filename()); }

// `name` in the folder `folder`, both UTF-8 text.
std::string in_folder(const std::string& folder, const std::string& name) {
  return path_text::to_utf8(path_text::from_utf8(folder) / path_text::from_utf8(name));
}

json item(const std::string& path, std::uint64_t size, const char* type, const json& ts) {
  json it = _eligible_item(file_name(path), path, size, type, 0);
  it["ts"] = ts;
  return it;
}

// What the preparation needs of one clip entry: the guarded path, its file status, and its
// messages with the hash of its bytes.
struct ClipRead {
  std::optional<std::string> guarded;
  std::optional<fs::Status> status;
  sei::HashedMessages scan;
};

// Reads the page's clips on a few helper threads, in page order and a bounded number of clips
// ahead of the minute being judged, so that the drive keeps streaming while earlier minutes are
// judged and staged. Each clip is read once, front to back: its telemetry and the hash of its
// bytes come from the same read. The caller takes the outcomes in page order; a failure belongs
// to its clip and is raised when that clip is taken. Every thread is joined when the object goes
// away.
class ClipReads {
 public:
  // Throws the system's refusal when a helper thread cannot be started, once the helpers that
  // did start have been stopped and joined.
  ClipReads(std::vector<std::string> paths, const std::vector<std::string>& roots, ClipScanner scan,
            const ThreadStarter& start_thread)
      : paths_(std::move(paths)), roots_(roots), scan_(scan), reads_(paths_.size()), errors_(paths_.size()),
        done_(paths_.size(), false) {
    const std::size_t workers = std::min<std::size_t>(paths_.size(), THREADS);
    workers_.reserve(workers);
    try {
      for (std::size_t w = 0; w < workers; ++w) workers_.push_back(start_thread([this] { run(); }));
    } catch (...) {
      stop_and_join();
      throw;
    }
  }
  ~ClipReads() { stop_and_join(); }
  ClipReads(const ClipReads&) = delete;
  ClipReads& operator=(const ClipReads&) = delete;

  // The outcome of the next clip in page order.
  ClipRead take_next() {
    std::unique_lock lock(mutex_);
    const std::size_t i = taken_;
    changed_.wait(lock, [&] { return done_[i]; });
    taken_ = i + 1;
    changed_.notify_all();
    if (errors_[i]) std::rethrow_exception(errors_[i]);
    return std::move(reads_[i]);
  }

 private:
  static constexpr std::size_t THREADS = PREPARE_HELPER_THREADS;
  // Clips read ahead of the one taken last; their messages are held until taken.
  static constexpr std::size_t AHEAD = 2 * THREADS;

  void stop_and_join() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || next_ >= paths_.size() || next_ < taken_ + AHEAD; });
      if (stop_ || next_ >= paths_.size()) return;
      const std::size_t i = next_++;
      lock.unlock();
      ClipRead read;
      std::exception_ptr error;
      try {
        read = read_clip(paths_[i]);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      reads_[i] = std::move(read);
      errors_[i] = error;
      done_[i] = true;
      changed_.notify_all();
    }
  }

  ClipRead read_clip(const std::string& path) const {
    ClipRead read;
    read.guarded = drives::safe_external_path(path, roots_, true);
    if (!read.guarded) return read;
    read.status = fs::stat(*read.guarded, true);
    if (!read.status) return read;
    read.scan = scan_(*read.guarded);
    return read;
  }

  const std::vector<std::string> paths_;
  const std::vector<std::string>& roots_;
  const ClipScanner scan_;
  std::vector<ClipRead> reads_;
  std::vector<std::exception_ptr> errors_;
  std::vector<bool> done_;
  std::size_t next_ = 0, taken_ = 0;
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> workers_;  // last: started once everything above exists
};

// The clip paths of the page in order, as far as the minutes are well formed: the list stops
// where the preparation itself will fail.
std::vector<std::string> page_clip_paths(const json& minutes) {
  std::vector<std::string> paths;
  if (!minutes.is_array()) return paths;
  for (const json& minute : minutes) {
    if (!minute.is_object() || !minute.contains("clips") || !minute.at("clips").is_array()) break;
    for (const json& entry : minute.at("clips")) {
      if (!entry.is_object() || !entry.contains("path") || !entry.at("path").is_string()) return paths;
      paths.push_back(entry.at("path").get<std::string>());
    }
  }
  return paths;
}

std::int64_t local_midnight(const std::string& log_name) {
  const auto day = parse_date(std::string_view(log_name).substr(0, std::min<std::size_t>(10, log_name.size())));
  if (!day) throw InvalidValueError("day log name without a date: " + log_name);
  WallTime w;
  w.year = static_cast<int>(day->year());
  w.month = static_cast<int>(static_cast<unsigned>(day->month()));
  w.day = static_cast<int>(static_cast<unsigned>(day->day()));
  return local_to_epoch(w);
}

// What the call has gathered so far, in the terms of the PreparedSet record.
struct PreparedSet {
  json clips = json::array(), sei = json::array(), fused = json::array(), verdicts = json::array();
  std::vector<sei::GpsPoint> points;  // of every judged minute, for the day logs
  std::int64_t no_valid_sei = 0, dropped_minutes = 0;

  json record(json gps) {
    json result;
    result["clips"] = std::move(clips);
    result["sei"] = std::move(sei);
    result["fused"] = std::move(fused);
    result["gps"] = std::move(gps);
    result["no_valid_sei"] = no_valid_sei;
    result["dropped_minutes"] = dropped_minutes;
    result["verdicts"] = std::move(verdicts);
    return result;
  }
};

// The clips of one minute with their telemetry, or nothing when any clip failed or the minute
// has none: a minute without clips has nothing to be judged on, so it is dropped like a failed
// one. Every clip is tried, also after one has failed; those without telemetry are counted.
std::optional<std::vector<KeptClip>> read_minute_clips(const json& minute, ClipReads& reads,
                                                       std::int64_t& no_valid_sei) {
  const json& clip_entries = member(minute, "clips", "minute");
  if (!clip_entries.is_array()) throw InvalidValueError("minute \"clips\" must be a list");
  std::vector<KeptClip> kept;
  int failures = 0;
  for (const json& entry : clip_entries) {
    text_member(entry, "path", "clip entry");
    ClipRead read = reads.take_next();
    if (!read.guarded || !read.status) {
      ++failures;
      continue;
    }
    if (read.scan.messages.empty()) {
      ++no_valid_sei;
      ++failures;
      continue;
    }
    kept.push_back({text_member(entry, "camera", "clip entry"), *read.guarded, *read.status,
                    std::move(read.scan.messages), std::move(read.scan.sha256), read.scan.hash_error});
  }
  if (failures > 0 || kept.empty()) return std::nullopt;
  return kept;
}

// The minute's telemetry source: the last front clip, else the first clip.
const KeptClip& telemetry_source(const std::vector<KeptClip>& kept) {
  const KeptClip* source = &kept.front();
  for (const auto& k : kept) {
    if (k.camera == "front") source = &k;
  }
  return *source;
}

// The minute's verdict record {"minute","eligible","row_count","samples_kmh","avg_speed_kmh","hour"}.
json judge_minute(const std::string& stem, const KeptClip& source, const Limits& limits) {
  const auto row_count = static_cast<std::int64_t>(source.messages.size());
  const std::vector<double> samples = sei::speed_samples_kmh(source.messages);
  const double avg = sei::_round2(mean(samples));
  const int hour = stem_hour(stem);
  const bool night = hour >= limits.night_start_time || hour < limits.night_end_time;
  const bool eligible = static_cast<double>(row_count) >= limits.min_sei_rows_per_minute && !night &&
                        avg >= limits.min_speed_kmh && avg <= limits.max_speed_kmh;
  json verdict;
  verdict["minute"] = stem;
  verdict["eligible"] = eligible;
  verdict["row_count"] = row_count;
  verdict["samples_kmh"] = samples;
  verdict["avg_speed_kmh"] = avg;
  verdict["hour"] = hour;
  return verdict;
}

// Stages one clip of an eligible minute: its upload item and its telemetry file. Gives the
// telemetry file's bytes for the minute's fusion.
fusion::SeiInput stage_clip(const KeptClip& k, const std::string& stem, const json& ts, const std::string& staging,
                            PreparedSet& set) {
  json clip = item(k.path, k.status.size, "recent", ts);
  // The clip's bytes were hashed as they were read for its telemetry; a read of them that
  // failed ends the call here, before the clip's telemetry file is written.
  if (k.hash_error) std::rethrow_exception(k.hash_error);
  clip["hash"] = k.sha256;
  clip["minute"] = stem;
  clip["camera"] = k.camera;
  set.clips.push_back(std::move(clip));

  // Another preparation of the same minutes may replace the file at any moment: the item and the
  // fusion take the bytes this call wrote, never what the staging folder holds afterwards.
  const std::string csv_path = in_folder(staging, without_extension(file_name(k.path)) + ".sei");
  std::string csv_bytes = sei::sei_csv_text(k.messages);
  util::file_bytes::replace(path_text::from_utf8(csv_path), csv_bytes);
  json csv = item(csv_path, csv_bytes.size(), "sei", ts);
  csv["hash"] = util::sha256::hex_of(csv_bytes);
  csv["minute"] = stem;
  csv["camera"] = k.camera;
  set.sei.push_back(std::move(csv));

  return {k.camera, std::move(csv_bytes)};
}

// Stages an eligible minute: each clip with its telemetry file, then the minute's fused file.
void stage_minute(const std::vector<KeptClip>& kept, const std::string& stem, const json& ts,
                  const std::string& staging, PreparedSet& set) {
  std::vector<fusion::SeiInput> inputs;
  for (const auto& k : kept) inputs.push_back(stage_clip(k, stem, ts, staging, set));
  const fusion::FusedResult result = fusion::fuse_sei_files(inputs);
  const std::string fused_path = in_folder(staging, stem + ".fused.sei");
  util::file_bytes::replace(path_text::from_utf8(fused_path), result.fused_bytes);
  json fused = item(fused_path, result.fused_bytes.size(), "fused_sei", ts);
  fused["minute"] = stem;
  fused["hash"] = result.digest;
  json cameras = json::array();
  for (const auto& k : kept) cameras.push_back(k.camera);
  fused["cameras"] = std::move(cameras);
  set.fused.push_back(std::move(fused));
}

// One minute of the page: read, judged, staged when eligible, its GPS points kept.
void prepare_minute(const json& minute, ClipReads& reads, const Limits& limits, const std::string& staging,
                    PreparedSet& set) {
  const std::optional<std::vector<KeptClip>> kept = read_minute_clips(minute, reads, set.no_valid_sei);
  if (!kept) {
    ++set.dropped_minutes;
    return;
  }
  const std::string& stem = text_member(minute, "stem", "minute");
  const json& ts = member(minute, "ts", "minute");
  if (!ts.is_number()) throw InvalidValueError("minute \"ts\" must be a number");

  const KeptClip& source = telemetry_source(*kept);
  json verdict = judge_minute(stem, source, limits);
  const bool eligible = verdict["eligible"].get<bool>();
  set.verdicts.push_back(std::move(verdict));
  if (eligible) stage_minute(*kept, stem, ts, staging, set);

  // Every judged minute feeds the day logs, eligible or not.
  const auto minute_points = sei::sample_trip_points({{ts.get<double>(), &source.messages}});
  set.points.insert(set.points.end(), minute_points.begin(), minute_points.end());
}

// One GPS log per recording day of the points (in time order), each as an upload item.
json write_day_logs(std::vector<sei::GpsPoint>& points, const std::string& staging) {
  std::stable_sort(points.begin(), points.end(),
                   [](const sei::GpsPoint& a, const sei::GpsPoint& b) { return a.time < b.time; });
  json gps_items = json::array();
  for (const sei::DayLog& day : sei::write_day_gps_logs_hashed(points, path_text::from_utf8(staging))) {
    const std::string name = file_name(day.path);
    json log = _eligible_item(name, day.path, day.size, "gps", local_midnight(name));
    log["hash"] = day.sha256;
    gps_items.push_back(std::move(log));
  }
  return gps_items;
}

}  // namespace

const std::string& STAGING_DIR() {
  static const std::string dir = path_text::to_utf8(core::paths::data_dir() / "upload_staging");
  return dir;
}

std::string _sha256_file(const std::string& path) {
  return util::sha256::hex_of_file(path_text::from_utf8(path), util::sha256::PIECE);
}

Limits _limits(const json& thresholds) {
  Limits limits;
  if (thresholds.is_null() || thresholds.empty()) return limits;
  if (!thresholds.is_object()) throw InvalidValueError("thresholds must be a record or null");
  auto read = [&](const char* key, double& value) {
    if (!thresholds.contains(key)) return;
    const json& v = thresholds.at(key);
    if (!v.is_number()) throw InvalidValueError(std::string("threshold ") + key + " must be a number");
    value = v.get<double>();
  };
  read("min_speed_kmh", limits.min_speed_kmh);
  read("max_speed_kmh", limits.max_speed_kmh);
  read("night_start_time", limits.night_start_time);
  read("night_end_time", limits.night_end_time);
  read("min_sei_rows_per_minute", limits.min_sei_rows_per_minute);
  return limits;
}

json prepare_upload_set(const json& minutes, const std::vector<std::string>& roots,
                        const std::optional<std::string>& staging_dir, const json& thresholds) {
  return _prepare_upload_set(minutes, roots, staging_dir, thresholds, &sei::extract_sei_messages_hashed,
                             system_thread_starter());
}

const ThreadStarter& system_thread_starter() {
  static const ThreadStarter start = [](std::function<void()> body) { return std::thread(std::move(body)); };
  return start;
}

json _prepare_upload_set(const json& minutes, const std::vector<std::string>& roots,
                         const std::optional<std::string>& staging_dir, const json& thresholds, ClipScanner scan,
                         const ThreadStarter& start_thread) {
  const std::string staging = staging_dir && !staging_dir->empty() ? *staging_dir : STAGING_DIR();
  sfs::create_directories(path_text::from_utf8(staging));
  const Limits limits = _limits(thresholds);
  if (!minutes.is_array()) throw InvalidValueError("minutes must be a list");

  PreparedSet set;
  ClipReads reads(page_clip_paths(minutes), roots, scan, start_thread);
  for (const json& minute : minutes) prepare_minute(minute, reads, limits, staging, set);
  json gps = write_day_logs(set.points, staging);
  return set.record(std::move(gps));
}

}  // namespace core::storage::footage
