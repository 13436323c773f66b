// `BlockSegmentPostings`: one term's postings in one segment, a block of up to 128 documents at
// a time. Full blocks are bit-packed (decoded with the 128-integer codec, deltas undone in the
// same pass); the last block is a variable-length tail. The doc buffer's slots past the block's
// last document hold DOCSET_END, so cursors can binary-search all 128 slots. It moves forward
// only; after the last block its docs are empty.
//
// Each decoded block is checked against the bytes and the skip entry: it must lie inside the
// data, its doc ids must increase, end at the skip entry's last doc and stay below max_doc, and
// the tail must hold fewer than 128 documents. A violation leaves a sticky `error()` and the
// postings exhausted, never a read outside the bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/common/owned_bytes.h"
#include "engine/core/result.h"
#include "engine/postings/doc_id.h"
#include "engine/postings/skip_reader.h"
#include "engine/schema/field_type.h"

namespace vantrel {

enum class FreqReadingOption { NoFreq, SkipFreq, ReadFreq };

class BlockSegmentPostings {
 public:
  // Postings without documents.
  static BlockSegmentPostings empty();
  // Opens a term's postings bytes. `field_record_option` is what the field recorded,
  // `requested` what the caller wants; the lesser applies. Fails when the skip length cannot be
  // read or exceeds the bytes.
  static Result<BlockSegmentPostings> open(uint32_t doc_freq, SharedBytes data,
                                           RecordOption field_record_option, RecordOption requested,
                                           DocId max_doc = DOCSET_END);

  BlockSegmentPostings(BlockSegmentPostings&&) noexcept = default;
  BlockSegmentPostings& operator=(BlockSegmentPostings&&) noexcept = default;

  // The loaded block's documents and term frequencies (1 each when not read).
  std::span<const DocId> docs() const { return {doc_buffer_.data(), block_len_}; }
  std::span<const uint32_t> freqs() const { return {freq_buffer_.data(), block_len_}; }
  DocId doc(size_t idx) const { return doc_buffer_[idx]; }
  uint32_t freq(size_t idx) const { return freq_buffer_[idx]; }
  // All 128 slots, DOCSET_END past the block's documents.
  const std::array<DocId, POSTINGS_BLOCK_LEN>& full_doc_buffer() const { return doc_buffer_; }
  size_t block_len() const { return block_len_; }

  uint32_t doc_freq() const { return doc_freq_; }
  FreqReadingOption freq_reading_option() const { return freq_reading_; }
  // Whether the loaded block's frequencies were decoded from the data; false when they were not
  // requested or the term was written without them (its frequencies then read as 1).
  bool has_decoded_freqs() const { return block_has_freqs_; }
  const SkipReader& skip_reader() const { return skip_reader_; }
  // Position number of the loaded block's first position.
  uint64_t position_offset() const { return skip_reader_.position_offset(); }
  bool is_loaded() const { return loaded_; }

  // Decodes the block the skip reader is on, unless it already is.
  void load_block();
  // Moves to the next block and decodes it.
  void advance();
  // Moves the skip reader to the first block whose last doc is >= target and decodes it.
  void seek(DocId target);
  // Moves only the skip reader (no decoding); when it moved, the block is marked not decoded.
  bool shallow_seek(DocId target);

  // The first damage met (this cursor's or its skip reader's).
  const std::optional<VantrelError>& error() const {
    return error_ ? error_ : skip_reader_.error();
  }
  // Ends the postings with `error` (damage found by a reader built on top, e.g. of positions).
  void fail_with(VantrelError error);

 private:
  BlockSegmentPostings() = default;
  void fail(std::string comment);
  void decode_bitpacked_block();
  void decode_tail_block();

  alignas(16) std::array<DocId, POSTINGS_BLOCK_LEN> doc_buffer_;
  alignas(16) std::array<uint32_t, POSTINGS_BLOCK_LEN> freq_buffer_;
  size_t block_len_ = 0;
  FreqReadingOption freq_reading_ = FreqReadingOption::NoFreq;
  uint32_t doc_freq_ = 0;
  DocId max_doc_ = DOCSET_END;
  SharedBytes data_;
  SkipReader skip_reader_;
  bool loaded_ = false;
  bool block_has_freqs_ = false;
  std::optional<VantrelError> error_;
};

}  // namespace vantrel
