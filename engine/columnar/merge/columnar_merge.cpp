// Merging columnar files: grouping, type choice and coercion, then one column group at a time.
#include "engine/columnar/merge/columnar_merge.h"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <optional>
#include <variant>

#include "engine/columnar/column_values/views.h"
#include "engine/columnar/merge/column_group_merge.h"
#include "engine/columnar/reader/column_handle.h"
#include "engine/columnar/writer/columnar_serializer.h"
#include "engine/common/panic.h"

namespace vantrel {
namespace {

// Groups of column types that merge into one column; the order of the codes is the order in
// which groups of one name are written.
enum class ColumnTypeCategory : uint8_t {
  Numerical = 0,
  Bytes = 1,
  Str = 2,
  Bool = 3,
  IpAddr = 4,
  DateTime = 5,
};

// I64, U64 and F64 fall into one category, so columns of those types with one name meet in one
// group. Every other category holds a single type.
ColumnTypeCategory category_of(ColumnType type) {
  switch (type) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
      return ColumnTypeCategory::Numerical;
    case ColumnType::Bytes:
      return ColumnTypeCategory::Bytes;
    case ColumnType::Str:
      return ColumnTypeCategory::Str;
    case ColumnType::Bool:
      return ColumnTypeCategory::Bool;
    case ColumnType::IpAddr:
      return ColumnTypeCategory::IpAddr;
    case ColumnType::DateTime:
      return ColumnTypeCategory::DateTime;
  }
  return ColumnTypeCategory::Numerical;
}

// The defaulted comparison orders keys by name bytes first and then by category. The map therefore
// visits groups sorted by name, and within one name by category code.
struct GroupKey {
  std::vector<uint8_t> name;  // as the directory stores it (0x00 as 0x30)
  ColumnTypeCategory category;
  friend auto operator<=>(const GroupKey&, const GroupKey&) = default;
};

// `required_type` is set only by the caller's required columns and overrides the type choice.
struct ColumnGroup {
  std::optional<ColumnType> required_type;
  std::vector<std::optional<ColumnHandle>> columns;  // one slot per input
};

// Maps the variant's alternative position to its type. Every position from 7 up reads as Str.
ColumnType type_of(const AnyColumn& column) {
  switch (column.index()) {
    case 0:
      return ColumnType::Bool;
    case 1:
      return ColumnType::I64;
    case 2:
      return ColumnType::U64;
    case 3:
      return ColumnType::F64;
    case 4:
      return ColumnType::IpAddr;
    case 5:
      return ColumnType::DateTime;
    case 6:
      return ColumnType::Bytes;
    default:
      return ColumnType::Str;
  }
}

// Dictionary columns keep their index with their ordinals.
const ColumnIndex& index_of(const AnyColumn& column) {
  return std::visit(
      [](const auto& c) -> const ColumnIndex& {
        if constexpr (std::is_base_of_v<DictionaryColumn, std::decay_t<decltype(c)>>) {
          return c.ords.index;
        } else {
          return c.index;
        }
      },
      column);
}

// For a dictionary column, this counts its ordinals rather than its terms.
uint32_t num_values_of(const AnyColumn& column) {
  return std::visit(
      [](const auto& c) -> uint32_t {
        if constexpr (std::is_base_of_v<DictionaryColumn, std::decay_t<decltype(c)>>) {
          return c.ords.values->num_values();
        } else {
          return c.values->num_values();
        }
      },
      column);
}

IoError malformed_column() {
  return IoError::invalid_data("Column index does not match the column's rows and values");
}

// A source column's index must cover exactly its file's rows and address exactly its values;
// otherwise the merged index and the merged values would disagree. A dictionary cannot hold more
// terms than it has bytes (each key takes at least one), which bounds what its term count makes
// the merge allocate. Damaged files are refused here, so the merge never reads outside a
// column's values.
IoResult<void> check_column_shape(const AnyColumn& column, uint64_t column_bytes,
                                  uint32_t num_rows) {
  // For example, a StrColumn of 10 bytes claiming 11 terms is refused.
  if (const auto* dictionary = std::get_if<StrColumn>(&column)) {
    if (dictionary->num_terms() > column_bytes) return IoFail(malformed_column());
  } else if (const auto* bytes = std::get_if<BytesColumn>(&column)) {
    if (bytes->num_terms() > column_bytes) return IoFail(malformed_column());
  }
  const ColumnIndex& index = index_of(column);
  const uint32_t num_values = num_values_of(column);
  switch (index.kind()) {
    case ColumnIndex::Kind::Empty:
      break;
    // A full index needs exactly one value per row.
    case ColumnIndex::Kind::Full:
      if (num_values != num_rows) return IoFail(malformed_column());
      break;
    case ColumnIndex::Kind::Optional: {
      const OptionalIndex& optional = index.as_optional();
      if (optional.num_rows() != num_rows || optional.num_non_null_rows() != num_values) {
        return IoFail(malformed_column());
      }
      break;
    }
    // There must be num_rows + 1 offsets. The first must be 0, each must be at least the one
    // before, and the last must equal the value count. For 3 rows, offsets 0, 2, 2, 5 over 5
    // values pass, while 0, 3, 2, 5 fail.
    case ColumnIndex::Kind::Multivalued: {
      const auto& offsets = *index.as_multivalued().start_offsets();
      // Computed in 64 bits so that `num_rows` + 1 cannot wrap.
      if (offsets.num_values() != uint64_t{num_rows} + 1) return IoFail(malformed_column());
      uint32_t previous = 0;
      // Reads offsets 64 at a time, so the check uses a fixed buffer however many rows there are.
      uint32_t buffer[64];
      const uint32_t count = offsets.num_values();
      for (uint32_t at = 0; at < count; at += 64) {
        const uint32_t len = std::min<uint32_t>(64, count - at);
        offsets.values_from(at, std::span<uint32_t>(buffer, len));
        for (uint32_t k = 0; k < len; ++k) {
          if (at + k == 0 ? buffer[k] != 0 : buffer[k] < previous) {
            return IoFail(malformed_column());
          }
          previous = buffer[k];
        }
      }
      // The count is at least 1, so the loop ran and `previous` holds the last offset.
      if (previous != num_values) return IoFail(malformed_column());
      break;
    }
  }
  return {};
}

// Whether some row that survives the merge holds a value of the column.
bool has_surviving_values(const AnyColumn& column, const MergedRowOrder& order, uint32_t input) {
  if (num_values_of(column) == 0) return false;
  // A stacked order counts every column with values as surviving.
  if (order.is_stack()) return true;
  const auto& alive_rows = order.as_shuffled().alive_rows;
  // An input without an alive set is treated as having no deleted rows.
  if (!alive_rows[input]) return true;
  const ReadOnlyBitSet& alive = *alive_rows[input];
  const ColumnIndex& index = index_of(column);
  switch (index.kind()) {
    case ColumnIndex::Kind::Empty:
      return false;
    case ColumnIndex::Kind::Full:
      // Decided from the alive set's `len()` alone, without reading the index.
      return alive.len() > 0;
    case ColumnIndex::Kind::Optional:
    case ColumnIndex::Kind::Multivalued: {
      // Walks alive rows until one has a non-empty value range.
      auto it = alive.iter();
      while (auto row = it.next()) {
        if (!index.value_range(*row).empty()) return true;
      }
      return false;
    }
  }
  return false;
}

template <class T>
const Column<T>& as_column(const AnyColumn& column) {
  // `std::get` throws on a mismatched alternative, so callers check `type_of` first.
  return std::get<Column<T>>(column);
}

// The numerical type that holds every present column's values, from their stored extremes.
ColumnType pick_numerical_type(std::span<const std::optional<AnyColumn>> columns) {
  bool i64_fit = true;
  bool u64_fit = true;
  for (const auto& column : columns) {
    if (!column) continue;
    switch (type_of(*column)) {
      case ColumnType::I64: {
        const auto& values = *as_column<int64_t>(*column).values;
        // Any negative value rules out U64.
        if (values.min_value() < 0 || values.max_value() < 0) u64_fit = false;
        break;
      }
      case ColumnType::U64: {
        const auto& values = *as_column<uint64_t>(*column).values;
        constexpr uint64_t kI64Max = std::numeric_limits<int64_t>::max();
        // U64 fits I64 only when both extremes are strictly below the i64 maximum.
        if (!(values.min_value() < kI64Max && values.max_value() < kI64Max)) i64_fit = false;
        break;
      }
      case ColumnType::F64:
        // F64 rules out both integer types. For example, I64 [-5, 10] together with U64 [0, 2^63]
        // also ends at F64.
        i64_fit = false;
        u64_fit = false;
        break;
      default:
        panic("All columns re required to be numerical");
    }
  }
  if (i64_fit) return ColumnType::I64;
  if (u64_fit) return ColumnType::U64;
  return ColumnType::F64;
}

ColumnType merged_column_type(const ColumnGroup& group,
                              std::span<const std::optional<AnyColumn>> columns) {
  // A required type always wins, and any present column that cannot take it fails later in
  // `convert_column`.
  if (group.required_type) return *group.required_type;
  std::optional<ColumnType> single;
  bool several = false;
  for (const auto& column : columns) {
    if (!column) continue;
    const ColumnType type = type_of(*column);
    if (single && *single != type) several = true;
    if (!single) single = type;
  }
  // `merge_columnar` only gets here with a required type or at least one present column, so
  // `single` is set. Only the Numerical category can mix types, so `pick_numerical_type` sees only
  // numerical columns.
  if (!several) return *single;
  return pick_numerical_type(columns);
}

template <class From, class To>
AnyColumn coerced(const Column<From>& column) {
  // Keeps the index and reads the same values through the coercion.
  return Column<To>{column.index,
                    std::make_shared<const CoercedColumnValues<From, To>>(column.values)};
}

IoError failed_numerical_coercion() { return IoError::custom(IoErrorKind::InvalidInput, ""); }

// The column read as `merged`, or the InvalidInput error of a column that cannot take it.
IoResult<AnyColumn> convert_column(AnyColumn column, ColumnType merged) {
  const ColumnType type = type_of(column);
  // A column already of the merged type passes through unchanged.
  if (type == merged) return column;
  switch (merged) {
    case ColumnType::I64:
      if (type == ColumnType::U64) {
        const auto& c = as_column<uint64_t>(column);
        // Narrowing U64 to I64 is allowed only when the stored maximum fits. Otherwise, as with a
        // required I64 over a column reaching 2^64 - 1, the merge fails.
        if (c.values->max_value() <= uint64_t{std::numeric_limits<int64_t>::max()}) {
          return coerced<uint64_t, int64_t>(c);
        }
      }
      return IoFail(failed_numerical_coercion());
    case ColumnType::U64:
      if (type == ColumnType::I64) {
        const auto& c = as_column<int64_t>(column);
        // I64 becomes U64 only when its stored minimum is not negative.
        if (c.values->min_value() >= 0) return coerced<int64_t, uint64_t>(c);
      }
      return IoFail(failed_numerical_coercion());
    case ColumnType::F64:
      if (type == ColumnType::I64) return coerced<int64_t, double>(as_column<int64_t>(column));
      if (type == ColumnType::U64) return coerced<uint64_t, double>(as_column<uint64_t>(column));
      return IoFail(failed_numerical_coercion());
    default:
      return IoFail(IoError::custom(IoErrorKind::InvalidInput,
                                    fmt::format("Cannot coerce column of type `{}` to `{}`",
                                                column_type_name(type), column_type_name(merged))));
  }
}

// The input rows must match the row order: a columnar file whose row count differs from the
// rows the merger names is damaged.
IoResult<void> check_row_order(std::span<const ColumnarReader* const> readers,
                               const MergedRowOrder& order) {
  const IoError mismatch =
      IoError::invalid_data("Columnar file holds another number of rows than its segment");
  if (order.is_stack()) {
    const auto& stack = order.as_stack();
    VANTREL_ASSERT(stack.cumulative_row_ends.size() == readers.size(),
                   "one cumulative row end per columnar reader");
    // Each reader's slice of the stacked rows must have exactly that reader's row count.
    for (uint32_t i = 0; i < readers.size(); ++i) {
      const auto [start, end] = stack.segment_row_range(i);
      if (end - start != readers[i]->num_rows()) return IoFail(mismatch);
    }
    return {};
  }
  const auto& shuffled = order.as_shuffled();
  VANTREL_ASSERT(shuffled.alive_rows.size() == readers.size(), "one alive set per columnar reader");
  // Every merged row must point into an existing reader and to a row that reader has.
  for (const RowAddress& address : shuffled.new_to_old_rows) {
    VANTREL_ASSERT(address.segment_ord < readers.size(), "index out of bounds");
    if (address.row_id >= readers[address.segment_ord]->num_rows()) return IoFail(mismatch);
  }
  for (uint32_t i = 0; i < readers.size(); ++i) {
    const auto& alive = shuffled.alive_rows[i];
    // Each alive set's `max_value()` may not exceed its reader's row count.
    if (alive && alive->max_value() > readers[i]->num_rows()) return IoFail(mismatch);
  }
  return {};
}

// Replaces NUL bytes with 0x30 so required names match the directory's stored form. For example,
// "a\0b" becomes "a0b".
std::vector<uint8_t> stored_name(const std::string& name) {
  std::vector<uint8_t> bytes(name.begin(), name.end());
  for (uint8_t& b : bytes) {
    if (b == 0) b = 0x30;
  }
  return bytes;
}

}  // namespace

