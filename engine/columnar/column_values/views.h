// Views that change what a column's values mean:
// - `CoercedColumnValues`: an i64 or u64 column read as another numerical type, as merges of
//   columns of mixed numerical types need; range bounds are converted back the other way.
// - `FirstValueView`: one value per row (the row's first value, or a default), for the column of
//   the field an index is sorted by.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/columnar/column_index/column_index.h"
#include "engine/columnar/column_values/column_values.h"

namespace vantrel {

// Conversions of CoercedColumnValues<From, To>: a value read, and a range bound passed back.
template <class From, class To>
struct NumericalCoercion;

template <>
struct NumericalCoercion<int64_t, double> {
  static double forward(int64_t v) { return static_cast<double>(v); }
  // Truncated toward zero, saturating; NaN gives 0.
  static int64_t backward(double v) {
    if (std::isnan(v)) return 0;
    if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(v);
  }
};

template <>
struct NumericalCoercion<uint64_t, double> {
  static double forward(uint64_t v) { return static_cast<double>(v); }
  // Truncated toward zero, saturating; negative bounds and NaN give 0.
  static uint64_t backward(double v) {
    if (std::isnan(v) || v <= 0.0) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
  }
};

template <>
struct NumericalCoercion<int64_t, uint64_t> {
  static uint64_t forward(int64_t v) { return static_cast<uint64_t>(v); }
  static int64_t backward(uint64_t v) { return static_cast<int64_t>(v); }
};

template <>
struct NumericalCoercion<uint64_t, int64_t> {
  static int64_t forward(uint64_t v) { return static_cast<int64_t>(v); }
  static uint64_t backward(int64_t v) { return static_cast<uint64_t>(v); }
};

template <class From, class To>
class CoercedColumnValues final : public ColumnValues<To> {
 public:
  using Coercion = NumericalCoercion<From, To>;
  explicit CoercedColumnValues(SharedColumnValues<From> inner) : inner_(std::move(inner)) {}

  To value_at(uint32_t position) const override {
    return Coercion::forward(inner_->value_at(position));
  }
  void row_ids_in_value_range(To low, To high, uint32_t start, uint32_t end,
                              std::vector<uint32_t>& output) const override {
    inner_->row_ids_in_value_range(Coercion::backward(low), Coercion::backward(high), start, end,
                                   output);
  }
  To min_value() const override { return Coercion::forward(inner_->min_value()); }
  To max_value() const override { return Coercion::forward(inner_->max_value()); }
  uint32_t num_values() const override { return inner_->num_values(); }

 private:
  SharedColumnValues<From> inner_;
};

class FirstValueView final : public ColumnValues<uint64_t> {
 public:
  FirstValueView(ColumnIndex index, SharedColumnValues<uint64_t> values, uint64_t default_value)
      : index_(std::move(index)), values_(std::move(values)), default_(default_value) {}

  uint64_t value_at(RowId row) const override {
    PositionRange range = index_.value_range(row).clamp_to(values_->num_values());
    return range.empty() ? default_ : values_->value_at(range.start);
  }
  // The wrapped values' own: rows reading the default do not count.
  uint64_t min_value() const override { return values_->min_value(); }
  uint64_t max_value() const override { return values_->max_value(); }
  // The number of rows the index covers.
  uint32_t num_values() const override;

 private:
  ColumnIndex index_;
  SharedColumnValues<uint64_t> values_;
  uint64_t default_;
};

}  // namespace vantrel
