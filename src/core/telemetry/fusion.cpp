/*
 * Merges the telemetry CSV texts of several cameras into one CSV text and its digest.
 * fuse_sei_files parses each input into rows, picks the longest as the base and pairs the others
 * with it through _sync_to_base, which compares position cells. Paired rows are combined by
 * _coalesce, while rows before a camera's first match or after its last are merged separately and
 * placed around the main part. Cells stay string views into the input or into a table's unquoted
 * strings, so both must outlive the writing of the output.
 */
#include "core/telemetry/fusion.h"

#include <stdexcept>
#include <string>

#include "core/env.h"
#include "util/sha256.h"
#include "util/utf8.h"

#include "core/telemetry/csv_cell.h"

namespace core::telemetry::fusion {
namespace {

// Counted in bytes of the cell after unquoting; a cell of exactly this size is still accepted.
constexpr std::size_t FIELD_LIMIT = 131072;
// Besides a missing column, this marks a reference row without a match and a base not yet chosen.
constexpr std::size_t NO_COLUMN = static_cast<std::size_t>(-1);

// Gives all refusals of the reader the same exception type, the one _parse_table promises its
// callers.
[[noreturn]] void csv_error(const std::string& what) { throw core::env::InvalidValueError(what); }

// Reads CSV records the way the telemetry files are written: comma cells, double-quote quoting
// with doubled quotes, CR LF or LF line ends; empty lines after the header are skipped.
class CsvReader {
 public:
  CsvReader(std::string_view text, std::deque<std::string>& unquoted) : text_(text), unquoted_(unquoted) {}

  // The first line's cells, none for a blank line: the header is the first line, blank or not.
  // False for an empty text.
  bool first(std::vector<std::string_view>& cells) {
    cells.clear();
    if (pos_ >= text_.size()) return false;
    // A blank first line is consumed as a header without cells, so _parse_table then finds no
    // columns and later records become rows of empty cells.
    if (text_[pos_] == '\n') {
      ++pos_;
    } else if (text_[pos_] == '\r') {
      end_of_line();
    } else {
      read_record(cells);
    }
    return true;
  }

  // The next non-empty record's cells; false at the end of the text.
  bool next(std::vector<std::string_view>& cells) {
    cells.clear();
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++pos_;
        continue;
      }
      if (c == '\r') {
        end_of_line();
        continue;
      }
      read_record(cells);
      return true;
    }
    return false;
  }

 private:
  // After a CR outside quotes only more line-end characters may follow on that line.
  void end_of_line() {
    while (pos_ < text_.size() && text_[pos_] == '\r') ++pos_;
    // A CR at the very end of the text is a complete line end; a CR followed by an ordinary
    // character, as in a\rb, is refused below.
    if (pos_ >= text_.size()) return;
    if (text_[pos_] == '\n') {
      ++pos_;
      return;
    }
    csv_error("new-line character seen in unquoted field - do you need to open the file with newline=''?");
  }

  // Reads cells until a line end or the end of the text. After a comma the loop always reads once
  // more, so "a," gives two cells, the second empty.
  void read_record(std::vector<std::string_view>& cells) {
    for (;;) {
      cells.push_back(read_field());
      if (pos_ >= text_.size()) return;
      const char c = text_[pos_];
      if (c == ',') {
        ++pos_;
        continue;
      }
      if (c == '\n') {
        ++pos_;
        return;
      }
      end_of_line();  // '\r'
      return;
    }
  }

