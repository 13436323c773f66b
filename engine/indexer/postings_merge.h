// The postings merge of one field: the term dictionaries of the merged segments are streamed
// through one union in increasing byte order; for each term, the postings of every segment that
// holds it are read, their live documents renumbered through the merge's doc id mapping, and
// written with their term frequencies and position deltas through the new segment's postings
// serializer. A term whose documents are all deleted is not written.
//
// The segment merger runs it once per schema field, after the new field norms are written (the
// serializer's block-max data reads them). Source segments are untrusted: a doc id, term ordinal
// or position count that does not fit its segment is DataCorrupted, never a read out of range.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "engine/core/result.h"
#include "engine/fieldnorm/fieldnorm_reader.h"
#include "engine/index/segment_reader.h"
#include "engine/indexer/segment_doc_id_mapping.h"
#include "engine/postings/postings_serializer.h"
#include "engine/schema/schema.h"

namespace vantrel {

// Marks a deleted document in an old-to-new map.
inline constexpr DocId kNoNewDoc = std::numeric_limits<DocId>::max();

// What every field's postings merge reads: the source readers (index = segment ordinal), the
// mapping, and each reader's old-to-new map (one entry per old document, kNoNewDoc where deleted).
struct PostingsMergeSources {
  std::span<const std::shared_ptr<SegmentReader>> readers;
  const SegmentDocIdMapping* mapping = nullptr;
  std::vector<std::vector<DocId>> old_to_new;
};

// Builds the old-to-new maps of every reader from the mapping.
PostingsMergeSources postings_merge_sources(std::span<const std::shared_ptr<SegmentReader>> readers,
                                            const SegmentDocIdMapping& mapping);

// `merge_postings_field`: writes `field`'s sections of the new ".term", ".idx" and ".pos" files.
// A field that is not indexed is skipped. `new_fieldnorms` is the new segment's ".fieldnorm".
Result<void> merge_postings_field(const PostingsMergeSources& sources,
                                  PostingsSerializer& serializer,
                                  const FieldNormReaders& new_fieldnorms, const Schema& schema,
                                  Field field);

// The field's total token count over the sources: a segment without deletes gives its stored
// count; one with deletes, the sum of the fieldnorms of its live documents, or without norms its
// count scaled by its share of live documents. Saturates instead of wrapping.
Result<uint64_t> merged_total_num_tokens(std::span<const std::shared_ptr<SegmentReader>> readers,
                                         Field field);

}  // namespace vantrel
