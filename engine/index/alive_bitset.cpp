/*
 * Holds a segment's alive documents as little-endian 64-bit words plus a document bound. The alive
 * count is computed once in the constructor and kept, so `num_alive_docs` does no work. A set is
 * made from a `BitSet`'s serialized bytes, from deletes-file bytes, or from the bytewise AND of
 * two sets. `open` strips and reads the 4-byte bound and checks the word area; `serialize` puts
 * the bound back in front of the same words. `as_read_only_bitset` shares the words with the bound
 * clipped to what they cover.
 */
#include "engine/index/alive_bitset.h"

#include <algorithm>
#include <bit>
#include <string>

#include "engine/common/endian.h"

namespace vantrel {

namespace {

// Set bits of the words below `max_value`, eight bytes at a time.
uint64_t count_alive(const SharedBytes& words, uint32_t max_value) {
  const size_t num_words = words.len() / 8;
  // Counts only words lying wholly below the bound, capped at the words present. Example: bound
  // 130 over 3 words gives 2 full words, then 2 bits of the third.
  const size_t full_words = std::min<size_t>(num_words, max_value / 64);
  uint64_t count = 0;
  for (size_t i = 0; i < full_words; ++i)
    count += std::popcount(read_le<uint64_t>(words.data() + 8 * i));
  // A partial word is read only if one exists past the full words and the bound is not a multiple
  // of 64. With bound 200 and one word, full_words is already 1 and nothing more is read.
  if (full_words < num_words && max_value % 64 != 0) {
    // The shift amount is 1..63 here, so the shift is defined; bound 3 gives mask 0b111.
    const uint64_t mask = (uint64_t{1} << (max_value % 64)) - 1;
    count += std::popcount(read_le<uint64_t>(words.data() + 8 * full_words) & mask);
  }
  return count;
}

}  // namespace

AliveBitSet::AliveBitSet(SharedBytes words, uint32_t max_value)
    : words_(std::move(words)), max_value_(max_value) {
  // Every constructor path ends here, so `open` and `intersect` results get their counts without
  // extra work.
  num_alive_docs_ = count_alive(words_, max_value_);
}

AliveBitSet AliveBitSet::full(uint32_t max_value) { return from_bitset(BitSet::full(max_value)); }

AliveBitSet AliveBitSet::from_bitset(const BitSet& set) {
  std::vector<uint8_t> bytes = set.serialize();
  return AliveBitSet(SharedBytes::from_vector(std::move(bytes)), set.max_value());
}

Result<AliveBitSet> AliveBitSet::open(SharedBytes bytes) {
  if (bytes.len() < 4) {
    return Error(VantrelError::data_corrupted(DataCorruption::comment_only(
        "deletes file of " + std::to_string(bytes.len()) + " bytes has no document count")));
  }
  // The bound is taken as written and not checked against the word length; `count_alive` and
  // `is_alive` both clip to the shorter of the two.
  const uint32_t max_value = read_le<uint32_t>(bytes.data());
  SharedBytes words = bytes.slice_from(4);
  // Whole words keep `count_alive`, which divides by 8, from skipping trailing bytes that
  // `is_alive` would still read.
  if (words.len() % 8 != 0) {
    return Error(VantrelError::data_corrupted(
        DataCorruption::comment_only("deletes file words of " + std::to_string(words.len()) +
                                     " bytes are not a whole number of 64-bit words")));
  }
  return AliveBitSet(std::move(words), max_value);
}

AliveBitSet AliveBitSet::intersect(const AliveBitSet& other) const {
  // Bytes are ANDed over the shorter set only, and the smaller bound is kept. Example: sets of 8
  // and 32 bytes with bounds 64 and 200 give 8 bytes and bound 64.
  const size_t len = std::min(words_.len(), other.words_.len());
  std::vector<uint8_t> out(len);
  for (size_t i = 0; i < len; ++i) out[i] = words_[i] & other.words_[i];
  return AliveBitSet(SharedBytes::from_vector(std::move(out)),
                     std::min(max_value_, other.max_value_));
}

ReadOnlyBitSet AliveBitSet::as_read_only_bitset() const {
  // The read-only set needs a word for every value below its bound: cut the bound to the words.
  const uint64_t covered = static_cast<uint64_t>(words_.len()) * 8;
  // `covered` is the number of bits the words hold. Example: bound 200 over 8 bytes is cut to 64.
  const auto bound = static_cast<uint32_t>(std::min<uint64_t>(max_value_, covered));
  return ReadOnlyBitSet(words_, bound);
}

std::vector<uint8_t> AliveBitSet::serialize() const {
  std::vector<uint8_t> out;
  // 4 bytes for the bound, then the words unchanged, which is the layout `open` reads back.
  out.reserve(4 + words_.len());
  append_le<uint32_t>(max_value_, out);
  out.insert(out.end(), words_.data(), words_.data() + words_.len());
  return out;
}

}  // namespace vantrel
