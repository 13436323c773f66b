// `ColumnStats`: the header of every u64 value list (four VInts: min value, gcd, amplitude,
// number of values), and the accumulator that gathers it in the first pass of the codec choice.
// Codecs store (value - min) / gcd, so the gcd of the differences saves bits for free.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/writer.h"

namespace vantrel {

// The width that packs `x`: its significant bits, 64 from 2^56 up.
uint8_t bits_for(uint64_t x);

struct ColumnStats {
  uint64_t min_value = 0;
  uint64_t gcd = 1;
  uint64_t max_value = 0;  // min_value + gcd * amplitude, wrapping
  uint32_t num_rows = 0;   // the number of values

  uint64_t amplitude() const { return (max_value - min_value) / gcd; }
  // Bytes of the serialized header.
  size_t num_bytes() const;

  void serialize(std::vector<uint8_t>& out) const;
  IoResult<void> serialize(Write& out) const;
  // Reads the header from the front of `cursor`, advancing it. A gcd of 0, a VInt running off
  // the bytes and a value count beyond 32 bits are refused.
  static IoResult<ColumnStats> deserialize(std::span<const uint8_t>& cursor);

  friend bool operator==(const ColumnStats&, const ColumnStats&) = default;
};

// Exact division by a fixed divisor; a power of two becomes a shift.
class DividerU64 {
 public:
  explicit DividerU64(uint64_t divisor);
  uint64_t divide(uint64_t n) const {
    if (shift_) return n >> *shift_;
    return n / divisor_;
  }
  // Whether n is a multiple of the divisor.
  bool divides(uint64_t n) const;
  uint64_t divisor() const { return divisor_; }

 private:
  uint64_t divisor_;
  std::optional<uint32_t> shift_;
  uint64_t inverse_ = 0;  // multiplicative inverse of the odd part, for the multiple test
  uint32_t trailing_zeros_ = 0;
  uint64_t max_quotient_ = 0;
};

// `collect_column_stats`: min, max, count and the gcd of all differences from the first value.
class StatsCollector {
 public:
  void collect(uint64_t value);
  // collect() on every value, in order.
  void collect_all(std::span<const uint64_t> values);
  // gcd 1 when no value differed; (0, 1, 0, 0) for no value.
  ColumnStats stats() const;

 private:
  std::optional<uint64_t> min_;
  std::optional<uint64_t> max_;
  std::optional<uint64_t> first_;
  std::optional<DividerU64> gcd_;
  uint32_t count_ = 0;
};

}  // namespace vantrel
