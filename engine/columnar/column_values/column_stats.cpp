/*
 * Serializes the `ColumnStats` header as four VInts and reads it back with range checks.
 * `DividerU64` precomputes either a shift or a modular inverse of the divisor's odd part, so that
 * `StatsCollector` can test whether a new difference is already a multiple of the running gcd
 * without dividing. `StatsCollector` folds values one at a time (`collect`) or in a batch
 * (`collect_all`). It tracks the min, the max, the count and the gcd of every difference from the
 * first value, and `stats()` turns that state into a header.
 */
#include "engine/columnar/column_values/column_stats.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>

#include "engine/bitpacker/bitpacker.h"
#include "engine/common/vint.h"

namespace vantrel {

uint8_t bits_for(uint64_t x) { return compute_num_bits(x); }

size_t ColumnStats::num_bytes() const {
  // The amplitude is stored instead of the max, so this sum must list the same four VInts in the
  // same order as `serialize`.
  return vint_len(min_value) + vint_len(gcd) + vint_len(amplitude()) + vint_len(num_rows);
}

void ColumnStats::serialize(std::vector<uint8_t>& out) const {
  append_vint(min_value, out);
  append_vint(gcd, out);
  append_vint(amplitude(), out);
  append_vint(num_rows, out);
}

IoResult<void> ColumnStats::serialize(Write& out) const {
  std::vector<uint8_t> bytes;
  serialize(bytes);
  return out.write_all(bytes);
}

IoResult<ColumnStats> ColumnStats::deserialize(std::span<const uint8_t>& cursor) {
  ColumnStats stats;
  auto min_value = read_vint(cursor);
  if (!min_value) return IoFail(min_value.error());
  auto gcd = read_vint(cursor);
  if (!gcd) return IoFail(gcd.error());
  // A gcd of 0 would make `amplitude()` divide by zero.
  if (*gcd == 0) return IoFail(IoError::custom(IoErrorKind::InvalidData, "GCD of 0 is forbidden"));
  auto amplitude = read_vint(cursor);
  if (!amplitude) return IoFail(amplitude.error());
  auto num_rows = read_vint(cursor);
  if (!num_rows) return IoFail(num_rows.error());
  // `num_rows` is a u32 field, so wider counts cannot be held.
  if (*num_rows > std::numeric_limits<uint32_t>::max()) {
    return IoFail(IoError::custom(IoErrorKind::InvalidData, "Value count beyond 32 bits"));
  }
  stats.min_value = *min_value;
  stats.gcd = *gcd;
  // The max is rebuilt from min, gcd and amplitude, and the product may wrap; the check below
  // catches that.
  stats.max_value = *min_value + *gcd * *amplitude;
  stats.num_rows = static_cast<uint32_t>(*num_rows);
  // A wrapped maximum would give another amplitude than the stored one; the packed width must
  // follow the stored one, so such a header is refused.
  if (stats.amplitude() != *amplitude) {
    return IoFail(IoError::custom(IoErrorKind::InvalidData, "Value range beyond 64 bits"));
  }
  return stats;
}

// ---- DividerU64 ---------------------------------------------------------------------------------

DividerU64::DividerU64(uint64_t divisor) : divisor_(divisor) {
  // Only a power of two gets `shift_`, which `divide` then uses in place of `/`.
  if (divisor != 0 && std::has_single_bit(divisor)) {
    shift_ = static_cast<uint32_t>(std::countr_zero(divisor));
  }
  if (divisor != 0) {
    trailing_zeros_ = static_cast<uint32_t>(std::countr_zero(divisor));
    const uint64_t odd = divisor >> trailing_zeros_;
    // Newton's iteration doubles the correct low bits each step: 3 -> 6 -> ... -> 96 >= 64.
    uint64_t inv = odd;
    for (int i = 0; i < 5; ++i) inv *= 2 - odd * inv;
    inverse_ = inv;
    // `max_quotient_` bounds `odd`'s multiples under inverse multiplication, as `divides` relies
    // on.
    max_quotient_ = std::numeric_limits<uint64_t>::max() / odd;
  }
}

bool DividerU64::divides(uint64_t n) const {
  if (divisor_ == 0) return n == 0;
  // The low `trailing_zeros_` bits must be zero first. For example, divisor 12 (4 * 3) rejects 18,
  // whose two low bits are 10.
  if (trailing_zeros_ > 0 && (n & ((uint64_t{1} << trailing_zeros_) - 1)) != 0) return false;
  // For an odd d, n is a multiple of d exactly when n * d^-1 (mod 2^64) is at most max / d.
  return (n >> trailing_zeros_) * inverse_ <= max_quotient_;
}

// ---- StatsCollector -----------------------------------------------------------------------------

void StatsCollector::collect(uint64_t value) {
  if (!min_ || value < *min_) min_ = value;
  if (!max_ || value > *max_) max_ = value;
  ++count_;
  if (!first_) {
    first_ = value;
    return;
  }
  // The absolute difference keeps unsigned subtraction from wrapping when the value lies below the
  // first value.
  const uint64_t d = value > *first_ ? value - *first_ : *first_ - value;
  if (d == 0) return;
  if (!gcd_) {
    gcd_.emplace(d);
    return;
  }
  // A gcd of 1 cannot shrink further, and a difference it already divides leaves it unchanged. For
  // values 3, 9, 15: the first difference 6 sets the gcd to 6, and 12 is divisible by 6, so
  // `std::gcd` is skipped.
  if (gcd_->divisor() == 1 || gcd_->divides(d)) return;
  gcd_.emplace(std::gcd(gcd_->divisor(), d));
}

void StatsCollector::collect_all(std::span<const uint64_t> values) {
  // Value by value until there is a gcd to test against; then the same steps on local copies.
  size_t i = 0;
  while (i < values.size() && !gcd_) collect(values[i++]);
  // Every value was consumed while no gcd existed yet, so the state is already final.
  if (i == values.size()) return;
  uint64_t min = *min_;
  uint64_t max = *max_;
  const uint64_t first = *first_;
  DividerU64 gcd = *gcd_;
  // The count is raised once for the whole remaining batch instead of per value.
  count_ += static_cast<uint32_t>(values.size() - i);
  for (; i < values.size(); ++i) {
    const uint64_t value = values[i];
    min = std::min(min, value);
    max = std::max(max, value);
    const uint64_t d = value > first ? value - first : first - value;
    if (d == 0 || gcd.divisor() == 1 || gcd.divides(d)) continue;
    gcd = DividerU64(std::gcd(gcd.divisor(), d));
  }
  // Local copies are written back only after the loop; the optionals are all set here because a
  // gcd exists.
  min_ = min;
  max_ = max;
  gcd_ = gcd;
}

ColumnStats StatsCollector::stats() const {
  ColumnStats stats;
  stats.min_value = min_.value_or(0);
  stats.max_value = max_.value_or(0);
  stats.gcd = gcd_ ? gcd_->divisor() : 1;
  stats.num_rows = count_;
  return stats;
}

}  // namespace vantrel
