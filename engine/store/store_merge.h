// Merging document stores: when segments are merged, the new segment's `StoreWriter` receives the
// stored documents of every live document of the old segments, in the new document order. Bytes
// are never decoded on this road. Under a stacked order (old segments one after another, deleted
// documents left out) a segment without deletes whose store has at least 6 blocks and the
// writer's compressor is appended as its compressed blocks; every other segment is copied
// document by document and recompressed in the writer's blocks.
//
// The segment merger calls `merge_stores` once per merge and closes the writer afterwards with the
// rest of the segment. The old stores come from files, so a store holding fewer documents than
// its segment is DataCorrupted rather than a shifted store.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/common/bitset.h"
#include "engine/common/file_slice.h"
#include "engine/core/result.h"
#include "engine/store/store_writer.h"

namespace vantrel {

// One old segment as the store merge sees it.
struct StoreMergeSource {
  FileSlice store_file;  // the ".store" body, footer removed
  uint32_t max_doc = 0;
  uint32_t num_docs = 0;
  std::optional<ReadOnlyBitSet> alive;  // absent when no document is deleted
};

// An old document: the index of its segment among the sources and its id there.
struct StoreDocAddress {
  uint32_t segment_ord = 0;
  uint32_t doc_id = 0;
};

// Block caches of the readers opened by a merge: a shuffled order jumps between segments.
inline constexpr size_t kShuffledMergeCacheBlocks = 50;
inline constexpr size_t kStackedMergeCacheBlocks = 1;
// A store of fewer blocks is repacked rather than stacked.
inline constexpr uint32_t kMinBlocksToStack = 6;

// "DocAddress { segment_ord: 0, doc_id: 4 }".
std::string store_doc_address_debug(const StoreDocAddress& address);

// `merge_stores`. Without `shuffled_order` the order is stacked. With it, entry i is the old
// address of new document i, and each segment's addresses must come in increasing doc id (only
// the error message uses the ids; documents are taken in turn from each segment's live ones).
// The first error ends the merge; the writer keeps what it received.
Result<void> merge_stores(std::span<const StoreMergeSource> sources, StoreWriter& writer,
                          std::optional<std::span<const StoreDocAddress>> shuffled_order);

}  // namespace vantrel