  // One cell; stops before the comma or line end that ends it.
  std::string_view read_field() {
    const std::size_t start = pos_;
    // A quote opens a quoted cell only as its first character; further in, as in ab"c, it is kept
    // as ordinary text.
    if (pos_ < text_.size() && text_[pos_] == '"') return read_quoted();
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ',' || c == '\n' || c == '\r') break;
      ++pos_;
    }
    if (pos_ - start > FIELD_LIMIT) csv_error("field larger than field limit (131072)");
    return text_.substr(start, pos_ - start);
  }

  // Returns a view of the text while the cell is plain, and switches to building a copy once the
  // cell's content is no longer one continuous stretch of the input. Commas and line ends inside
  // the quotes belong to the cell.
  std::string_view read_quoted() {
    ++pos_;  // opening quote
    std::string value;
    bool plain = true;  // no doubled quote and nothing after the closing one: a view suffices
    const std::size_t start = pos_;
    std::size_t plain_end = std::string::npos;
    for (;;) {
      if (pos_ >= text_.size()) break;  // end of data inside quotes ends the cell
      const char c = text_[pos_];
      if (c == '"') {
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
          // The first doubled quote starts the copy with what was read so far. For "a""b" the
          // value becomes a, then a", then a"b.
          if (plain) value.assign(text_.substr(start, pos_ - start));
          plain = false;
          value += '"';
          pos_ += 2;
          continue;
        }
        // Closing quote; any further characters up to the delimiter join the cell.
        if (plain) plain_end = pos_;
        ++pos_;
        while (pos_ < text_.size()) {
          const char d = text_[pos_];
          if (d == ',' || d == '\n' || d == '\r') break;
          if (plain) {
            // Text after the closing quote also forces a copy: "ab"cd yields abcd. The part before
            // the closing quote must be saved first, and only once.
            value.assign(text_.substr(start, plain_end - start));
            plain = false;
          }
          value += d;
          ++pos_;
        }
        break;
      }
      if (!plain) value += c;
      ++pos_;
    }
    if (plain) {
      // Without a closing quote the cell runs to the end of the text, where pos_ then stands.
      const std::size_t end = plain_end == std::string::npos ? pos_ : plain_end;
      if (end - start > FIELD_LIMIT) csv_error("field larger than field limit (131072)");
      return text_.substr(start, end - start);
    }
    if (value.size() > FIELD_LIMIT) csv_error("field larger than field limit (131072)");
    // The returned view needs storage that outlives this call. A deque keeps its existing elements
    // in place when it grows at the end, so earlier views stay valid; a vector could move its
    // strings and break them.
    unquoted_.push_back(std::move(value));
    return unquoted_.back();
  }

  std::string_view text_;
  std::deque<std::string>& unquoted_;
  std::size_t pos_ = 0;
};


// A dense "position -> matched position" lookup over a sync map.
std::vector<std::size_t> lookup_of(const SyncMap& map, std::size_t reference_rows) {
  // Every position starts as unmatched, and the map fills in the rest. The positions in the map
  // must be below reference_rows, which holds when it was made from the same reference list.
  std::vector<std::size_t> lookup(reference_rows, NO_COLUMN);
  for (const auto& [p, j] : map) lookup[p] = j;
  return lookup;
}

// One output row per reference row: the reference row first, then each other list's aligned row.
std::vector<OutRow> merge_onto(const std::vector<Row>& reference, std::string_view reference_label,
                               const std::vector<const std::vector<Row>*>& others,
                               const std::vector<std::string_view>& other_labels,
                               const std::vector<std::vector<std::size_t>>& lookups) {
  std::vector<OutRow> out;
  out.reserve(reference.size());
  std::vector<const Row*> candidates;
  std::vector<std::string_view> labels;
  for (std::size_t p = 0; p < reference.size(); ++p) {
    // The reference row goes first because _coalesce prefers earlier rows; the labels must stay
    // parallel to the candidates.
    candidates.assign(1, &reference[p]);
    labels.assign(1, reference_label);
    for (std::size_t k = 0; k < others.size(); ++k) {
      const std::size_t j = lookups[k][p];
      if (j == NO_COLUMN) continue;
      candidates.push_back(&(*others[k])[j]);
      labels.push_back(other_labels[k]);
    }
    out.push_back(_coalesce(candidates, labels));
  }
  return out;
}

}  // namespace

// ASCII text is valid UTF-8; only other text needs the full check.
bool valid_utf8(std::string_view data) {
  for (const char c : data) {
    if (static_cast<unsigned char>(c) >= 0x80) return util::utf8::is_valid(data);
  }
  return true;
}

void _parse_table(std::string_view data, Table& table) {
  if (!valid_utf8(data)) throw core::env::DecodingError("the telemetry file is not UTF-8 text");
  table.text = data;
  CsvReader reader(data, table.unquoted);
  std::vector<std::string_view> cells;
  // An empty text leaves the table without rows and is not an error.
  if (!reader.first(cells)) return;
  // Column index of each field; a later duplicate header name wins, as a keyed row would have it.
  std::array<std::size_t, 16> column;
  column.fill(NO_COLUMN);
  for (std::size_t c = 0; c < cells.size(); ++c) {
    for (std::size_t f = 0; f < FIELDS.size(); ++f) {
      if (cells[c] == FIELDS[f]) column[f] = c;
    }
  }
  while (reader.next(cells)) {
    Row row{};
    for (std::size_t f = 0; f < FIELDS.size(); ++f) {
      // A record shorter than the header leaves its missing fields empty, and cells under unknown
      // headers are ignored.
      if (column[f] != NO_COLUMN && column[f] < cells.size()) row[f] = cells[column[f]];
    }
    table.rows.push_back(row);
  }
}

