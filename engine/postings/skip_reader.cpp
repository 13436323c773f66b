// Reading skip entries; see skip_reader.h.
#include "engine/postings/skip_reader.h"

#include "engine/common/endian.h"

namespace vantrel {

namespace {

// 4 bytes of last doc plus 1 byte of doc width and strict-delta flag. Frequencies add the tf width
// and the 2-byte block-max pair (8 in all), and positions add the 4-byte tf_sum (12). An unlisted
// option falls back to Basic's length.
size_t skip_entry_len(RecordOption option) {
  switch (option) {
    case RecordOption::Basic:
      return 5;
    case RecordOption::WithFreqs:
      return 8;
    case RecordOption::WithFreqsAndPositions:
      return 12;
  }
  return 5;
}

}  // namespace

// Reads the first entry at once, so the reader starts on block 0 or, below 128 docs, on the tail.
SkipReader::SkipReader(SharedBytes skip_data, uint32_t doc_freq, RecordOption skip_info,
                       DocId max_doc)
    : data_(std::move(skip_data)),
      skip_info_(skip_info),
      max_doc_(max_doc),
      remaining_docs_(doc_freq) {
  read_block_info();
}

SkipReader SkipReader::without_entries(uint32_t doc_freq, DocId max_doc) {
  return SkipReader(SharedBytes(), doc_freq, RecordOption::Basic, max_doc);
}

// Only the first comment is kept; later failures just reset the reader to its end again.
void SkipReader::fail(std::string comment) {
  if (!error_)
    error_ = VantrelError::data_corrupted(DataCorruption::comment_only(std::move(comment)));
  // An exhausted reader: an empty tail past every byte.
  remaining_docs_ = 0;
  last_doc_in_block_ = DOCSET_END;
  byte_offset_ = UINT64_MAX;
  block_info_ = BlockInfo{};
}

void SkipReader::read_block_info() {
  if (error_) return;
  // Fewer than 128 documents left means the tail, which has no entry; its doc count comes from
  // remaining_docs_.
  if (remaining_docs_ < POSTINGS_BLOCK_LEN) {
    block_info_ = BlockInfo{};
    block_info_.num_docs = remaining_docs_;
    last_doc_in_block_ = DOCSET_END;
    return;
  }
  const size_t len = skip_entry_len(skip_info_);
  if (data_.len() < len) return fail("Truncated skip data");
  const uint8_t* p = data_.data();
  const DocId last_doc = read_le<uint32_t>(p);
  BlockInfo info;
  info.bitpacked = true;
  // The low 6 bits hold the width and bit 0x40 holds the strict-delta flag, so widths above 63
  // cannot be stored.
  info.doc_num_bits = p[4] & 0x3F;
  info.strict_delta = (p[4] & 0x40) != 0;
  if (skip_info_ != RecordOption::Basic) {
    info.tf_num_bits = p[5];
    size_t at = 6;
    if (skip_info_ == RecordOption::WithFreqsAndPositions) {
      info.tf_sum = read_le<uint32_t>(p + at);
      at += 4;
    }
    info.block_wand_fieldnorm_id = p[at];
    info.block_wand_term_freq = p[at + 1];
  }
  data_.advance(len);
  if (info.doc_num_bits > 32 || info.tf_num_bits > 32) {
    return fail("Bit width above 32 in a skip entry");
  }
  // 128 increasing documents after the previous block's last one.
  const uint64_t lowest = blocks_read_ == 0
                              ? POSTINGS_BLOCK_LEN - 1
                              : uint64_t{last_doc_in_previous_block_} + POSTINGS_BLOCK_LEN;
  // Each block adds at least 128 increasing docs, so the first block ends at 127 or later. If the
  // previous block ended at 500, this one must end at 628 or later; the bound is 64-bit so this
  // sum cannot wrap.
  if (last_doc < lowest || last_doc >= max_doc_ || last_doc >= DOCSET_END) {
    return fail("Skip entry's last doc out of order or out of range");
  }
  block_info_ = info;
  last_doc_in_block_ = last_doc;
  ++blocks_read_;
}

void SkipReader::advance() {
  if (error_) return;
  if (block_info_.bitpacked) {
    remaining_docs_ -= POSTINGS_BLOCK_LEN;
    // 128 values at n bits take 16·n bytes. For example, 7-bit docs and 3-bit frequencies make a
    // 160-byte block.
    byte_offset_ += 16 * (uint64_t{block_info_.doc_num_bits} + block_info_.tf_num_bits);
    position_offset_ += block_info_.tf_sum;
  } else {
    // Leaving the tail puts the byte offset at its largest value, past every block.
    remaining_docs_ = 0;
    byte_offset_ = UINT64_MAX;
  }
  last_doc_in_previous_block_ = last_doc_in_block_;
  read_block_info();
}

bool SkipReader::seek(DocId target) {
  bool moved = false;
  // Stops at the tail, whose last doc DOCSET_END no target exceeds, or at a failure, which clears
  // bitpacked.
  while (block_info_.bitpacked && last_doc_in_block_ < target) {
    advance();
    moved = true;
  }
  return moved;
}

}  // namespace vantrel
