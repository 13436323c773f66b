// Writes a sorted-string table front to back: keys in strictly increasing byte order, each
// stored as the length it shares with the previous key of its block plus the rest, in blocks of
// about 4000 bytes of keys; then the end marker, the block index and the 28-byte tail.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/endian.h"
#include "engine/common/io_error.h"
#include "engine/common/panic.h"
#include "engine/common/writer.h"
#include "engine/sstable/block_writer.h"
#include "engine/sstable/leb128.h"
#include "engine/sstable/sstable_index.h"
#include "engine/sstable/value_codecs.h"

namespace vantrel {

inline constexpr uint32_t kSSTableVersion = 3;
inline constexpr size_t kSSTableFooterLen = 20;

template <class Kind>
class SSTableWriter {
 public:
  using Value = typename Kind::Value;
  static constexpr size_t kBlockCutThreshold = 4000;

  // `target` must outlive the writer. Dropped without `finish`, the writer writes out its
  // buffer and leaves a table no reader accepts.
  explicit SSTableWriter(Write& target) : blocks_(target) {
    previous_key_.reserve(50);
    keys_.reserve(2 * kBlockCutThreshold);
  }

  IoResult<void> insert(std::span<const uint8_t> key, const Value& value = Value{}) {
    const bool opens_block = num_terms_ == first_ordinal_of_block_;
    if (opens_block) index_.shorten_last_key(key);
    const size_t keep = static_cast<size_t>(
        std::mismatch(previous_key_.begin(), previous_key_.end(), key.begin(), key.end()).first -
        previous_key_.begin());
    const size_t add = key.size() - keep;
    if (!opens_block && !(keep == previous_key_.size() && add > 0)) {
      if (keep == key.size() || previous_key_[keep] > key[keep]) {
        panic(fmt::format("Keys should be increasing. ({} > {})", previous_key_,
                          std::vector<uint8_t>(key.begin(), key.end())));
      }
    }
    previous_key_.resize(key.size());
    std::copy(key.begin() + keep, key.end(), previous_key_.begin() + keep);
    if (keep <= 15 && add <= 15) {
      keys_.push_back(static_cast<uint8_t>(keep | (add << 4)));
    } else {
      keys_.push_back(0x01);
      append_leb128(keep, keys_);
      append_leb128(add, keys_);
    }
    keys_.insert(keys_.end(), key.begin() + keep, key.end());
    values_.write(value);
    ++num_terms_;
    if (keys_.size() > kBlockCutThreshold) return flush_block();
    return {};
  }
  IoResult<void> insert(std::string_view key, const Value& value = Value{}) {
    return insert(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()), value);
  }

  // Writes the last block, the end marker, the index and the tail, and flushes the target.
  IoResult<void> finish() {
    if (auto r = flush_block(); !r) return r;
    CountingBufferedWriter& out = blocks_.output();
    uint8_t end_marker[4] = {0, 0, 0, 0};
    if (auto r = out.write_all(std::span<const uint8_t>(end_marker, 4)); !r) return r;
    const uint64_t index_offset = out.written();
    auto fst_len = index_.serialize(out);
    if (!fst_len) return IoFail(fst_len.error());
    std::vector<uint8_t> tail;
    append_le<uint64_t>(*fst_len, tail);
    append_le<uint64_t>(index_offset, tail);
    append_le<uint64_t>(num_terms_, tail);
    append_le<uint32_t>(kSSTableVersion, tail);
    if (auto r = out.write_all(tail); !r) return r;
    return out.flush();
  }

  uint64_t num_terms() const { return num_terms_; }

 private:
  IoResult<void> flush_block() {
    if (keys_.empty()) return {};
    values_.serialize_block(scratch_);
    values_.clear();
    auto range = blocks_.write_block(scratch_, keys_);
    if (!range) return IoFail(range.error());
    index_.add_block(previous_key_, *range, first_ordinal_of_block_);
    first_ordinal_of_block_ = num_terms_;
    previous_key_.clear();
    return {};
  }

  std::vector<uint8_t> previous_key_;
  SSTableIndexBuilder index_;
  SSTableBlockWriter blocks_;
  std::vector<uint8_t> keys_;
  typename Kind::ValueWriter values_;
  std::vector<uint8_t> scratch_;
  uint64_t num_terms_ = 0;
  uint64_t first_ordinal_of_block_ = 0;
};

}  // namespace vantrel
