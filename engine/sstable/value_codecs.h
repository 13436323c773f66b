// The value kinds of sorted-string tables. A block's values are written together, ahead of its
// keys: nothing for the dictionaries of string columns, contiguous byte ranges for column
// directories, and block addresses in the older (version-2) index.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <variant>
#include <vector>

#include "engine/common/io_error.h"

namespace vantrel {

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// `BlockAddress`: where a block lies in the table and the ordinal of its first key.
struct BlockAddress {
  ByteRange byte_range;
  uint64_t first_ordinal = 0;
  friend bool operator==(const BlockAddress&, const BlockAddress&) = default;
};

class VoidValueWriter {
 public:
  using Value = std::monostate;
  void write(const Value&) {}
  void serialize_block(std::vector<uint8_t>&) const {}
  void clear() {}
};

class RangeValueWriter {
 public:
  using Value = ByteRange;
  // A range must start where the previous one of the block ended.
  void write(const ByteRange& range);
  void serialize_block(std::vector<uint8_t>& out) const;
  void clear() { values_.clear(); }

 private:
  std::vector<uint64_t> values_;
};

// A value reader loads a block's value section and answers the value of each entry; asking for
// an entry the section does not hold is reported by `num_values`, never read.
class VoidValueReader {
 public:
  using Value = std::monostate;
  IoResult<size_t> load(std::span<const uint8_t>) { return size_t{0}; }
  size_t num_values() const { return std::numeric_limits<size_t>::max(); }
  const Value& value(size_t) const { return value_; }

 private:
  Value value_;
};

class RangeValueReader {
 public:
  using Value = ByteRange;
  IoResult<size_t> load(std::span<const uint8_t> bytes);
  size_t num_values() const { return ranges_.size(); }
  const Value& value(size_t i) const { return ranges_[i]; }

 private:
  std::vector<ByteRange> ranges_;
};

class BlockAddressValueReader {
 public:
  using Value = BlockAddress;
  IoResult<size_t> load(std::span<const uint8_t> bytes);
  size_t num_values() const { return addresses_.size(); }
  const Value& value(size_t i) const { return addresses_[i]; }

 private:
  std::vector<BlockAddress> addresses_;
};

// The two kinds of table this program writes, naming their value writer and reader.
struct VoidSSTable {
  using Value = std::monostate;
  using ValueWriter = VoidValueWriter;
  using ValueReader = VoidValueReader;
};
struct RangeSSTable {
  using Value = ByteRange;
  using ValueWriter = RangeValueWriter;
  using ValueReader = RangeValueReader;
};

}  // namespace vantrel
