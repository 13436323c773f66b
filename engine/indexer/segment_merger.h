// The segment merger: writes one new segment holding the live documents of several segments of
// one index, renumbered without gaps. It decides the new document order (the doc id mapping:
// stacked in merge order, or shuffled in the index's sort order when the segments' sort values
// overlap), then writes every component through a segment serializer opened for a merge: field
// norms, postings with term dictionaries and positions, the document store and the fast-field
// file, and closes it.
//
// The merge job opens the merger on a merge thread and runs it once; nothing is shared. Source
// segments are read through the merger's own segment readers and are never trusted: damage is an
// error (DataCorrupted or Io), and after any failure the serializer is dropped unclosed, so the
// new segment's partial files are left for garbage collection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/core/result.h"
#include "engine/index/alive_bitset.h"
#include "engine/index/index.h"
#include "engine/index/index_meta.h"
#include "engine/index/segment_reader.h"
#include "engine/indexer/segment_doc_id_mapping.h"
#include "engine/indexer/segment_serializer.h"
#include "engine/schema/schema.h"

namespace vantrel {

// A merge may produce at most this many documents less one.
inline constexpr uint64_t kMergedMaxDocLimit = uint64_t{1} << 31;

class SegmentMerger {
 public:
  // One per merged segment that still has a live document; the index is the segment ordinal.
  const std::vector<std::shared_ptr<SegmentReader>>& readers() const { return readers_; }
  const std::optional<IndexSortByField>& sort_by_field() const { return sort_by_field_; }
  const SchemaPtr& schema() const { return schema_; }
  // The new segment's document count: the sum of the readers' live documents.
  uint32_t max_doc() const { return max_doc_; }

 private:
  friend Result<SegmentMerger> open_segment_merger(
      SchemaPtr schema, const IndexSettings& settings, std::span<const Segment> segments,
      std::vector<std::optional<AliveBitSet>> custom_alive);
  SegmentMerger() = default;

  std::vector<std::shared_ptr<SegmentReader>> readers_;
  std::optional<IndexSortByField> sort_by_field_;
  SchemaPtr schema_;
  uint32_t max_doc_ = 0;
};

// Opens a reader per segment with a live document (`custom_alive`, empty or one per segment, is
// combined with each segment's own deletes); with an index sort, orders the readers by their
// smallest sort value. InvalidArgument when the merge would reach 2^31 documents.
Result<SegmentMerger> open_segment_merger(
    SchemaPtr schema, const IndexSettings& settings, std::span<const Segment> segments,
    std::vector<std::optional<AliveBitSet>> custom_alive = {});

// Writes the new segment through `serializer` (opened with the merge flag) and closes it; gives
// the new segment's document count.
Result<uint32_t> merge_segments(const SegmentMerger& merger, SegmentSerializer serializer);

// The new document order: stacked without an index sort or when the readers' sort values are
// already in order, else sorted.
Result<SegmentDocIdMapping> doc_id_mapping(const SegmentMerger& merger);

// Every reader's column of the sort field, read as u64, in reader order.
Result<SortColumns> sort_field_columns(const SegmentMerger& merger,
                                       const IndexSortByField& sort_by_field);

}  // namespace vantrel
