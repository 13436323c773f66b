// The row order of a columnar merge.
#include "engine/columnar/merge/merged_row_order.h"

#include "engine/common/panic.h"

namespace vantrel {

// Example: row counts {2, 0, 3} give ends {2, 2, 5}, so source 0 gets [0, 2), source 1 the empty
// [2, 2) and source 2 [2, 5).
std::pair<uint32_t, uint32_t> MergedRowOrder::Stack::segment_row_range(uint32_t segment_ord) const {
  VANTREL_ASSERT(segment_ord < cumulative_row_ends.size(), "index out of bounds");
  const uint32_t start = segment_ord == 0 ? 0 : cumulative_row_ends[segment_ord - 1];
  const uint32_t end = cumulative_row_ends[segment_ord];
  return {start, end < start ? start : end};
}

MergedRowOrder MergedRowOrder::stack(std::span<const uint32_t> row_counts) {
  Stack stack;
  stack.cumulative_row_ends.reserve(row_counts.size());
  uint32_t total = 0;
  for (uint32_t n : row_counts) {
    // Each end is the running total including this source, so the last one is the merged row
    // count.
    total += n;
    stack.cumulative_row_ends.push_back(total);
  }
  return MergedRowOrder{std::move(stack)};
}

MergedRowOrder MergedRowOrder::shuffled(std::vector<RowAddress> new_to_old_rows,
                                        std::vector<std::optional<ReadOnlyBitSet>> alive_rows) {
  return MergedRowOrder{Shuffled{std::move(new_to_old_rows), std::move(alive_rows)}};
}

uint32_t MergedRowOrder::num_rows() const {
  if (const Stack* stack = std::get_if<Stack>(&order)) {
    return stack->cumulative_row_ends.empty() ? 0 : stack->cumulative_row_ends.back();
  }
  // Shuffled, source rows not named in new_to_old_rows are dropped, so only the named entries
  // count.
  return static_cast<uint32_t>(std::get<Shuffled>(order).new_to_old_rows.size());
}

}  // namespace vantrel