// Walks the base rows in order and pairs each with the first row in the window whose latitude and
// longitude have the same text. No numbers are compared, so 1.5 and 1.50 do not match.
SyncMap _sync_to_base(const std::vector<Row>& base_rows, const std::vector<Row>& other_rows, std::size_t window) {
  SyncMap map;
  std::size_t pointer = 0;
  for (std::size_t p = 0; p < base_rows.size(); ++p) {
    const std::string_view lat = base_rows[p][LATITUDE_DEG];
    const std::string_view lon = base_rows[p][LONGITUDE_DEG];
    // Without this check two rows lacking a position would count as being at the same place.
    if (lat.empty() || lon.empty()) continue;
    // With the pointer at 10, a window of 60 and 100 rows, positions 10 to 69 are searched. A base
    // row without a match leaves the pointer where it is.
    const std::size_t stop = std::min(pointer + window, other_rows.size());
    for (std::size_t j = pointer; j < stop; ++j) {
      if (other_rows[j][LATITUDE_DEG] == lat && other_rows[j][LONGITUDE_DEG] == lon) {
        map.emplace_back(p, j);
        // Moving past the match keeps the matched positions strictly increasing and uses no row
        // twice, even when a standing car repeats its position.
        pointer = j + 1;
        break;
      }
    }
  }
  return map;
}

OutRow _coalesce(const std::vector<const Row*>& rows, const std::vector<std::string_view>& source_labels) {
  OutRow out{};
  out.source = source_labels.empty() ? std::string_view{} : source_labels.front();
  // The source is the first row that has a sequence number, and that number is kept with it. If
  // none has one, the first label stands and source_seq stays empty.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string_view seq = (*rows[i])[FRAME_SEQ_NO];
    if (!seq.empty()) {
      out.source = i < source_labels.size() ? source_labels[i] : out.source;
      out.source_seq = seq;
      break;
    }
  }
  // Each field is chosen on its own, so one output row can mix cells of several cameras: a gap in
  // the first row is filled from the next row that has a value.
  for (std::size_t f = 0; f < FIELDS.size(); ++f) {
    for (const Row* row : rows) {
      if (!(*row)[f].empty()) {
        out.cells[f] = (*row)[f];
        break;
      }
    }
  }
  // Lists all contributing labels in candidate order, for example front|back, whichever of them
  // supplied cells.
  for (std::size_t i = 0; i < source_labels.size(); ++i) {
    if (i) out.matched += '|';
    out.matched += source_labels[i];
  }
  return out;
}

// Aligns the leftover rows among themselves, as the main merge does with whole files: the longest
// list becomes the reference and the others are matched onto it. Empty lists are dropped first,
// and with none left the result is empty.
std::vector<OutRow> _merge_boundary_rows(const std::vector<LabeledRows>& labeled_row_lists) {
  std::vector<const LabeledRows*> kept;
  for (const auto& list : labeled_row_lists) {
    if (!list.rows.empty()) kept.push_back(&list);
  }
  if (kept.empty()) return {};
  std::size_t sub = 0;
  for (std::size_t i = 1; i < kept.size(); ++i) {
    // The strict comparison keeps the earliest list when several are equally long.
    if (kept[i]->rows.size() > kept[sub]->rows.size()) sub = i;
  }
  std::vector<const std::vector<Row>*> others;
  std::vector<std::string_view> labels;
  std::vector<std::vector<std::size_t>> lookups;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i == sub) continue;
    others.push_back(&kept[i]->rows);
    labels.push_back(kept[i]->label);
    lookups.push_back(lookup_of(_sync_to_base(kept[sub]->rows, kept[i]->rows, SYNC_WINDOW), kept[sub]->rows.size()));
  }
  return merge_onto(kept[sub]->rows, kept[sub]->label, others, labels, lookups);
}

