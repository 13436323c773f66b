// Writing and reading the bit-packed term-info store.
#include "engine/termdict/term_info_store.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <string>

#include "engine/bitpacker/bitpacker.h"
#include "engine/common/endian.h"
#include "engine/common/panic.h"

namespace vantrel {

namespace {

// Offsets of a block take their significant bits, or 64 once those exceed 56: no offset width
// lies between 57 and 63.
constexpr uint8_t kMaxNarrowWidth = 56;

// Number of significant bits: 0 for 0, 3 for 5 (binary 101), 64 for any value with the top bit
// set.
uint8_t bit_width_of(uint64_t v) { return static_cast<uint8_t>(64 - std::countl_zero(v)); }

// For example, an offset of 2^60 needs 61 bits, which is above 56, so the whole block stores its
// offsets on 64 bits.
uint8_t offset_width_of(uint64_t v) {
  const uint8_t width = bit_width_of(v);
  return width > kMaxNarrowWidth ? 64 : width;
}

bool valid_offset_width(uint8_t width) { return width <= kMaxNarrowWidth || width == 64; }

IoError corrupted(std::string text) {
  return IoError::custom(IoErrorKind::InvalidData, std::move(text));
}

IoError short_read() {
  return IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
}

// The `width`-bit value (at most 56 bits, or 64) at bit `bit` of `data`; bytes past the end read
// as zero. One 8-byte load holds 56 bits at any bit address, so a 64-bit value, which need not
// start on a byte, is read as two halves.
uint64_t read_bits(const uint8_t* data, size_t len, uint64_t bit, uint8_t width) {
  const std::span<const uint8_t> bytes(data, len);
  if (width <= kMaxNarrowWidth) return read_bit_field(bytes, bit, bit_mask_for_width(width));
  const uint64_t low = read_bit_field(bytes, bit, bit_mask_for_width(32));
  const uint64_t high = read_bit_field(bytes, bit + 32, bit_mask_for_width(32));
  return low | (high << 32);
}

}  // namespace

TermInfoStoreWriter::TermInfoStoreWriter() { pending_.reserve(kTermInfoBlockLen); }

void TermInfoStoreWriter::write_term_info(const TermInfo& info) {
  VANTREL_ASSERT(info.postings_range.start <= info.postings_range.end &&
                     info.positions_range.start <= info.positions_range.end,
                 "assertion failed: term info ranges must not run backwards");
  // Contiguity lets a block store only starts: each term's end is the next term's start, or the
  // block's stored end for its last term.
  if (!pending_.empty()) {
    const TermInfo& prev = pending_.back();
    VANTREL_ASSERT(prev.postings_range.end == info.postings_range.start &&
                       prev.positions_range.end == info.positions_range.start,
                   "assertion failed: term infos of consecutive terms must be contiguous");
  }
  ++num_terms_;
  pending_.push_back(info);
  // A full block is encoded at once; a partial last block waits for serialize.
  if (pending_.size() == kTermInfoBlockLen) flush_block();
}

void TermInfoStoreWriter::flush_block() {
  if (pending_.empty()) return;
  const TermInfo& ref = pending_.front();
  const TermInfo& last = pending_.back();
  // Ends of the block's last term, relative to the first term's starts. Ranges are contiguous and
  // run forwards, so these are the largest offsets in the block and their widths fit every record.
  const uint64_t postings_end = last.postings_range.end - ref.postings_range.start;
  const uint64_t positions_end = last.positions_range.end - ref.positions_range.start;
  uint32_t max_doc_freq = 0;
  // Starts at 1: the first term's doc_freq sits in the meta on 32 bits, so only the other terms
  // set the packed width, which is 0 for a one-term block.
  for (size_t k = 1; k < pending_.size(); ++k) {
    max_doc_freq = std::max(max_doc_freq, pending_[k].doc_freq);
  }
  const uint8_t doc_freq_width = bit_width_of(max_doc_freq);
  const uint8_t postings_width = offset_width_of(postings_end);
  const uint8_t positions_width = offset_width_of(positions_end);
  // The meta keeps the first term's lengths as u32.
  VANTREL_ASSERT(ref.postings_range.len() <= UINT32_MAX && ref.positions_range.len() <= UINT32_MAX,
                 "assertion failed: num_bytes <= u32::MAX as usize");

  // Meta of 39 bytes at offsets 0, 8, 12, 20, 24, 32 and 36 to 38, the offsets get reads: the byte
  // offset of this block's bits, recorded before they are appended, then doc_freq, both starts
  // with their lengths, and the three widths.
  append_le<uint64_t>(bits_.size(), metas_);
  append_le<uint32_t>(ref.doc_freq, metas_);
  append_le<uint64_t>(ref.postings_range.start, metas_);
  append_le<uint32_t>(static_cast<uint32_t>(ref.postings_range.len()), metas_);
  append_le<uint64_t>(ref.positions_range.start, metas_);
  append_le<uint32_t>(static_cast<uint32_t>(ref.positions_range.len()), metas_);
  metas_.push_back(doc_freq_width);
  metas_.push_back(postings_width);
  metas_.push_back(positions_width);

  // Each block's bits start on a byte boundary, so every block gets its own packer.
  BitPacker bits;
  // Record k-1 holds term k's starts relative to the first term, then its doc_freq; the first term
  // has no record.
  for (size_t k = 1; k < pending_.size(); ++k) {
    const TermInfo& t = pending_[k];
    bits.write(t.postings_range.start - ref.postings_range.start, postings_width, bits_);
    bits.write(t.positions_range.start - ref.positions_range.start, positions_width, bits_);
    bits.write(t.doc_freq, doc_freq_width, bits_);
  }
  // The ends follow the last record in the same order as a record's first two fields, so get reads
  // the last term's ends where it would read a next term's starts.
  bits.write(postings_end, postings_width, bits_);
  bits.write(positions_end, positions_width, bits_);
  bits.flush(bits_);
  pending_.clear();
}

IoResult<uint64_t> TermInfoStoreWriter::serialize(Write& sink) {
  flush_block();
  std::vector<uint8_t> head;
  append_le<uint64_t>(metas_.size(), head);
  append_le<uint64_t>(num_terms_, head);
  for (const std::vector<uint8_t>* part : {&head, &metas_, &bits_}) {
    auto r = sink.write_all(std::span<const uint8_t>(part->data(), part->size()));
    if (!r) return IoFail(r.error());
  }
  return head.size() + metas_.size() + bits_.size();
}

IoResult<TermInfoStore> TermInfoStore::open(SharedBytes store) {
  if (store.len() < 16) return IoFail(short_read());
  const uint64_t metas_len = read_le<uint64_t>(store.data());
  const uint64_t num_terms = read_le<uint64_t>(store.data() + 8);
  // Compared against len - 16, which the check above keeps from wrapping, so a huge metas_len
  // cannot overflow 16 + metas_len.
  if (metas_len > store.len() - 16) return IoFail(short_read());
  // Ceiling division: 600 terms are 2 full blocks and 1 partial, so 3 blocks and 117 bytes of
  // metas; 0 terms need 0 bytes.
  const uint64_t num_blocks = num_terms / kTermInfoBlockLen + (num_terms % kTermInfoBlockLen != 0);
  // The first test keeps num_blocks * kTermInfoBlockMetaLen from overflowing when the stored term
  // count is huge.
  if (num_blocks > metas_len / kTermInfoBlockMetaLen ||
      metas_len != num_blocks * kTermInfoBlockMetaLen) {
    return IoFail(corrupted(
        fmt::format("Failed to deserialize terminfoblockmeta: {} bytes of block metas for {} terms",
                    metas_len, num_terms)));
  }
  TermInfoStore s;
  s.num_terms_ = num_terms;
  s.metas_ = store.slice(16, 16 + metas_len);
  s.bits_ = store.slice(16 + metas_len, store.len());
  return s;
}

IoResult<TermInfo> TermInfoStore::get(uint64_t term_ord) const {
  if (term_ord >= num_terms_) {
    return IoFail(corrupted(fmt::format("term ordinal {} out of range: the store holds {} terms",
                                        term_ord, num_terms_)));
  }
  const uint64_t block = term_ord / kTermInfoBlockLen;
  const uint64_t inner = term_ord % kTermInfoBlockLen;
  if (block >= metas_.len() / kTermInfoBlockMetaLen) {
    return IoFail(corrupted("Failed to deserialize terminfoblockmeta"));
  }
  const uint8_t* m = metas_.data() + block * kTermInfoBlockMetaLen;
  const uint64_t offset = read_le<uint64_t>(m);
  TermInfo ref;
  ref.doc_freq = read_le<uint32_t>(m + 8);
  const uint64_t postings_start = read_le<uint64_t>(m + 12);
  const uint64_t postings_len = read_le<uint32_t>(m + 20);
  const uint64_t positions_start = read_le<uint64_t>(m + 24);
  const uint64_t positions_len = read_le<uint32_t>(m + 32);
  const uint8_t doc_freq_width = m[36];
  const uint8_t postings_width = m[37];
  const uint8_t positions_width = m[38];
  // A range end must fit in 64 bits before start plus length, or start plus a packed offset, is
  // formed.
  if (postings_start > UINT64_MAX - postings_len || positions_start > UINT64_MAX - positions_len) {
    return IoFail(corrupted("term info range overflows"));
  }
  // The first term of a block comes whole from the meta, so its block's widths and bits are
  // neither checked nor read.
  if (inner == 0) {
    ref.postings_range = {postings_start, postings_start + postings_len};
    ref.positions_range = {positions_start, positions_start + positions_len};
    return ref;
  }
  if (doc_freq_width > 32 || !valid_offset_width(postings_width) ||
      !valid_offset_width(positions_width)) {
    return IoFail(corrupted(fmt::format("term info bit widths {}, {}, {} out of range",
                                        doc_freq_width, postings_width, positions_width)));
  }
  // An offset equal to bits_.len() passes; every read from it then lies past the end and yields
  // zeros.
  if (offset > bits_.len()) {
    return IoFail(corrupted(
        fmt::format("term info block offset {} past the end ({} bytes)", offset, bits_.len())));
  }
  const uint8_t* base = bits_.data() + offset;
  const size_t base_len = bits_.len() - offset;
  // Record inner-1 starts at bit (inner-1)*w; its first two fields are this term's starts and the
  // next record's are its ends. With widths 3, 10 and 0, w is 13 and inner 2 reads p0 at bit 13,
  // doc_freq at 23 and p1 at 26.
  const uint64_t w = uint64_t{doc_freq_width} + postings_width + positions_width;
  const uint64_t b = (inner - 1) * w;
  const uint64_t p0 = read_bits(base, base_len, b, postings_width);
  const uint64_t p1 = read_bits(base, base_len, b + w, postings_width);
  const uint64_t q0 = read_bits(base, base_len, b + postings_width, positions_width);
  const uint64_t q1 = read_bits(base, base_len, b + w + postings_width, positions_width);
  const uint64_t doc_freq =
      read_bits(base, base_len, b + postings_width + positions_width, doc_freq_width);
  // A damaged start or a 64-bit offset can wrap.
  if (p0 > p1 || q0 > q1 || postings_start > UINT64_MAX - p1 || positions_start > UINT64_MAX - q1) {
    return IoFail(corrupted(fmt::format("term info of ordinal {} is damaged", term_ord)));
  }
  TermInfo info;
  // No bits are lost: doc_freq_width was checked to be at most 32.
  info.doc_freq = static_cast<uint32_t>(doc_freq);
  info.postings_range = {postings_start + p0, postings_start + p1};
  info.positions_range = {positions_start + q0, positions_start + q1};
  return info;
}

}  // namespace vantrel
