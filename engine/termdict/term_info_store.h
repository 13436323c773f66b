// The term-info store: the `TermInfo` of every term ordinal of a field, in blocks of 256. A block
// keeps its first term in a 39-byte meta and the others as bit-packed offsets from it; since the
// terms' postings (and positions) lie back to back, each term's end is the next term's start.
//
// Store bytes (little-endian): u64 metas length M, u64 number of terms, M bytes of block metas
// (39 each), then the bit-packed records of all blocks, each block starting on a byte boundary.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/owned_bytes.h"
#include "engine/common/writer.h"
#include "engine/termdict/term_info.h"

namespace vantrel {

constexpr uint64_t kTermInfoBlockLen = 256;
constexpr uint64_t kTermInfoBlockMetaLen = 39;

class TermInfoStoreWriter {
 public:
  TermInfoStoreWriter();

  // Appends the next ordinal's term info. Its ranges must start where the previous term's end
  // (the postings serializer writes terms back to back) and the first term of a block must have
  // ranges of at most 4 GiB. Breaking these is a bug. Offsets within a block take their
  // significant bits, or 64 bits once those exceed 56.
  void write_term_info(const TermInfo& info);

  uint64_t num_terms() const { return num_terms_; }

  // Writes the whole store; returns its length in bytes.
  IoResult<uint64_t> serialize(Write& sink);

 private:
  void flush_block();

  std::vector<uint8_t> metas_;
  std::vector<uint8_t> bits_;
  std::vector<TermInfo> pending_;
  uint64_t num_terms_ = 0;
};

class TermInfoStore {
 public:
  TermInfoStore() = default;
  // Reads the head; the metas must be exactly one per block of the stored number of terms.
  static IoResult<TermInfoStore> open(SharedBytes store);

  uint64_t num_terms() const { return num_terms_; }

  // The term info of `term_ord`. Damaged bytes (a missing meta, offset widths of 57 to 63 or
  // above 64 bits, a doc_freq width above 32, ranges that run backwards or overflow) and
  // ordinals past the last term are InvalidData errors.
  IoResult<TermInfo> get(uint64_t term_ord) const;

 private:
  uint64_t num_terms_ = 0;
  SharedBytes metas_;
  SharedBytes bits_;
};

}  // namespace vantrel