FusedResult fuse_sei_files(const std::vector<SeiInput>& sei_inputs) {
  if (sei_inputs.empty()) throw std::invalid_argument("sei_inputs is empty");
  // Sized once up front and never resized, so the row pointers and references taken below stay
  // valid.
  std::vector<Table> tables(sei_inputs.size());
  for (std::size_t i = 0; i < sei_inputs.size(); ++i) _parse_table(sei_inputs[i].sei_data, tables[i]);
  std::vector<std::string_view> labels;
  for (const auto& input : sei_inputs) labels.emplace_back(input.camera);

  // The base: the longest camera, "front" preferred among the longest, input order breaking ties.
  std::size_t max_len = 0;
  for (const auto& t : tables) max_len = std::max(max_len, t.rows.size());
  std::size_t base = NO_COLUMN;
  // The loop condition ends the search at the first hit. The second loop runs only if no longest
  // table is labelled "front", and it always finds a base because at least one table has the
  // maximum length.
  for (std::size_t i = 0; i < tables.size() && base == NO_COLUMN; ++i) {
    if (tables[i].rows.size() == max_len && labels[i] == "front") base = i;
  }
  for (std::size_t i = 0; i < tables.size() && base == NO_COLUMN; ++i) {
    if (tables[i].rows.size() == max_len) base = i;
  }
  const std::vector<Row>& base_rows = tables[base].rows;

  std::vector<const std::vector<Row>*> others;
  std::vector<std::string_view> other_labels;
  std::vector<std::vector<std::size_t>> lookups;
  std::vector<LabeledRows> leading_per_cam;
  std::vector<LabeledRows> trailing_per_cam;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (i == base) continue;
    const std::vector<Row>& rows = tables[i].rows;
    const SyncMap map = _sync_to_base(base_rows, rows, SYNC_WINDOW);
    // With no shared position there is nothing to place the rows by, so all of them go to the
    // leading part.
    if (map.empty()) {
      leading_per_cam.push_back({rows, labels[i]});
    } else {
      // For 100 rows matched first at 5 and last at 90, rows 0 to 4 lead and rows 91 to 99 trail.
      // Rows between them reach the output only through their matches.
      const std::size_t first = map.front().second;
      const std::size_t last = map.back().second;
      leading_per_cam.push_back({std::vector<Row>(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(first)), labels[i]});
      trailing_per_cam.push_back({std::vector<Row>(rows.begin() + static_cast<std::ptrdiff_t>(last + 1), rows.end()), labels[i]});
    }
    // Added even when the map is empty, so the three lists stay parallel; such a camera's lookup
    // then holds no match.
    others.push_back(&rows);
    other_labels.push_back(labels[i]);
    lookups.push_back(lookup_of(map, base_rows.size()));
  }

  // The output order is leading, main, trailing, and the new frame numbers follow from it.
  std::vector<OutRow> rows = _merge_boundary_rows(leading_per_cam);
  std::vector<OutRow> main_rows = merge_onto(base_rows, labels[base], others, other_labels, lookups);
  std::vector<OutRow> trailing = _merge_boundary_rows(trailing_per_cam);
  rows.insert(rows.end(), std::make_move_iterator(main_rows.begin()), std::make_move_iterator(main_rows.end()));
  rows.insert(rows.end(), std::make_move_iterator(trailing.begin()), std::make_move_iterator(trailing.end()));

  FusedResult result;
  std::string& out = result.fused_bytes;
  out.reserve(64 + rows.size() * 220);
  for (std::size_t i = 0; i < FIELD_NAMES.size(); ++i) {
    if (i) out += ',';
    out += FIELD_NAMES[i];
  }
  out += "\r\n";
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const OutRow& row = rows[n];
    for (std::size_t f = 0; f < FIELDS.size(); ++f) {
      if (f) out += ',';
      // Frames are renumbered from 0 over the merged rows; the number from the chosen camera's
      // file survives in source_seq.
      if (f == FRAME_SEQ_NO) {
        out += std::to_string(n);
      } else {
        csv_cell::append(out, row.cells[f]);
      }
    }
    out += ',';
    csv_cell::append(out, row.source);
    out += ',';
    csv_cell::append(out, row.source_seq);
    out += ',';
    csv_cell::append(out, row.matched);
    out += "\r\n";
  }
  // Taken after the last line is appended, so the digest covers exactly the bytes returned.
  result.digest = util::sha256::hex_of(out);
  return result;
}

}  // namespace core::telemetry::fusion
