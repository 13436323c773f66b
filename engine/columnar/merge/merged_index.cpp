// Merging column indexes in stacked or shuffled row order.
#include "engine/columnar/merge/merged_index.h"

#include <algorithm>

#include "engine/common/panic.h"

namespace vantrel {
namespace {

// Maps a stored kind to the cardinality it promises. An Empty index with rows counts as Optional,
// since each of those rows lacks the value; with 0 rows it adds nothing and counts as Full.
Cardinality declared_cardinality(const ColumnIndex& index) {
  switch (index.kind()) {
    case ColumnIndex::Kind::Empty:
      return index.empty_num_rows() > 0 ? Cardinality::Optional : Cardinality::Full;
    case ColumnIndex::Kind::Full:
      return Cardinality::Full;
    case ColumnIndex::Kind::Optional:
      return Cardinality::Optional;
    case ColumnIndex::Kind::Multivalued:
      return Cardinality::Multivalued;
  }
  return Cardinality::Full;
}

// Number of values of a source row.
uint32_t row_value_count(const ColumnIndex& index, RowId row) {
  return index.value_range(row).size();
}

// Checks the ordinal first, so a row address naming a source past the list panics instead of
// reading past the span.
const ColumnIndex& index_of(std::span<const ColumnIndex> indexes, uint32_t segment_ord) {
  VANTREL_ASSERT(segment_ord < indexes.size(), "index out of bounds");
  return indexes[segment_ord];
}

// The cardinality of a source's surviving rows, never above its declared one.
Cardinality surviving_cardinality(const ColumnIndex& index, const ReadOnlyBitSet& alive) {
  // A Full ceiling can't be lowered, so no row is walked; otherwise the alive rows show how much
  // of the ceiling is really needed.
  const Cardinality ceiling = declared_cardinality(index);
  if (ceiling == Cardinality::Full) return Cardinality::Full;
  Cardinality seen = Cardinality::Full;
  auto it = alive.iter();
  while (auto row = it.next()) {
    const uint32_t n = row_value_count(index, *row);
    const Cardinality c =
        n == 0 ? Cardinality::Optional : (n == 1 ? Cardinality::Full : Cardinality::Multivalued);
    seen = std::max(seen, c);
    // Stops once the ceiling is reached, as later rows can't raise it. With no alive row the
    // result stays Full. Example: Optional counts {1, 0, 1} with rows 0 and 2 alive give Full;
    // with row 1 alive, Optional.
    if (seen == ceiling) break;
  }
  return seen;
}

// Used for a stacked Optional result: each source's non-null rows, shifted by the source's first
// merged row, in increasing merged order. Empty sources add none, Full ones all their rows.
ReplaySource<RowId> stacked_non_null_rows(std::span<const ColumnIndex> indexes,
                                          const MergedRowOrder::Stack& stack) {
  return [indexes, &stack](const ValueSink<RowId>& sink) {
    for (uint32_t i = 0; i < indexes.size(); ++i) {
      const auto [start, end] = stack.segment_row_range(i);
      const ColumnIndex& index = indexes[i];
      switch (index.kind()) {
        case ColumnIndex::Kind::Empty:
          break;
        case ColumnIndex::Kind::Full:
          for (uint32_t r = start; r < end; ++r) sink(r);
          break;
        case ColumnIndex::Kind::Optional: {
          const OptionalIndex& optional = index.as_optional();
          // select(k) gives the source row of the k-th non-null row; adding start moves it into
          // the merged numbering.
          auto cursor = optional.select_cursor();
          for (uint32_t k = 0; k < optional.num_non_null_rows(); ++k)
            sink(start + cursor.select(k));
          break;
        }
        case ColumnIndex::Kind::Multivalued:
          // A stacked result is the highest declared cardinality, so a Multivalued source would
          // have made it Multivalued and sent the merge down the start-offset path instead.
          panic("No multivalued index is allowed when stacking column index");
      }
    }
  };
}

// Feeds the n + 1 start offsets of a source of n rows (from 0) to `emit`.
template <class Emit>
void source_start_offsets(const ColumnIndex& index, uint32_t n, Emit&& emit) {
  switch (index.kind()) {
    case ColumnIndex::Kind::Empty:
      for (uint32_t r = 0; r <= n; ++r) emit(0);
      break;
    case ColumnIndex::Kind::Full:
      for (uint32_t r = 0; r <= n; ++r) emit(r);
      break;
    case ColumnIndex::Kind::Optional: {
      const OptionalIndex& optional = index.as_optional();
      // Row r starts at rank(r), and the non-null total closes the list, giving n + 1 offsets.
      for (uint32_t r = 0; r < n; ++r) emit(optional.rank(r));
      emit(optional.num_non_null_rows());
      break;
    }
    case ColumnIndex::Kind::Multivalued: {
      // The stored offsets are copied out in chunks of 64; their count comes from the stored list,
      // not from n.
      const auto& offsets = *index.as_multivalued().start_offsets();
      const uint32_t count = offsets.num_values();
      uint32_t buffer[64];
      for (uint32_t at = 0; at < count; at += 64) {
        const uint32_t len = std::min<uint32_t>(64, count - at);
        offsets.values_from(at, std::span<uint32_t>(buffer, len));
        for (uint32_t k = 0; k < len; ++k) emit(buffer[k]);
      }
      break;
    }
  }
}

// Joins the per-source lists: each list's leading 0 is dropped except the very first, and the rest
// are shifted by the last offset yielded before. Example: a Full source of 2 rows emits 0, 1, 2; a
// Multivalued one with counts {2, 0} emits 0, 2, 2, which becomes 4, 4, for 0, 1, 2, 4, 4 in all.
ReplaySource<uint64_t> stacked_start_offsets(std::span<const ColumnIndex> indexes,
                                             const MergedRowOrder::Stack& stack) {
  return [indexes, &stack](const ValueSink<uint64_t>& sink) {
    uint64_t base = 0;
    uint64_t last = 0;
    bool first_segment = true;
    for (uint32_t i = 0; i < indexes.size(); ++i) {
      const auto [start, end] = stack.segment_row_range(i);
      bool first_value = true;
      source_start_offsets(indexes[i], end - start, [&](uint64_t offset) {
        if (first_value) {
          first_value = false;
          // Every source list starts at 0; only the very first one is yielded.
          if (!first_segment) return;
          first_segment = false;
        }
        last = base + offset;
        sink(last);
      });
      base = last;
    }
  };
}

ReplaySource<RowId> shuffled_non_null_rows(std::span<const ColumnIndex> indexes,
                                           const MergedRowOrder::Shuffled& shuffled) {
  return [indexes, &shuffled](const ValueSink<RowId>& sink) {
    RowId merged = 0;
    // Yields the merged id of each merged row whose source row holds at least one value, so the
    // ids come out increasing.
    for (const RowAddress& address : shuffled.new_to_old_rows) {
      if (row_value_count(index_of(indexes, address.segment_ord), address.row_id) > 0) sink(merged);
      ++merged;
    }
  };
}

// Prefix sums of the value counts in merged order: a leading 0, then one running total per merged
// row, so row r's values lie between entries r and r + 1.
ReplaySource<uint64_t> shuffled_start_offsets(std::span<const ColumnIndex> indexes,
                                              const MergedRowOrder::Shuffled& shuffled) {
  return [indexes, &shuffled](const ValueSink<uint64_t>& sink) {
    uint64_t total = 0;
    sink(total);
    for (const RowAddress& address : shuffled.new_to_old_rows) {
      total += row_value_count(index_of(indexes, address.segment_ord), address.row_id);
      sink(total);
    }
  };
}

}  // namespace

Cardinality merged_cardinality(std::span<const ColumnIndex> column_indexes,
                               const MergedRowOrder& order) {
  // Full is the lowest cardinality, so taking the max keeps the widest one any source needs.
  Cardinality result = Cardinality::Full;
  if (order.is_stack()) {
    for (const ColumnIndex& index : column_indexes) {
      result = std::max(result, declared_cardinality(index));
    }
    return result;
  }
  const auto& alive_rows = order.as_shuffled().alive_rows;
  const size_t bound = std::min(column_indexes.size(), alive_rows.size());
  for (size_t i = 0; i < bound; ++i) {
    const ColumnIndex& index = column_indexes[i];
    // Without an alive set every row survives, so the declared cardinality holds; Multivalued is
    // the highest, so nothing later can change the result.
    if (!alive_rows[i]) {
      const Cardinality declared = declared_cardinality(index);
      if (declared == Cardinality::Multivalued) return declared;
      result = std::max(result, declared);
    } else {
      result = std::max(result, surviving_cardinality(index, *alive_rows[i]));
    }
  }
  return result;
}

ColumnIndexSource build_merged_index(std::span<const ColumnIndex> column_indexes,
                                     const MergedRowOrder& order) {
  ColumnIndexSource result;
  // Full needs no row data; Optional carries the merged row count and the non-null rows;
  // Multivalued the start offsets. The replays hold a view of the indexes and a reference to the
  // order, so both must still exist when the result is written.
  switch (merged_cardinality(column_indexes, order)) {
    case Cardinality::Full:
      result.source = ColumnIndexSource::Full{};
      break;
    case Cardinality::Optional:
      if (order.is_stack()) {
        result.source = ColumnIndexSource::Optional{
            order.num_rows(), stacked_non_null_rows(column_indexes, order.as_stack())};
      } else {
        result.source = ColumnIndexSource::Optional{
            order.num_rows(), shuffled_non_null_rows(column_indexes, order.as_shuffled())};
      }
      break;
    case Cardinality::Multivalued:
      if (order.is_stack()) {
        result.source =
            ColumnIndexSource::Multivalued{stacked_start_offsets(column_indexes, order.as_stack())};
      } else {
        result.source = ColumnIndexSource::Multivalued{
            shuffled_start_offsets(column_indexes, order.as_shuffled())};
      }
      break;
  }
  return result;
}

}  // namespace vantrel
