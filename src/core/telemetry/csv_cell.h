#pragma once
#include <string>
#include <string_view>

namespace core::telemetry::csv_cell {

// Appends one cell of the telemetry files: quoted (with doubled quotes) only when it holds a
// comma, a quote, a CR or an LF, as the common CSV writers do.
inline void append(std::string& out, std::string_view cell) {
  if (cell.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += cell;
    return;
  }
  out += '"';
  for (const char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace core::telemetry::csv_cell
