// Encoding of postings and positions; see postings_serializer.h for the byte layout.
#include "engine/postings/postings_serializer.h"

#include <algorithm>
#include <numeric>

#include "engine/bitpacker/block_codec128.h"
#include "engine/common/endian.h"
#include "engine/common/panic.h"
#include "engine/common/vint.h"

namespace vantrel {

namespace {

// Strict (minus-one) deltas, marked in bit 6 of a skip entry's width byte.
constexpr uint8_t kStrictDeltaFlag = 0x40;

// One codec is shared by PositionsWriter and FieldPostingsSerializer. It is built on first use,
// and C++ makes that function-local static initialization thread-safe.
const BlockCodec128& codec() {
  static const BlockCodec128 instance;
  return instance;
}

using Block = std::span<const uint32_t, POSTINGS_BLOCK_LEN>;

// Packs into a block-sized scratch buffer and appends what the width needed.
template <class Pack>
uint8_t append_packed(std::vector<uint8_t>& out, Pack&& pack) {
  // The scratch buffer is sized for the widest width, so pack may use any width. Only
  // packed_block_len(num_bits) bytes are appended, so a block whose width is 0 adds no bytes at
  // all.
  uint8_t scratch[packed_block_len(kCodecMaxBits)];
  const uint8_t num_bits = pack(scratch);
  out.insert(out.end(), scratch, scratch + packed_block_len(num_bits));
  return num_bits;
}

}  // namespace

// ---- PositionsWriter ----

void PositionsWriter::write_positions_delta(std::span<const uint32_t> deltas) {
  // Fills the pending block up to 128 and flushes each full one, so blocks cut across document
  // boundaries. Example: with 100 pending and 50 new deltas, 28 complete the block, it is packed,
  // and 22 start the next block.
  while (!deltas.empty()) {
    const size_t n = std::min(POSTINGS_BLOCK_LEN - block_len_, deltas.size());
    std::copy_n(deltas.begin(), n, block_.begin() + static_cast<std::ptrdiff_t>(block_len_));
    block_len_ += n;
    deltas = deltas.subspan(n);
    if (block_len_ == POSTINGS_BLOCK_LEN) write_block();
  }
}

// The width byte is only collected here. close_term writes all of a term's widths ahead of the
// packed blocks, because their count has to come first.
void PositionsWriter::write_block() {
  widths_.push_back(
      append_packed(buffer_, [&](uint8_t* out) { return codec().pack_auto(Block(block_), out); }));
  block_len_ = 0;
}

// The fewer than 128 leftover deltas follow the packed blocks as VInts. Example from the tests:
// 131 deltas of 1 give head 0x81 (count 1), width byte 1, 16 packed bytes, then 3 tail bytes, 21
// in all.
IoResult<void> PositionsWriter::close_term() {
  for (size_t i = 0; i < block_len_; ++i) append_vint(block_[i], buffer_);
  block_len_ = 0;
  std::vector<uint8_t> head;
  append_vint(widths_.size(), head);
  head.insert(head.end(), widths_.begin(), widths_.end());
  auto r = out_.write_all(head);
  if (r) r = out_.write_all(buffer_);
  // Both buffers are cleared even when a write failed, so the next term never inherits this term's
  // bytes.
  widths_.clear();
  buffer_.clear();
  return r;
}

// ---- FieldPostingsSerializer ----

FieldPostingsSerializer::FieldPostingsSerializer(Write& terms, Write& postings, Write* positions,
                                                 RecordOption record_option,
                                                 uint64_t total_num_tokens,
                                                 std::optional<FieldNormReader> fieldnorm_reader)
    : term_dictionary_builder_(terms),
      postings_out_(postings),
      record_option_(record_option),
      fieldnorm_reader_(std::move(fieldnorm_reader)) {
  // new_field passes a positions sink only for WithFreqsAndPositions, so in every other case no
  // positions are collected.
  if (positions != nullptr) positions_writer_.emplace(*positions);
  if (fieldnorm_reader_) {
    // Example: 5000 tokens over a reader of 1000 documents gives 5.0. new_term only uses this
    // value when num_docs() is nonzero.
    average_fieldnorm_ =
        static_cast<float>(total_num_tokens) / static_cast<float>(fieldnorm_reader_->num_docs());
  }
}

Result<void> FieldPostingsSerializer::new_term(std::span<const uint8_t> term,
                                               uint32_t term_doc_freq, bool record_term_freq) {
  VANTREL_ASSERT(!term_open_, "Called new_term, while the previous term was not closed.");
  // Per-term state is reset here, so no close_term is needed after a term the dictionary refused.
  block_len_ = 0;
  last_doc_in_previous_block_ = 0;
  current_term_info_ = TermInfo{};
  current_term_info_.postings_range.start = postings_out_.written_bytes();
  current_term_info_.positions_range.start =
      positions_writer_ ? positions_writer_->written_bytes() : 0;
  VANTREL_TRY(term_dictionary_builder_.insert_key(term));
  // Open only once the dictionary took the key, so that a refused key leaves nothing to close.
  term_open_ = true;
  // Frequencies are written only when the caller has them and the field is not Basic. Otherwise
  // skip entries stay 5 bytes and no tf blocks are written.
  term_has_freq_ = record_term_freq && record_option_ != RecordOption::Basic;
  term_has_block_max_ = false;
  // Block-max data needs frequencies, a fieldnorm reader with documents, and a doc_freq no larger
  // than that reader's document count.
  if (term_has_freq_ && fieldnorm_reader_ && fieldnorm_reader_->num_docs() != 0 &&
      term_doc_freq <= fieldnorm_reader_->num_docs()) {
    if (!bm25_cache_) bm25_cache_ = bm25_cache(average_fieldnorm_);
    term_has_block_max_ = true;
  }
  return {};
}

// Documents are only buffered here; bytes appear once 128 are pending (write_block) or when the
// term closes. The order of doc ids is not checked.
void FieldPostingsSerializer::write_doc(DocId doc, uint32_t term_freq,
                                        std::span<const uint32_t> position_deltas) {
  ++current_term_info_.doc_freq;
  block_docs_[block_len_] = doc;
  block_freqs_[block_len_] = term_freq;
  ++block_len_;
  if (block_len_ == POSTINGS_BLOCK_LEN) write_block();
  if (positions_writer_) {
    VANTREL_ASSERT(position_deltas.size() == term_freq,
                   "assertion failed: term_freq == position_deltas.len()");
    positions_writer_->write_positions_delta(position_deltas);
  }
}

void FieldPostingsSerializer::write_block() {
  // Minus-one deltas; a term's first block has no previous document (its first delta is the
  // document itself).
  const DocId offset = last_doc_in_previous_block_;
  // A full block of increasing ids ends at 127 or higher, so an offset of 0 can only mean this is
  // the term's first block. Example: even docs, second block: prev is 254 and the first doc is
  // 256, so its strict delta is 256 − 254 − 1 = 1.
  const uint32_t prev = offset != 0 ? offset : kNoPrevDoc;
  const uint8_t doc_bits = append_packed(postings_buffer_, [&](uint8_t* out) {
    return codec().pack_strict_deltas(prev, Block(block_docs_), out);
  });
  // The next block's strict deltas and the tail's plain deltas both start from this value.
  last_doc_in_previous_block_ = block_docs_[POSTINGS_BLOCK_LEN - 1];

  // The 0x40 flag is ORed into the width byte: width 1 is stored as 0x41 and width 0 as 0x40.
  append_le<uint32_t>(block_docs_[POSTINGS_BLOCK_LEN - 1], skip_buffer_);
  skip_buffer_.push_back(doc_bits | kStrictDeltaFlag);

  if (term_has_freq_) {
    const uint8_t tf_bits = append_packed(postings_buffer_, [&](uint8_t* out) {
      return codec().pack_minus_one(Block(block_freqs_), out);
    });
    skip_buffer_.push_back(tf_bits);
    if (record_option_ == RecordOption::WithFreqsAndPositions) {
      // write_doc requires one position delta per occurrence, so this sum is the number of
      // position deltas the block contributed. Example: 127 tfs of 1 plus one of 4 gives 131.
      const uint32_t sum = std::accumulate(block_freqs_.begin(), block_freqs_.end(), uint32_t{0});
      append_le<uint32_t>(sum, skip_buffer_);
    }
    // Without block-max data the entry still ends with its two bytes, which the tests expect to be
    // 0 and 0.
    BlockMaxPair pair;
    if (term_has_block_max_) {
      std::array<uint8_t, POSTINGS_BLOCK_LEN> ids;
      for (size_t i = 0; i < POSTINGS_BLOCK_LEN; ++i) {
        // Documents beyond the reader (a caller bug) count as length 0 rather than read past it.
        ids[i] = block_docs_[i] < fieldnorm_reader_->num_docs()
                     ? fieldnorm_reader_->fieldnorm_id(block_docs_[i])
                     : 0;
      }
      pair = select_block_max(*bm25_cache_, ids, block_freqs_);
    }
    skip_buffer_.push_back(pair.fieldnorm_id);
    skip_buffer_.push_back(pair.term_freq);
  }
  block_len_ = 0;
}

Result<void> FieldPostingsSerializer::close_term() {
  if (!term_open_) return {};
  // The tail: plain deltas from the last full block, then the frequencies as they are.
  if (block_len_ > 0) {
    // Tail deltas are plain, not minus one. A term under 128 documents starts from 0, so its first
    // doc is written as itself. Example: 200 after a block ending at 127 gives 73.
    DocId prev = last_doc_in_previous_block_;
    for (size_t i = 0; i < block_len_; ++i) {
      append_vint(block_docs_[i] - prev, postings_buffer_);
      prev = block_docs_[i];
    }
    if (term_has_freq_) {
      // Tail frequencies are stored as they are, while frequencies in full blocks are stored minus
      // one.
      for (size_t i = 0; i < block_len_; ++i) append_vint(block_freqs_[i], postings_buffer_);
    }
    block_len_ = 0;
  }
  // Skip data exists only when there is at least one full block. Its VInt length comes first,
  // followed by the block and tail bytes.
  if (current_term_info_.doc_freq >= POSTINGS_BLOCK_LEN) {
    std::vector<uint8_t> len;
    append_vint(skip_buffer_.size(), len);
    VANTREL_TRY(from_io(postings_out_.write_all(len)));
    VANTREL_TRY(from_io(postings_out_.write_all(skip_buffer_)));
  }
  VANTREL_TRY(from_io(postings_out_.write_all(postings_buffer_)));
  skip_buffer_.clear();
  postings_buffer_.clear();
  term_has_block_max_ = false;
  // Both range ends are read after the writes, so each range covers exactly this term's bytes.
  current_term_info_.postings_range.end = postings_out_.written_bytes();
  if (positions_writer_) {
    VANTREL_TRY(from_io(positions_writer_->close_term()));
    current_term_info_.positions_range.end = positions_writer_->written_bytes();
  } else {
    // Without positions both ends stay 0, giving the range {0, 0}.
    current_term_info_.positions_range.end = 0;
  }
  // This value pairs with the key that new_term inserted, so one term's key and value always go in
  // together.
  term_dictionary_builder_.insert_value(current_term_info_);
  term_open_ = false;
  return {};
}

Result<void> FieldPostingsSerializer::close() {
  VANTREL_TRY(close_term());
  // The positions and postings writers are flushed before the dictionary finishes.
  if (positions_writer_) VANTREL_TRY(from_io(positions_writer_->flush()));
  VANTREL_TRY(from_io(postings_out_.flush()));
  return term_dictionary_builder_.finish();
}

// ---- PostingsSerializer ----

PostingsSerializer::PostingsSerializer(CompositeFileWriter terms, CompositeFileWriter postings,
                                       CompositeFileWriter positions, SchemaPtr schema)
    : terms_(std::move(terms)),
      postings_(std::move(postings)),
      positions_(std::move(positions)),
      schema_(std::move(schema)) {}

Result<FieldPostingsSerializer> PostingsSerializer::new_field(
    Field field, uint64_t total_num_tokens, std::optional<FieldNormReader> fieldnorm_reader) {
  const FieldEntry& entry = schema_->get_field_entry(field);
  // A field with no index record option is written as Basic.
  const RecordOption record_option =
      entry.field_type.index_record_option().value_or(RecordOption::Basic);
  Write& terms = terms_.for_field(field);
  Write& postings = postings_.for_field(field);
  // Every field with terms gets a ".pos" section, empty without positions.
  Write& positions = positions_.for_field(field);
  // The section starts with the u64 LE token count; TermInfo postings ranges count from the byte
  // after it.
  uint8_t head[8];
  write_le<uint64_t>(total_num_tokens, head);
  VANTREL_TRY(from_io(postings.write_all(std::span<const uint8_t>(head, 8))));
  // The ".pos" section is opened for every field, but it receives bytes only when positions are
  // recorded.
  Write* positions_sink =
      record_option == RecordOption::WithFreqsAndPositions ? &positions : nullptr;
  return FieldPostingsSerializer(terms, postings, positions_sink, record_option, total_num_tokens,
                                 std::move(fieldnorm_reader));
}

// The files are closed one after another, and the first failure stops the rest.
Result<void> PostingsSerializer::close() {
  VANTREL_TRY(from_io(terms_.close()));
  VANTREL_TRY(from_io(postings_.close()));
  return from_io(positions_.close());
}

}  // namespace vantrel
