// The doc id mapping of a merge; see segment_doc_id_mapping.h.
#include "engine/indexer/segment_doc_id_mapping.h"

#include <fmt/format.h>

#include <queue>

#include "engine/common/panic.h"

namespace vantrel {

namespace {

// Builds one entry per reader, in reader order, so index s lines up with the segment ordinal s
// that the DocAddress entries carry; each entry is whatever that reader's alive_bitset() returns.
std::vector<std::optional<AliveBitSet>> alive_bitsets_of(
    std::span<const std::shared_ptr<SegmentReader>> readers) {
  std::vector<std::optional<AliveBitSet>> out;
  out.reserve(readers.size());
  for (const auto& reader : readers) out.push_back(reader->alive_bitset());
  return out;
}

// The first live document at or after `doc`, or max_doc.
DocId next_live(const SegmentReader& reader, DocId doc) {
  while (doc < reader.max_doc() && reader.is_deleted(doc)) ++doc;
  // Returns max_doc when `doc` already starts at or past max_doc or every remaining document is
  // deleted, so callers compare the result against max_doc to tell that the segment is exhausted.
  return doc;
}

}  // namespace

// One pass over the whole merged order, skipping other segments' entries, so the cost follows the
// merged size rather than this segment's. Old ids that no entry names stay empty, which is how
// deleted documents come out: addresses {0:0, 0:2, 1:0} with segment_ord 0 and segment_max_doc 3
// give {0, none, 1}.
std::vector<std::optional<DocId>> SegmentDocIdMapping::old_to_new(uint32_t segment_ord,
                                                                  uint32_t segment_max_doc) const {
  std::vector<std::optional<DocId>> map(segment_max_doc);
  for (size_t i = 0; i < new_doc_id_to_old_doc_addr_.size(); ++i) {
    const DocAddress& old = new_doc_id_to_old_doc_addr_[i];
    if (old.segment_ord != segment_ord) continue;
    // Guards the write below, which would otherwise land outside `map`.
    VANTREL_ASSERT(old.doc_id < segment_max_doc, "doc id mapping names a document past max_doc");
    map[old.doc_id] = static_cast<DocId>(i);
  }
  return map;
}

// Sums num_docs first so the address vector is reserved exactly once. has_deletes turns on when
// any segment's max_doc differs from its num_docs: segments of 3 documents (doc 1 deleted) and 2
// documents give 0:0, 0:2, 1:0, 1:1 and StackedWithDeletes.
SegmentDocIdMapping stacked_doc_id_mapping(
    std::span<const std::shared_ptr<SegmentReader>> readers) {
  uint64_t total = 0;
  for (const auto& reader : readers) total += reader->num_docs();
  std::vector<DocAddress> addresses;
  addresses.reserve(static_cast<size_t>(total));
  bool has_deletes = false;
  for (size_t s = 0; s < readers.size(); ++s) {
    const SegmentReader& reader = *readers[s];
    has_deletes |= reader.max_doc() != reader.num_docs();
    for (DocId d = 0; d < reader.max_doc(); ++d) {
      if (!reader.is_deleted(d)) addresses.push_back({static_cast<uint32_t>(s), d});
    }
  }
  return SegmentDocIdMapping(std::move(addresses), alive_bitsets_of(readers),
                             has_deletes ? MappingType::StackedWithDeletes : MappingType::Stacked);
}

Result<SegmentDocIdMapping> sorted_doc_id_mapping(
    std::span<const std::shared_ptr<SegmentReader>> readers, const SortColumns& columns,
    SortOrder order) {
  struct Head {
    uint64_t value;
    uint32_t segment_ord;
    DocId doc;
  };
  // The top is the next document: the smallest value for Asc, the largest for Desc; equal values
  // go by segment ordinal so that the order does not depend on the heap's history.
  auto after = [order](const Head& a, const Head& b) {
    if (a.value != b.value) return order == SortOrder::Asc ? a.value > b.value : a.value < b.value;
    return a.segment_ord > b.segment_ord;
  };
  std::priority_queue<Head, std::vector<Head>, decltype(after)> heap(after);

  uint64_t total = 0;
  std::vector<const ColumnValues<uint64_t>*> by_segment(readers.size(), nullptr);
  // Only segments listed in `columns` get a head in the heap, and so only their live documents
  // reach the mapping.
  for (const auto& [ord, column] : columns) {
    VANTREL_ASSERT(ord < readers.size(), "sort column of a segment outside the merge");
    const SegmentReader& reader = *readers[ord];
    // Values are read at every document id, so the column must cover the segment.
    if (column->num_values() < reader.max_doc()) {
      return Error(VantrelError::data_corrupted(DataCorruption::comment_only(
          fmt::format("sort column of segment {} holds {} values for {} documents",
                      reader.segment_id().uuid_string(), column->num_values(), reader.max_doc()))));
    }
    by_segment[ord] = column.get();
    total += reader.num_docs();
    const DocId first = next_live(reader, 0);
    if (first < reader.max_doc()) heap.push({column->value_at(first), ord, first});
  }

  std::vector<DocAddress> addresses;
  addresses.reserve(static_cast<size_t>(total));
  while (!heap.empty()) {
    // Copied out because pop() destroys the top element.
    const Head head = heap.top();
    heap.pop();
    addresses.push_back({head.segment_ord, head.doc});
    const SegmentReader& reader = *readers[head.segment_ord];
    // Refills from the segment just taken, so each segment's documents leave in increasing id; the
    // result is in sort order only when every segment's column is already sorted in `order`'s
    // direction.
    const DocId next = next_live(reader, head.doc + 1);
    if (next < reader.max_doc()) {
      heap.push({by_segment[head.segment_ord]->value_at(next), head.segment_ord, next});
    }
  }
  return SegmentDocIdMapping(std::move(addresses), alive_bitsets_of(readers),
                             MappingType::Shuffled);
}

}  // namespace vantrel
