// Decoding postings blocks; see block_segment_postings.h.
#include "engine/postings/block_segment_postings.h"

#include <algorithm>

#include "engine/bitpacker/block_codec128.h"
#include "engine/common/vint.h"

namespace vantrel {

namespace {

// One codec is built on first use and shared by every postings reader; function-local static
// initialisation is thread-safe.
const BlockCodec128& codec() {
  static const BlockCodec128 instance;
  return instance;
}

using OutBlock = std::span<uint32_t, POSTINGS_BLOCK_LEN>;

// Below this width, 128 strict deltas after any doc id under 2^31 cannot wrap a u32, so the
// block's docs increase by construction and matching the skip entry's last doc suffices.
constexpr uint8_t kNoWrapBits = 24;

}  // namespace

// Buffers full of DOCSET_END and `loaded_` already true make `load_block` a no-op, so this reader
// never decodes anything.
BlockSegmentPostings BlockSegmentPostings::empty() {
  BlockSegmentPostings postings;
  postings.doc_buffer_.fill(DOCSET_END);
  postings.freq_buffer_.fill(1);
  postings.skip_reader_ = SkipReader::without_entries(0, DOCSET_END);
  postings.loaded_ = true;
  return postings;
}

Result<BlockSegmentPostings> BlockSegmentPostings::open(uint32_t doc_freq, SharedBytes data,
                                                        RecordOption field_record_option,
                                                        RecordOption requested, DocId max_doc) {
  BlockSegmentPostings postings;
  postings.doc_freq_ = doc_freq;
  postings.max_doc_ = max_doc;
  RecordOption recorded = field_record_option;
  // A term with fewer than 128 documents has no skip data; all of its bytes are the
  // variable-length tail.
  if (doc_freq < POSTINGS_BLOCK_LEN) {
    postings.data_ = std::move(data);
    postings.skip_reader_ = SkipReader::without_entries(doc_freq, max_doc);
  } else {
    std::span<const uint8_t> cursor = data.span();
    auto skip_len = read_vint(cursor);
    if (!skip_len) return Error(VantrelError::io(skip_len.error()));
    // `head` is the number of bytes the skip-length vint took.
    const size_t head = data.len() - cursor.size();
    if (*skip_len > cursor.size()) {
      return Error(VantrelError::data_corrupted(
          DataCorruption::comment_only("Skip data longer than the term's postings")));
    }
    SharedBytes skip_data = data.slice(head, head + static_cast<size_t>(*skip_len));
    postings.data_ = data.slice_from(head + static_cast<size_t>(*skip_len));
    // Terms written without frequencies (JSON values that are not text) carry 5-byte entries.
    if (*skip_len < 8 * uint64_t{doc_freq / POSTINGS_BLOCK_LEN}) recorded = RecordOption::Basic;
    postings.skip_reader_ = SkipReader(std::move(skip_data), doc_freq, recorded, max_doc);
  }
  // Frequencies are decoded only if they were recorded and the caller asked for more than Basic.
  // With SkipFreq their bytes are still in the data, and `decode_bitpacked_block` excludes them
  // from its bounds check.
  if (recorded == RecordOption::Basic) {
    postings.freq_reading_ = FreqReadingOption::NoFreq;
  } else if (requested != RecordOption::Basic) {
    postings.freq_reading_ = FreqReadingOption::ReadFreq;
  } else {
    postings.freq_reading_ = FreqReadingOption::SkipFreq;
  }
  // Doc slots past a short block read as DOCSET_END, and frequency slots default to 1.
  postings.doc_buffer_.fill(DOCSET_END);
  postings.freq_buffer_.fill(1);
  postings.load_block();
  return postings;
}

void BlockSegmentPostings::fail(std::string comment) {
  fail_with(VantrelError::data_corrupted(DataCorruption::comment_only(std::move(comment))));
}

void BlockSegmentPostings::fail_with(VantrelError error) {
  // The first error is kept and later ones are dropped. The reset buffers then make the postings
  // look exhausted rather than hold partial data.
  if (!error_) error_ = std::move(error);
  doc_buffer_.fill(DOCSET_END);
  block_len_ = 0;
  block_has_freqs_ = false;
  loaded_ = true;
}

void BlockSegmentPostings::load_block() {
  // `loaded_` is set before decoding, so a failed block is not retried on the next call.
  if (loaded_) return;
  loaded_ = true;
  if (error_) return;
  if (skip_reader_.error()) return fail_with(*skip_reader_.error());
  if (skip_reader_.block_info().bitpacked) {
    decode_bitpacked_block();
  } else {
    decode_tail_block();
  }
}

void BlockSegmentPostings::decode_bitpacked_block() {
  const BlockInfo& info = skip_reader_.block_info();
  const uint64_t offset = skip_reader_.byte_offset();
  const bool read_freqs = freq_reading_ == FreqReadingOption::ReadFreq;
  const uint64_t need =
      packed_block_len(info.doc_num_bits) + (read_freqs ? packed_block_len(info.tf_num_bits) : 0);
  // This is written as a subtraction so that `offset + need` cannot overflow.
  if (offset > data_.len() || need > data_.len() - offset) {
    return fail("Postings block past the end of the data");
  }
  std::span<const uint8_t> in = data_.span().subspan(static_cast<size_t>(offset));
  const DocId prev = skip_reader_.last_doc_in_previous_block();
  size_t used;
  if (info.strict_delta) {
    // The doc before a term's first block is -1, so its first delta is the doc itself.
    used = codec().unpack_strict_deltas(prev == 0 ? kNoPrevDoc : prev, in, info.doc_num_bits,
                                        OutBlock(doc_buffer_));
  } else {
    used = codec().unpack_deltas(prev, in, info.doc_num_bits, OutBlock(doc_buffer_));
  }
  // Comparing the decoded last doc with the skip entry's last doc catches a wrong bit width or a
  // wrong offset in either.
  if (doc_buffer_[POSTINGS_BLOCK_LEN - 1] != skip_reader_.last_doc_in_block()) {
    return fail("Postings block does not end at its skip entry's last doc");
  }
  // Non-strict deltas may be zero, and widths above 24 bits can wrap a u32, so only these blocks
  // get the element-by-element check.
  if (!info.strict_delta || info.doc_num_bits > kNoWrapBits) {
    for (size_t i = 1; i < POSTINGS_BLOCK_LEN; ++i) {
      if (doc_buffer_[i] <= doc_buffer_[i - 1]) return fail("Postings doc ids do not increase");
    }
  }
  block_has_freqs_ = read_freqs;
  if (read_freqs) {
    in = in.subspan(used);
    if (info.strict_delta) {
      // Strict blocks store tf − 1, since every frequency is at least 1.
      codec().unpack_plus_one(in, info.tf_num_bits, OutBlock(freq_buffer_));
    } else {
      codec().unpack(in, info.tf_num_bits, OutBlock(freq_buffer_));
    }
  }
  block_len_ = POSTINGS_BLOCK_LEN;
}

void BlockSegmentPostings::decode_tail_block() {
  doc_buffer_.fill(DOCSET_END);
  block_len_ = 0;
  block_has_freqs_ = false;
  const uint32_t n = skip_reader_.block_info().num_docs;
  if (n == 0) return;
  if (n >= POSTINGS_BLOCK_LEN) return fail("Variable-length postings block of 128 docs or more");
  const uint64_t offset = skip_reader_.byte_offset();
  if (offset > data_.len()) return fail("Postings tail past the end of the data");
  std::span<const uint8_t> cursor = data_.span().subspan(static_cast<size_t>(offset));
  // A tail after full blocks continues from their last doc and must move past it.
  const bool after_blocks = doc_freq_ >= POSTINGS_BLOCK_LEN;
  // Summing in 64 bits lets the bound check below catch an overflowing delta before the truncation
  // to DocId.
  uint64_t doc = skip_reader_.last_doc_in_previous_block();
  for (uint32_t i = 0; i < n; ++i) {
    auto delta = read_vint_u32(cursor);
    if (!delta) return fail("Truncated postings tail");
    // For a term with no full blocks the start is 0, so a first delta of 0 is doc 0 itself and is
    // allowed.
    if (*delta == 0 && (i > 0 || after_blocks)) return fail("Postings doc ids do not increase");
    doc += *delta;
    if (doc >= max_doc_ || doc >= DOCSET_END) return fail("Postings doc id beyond max_doc");
    doc_buffer_[i] = static_cast<DocId>(doc);
  }
  // An empty cursor after the doc deltas means no frequency bytes were written.
  if (freq_reading_ == FreqReadingOption::ReadFreq && cursor.empty()) {
    // A term written without frequencies: every document counts once.
    freq_buffer_.fill(1);
  } else if (freq_reading_ == FreqReadingOption::ReadFreq) {
    block_has_freqs_ = true;
    freq_buffer_.fill(DOCSET_END);
    for (uint32_t i = 0; i < n; ++i) {
      auto tf = read_vint_u32(cursor);
      if (!tf) return fail("Truncated term frequencies in the postings tail");
      freq_buffer_[i] = *tf;
    }
  }
  block_len_ = n;
}

// The skip reader moves first, and the next block is then decoded at once.
void BlockSegmentPostings::advance() {
  skip_reader_.advance();
  loaded_ = false;
  load_block();
}

void BlockSegmentPostings::seek(DocId target) {
  // The current block is kept, and not decoded again, when the skip reader does not move.
  if (skip_reader_.seek(target)) loaded_ = false;
  load_block();
}

// Only the skip reader moves. `loaded_` stays false, so the next `load_block` call decodes the
// block that was skipped to.
bool BlockSegmentPostings::shallow_seek(DocId target) {
  const bool moved = skip_reader_.seek(target);
  if (moved) loaded_ = false;
  return moved;
}

}  // namespace vantrel
