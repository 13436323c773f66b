// `TermInfo`: what the postings readers need to know of one term of one field in a segment.
#pragma once

#include <cstdint>

namespace vantrel {

struct TermInfo {
  // A byte range [start, end) in a field's postings or positions section.
  struct Range {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t len() const { return end - start; }
    friend bool operator==(const Range&, const Range&) = default;
  };

  // Number of documents holding the term.
  uint32_t doc_freq = 0;
  Range postings_range;
  // Empty when the field records no positions.
  Range positions_range;

  friend bool operator==(const TermInfo&, const TermInfo&) = default;
};

}  // namespace vantrel
