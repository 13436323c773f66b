// `MergedRowOrder`: which source row becomes each row of a merged columnar file. The segment
// merger builds it from its own document mapping; every part of the columnar merge (indexes,
// values, dictionaries) reads the same order, so merged indexes and values always agree.
//
//   Stack     the rows of source 0, then those of source 1, ...; nothing is dropped.
//             `cumulative_row_ends[i]` is the total row count of sources 0 to i.
//   Shuffled  `new_to_old_rows[r]` names the source row of merged row r; `alive_rows` holds one
//             optional alive set per source (absent when every row of that source is alive).
//             Source rows not named do not exist in the merged file.
//
// The caller guarantees that every `RowAddress` names an existing source and row, and that
// `alive_rows` has one entry per source; breaking that is a bug, not a data error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "engine/common/bitset.h"
#include "engine/common/row_id.h"

namespace vantrel {

// A row of one source: the source's position in the merge and the row inside it. Same layout as
// a document address (segment ordinal, document id).
struct RowAddress {
  uint32_t segment_ord = 0;
  RowId row_id = 0;
  friend bool operator==(const RowAddress&, const RowAddress&) = default;
};

struct MergedRowOrder {
  struct Stack {
    std::vector<uint32_t> cumulative_row_ends;

    // [start, end) of the merged rows that source `segment_ord` occupies (empty when end < start).
    // A source past the list is a bug (panics).
    std::pair<uint32_t, uint32_t> segment_row_range(uint32_t segment_ord) const;
  };
  struct Shuffled {
    std::vector<RowAddress> new_to_old_rows;
    std::vector<std::optional<ReadOnlyBitSet>> alive_rows;
  };

  std::variant<Stack, Shuffled> order;

  // Sources concatenated in order, given each source's row count.
  static MergedRowOrder stack(std::span<const uint32_t> row_counts);
  static MergedRowOrder shuffled(std::vector<RowAddress> new_to_old_rows,
                                 std::vector<std::optional<ReadOnlyBitSet>> alive_rows);

  bool is_stack() const { return std::holds_alternative<Stack>(order); }
  const Stack& as_stack() const { return std::get<Stack>(order); }
  const Shuffled& as_shuffled() const { return std::get<Shuffled>(order); }

  // The merged file's row count: the last cumulative end (0 without sources) or the number of
  // entries of `new_to_old_rows`.
  uint32_t num_rows() const;
};

}  // namespace vantrel