IoResult<void> merge_columnar(
    std::span<const ColumnarReader* const> readers,
    const std::vector<std::pair<std::string, ColumnType>>& required_columns,
    MergedRowOrder row_order, Write& output) {
  // Rows are checked before anything is written, so a mismatch leaves the output empty.
  if (auto r = check_row_order(readers, row_order); !r) return r;
  std::vector<uint32_t> input_rows;
  input_rows.reserve(readers.size());
  for (const ColumnarReader* reader : readers) input_rows.push_back(reader->num_rows());

  std::map<GroupKey, ColumnGroup> groups;
  // Creates a group on first use, with one empty slot per reader.
  auto group_of = [&](GroupKey key) -> ColumnGroup& {
    auto [it, inserted] = groups.try_emplace(std::move(key));
    if (inserted) it->second.columns.resize(readers.size());
    return it->second;
  };
  // Repeating a required column with the same type is accepted. Two different types of one
  // category and name are refused.
  for (const auto& [name, type] : required_columns) {
    ColumnGroup& group = group_of(GroupKey{stored_name(name), category_of(type)});
    if (group.required_type && *group.required_type != type) {
      return IoFail(IoError::custom(
          IoErrorKind::InvalidInput,
          "Required column conflicts with another required column of the same type category."));
    }
    group.required_type = type;
  }
  for (size_t i = 0; i < readers.size(); ++i) {
    auto columns = readers[i]->all_columns();
    if (!columns) return IoFail(columns.error());
    for (auto& column : *columns) {
      const ColumnTypeCategory category = category_of(column.handle.column_type);
      // Input columns are filed under their directory name bytes, the same form `stored_name`
      // gives required names.
      group_of(GroupKey{std::move(column.name_bytes), category}).columns[i] =
          std::move(column.handle);
    }
  }

  ColumnarSerializer serializer(output);
  for (auto& [key, group] : groups) {
    std::vector<std::optional<AnyColumn>> columns(readers.size());
    bool any_present = false;
    // Every present column is opened and shape-checked, even one dropped next because none of its
    // values survive.
    for (size_t i = 0; i < readers.size(); ++i) {
      if (!group.columns[i]) continue;
      auto column = open_handle(*group.columns[i]);
      if (!column) return IoFail(column.error());
      if (auto r = check_column_shape(*column, group.columns[i]->bytes.len(), input_rows[i]); !r) {
        return r;
      }
      if (!has_surviving_values(*column, row_order, static_cast<uint32_t>(i))) continue;
      columns[i] = std::move(*column);
      any_present = true;
    }
    // A group is written only if it is required or some input still has surviving values. A
    // required group with no such input is written with all-empty indexes.
    if (!group.required_type && !any_present) continue;

    const ColumnType merged_type =
        merged_column_type(group, std::span<const std::optional<AnyColumn>>(columns));
    for (auto& column : columns) {
      if (!column) continue;
      // Conversion happens after the type choice, so each input column is read as the merged type.
      auto converted = convert_column(std::move(*column), merged_type);
      if (!converted) return IoFail(converted.error());
      column = std::move(*converted);
    }

    // Groups are written in map order, each under a key of its stored name and merged type.
    if (auto r = serializer.start_column(column_directory_key(key.name, merged_type)); !r) {
      return r;
    }
    if (auto r = merge_column_group(merged_type, std::span<const uint32_t>(input_rows),
                                    std::span<const std::optional<AnyColumn>>(columns), row_order,
                                    serializer.column_output());
        !r) {
      return r;
    }
    if (auto r = serializer.end_column(); !r) return r;
  }
  // Finishes the file with the merged row count.
  return serializer.finish(row_order.num_rows());
}

}  // namespace vantrel
