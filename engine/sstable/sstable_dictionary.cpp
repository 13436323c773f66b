/*
 * Opens a sorted table by reading its fixed-size footer: a little-endian u64 index offset, a u64
 * term count and a u32 version at offsets 0, 8 and 16. It accepts only versions 2 and 3, splits
 * the rest into the block area and the index, and opens the index for that version. `plan_stream`
 * then uses the index to narrow the block area to the blocks that can hold keys within the bounds.
 * It also records the ordinal just before the first entry and, when reading reaches the area's
 * end, the term count the streamer checks.
 */
#include "engine/sstable/sstable_dictionary.h"

#include <fmt/format.h>

#include "engine/common/endian.h"
#include "engine/sstable/sstable_writer.h"

namespace vantrel {

IoResult<SSTableParts> open_sstable_parts(const FileSlice& table) {
  if (table.len() < kSSTableFooterLen) return IoFail(sstable_corruption());
  auto [main, footer_slice] = table.split_from_end(kSSTableFooterLen);
  auto footer = footer_slice.read_bytes();
  if (!footer) return IoFail(footer.error());
  const uint64_t index_offset = read_le<uint64_t>(footer->data());
  const uint64_t num_terms = read_le<uint64_t>(footer->data() + 8);
  const uint32_t version = read_le<uint32_t>(footer->data() + 16);
  if (version != 2 && version != 3) {
    return IoFail(IoError::custom(
        IoErrorKind::Other,
        fmt::format("Unsuported sstable version, expected one of [2, 3], found {}", version)));
  }
  // The index must start inside the bytes before the footer.
  if (index_offset > main.len()) return IoFail(sstable_corruption());
  auto [block_area, index_slice] = main.split(static_cast<size_t>(index_offset));
  auto index_area = index_slice.read_bytes();
  if (!index_area) return IoFail(index_area.error());
  IoResult<SSTableIndex> index = [&]() -> IoResult<SSTableIndex> {
    if (version == 2) return SSTableIndex::open_v2(std::move(*index_area));
    // A version-3 index ends with an 8-byte little-endian length.
    if (index_area->len() < 8) return IoFail(sstable_corruption());
    auto [rest, fst_len_bytes] = index_area->split(index_area->len() - 8);
    const uint64_t fst_len = read_le<uint64_t>(fst_len_bytes.data());
    // A length of 0 means the whole block area is a single block ending at the index offset.
    if (fst_len == 0) return SSTableIndex::single_block(index_offset);
    return SSTableIndex::open_v3(std::move(rest), fst_len);
  }();
  if (!index) return IoFail(index.error());
  return SSTableParts{std::move(block_area),
                      std::make_shared<const SSTableIndex>(std::move(*index)), num_terms};
}

IoResult<StreamPlan> plan_stream(const SSTableParts& parts, const Bound& lower,
                                 const Bound& upper) {
  const SSTableIndex& index = *parts.index;
  StreamPlan plan;
  uint64_t start = 0;
  uint64_t end = parts.block_area.len();
  if (lower.kind != BoundKind::Unbounded) {
    auto first = index.locate_key(lower.key);
    if (!first) return IoFail(first.error());
    // The lower bound lies past every key. An empty plan carries no term count, so the streamer
    // skips its count check.
    if (!*first) return plan;  // past every key: nothing to read
    auto address = index.block_address(**first);
    if (!address) return plan;
    start = address->byte_range.start;
    // The streamer adds one before its first entry, so this yields the block's first ordinal. A
    // block starting at ordinal 0 leaves the value unset, so the first entry gets 0.
    if (address->first_ordinal > 0) plan.ordinal_before = address->first_ordinal - 1;
  }
  if (upper.kind != BoundKind::Unbounded) {
    auto last = index.locate_key(upper.key);
    if (!last) return IoFail(last.error());
    // If no block can hold the upper key, reading runs to the end of the block area.
    if (*last) {
      if (auto address = index.block_address(**last)) end = address->byte_range.end;
    }
  }
  // An index address past the block area means the table is damaged.
  if (end > parts.block_area.len()) return IoFail(sstable_corruption());
  // An upper bound below the lower one: nothing can match.
  if (start > end) {
    // Without this reset the plan would claim an ordinal for a stream that reads nothing.
    plan.ordinal_before.reset();
    return plan;
  }
  auto bytes =
      parts.block_area.read_bytes_slice(static_cast<size_t>(start), static_cast<size_t>(end));
  if (!bytes) return IoFail(bytes.error());
  plan.bytes = std::move(*bytes);
  // The count is attached only when the last block is read, since only then does the stream see
  // the last ordinal.
  if (end == parts.block_area.len()) plan.num_terms = parts.num_terms;
  return plan;
}

}  // namespace vantrel
