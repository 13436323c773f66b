/*
 * Encodes and decodes block value sections: byte ranges as a boundary count, a first start and
 * LEB128 deltas, and index block addresses as a count, a start, then a length and ordinal step per
 * block. Readers return one InvalidData error on a truncated section or a count larger than the
 * bytes left; the range reader also rejects deltas that overflow.
 */
#include "engine/sstable/value_codecs.h"

#include <fmt/format.h>

#include "engine/common/panic.h"
#include "engine/sstable/leb128.h"

namespace vantrel {

namespace {

IoError bad_values() {
  return IoError::custom(IoErrorKind::InvalidData, "SSTable value section is corrupted");
}

}  // namespace

// Ranges must be contiguous, so n ranges keep n + 1 boundaries: 0..10 and 10..25 keep 0, 10, 25.
void RangeValueWriter::write(const ByteRange& range) {
  if (values_.empty()) {
    values_.push_back(range.start);
  } else if (values_.back() != range.start) {
    panic(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", values_.back(),
                      range.start));
  }
  values_.push_back(range.end);
}

// Writes the boundary count, then the first value and deltas: boundaries 0, 10, 25, 25 become 04
// 00 0A 0F 00.
void RangeValueWriter::serialize_block(std::vector<uint8_t>& out) const {
  append_leb128(values_.size(), out);
  uint64_t prev = 0;
  for (size_t i = 0; i < values_.size(); ++i) {
    append_leb128(i == 0 ? values_[0] : values_[i] - prev, out);
    prev = values_[i];
  }
}

IoResult<size_t> RangeValueReader::load(std::span<const uint8_t> bytes) {
  ranges_.clear();
  size_t pos = 0;
  auto n = read_leb128(bytes, pos);
  if (!n) return IoFail(bad_values());
  // Each value takes at least one byte.
  if (*n > bytes.size() - pos) return IoFail(bad_values());
  if (*n == 0) return pos;
  auto first = read_leb128(bytes, pos);
  if (!first) return IoFail(bad_values());
  uint64_t value = *first;
  ranges_.reserve(*n - 1);
  // n boundaries give n - 1 ranges; a delta that wraps the running sum makes the section corrupt.
  for (uint64_t i = 1; i < *n; ++i) {
    auto delta = read_leb128(bytes, pos);
    if (!delta || value + *delta < value) return IoFail(bad_values());
    ranges_.push_back(ByteRange{value, value + *delta});
    value += *delta;
  }
  return pos;
}

IoResult<size_t> BlockAddressValueReader::load(std::span<const uint8_t> bytes) {
  addresses_.clear();
  size_t pos = 0;
  auto count = read_leb128(bytes, pos);
  if (!count) return IoFail(bad_values());
  if (*count > bytes.size() - pos) return IoFail(bad_values());
  auto start = read_leb128(bytes, pos);
  if (!start) return IoFail(bad_values());
  uint64_t s = *start;
  uint64_t ordinal = 0;
  addresses_.reserve(*count);
  for (uint64_t i = 0; i < *count; ++i) {
    auto len = read_leb128(bytes, pos);
    if (!len) return IoFail(bad_values());
    auto step = read_leb128(bytes, pos);
    if (!step) return IoFail(bad_values());
    // Ordinals accumulate from 0, so the first step is the first block's ordinal.
    ordinal += *step;
    addresses_.push_back(BlockAddress{ByteRange{s, s + *len}, ordinal});
    s += *len;
  }
  return pos;
}

}  // namespace vantrel
