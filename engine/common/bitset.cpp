/*
 * Keeps a mutable set of ids below max_value as 64-bit words plus a running member count, and
 * reads the stored little-endian words of such a set in place. BitSet::serialize writes the words,
 * and ReadOnlyBitSet::from_bitset wraps them. The read-only side keeps no count of its own, so
 * len, members and nth each walk the words. Every read of the last word through `word` masks off
 * bits at or above max_value.
 */
#include "engine/common/bitset.h"

#include <bit>

#include "engine/common/endian.h"
#include "engine/common/panic.h"

namespace vantrel {

BitSet BitSet::with_max_value(uint32_t max_value) {
  BitSet set;
  set.max_value_ = max_value;
  // Rounds up to whole words: 65 ids need 2 words, 64 ids need 1, and 0 ids need none.
  set.words_.assign((static_cast<size_t>(max_value) + 63) / 64, 0);
  return set;
}

BitSet BitSet::full(uint32_t max_value) {
  BitSet set = with_max_value(max_value);
  // With max_value 0 there is no word, and back() below would be out of range.
  if (set.words_.empty()) return set;
  for (auto& w : set.words_) w = ~uint64_t{0};
  // Bits at or above max_value stay clear so that counts and iteration never see them.
  if (uint32_t rem = max_value % 64; rem != 0) set.words_.back() = (uint64_t{1} << rem) - 1;
  set.len_ = max_value;
  return set;
}

bool BitSet::insert(uint32_t id) {
  VANTREL_ASSERT(id < max_value_, "bit set id out of range");
  uint64_t& w = words_[id / 64];
  uint64_t bit = uint64_t{1} << (id % 64);
  bool added = (w & bit) == 0;
  w |= bit;
  // The bool counts as 0 or 1, so inserting a member twice leaves len_ unchanged.
  len_ += added;
  return added;
}

bool BitSet::remove(uint32_t id) {
  VANTREL_ASSERT(id < max_value_, "bit set id out of range");
  uint64_t& w = words_[id / 64];
  uint64_t bit = uint64_t{1} << (id % 64);
  bool removed = (w & bit) != 0;
  w &= ~bit;
  len_ -= removed;
  return removed;
}

bool BitSet::contains(uint32_t id) const {
  // Unlike insert and remove, which assert, an out-of-range id here is simply not a member.
  if (id >= max_value_) return false;
  return (words_[id / 64] >> (id % 64)) & 1;
}

void BitSet::clear() {
  for (auto& w : words_) w = 0;
  len_ = 0;
}

void BitSet::intersect_words(std::span<const uint64_t> mask) {
  uint32_t len = 0;
  for (size_t i = 0; i < words_.size(); ++i) {
    // Words past the end of a shorter mask are cleared, so their ids leave the set.
    words_[i] &= i < mask.size() ? mask[i] : 0;
    len += static_cast<uint32_t>(std::popcount(words_[i]));
  }
  len_ = len;
}

std::vector<uint8_t> BitSet::serialize() const {
  std::vector<uint8_t> out;
  out.reserve(words_.size() * 8);
  for (uint64_t w : words_) append_le(w, out);
  return out;
}

ReadOnlyBitSet::ReadOnlyBitSet(SharedBytes data, uint32_t max_value)
    : data_(std::move(data)), max_value_(max_value) {
  VANTREL_ASSERT(data_.len() >= num_words() * 8, "bit set bytes shorter than its words");
}

ReadOnlyBitSet ReadOnlyBitSet::from_bitset(const BitSet& set) {
  return ReadOnlyBitSet(SharedBytes::from_vector(set.serialize()), set.max_value());
}

uint64_t ReadOnlyBitSet::word(size_t i) const {
  uint64_t w = read_le<uint64_t>(data_.data() + 8 * i);
  // Stored bits at or above max_value are not members.
  if (i + 1 == num_words() && max_value_ % 64 != 0) w &= (uint64_t{1} << (max_value_ % 64)) - 1;
  return w;
}

bool ReadOnlyBitSet::contains(uint32_t id) const {
  if (id >= max_value_) return false;
  // Reads byte id/8 directly, which in little-endian words is bit id%64 of word id/64; for
  // example, id 70 is bit 6 of byte 8 and also bit 6 of word 1.
  return (data_[id / 8] >> (id % 8)) & 1;
}

uint32_t ReadOnlyBitSet::len() const {
  uint32_t n = 0;
  for (size_t i = 0; i < num_words(); ++i) n += std::popcount(word(i));
  return n;
}

ReadOnlyBitSet::Iterator::Iterator(const ReadOnlyBitSet* set) : set_(set) {
  if (set_->num_words() > 0) word_ = set_->word(0);
}

std::optional<uint32_t> ReadOnlyBitSet::Iterator::next() {
  size_t n = set_->num_words();
  while (word_index_ < n) {
    if (word_ != 0) {
      uint32_t bit = std::countr_zero(word_);
      // Clears the lowest set bit, so the next call finds the following member.
      word_ &= word_ - 1;
      // For example, bit 3 of word 1 is id 67.
      return static_cast<uint32_t>(word_index_ * 64 + bit);
    }
    ++word_index_;
    if (word_index_ < n) word_ = set_->word(word_index_);
  }
  return std::nullopt;
}

std::vector<uint32_t> ReadOnlyBitSet::members() const {
  std::vector<uint32_t> out;
  auto it = iter();
  while (auto id = it.next()) out.push_back(*id);
  return out;
}

std::optional<uint32_t> ReadOnlyBitSet::nth(uint32_t n) const {
  auto it = iter();
  for (uint32_t i = 0;; ++i) {
    auto id = it.next();
    // Returns the n-th member, or none when the members run out first; the walk is linear in the
    // ids before it.
    if (!id || i == n) return id;
  }
}

}  // namespace vantrel
