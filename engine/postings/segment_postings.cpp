// The doc-at-a-time postings cursor; see segment_postings.h.
#include "engine/postings/segment_postings.h"

#include <algorithm>

namespace vantrel {

SegmentPostings SegmentPostings::empty() {
  return SegmentPostings(BlockSegmentPostings::empty(), std::nullopt);
}

SegmentPostings::SegmentPostings(BlockSegmentPostings block_cursor,
                                 std::optional<PositionReader> positions)
    : block_cursor_(std::move(block_cursor)), position_reader_(std::move(positions)) {}

DocId SegmentPostings::advance() {
  if (!block_cursor_.is_loaded()) {
    // The skip reader moved on (shallow seek): continue at the start of its block.
    block_cursor_.load_block();
    cur_ = 0;
  } else if (cur_ + 1 < POSTINGS_BLOCK_LEN) {
    ++cur_;
  } else {
    block_cursor_.advance();
    cur_ = 0;
  }
  return doc();
}

DocId SegmentPostings::seek(DocId target) {
  const DocId current = doc();
  if (current >= target) return current;
  // Every slot holds at most DOCSET_END, so the search below always ends inside the block.
  target = std::min(target, DOCSET_END);
  block_cursor_.seek(target);
  const auto& docs = block_cursor_.full_doc_buffer();
  size_t start = 0;
  for (size_t half = POSTINGS_BLOCK_LEN / 2; half > 0; half /= 2) {
    start += docs[start + half - 1] < target ? half : 0;
  }
  cur_ = start;
  return doc();
}

void SegmentPostings::positions_with_offset(uint32_t offset, std::vector<uint32_t>& output) {
  output.clear();
  if (!position_reader_ || doc() == DOCSET_END) return;
  // Terms written without frequencies (JSON values that are not text) have no positions.
  if (position_reader_->num_positions() == 0) return;
  const auto freqs = block_cursor_.freqs();
  uint64_t position = block_cursor_.position_offset();
  for (size_t i = 0; i < cur_ && i < freqs.size(); ++i) position += freqs[i];
  const uint32_t term_freq = this->term_freq();
  // Damaged frequencies must not size a buffer beyond the positions that exist.
  if (position > position_reader_->num_positions() ||
      term_freq > position_reader_->num_positions() - position) {
    block_cursor_.fail_with(VantrelError::data_corrupted(
        DataCorruption::comment_only("Term frequencies exceed the stored positions")));
    return;
  }
  output.resize(term_freq);
  position_reader_->read(position, output);
  if (position_reader_->error()) {
    block_cursor_.fail_with(*position_reader_->error());
    output.clear();
    return;
  }
  uint32_t sum = offset;
  for (uint32_t& value : output) {
    sum += value;
    value = sum;
  }
}

const std::optional<VantrelError>& SegmentPostings::error() const { return block_cursor_.error(); }

}  // namespace vantrel
