// `Line`: the fixed-point line that the Linear and BlockwiseLinear codecs fit through values, so
// that only the (small) residuals are packed. slope is a signed 32.32 number held in a u64;
// line(x) = intercept + ((slope * x) >> 32, sign kept), all modulo 2^64. Written as
// [VInt slope] [VInt intercept].
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/common/io_error.h"

namespace vantrel {

struct Line {
  uint64_t slope = 0;
  uint64_t intercept = 0;

  uint64_t eval(uint32_t x) const {
    // Wrapping multiply in unsigned arithmetic, then an arithmetic shift.
    const uint64_t product = slope * static_cast<uint64_t>(x);
    const uint64_t shifted = static_cast<uint64_t>(static_cast<int64_t>(product) >> 32);
    return intercept + shifted;
  }

  size_t num_bytes() const;
  void serialize(std::vector<uint8_t>& out) const;
  static IoResult<Line> deserialize(std::span<const uint8_t>& cursor);

  friend bool operator==(const Line&, const Line&) = default;
};

// Fits a line through `values` (at least one): the slope from the first to the last value, the
// intercept chosen so that every residual values[i] - line(i) is as small as the fit allows.
Line train_line(std::span<const uint64_t> values);

}  // namespace vantrel
