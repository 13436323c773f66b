// `SegmentSerializer`: every output file of one segment being written, opened together when a
// segment writer or a merge starts and closed together when it ends. It holds the document store
// writer (".store", or ".store.temp" for a new segment of a sorted index, whose documents are
// rewritten in sorted order at finalization), the ".fast" file, the ".fieldnorm" composite file
// and the postings serializer over ".term", ".idx" and ".pos".
#pragma once

#include <optional>

#include "engine/core/result.h"
#include "engine/directory/composite_file.h"
#include "engine/directory/terminating_writer.h"
#include "engine/index/index.h"
#include "engine/postings/postings_serializer.h"
#include "engine/store/store_writer.h"

namespace vantrel {

// Block size of the uncompressed temporary store of a sorted segment.
inline constexpr uint64_t kTempStoreBlockSize = 16000;

struct SegmentSerializer {
  Segment segment;
  std::optional<StoreWriter> store_writer;
  std::optional<WriteHandle> fast_field_write;
  // Taken out by finalization when it writes the field norms.
  std::optional<CompositeFileWriter> fieldnorms_serializer;
  std::optional<PostingsSerializer> postings_serializer;

  // The memory held by the store's current block.
  size_t mem_usage() const { return store_writer ? store_writer->mem_usage() : 0; }
};

// The document store compressor named by the index settings.
DocStoreCompressor settings_docstore_compressor(const IndexSettings& settings);

// Opens a document store writer on a new file of the segment.
Result<StoreWriter> open_store_writer(const Segment& segment, SegmentComponent component,
                                      DocStoreCompressor compressor, uint64_t block_size,
                                      bool dedicated_thread);

// Opens every output file of `segment`, in the order store, fast fields, field norms, terms,
// postings, positions. A merge output of a sorted index writes ".store" directly.
Result<SegmentSerializer> open_segment_serializer(const Segment& segment, bool is_merge);

// Closes what is still open, in this order: the field-norm file, the fast-field file, the terms,
// postings and positions files, then the document store. The first failure is returned.
Result<void> close_segment_serializer(SegmentSerializer serializer);

}  // namespace vantrel
