// Writing one merged column of any type.
#include "engine/columnar/merge/column_group_merge.h"

#include <memory>
#include <type_traits>
#include <vector>

#include "engine/columnar/column_values/u64_serializer.h"
#include "engine/columnar/merge/merged_index.h"
#include "engine/columnar/merge/merged_values.h"
#include "engine/common/endian.h"
#include "engine/common/panic.h"

namespace vantrel {
namespace {

// The three physical layouts a merged column can take.
enum class MergePath { U64, U128, Dictionary };

// Every type other than the string, byte and IP types, including Bool and DateTime, goes through
// the u64 path.
MergePath path_of(ColumnType type) {
  switch (type) {
    case ColumnType::Bytes:
    case ColumnType::Str:
      return MergePath::Dictionary;
    case ColumnType::IpAddr:
      return MergePath::U128;
    default:
      return MergePath::U64;
  }
}

// u64 values pass through unchanged, and other types are wrapped in a `U64View` so the u64
// serializer can read them.
template <class T>
SharedColumnValues<uint64_t> u64_view(const SharedColumnValues<T>& values) {
  if constexpr (std::is_same_v<T, uint64_t>) {
    return values;
  } else {
    return std::make_shared<const U64View<T>>(values);
  }
}

// A 4-byte little-endian trailer.
IoResult<void> write_index_len(uint32_t len, Write& output) {
  uint8_t word[4];
  write_le<uint32_t>(len, word);
  return output.write_all(std::span<const uint8_t>(word, 4));
}

}  // namespace

IoResult<void> merge_column_group(ColumnType merged_type, std::span<const uint32_t> input_rows,
                                  std::span<const std::optional<AnyColumn>> columns,
                                  const MergedRowOrder& order, Write& output) {
  VANTREL_ASSERT(input_rows.size() == columns.size(), "one row count per input column");
  const MergePath path = path_of(merged_type);
  std::vector<ColumnIndex> indexes;
  std::vector<SharedColumnValues<uint64_t>> u64_values(columns.size());
  std::vector<SharedColumnValues<u128>> u128_values(columns.size());
  std::vector<const DictionaryColumn*> dictionaries(columns.size(), nullptr);
  indexes.reserve(columns.size());
  // Every input pushes exactly one index, so `indexes[i]` matches input i. A column whose variant
  // does not belong to the merge path counts as absent.
  for (size_t i = 0; i < columns.size(); ++i) {
    bool taken = false;
    if (columns[i]) {
      std::visit(
          [&](const auto& column) {
            using C = std::decay_t<decltype(column)>;
            if constexpr (std::is_base_of_v<DictionaryColumn, C>) {
              if (path != MergePath::Dictionary) return;
              indexes.push_back(column.ords.index);
              dictionaries[i] = &column;
            } else if constexpr (std::is_same_v<C, Column<u128>>) {
              if (path != MergePath::U128) return;
              indexes.push_back(column.index);
              u128_values[i] = column.values;
            } else {
              if (path != MergePath::U64) return;
              indexes.push_back(column.index);
              u64_values[i] = u64_view(column.values);
            }
            taken = true;
          },
          *columns[i]);
    }
    // Absent inputs still cover their rows, so merged row positions line up.
    if (!taken) indexes.push_back(ColumnIndex::empty(input_rows[i]));
  }

  // One merged index is built from the per-input indexes in the merged row order. Each path uses
  // it.
  const ColumnIndexSource merged_index =
      build_merged_index(std::span<const ColumnIndex>(indexes), order);
  // The dictionary path writes its whole layout itself and returns here.
  if (path == MergePath::Dictionary) {
    return merge_dict_column(merged_index, std::span<const DictionaryColumn* const>(dictionaries),
                             order, output);
  }
  // The index goes first. Its returned length is kept for the trailer written after the values.
  auto index_len = serialize_column_index(merged_index, output);
  if (!index_len) return IoFail(index_len.error());
  if (path == MergePath::U128) {
    auto source =
        merged_value_source(std::span<const ColumnIndex>(indexes),
                            std::span<const SharedColumnValues<u128>>(u128_values), order);
    if (auto r = serialize_u128_values(source, output); !r) return r;
  } else {
    auto source =
        merged_value_source(std::span<const ColumnIndex>(indexes),
                            std::span<const SharedColumnValues<uint64_t>>(u64_values), order);
    // Column values choose only between Bitpacked and BlockwiseLinear.
    if (auto r = serialize_u64_values(source, kColumnValuesCodecs, output); !r) return r;
  }
  return write_index_len(*index_len, output);
}

}  // namespace vantrel
