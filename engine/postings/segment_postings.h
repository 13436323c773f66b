// `SegmentPostings`: the doc-at-a-time cursor over one term's postings that scorers iterate.
// It sits on its first document when created and returns DOCSET_END once exhausted. `seek`
// skips whole blocks with the skip reader and binary-searches the one block it decodes; positions
// come from a `PositionReader` when they were requested and recorded.
//
// Damaged postings end the cursor at DOCSET_END with a sticky `error()` (the block's or the
// position reader's), so a scorer simply stops and its owner reports the error.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/postings/block_segment_postings.h"
#include "engine/postings/position_reader.h"

namespace vantrel {

class SegmentPostings {
 public:
  // A cursor without documents.
  static SegmentPostings empty();
  SegmentPostings(BlockSegmentPostings block_cursor, std::optional<PositionReader> positions);

  DocId doc() const { return block_cursor_.doc(cur_); }
  DocId advance();
  // First document >= target; stays when the current one already is.
  DocId seek(DocId target);
  uint32_t size_hint() const { return block_cursor_.doc_freq(); }
  uint32_t doc_freq() const { return block_cursor_.doc_freq(); }
  // 1 when frequencies are not read.
  uint32_t term_freq() const { return block_cursor_.freq(cur_); }

  // The current document's positions, each plus `offset` (cleared first; empty without
  // positions).
  void positions_with_offset(uint32_t offset, std::vector<uint32_t>& output);
  void positions(std::vector<uint32_t>& output) { positions_with_offset(0, output); }
  bool has_positions() const { return position_reader_.has_value(); }

  // Block-WAND: moves the skip reader only; the current doc stays until the next seek/advance.
  bool shallow_seek(DocId target) { return block_cursor_.shallow_seek(target); }
  // The skip reader's current block: its last doc (DOCSET_END on the tail) and block-max pair.
  DocId last_doc_in_block() const { return block_cursor_.skip_reader().last_doc_in_block(); }
  const SkipReader& skip_reader() const { return block_cursor_.skip_reader(); }
  BlockSegmentPostings& block_cursor() { return block_cursor_; }
  const BlockSegmentPostings& block_cursor() const { return block_cursor_; }

  // The first damage met, if any.
  const std::optional<VantrelError>& error() const;

 private:
  BlockSegmentPostings block_cursor_;
  size_t cur_ = 0;
  std::optional<PositionReader> position_reader_;
};

}  // namespace vantrel
