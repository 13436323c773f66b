// `ColumnValues<T>`: the one read interface over a column's value list, whatever codec stores it.
// A position is an index into the list (0 to num_values - 1); a column index (column_index.h)
// maps rows to positions. Codecs work on order-preserving u64 codes; `ValueMapping<T>` turns a
// code back into a value of T and a value into its code, so range searches compare codes.
//
// Implementations are immutable once built and shared read-only (std::shared_ptr) between
// threads. Reads of an opened reader never fail: its bytes were checked when it was opened.
// Positions at or past `num_values` are outside the contract of `value_at`; range searches clamp
// their end to `num_values`. Concrete readers are recovered with dynamic_cast.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/panic.h"
#include "engine/common/row_id.h"
#include "engine/schema/date_time.h"

namespace vantrel {

using u128 = unsigned __int128;
inline constexpr u128 kU128Max = ~u128{0};

// ---- Order-preserving codes ---------------------------------------------------------------------

template <class T>
struct ValueMapping;

template <>
struct ValueMapping<uint64_t> {
  static uint64_t to_code(uint64_t v) { return v; }
  static uint64_t from_code(uint64_t c) { return c; }
};

// The start offsets of a multivalued index.
template <>
struct ValueMapping<uint32_t> {
  static uint64_t to_code(uint32_t v) { return v; }
  static uint32_t from_code(uint64_t c) { return static_cast<uint32_t>(c); }
};

template <>
struct ValueMapping<int64_t> {
  static uint64_t to_code(int64_t v) { return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63); }
  static int64_t from_code(uint64_t c) { return static_cast<int64_t>(c ^ (uint64_t{1} << 63)); }
};

template <>
struct ValueMapping<DateTime> {
  static uint64_t to_code(DateTime v) { return ValueMapping<int64_t>::to_code(v.nanos); }
  static DateTime from_code(uint64_t c) { return DateTime{ValueMapping<int64_t>::from_code(c)}; }
};

// Negative doubles have every bit inverted, the others only their sign bit set, so codes order
// as the doubles do (-0.0 just below +0.0).
template <>
struct ValueMapping<double> {
  static uint64_t to_code(double v) {
    uint64_t bits = std::bit_cast<uint64_t>(v);
    return (bits >> 63) ? ~bits : bits | (uint64_t{1} << 63);
  }
  static double from_code(uint64_t c) {
    uint64_t bits = (c >> 63) ? c & ~(uint64_t{1} << 63) : ~c;
    return std::bit_cast<double>(bits);
  }
};

template <>
struct ValueMapping<bool> {
  static uint64_t to_code(bool v) { return v ? 1 : 0; }
  static bool from_code(uint64_t c) { return c != 0; }
};

// ---- The interface ------------------------------------------------------------------------------

template <class T>
class ColumnValues;

// Owned iterator over a column's values in position order (`iter_values`); its size is exact.
// Usable in range-for. The column must outlive it.
template <class T>
class ColumnValuesIterator {
 public:
  ColumnValuesIterator(const ColumnValues<T>* values, uint32_t pos, uint32_t end)
      : values_(values), pos_(pos), end_(end) {}

  std::optional<T> next() {
    if (pos_ >= end_) return std::nullopt;
    return values_->value_at(pos_++);
  }
  // Skipping forward moves the position only.
  void advance_by(uint32_t n) { pos_ = n > end_ - pos_ ? end_ : pos_ + n; }
  uint32_t size() const { return end_ - pos_; }

  // Range-for support.
  struct Sentinel {};
  class Cursor {
   public:
    Cursor(const ColumnValues<T>* values, uint32_t pos) : values_(values), pos_(pos) {}
    T operator*() const { return values_->value_at(pos_); }
    Cursor& operator++() {
      ++pos_;
      return *this;
    }
    bool operator!=(const Cursor& other) const { return pos_ != other.pos_; }

   private:
    const ColumnValues<T>* values_;
    uint32_t pos_;
  };
  Cursor begin() const { return Cursor(values_, pos_); }
  Cursor end() const { return Cursor(values_, end_); }

 private:
  const ColumnValues<T>* values_;
  uint32_t pos_;
  uint32_t end_;
};

template <class T>
class ColumnValues {
 public:
  using value_type = T;
  virtual ~ColumnValues() = default;

  virtual T value_at(uint32_t position) const = 0;

  // output[n] = value_at(positions[n]). Lists of different lengths panic with
  // "assertion failed: indexes.len() == output.len()".
  virtual void values_at(std::span<const uint32_t> positions, std::span<T> output) const {
    check_batch_lengths(positions.size(), output.size());
    size_t n = 0;
    for (; n + 4 <= positions.size(); n += 4) {
      output[n] = value_at(positions[n]);
      output[n + 1] = value_at(positions[n + 1]);
      output[n + 2] = value_at(positions[n + 2]);
      output[n + 3] = value_at(positions[n + 3]);
    }
    for (; n < positions.size(); ++n) output[n] = value_at(positions[n]);
  }

  // As `values_at`, every entry present.
  virtual void optional_values_at(std::span<const uint32_t> positions,
                                  std::span<std::optional<T>> output) const {
    check_batch_lengths(positions.size(), output.size());
    for (size_t n = 0; n < positions.size(); ++n) output[n] = value_at(positions[n]);
  }

  // output[n] = value_at(start + n) for every entry of output.
  virtual void values_from(uint32_t start, std::span<T> output) const {
    for (size_t n = 0; n < output.size(); ++n)
      output[n] = value_at(start + static_cast<uint32_t>(n));
  }

  // The positions p of [start, min(end, num_values)) whose value v has low <= v <= high, in
  // increasing order. Callers pass an empty list; some readers replace its contents, others
  // append.
  virtual void row_ids_in_value_range(T low, T high, uint32_t start, uint32_t end,
                                      std::vector<uint32_t>& output) const {
    const uint32_t stop = end < num_values() ? end : num_values();
    for (uint32_t p = start; p < stop; ++p) {
      T v = value_at(p);
      if (!(v < low) && !(high < v)) output.push_back(p);
    }
  }

  virtual T min_value() const = 0;
  virtual T max_value() const = 0;
  virtual uint32_t num_values() const = 0;

  ColumnValuesIterator<T> iter_values() const { return {this, 0, num_values()}; }

 protected:
  static void check_batch_lengths(size_t a, size_t b) {
    VANTREL_ASSERT(a == b, "assertion failed: indexes.len() == output.len()");
  }
};

template <class T>
using SharedColumnValues = std::shared_ptr<const ColumnValues<T>>;

// Every value of `values` in position order (mostly for tests and merges).
template <class T>
std::vector<T> collect_values(const ColumnValues<T>& values) {
  std::vector<T> out(values.num_values());
  values.values_from(0, out);
  return out;
}

}  // namespace vantrel
