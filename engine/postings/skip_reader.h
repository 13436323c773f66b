// The skip reader walks a term's skip entries, one per full block of 128 documents, without
// decoding any block: it knows the current block's last doc, its bit widths and byte offset, its
// position offset and its block-max pair. Seeking moves it entry by entry ("shallow seek"); the
// block postings decode only the block it stops on. After the full blocks comes the
// variable-length tail, whose last doc is DOCSET_END.
//
// Entries come from the file, so each is checked as it is read: widths of at most 32 bits, last
// docs strictly increasing and below max_doc, entries complete. A damaged entry leaves a sticky
// `error()` and the reader at its end.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "engine/common/owned_bytes.h"
#include "engine/core/vantrel_error.h"
#include "engine/postings/block_max.h"
#include "engine/postings/doc_id.h"
#include "engine/schema/field_type.h"

namespace vantrel {

struct BlockInfo {
  // A bit-packed block of 128 documents, or the variable-length tail.
  bool bitpacked = false;
  uint8_t doc_num_bits = 0;
  // Doc deltas stored minus one (and term frequencies minus one).
  bool strict_delta = false;
  uint8_t tf_num_bits = 0;
  uint32_t tf_sum = 0;
  uint8_t block_wand_fieldnorm_id = 0;
  uint8_t block_wand_term_freq = 0;
  // Tail only.
  uint32_t num_docs = 0;
};

class SkipReader {
 public:
  // A reader without entries over `doc_freq` documents: the only block is the tail.
  SkipReader() = default;
  // `skip_data` holds the entries, written for `skip_info` (Basic: 5 bytes, WithFreqs: 8,
  // WithFreqsAndPositions: 12).
  SkipReader(SharedBytes skip_data, uint32_t doc_freq, RecordOption skip_info, DocId max_doc);
  static SkipReader without_entries(uint32_t doc_freq, DocId max_doc);

  // DOCSET_END while on the tail.
  DocId last_doc_in_block() const { return last_doc_in_block_; }
  // 0 before the first block.
  DocId last_doc_in_previous_block() const { return last_doc_in_previous_block_; }
  // Offset of the current block in the term's postings data (after the skip data).
  uint64_t byte_offset() const { return byte_offset_; }
  // Position number of the current block's first position.
  uint64_t position_offset() const { return position_offset_; }
  const BlockInfo& block_info() const { return block_info_; }
  bool is_on_tail() const { return !block_info_.bitpacked; }
  uint32_t remaining_docs() const { return remaining_docs_; }

  // The current block's best (fieldnorm id, term frequency); a stored 255 reads as u32 max.
  // (0, 0) on the tail and for entries without frequencies.
  uint8_t block_max_fieldnorm_id() const { return block_info_.block_wand_fieldnorm_id; }
  uint32_t block_max_term_freq() const {
    return block_info_.block_wand_term_freq == 255 ? std::numeric_limits<uint32_t>::max()
                                                   : block_info_.block_wand_term_freq;
  }

  // Moves to the next block (past the tail: byte offset at its largest value).
  void advance();
  // Shallow seek: moves block by block while the current block's last doc is below `target`.
  // Returns whether it moved.
  bool seek(DocId target);

  const std::optional<VantrelError>& error() const { return error_; }

 private:
  void read_block_info();
  void fail(std::string comment);

  SharedBytes data_;
  RecordOption skip_info_ = RecordOption::Basic;
  DocId max_doc_ = DOCSET_END;
  DocId last_doc_in_block_ = DOCSET_END;
  DocId last_doc_in_previous_block_ = 0;
  uint32_t remaining_docs_ = 0;
  uint64_t blocks_read_ = 0;
  uint64_t byte_offset_ = 0;
  uint64_t position_offset_ = 0;
  BlockInfo block_info_;
  std::optional<VantrelError> error_;
};

}  // namespace vantrel
