// `SegmentDocIdMapping`: the document order of a segment produced by a merge. Entry i of
// `new_doc_id_to_old_doc_addr` names the old document (segment ordinal, doc id) that becomes new
// document i. Every live document of every merged segment occurs exactly once, deleted ones never,
// and each segment's old ids appear in increasing order whatever the kind, which the store and
// column merges rely on.
//
//   Stacked             segments one after another, none has a deleted document: new id = old
//                       id + the max_doc of the segments before
//   StackedWithDeletes  segments one after another, deleted documents left out
//   Shuffled            documents of all segments interleaved in the index's sort order
//
// The segment merger builds it once and hands it to the field-norm, postings, store and
// fast-field merges.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/columnar/column_values/column_values.h"
#include "engine/index/alive_bitset.h"
#include "engine/index/index_meta.h"
#include "engine/index/segment_reader.h"
#include "engine/query/query.h"

namespace vantrel {

enum class MappingType : uint8_t { Stacked = 0, StackedWithDeletes = 1, Shuffled = 2 };

class SegmentDocIdMapping {
 public:
  SegmentDocIdMapping(std::vector<DocAddress> new_doc_id_to_old_doc_addr,
                      std::vector<std::optional<AliveBitSet>> alive_bitsets,
                      MappingType mapping_type)
      : new_doc_id_to_old_doc_addr_(std::move(new_doc_id_to_old_doc_addr)),
        alive_bitsets_(std::move(alive_bitsets)),
        mapping_type_(mapping_type) {}

  std::span<const DocAddress> new_doc_id_to_old_doc_addr() const {
    return new_doc_id_to_old_doc_addr_;
  }
  // One per merged segment, absent where the segment has no deleted document.
  const std::vector<std::optional<AliveBitSet>>& alive_bitsets() const { return alive_bitsets_; }
  MappingType mapping_type() const { return mapping_type_; }
  bool is_stacked() const { return mapping_type_ != MappingType::Shuffled; }
  uint32_t max_doc() const { return static_cast<uint32_t>(new_doc_id_to_old_doc_addr_.size()); }

  // The old-to-new map of one segment of `segment_max_doc` documents: entry d is the new id of
  // old document d, none for a deleted document.
  std::vector<std::optional<DocId>> old_to_new(uint32_t segment_ord,
                                               uint32_t segment_max_doc) const;

 private:
  std::vector<DocAddress> new_doc_id_to_old_doc_addr_;
  std::vector<std::optional<AliveBitSet>> alive_bitsets_;
  MappingType mapping_type_;
};

// Segments in the given order, each one's live documents in increasing id.
SegmentDocIdMapping stacked_doc_id_mapping(std::span<const std::shared_ptr<SegmentReader>> readers);

// The sort column of each segment, paired with the segment's ordinal, in segment order.
using SortColumns = std::vector<std::pair<uint32_t, SharedColumnValues<uint64_t>>>;

// A k-way merge of the segments' live documents by their sort values (each segment is already
// sorted): the smallest value first for `Asc`, the largest for `Desc`. A column holding fewer
// values than its segment has documents is DataCorrupted.
Result<SegmentDocIdMapping> sorted_doc_id_mapping(
    std::span<const std::shared_ptr<SegmentReader>> readers, const SortColumns& columns,
    SortOrder order);

}  // namespace vantrel
