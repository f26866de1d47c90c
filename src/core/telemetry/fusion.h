#pragma once
// Per-minute camera fusion: the telemetry CSV files of one minute's cameras merged into one
// time line, aligned on their position cells. Pure: bytes in, bytes and digest out.
#include <array>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::telemetry::fusion {

// The 16 telemetry columns, in message field order.
inline constexpr std::array<std::string_view, 16> FIELDS = {
    "version",         "gear_state",       "frame_seq_no",  "vehicle_speed_mps",
    "accelerator_pedal_position", "steering_wheel_angle", "blinker_on_left", "blinker_on_right",
    "brake_applied",   "autopilot_state",  "latitude_deg",  "longitude_deg",
    "heading_deg",     "linear_acceleration_mps2_x", "linear_acceleration_mps2_y", "linear_acceleration_mps2_z"};
inline constexpr std::array<std::string_view, 19> FIELD_NAMES = {
    "version",         "gear_state",       "frame_seq_no",  "vehicle_speed_mps",
    "accelerator_pedal_position", "steering_wheel_angle", "blinker_on_left", "blinker_on_right",
    "brake_applied",   "autopilot_state",  "latitude_deg",  "longitude_deg",
    "heading_deg",     "linear_acceleration_mps2_x", "linear_acceleration_mps2_y", "linear_acceleration_mps2_z",
    "source",          "source_seq",       "matched"};
inline constexpr std::size_t SYNC_WINDOW = 60;

inline constexpr std::size_t FRAME_SEQ_NO = 2;
inline constexpr std::size_t LATITUDE_DEG = 10;
inline constexpr std::size_t LONGITUDE_DEG = 11;

// One camera's telemetry CSV file.
struct SeiInput {
  std::string camera;
  std::string sei_data;
};

struct FusedResult {
  std::string fused_bytes;
  std::string digest;  // SHA-256 of fused_bytes, lower-case hex
};

// A data row: the 16 field cells by FIELDS index (empty where the file lacks the column).
using Row = std::array<std::string_view, 16>;

// The rows of one CSV file; the cells point into `text` or into `unquoted`.
struct Table {
  std::string_view text;
  std::deque<std::string> unquoted;
  std::vector<Row> rows;
};

// Parses CSV text (header line first) into rows keyed by the 16 field names; the rows point
// into `data`, which must outlive the table. Throws
// core::env::DecodingError for bytes that are not UTF-8 and core::env::InvalidValueError for
// text the CSV reader refuses.
void _parse_table(std::string_view data, Table& table);

// Ordered pairs (reference position, matched position), both strictly increasing.
using SyncMap = std::vector<std::pair<std::size_t, std::size_t>>;
SyncMap _sync_to_base(const std::vector<Row>& base_rows, const std::vector<Row>& other_rows, std::size_t window);

struct OutRow {
  Row cells;
  std::string_view source;
  std::string_view source_seq;
  std::string matched;
};

struct LabeledRows {
  std::vector<Row> rows;
  std::string_view label;
};

OutRow _coalesce(const std::vector<const Row*>& rows, const std::vector<std::string_view>& source_labels);
std::vector<OutRow> _merge_boundary_rows(const std::vector<LabeledRows>& labeled_row_lists);

// Throws std::invalid_argument("sei_inputs is empty") for no inputs, and the parse errors above.
FusedResult fuse_sei_files(const std::vector<SeiInput>& sei_inputs);

}  // namespace core::telemetry::fusion
