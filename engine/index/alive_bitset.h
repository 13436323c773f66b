// `AliveBitSet`: the documents of one segment that are not deleted, read from the segment's
// deletes file or built by the segment updater and merger. A set bit means alive.
//
// Deletes file layout: u32 LE max_value (the segment's max_doc), then whole 64-bit little-endian
// words; document d is bit (d mod 8) of byte (d div 8) of the words. Bits at or above max_value
// are never counted, and a document past the words reads as deleted, so a damaged file can
// delete documents but never make the reader look outside its bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/common/bitset.h"
#include "engine/common/owned_bytes.h"
#include "engine/core/result.h"

namespace vantrel {

class AliveBitSet {
 public:
  // Every document of a segment of `max_value` documents alive.
  static AliveBitSet full(uint32_t max_value);
  // The members of `set` alive.
  static AliveBitSet from_bitset(const BitSet& set);
  // `alive_bitset_open`: the bytes of a deletes file. Fewer than 4 bytes or a word area that is
  // not a whole number of words is DataCorrupted.
  static Result<AliveBitSet> open(SharedBytes bytes);

  bool is_alive(uint32_t doc) const {
    const size_t byte = doc / 8;
    if (doc >= max_value_ || byte >= words_.len()) return false;
    return (words_[byte] >> (doc % 8)) & 1;
  }
  bool is_deleted(uint32_t doc) const { return !is_alive(doc); }

  uint32_t max_value() const { return max_value_; }
  uint64_t num_alive_docs() const { return num_alive_docs_; }
  // The word bytes (a multiple of 8).
  const SharedBytes& words() const { return words_; }

  // Documents alive in both sets. Sets of the same segment have the same length; should they not,
  // only the words both hold count, and documents past them are deleted.
  AliveBitSet intersect(const AliveBitSet& other) const;

  // The same members as the bit set the document store's iterator takes.
  ReadOnlyBitSet as_read_only_bitset() const;

  // The deletes file bytes of this set.
  std::vector<uint8_t> serialize() const;

 private:
  AliveBitSet(SharedBytes words, uint32_t max_value);

  SharedBytes words_;
  uint32_t max_value_ = 0;
  uint64_t num_alive_docs_ = 0;
};

inline Result<AliveBitSet> alive_bitset_open(SharedBytes bytes) {
  return AliveBitSet::open(std::move(bytes));
}

}  // namespace vantrel
