// Document-id bit sets. `BitSet` is the mutable form; `ReadOnlyBitSet` reads the stored form
// (consecutive little-endian u64 words, bit b of word w standing for id 64·w + b) without copying.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/owned_bytes.h"

namespace vantrel {

class BitSet {
 public:
  // The empty set of ids below max_value.
  static BitSet with_max_value(uint32_t max_value);
  // `bitset_full`: every id in [0, max_value).
  static BitSet full(uint32_t max_value);

  // Adds `id`; true when it was not a member before. `id` must be below max_value.
  bool insert(uint32_t id);
  // Removes `id`; true when it was a member.
  bool remove(uint32_t id);
  bool contains(uint32_t id) const;
  void clear();
  // Keeps the members whose bit is also set in `mask` (word i covers ids 64·i to 64·i + 63; ids
  // past the mask's words are removed) and recounts them, a word at a time.
  void intersect_words(std::span<const uint64_t> mask);

  uint32_t len() const { return len_; }
  uint32_t max_value() const { return max_value_; }
  const std::vector<uint64_t>& words() const { return words_; }
  // The stored form: the words as little-endian u64 values.
  std::vector<uint8_t> serialize() const;

 private:
  std::vector<uint64_t> words_;
  uint32_t len_ = 0;
  uint32_t max_value_ = 0;
};

inline BitSet bitset_full(uint32_t max_value) { return BitSet::full(max_value); }

class ReadOnlyBitSet {
 public:
  ReadOnlyBitSet() = default;
  // `data` must hold at least ⌈max_value / 64⌉ words; callers check lengths read from files.
  ReadOnlyBitSet(SharedBytes data, uint32_t max_value);
  static ReadOnlyBitSet from_bitset(const BitSet& set);

  bool contains(uint32_t id) const;
  // The number of members below max_value.
  uint32_t len() const;
  uint32_t max_value() const { return max_value_; }
  const SharedBytes& data() const { return data_; }

  // Members in increasing order.
  class Iterator {
   public:
    explicit Iterator(const ReadOnlyBitSet* set);
    std::optional<uint32_t> next();

   private:
    const ReadOnlyBitSet* set_;
    size_t word_index_ = 0;
    uint64_t word_ = 0;
  };
  Iterator iter() const { return Iterator(this); }
  std::vector<uint32_t> members() const;
  // The n-th member (0-based), if any.
  std::optional<uint32_t> nth(uint32_t n) const;

 private:
  size_t num_words() const { return (static_cast<size_t>(max_value_) + 63) / 64; }
  uint64_t word(size_t i) const;

  SharedBytes data_;
  uint32_t max_value_ = 0;
};

}  // namespace vantrel
