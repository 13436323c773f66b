// `Token`: one token of an analysed text. A token stream owns one token and rewrites it in place
// for every new token; filters change the text only, offsets always refer to the input text.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

namespace vantrel {

struct Token {
  // A fresh token sits one step before position 0: advancing adds one with wrap-around.
  static constexpr size_t kFreshPosition = std::numeric_limits<size_t>::max();

  size_t offset_from = 0;
  size_t offset_to = 0;
  size_t position = kFreshPosition;
  std::string text;
  size_t position_length = 1;

  // Back to the fresh state; keeps the text's capacity.
  void reset() {
    offset_from = 0;
    offset_to = 0;
    position = kFreshPosition;
    text.clear();
    position_length = 1;
  }

  friend bool operator==(const Token&, const Token&) = default;
};

}  // namespace vantrel
