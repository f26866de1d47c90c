#pragma once
// Percent-decoding, the one reading of "%XX" escapes that the URL, text and log-masking rules
// build on; what becomes of the decoded bytes (UTF-8 repair, where they came from) is theirs.
#include <cstddef>
#include <string_view>

#include "util/hex_digit.h"

namespace util::percent {

// One byte of a decoding and the bytes [begin, end) of the text it was read from.
struct Piece {
  char byte;
  std::size_t begin;
  std::size_t end;
  bool escaped;  // written as "%XX"
};

// One round of percent-decoding, handed to `on_piece` byte by byte in text order: each "%XX"
// (two hexadecimal digits of either case) as the byte it stands for, every other byte as it
// stands ("+" included, and a "%" without two digits after it).
template <class OnPiece>
void decode_pieces(std::string_view text, OnPiece&& on_piece) {
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        on_piece(Piece{static_cast<char>(high * 16 + low), i, i + 3, true});
        i += 3;
        continue;
      }
    }
    on_piece(Piece{text[i], i, i + 1, false});
    ++i;
  }
}

}  // namespace util::percent
