/*
 * Stores a Line as two VInts and fits one through a run of u64 values for the linear codecs: a
 * slope from the first to the last value, then an intercept picked by scanning every value against
 * that slope.
 */
#include "engine/columnar/column_values/line.h"

#include "engine/common/vint.h"

namespace vantrel {

// Matches exactly the bytes serialize appends.
size_t Line::num_bytes() const { return vint_len(slope) + vint_len(intercept); }

void Line::serialize(std::vector<uint8_t>& out) const {
  append_vint(slope, out);
  append_vint(intercept, out);
}

// Advances the cursor past both VInts; the first failing read becomes the result.
IoResult<Line> Line::deserialize(std::span<const uint8_t>& cursor) {
  auto slope = read_vint(cursor);
  if (!slope) return IoFail(slope.error());
  auto intercept = read_vint(cursor);
  if (!intercept) return IoFail(intercept.error());
  return Line{*slope, *intercept};
}

Line train_line(std::span<const uint64_t> values) {
  const size_t n = values.size();
  // Fewer than two values give the zero line, so each residual is the value itself.
  if (n <= 1) return Line{};
  constexpr uint64_t k2To32 = uint64_t{1} << 32;
  const uint64_t first = values.front();
  const uint64_t last = values.back();
  const uint64_t delta = last - first;
  uint64_t slope = 0;
  // A difference up to 2^63 counts as a rise; the slope is kept only when the rise is below 2^32,
  // so the shift by 32 cannot overflow. Example: first 10, last 20, 11 values give (10 << 32) / 10
  // = 1.0 in 32.32.
  if (delta <= (uint64_t{1} << 63)) {
    if (delta < k2To32) slope = (delta << 32) / (n - 1);
  } else {
    const uint64_t fall = first - last;
    // A fall is fitted as a rise and then negated with ~, which is -x - 1 in two's complement.
    if (fall < k2To32) slope = ~((fall << 32) / (n - 1));
  }
  // The intercept whose smallest residual is closest to zero from below, measured from a
  // reference just under the first value.
  const Line slope_only{slope, 0};
  // Position 0 gives candidate `first` with distance 2^32 - 1, the starting best. Any candidate
  // within 2^32 - 1 below `first` measures smaller, and the lowest of them wins.
  const uint64_t reference = first - (k2To32 - 1);
  uint64_t intercept = first;
  uint64_t best = k2To32 - 1;
  for (size_t i = 1; i < n; ++i) {
    const uint64_t candidate = values[i] - slope_only.eval(static_cast<uint32_t>(i));
    const uint64_t diff = candidate - reference;
    if (diff < best) {
      best = diff;
      intercept = candidate;
    }
  }
  return Line{slope, intercept};
}

}  // namespace vantrel
