// Merging document stores; see store_merge.h.
#include "engine/store/store_merge.h"

#include <fmt/format.h>

#include <vector>

#include "engine/common/panic.h"
#include "engine/store/store_reader.h"

namespace vantrel {

namespace {

// Builds the DataCorrupted error for a document the store failed to yield during a merge, with the
// address in its debug form.
VantrelError missing_document(const StoreDocAddress& address) {
  return VantrelError::data_corrupted(DataCorruption::comment_only(
      fmt::format("unexpected missing document in docstore on merge, doc address {}",
                  store_doc_address_debug(address))));
}

// Opens the source's store with a cache of cache_blocks blocks and turns an I/O error into a
// Result error.
Result<StoreReader> open_reader(const StoreMergeSource& source, size_t cache_blocks) {
  return from_io(StoreReader::open(source.store_file, cache_blocks));
}

// Whether the store holds exactly `max_doc` documents, by two seeks of the skip index. A store
// that does not is copied instead, where the missing documents are reported.
bool holds_exactly(const StoreReader& reader, uint32_t max_doc) {
  // With max_doc 0, max_doc - 1 would wrap to UINT32_MAX, so an empty segment is never stacked.
  if (max_doc == 0) return false;
  auto last = reader.skip_index_seek(max_doc - 1);
  auto past = reader.skip_index_seek(max_doc);
  // For max_doc 18, a checkpoint must cover doc 17 and none may cover doc 18; a failed seek counts
  // as not holding.
  return last && past && last->has_value() && !past->has_value();
}

bool can_stack(const StoreMergeSource& source, const StoreReader& reader,
               DocStoreCompressor writer_compressor) {
  // Only a segment without deletes can keep its blocks: num_docs equal to max_doc and no alive
  // set.
  if (source.num_docs != source.max_doc || source.alive) return false;
  if (reader.compressor() != writer_compressor) return false;
  LayerCursor cursor = reader.checkpoints();
  uint32_t blocks = 0;
  // Counting stops at one past the minimum: that is all the decision needs.
  while (blocks <= kMinBlocksToStack && cursor.next()) ++blocks;
  // For example, 15 documents in 5 blocks stop here and are copied.
  if (blocks < kMinBlocksToStack) return false;
  return holds_exactly(reader, source.max_doc);
}

// Copies the live documents of one segment in doc id order; exactly num_docs of them, so that a
// store with extra documents cannot shift the segments after it.
Result<void> copy_documents(uint32_t segment_ord, const StoreMergeSource& source,
                            const StoreReader& reader, StoreWriter& writer) {
  RawDocIterator docs = reader.iter_raw_stored_docs(source.alive);
  for (uint32_t copied = 0; copied < source.num_docs; ++copied) {
    auto item = docs.next();
    if (!item) {
      // The missing id is the copied-th live one; if the bitset has no such bit, the count copied
      // is reported instead.
      std::optional<uint32_t> doc_id = source.alive ? source.alive->nth(copied) : copied;
      return Error(missing_document({segment_ord, doc_id.value_or(copied)}));
    }
    // A read error from the iterator is returned unchanged.
    if (!*item) return Error(std::move(item->error()));
    VANTREL_TRY(from_io(writer.store_bytes((*item)->span())));
  }
  return {};
}

Result<void> merge_shuffled(std::span<const StoreMergeSource> sources, StoreWriter& writer,
                            std::span<const StoreDocAddress> order) {
  std::vector<StoreReader> readers;
  readers.reserve(sources.size());
  for (const StoreMergeSource& source : sources) {
    auto reader = open_reader(source, kShuffledMergeCacheBlocks);
    if (!reader) return Error(std::move(reader.error()));
    readers.push_back(std::move(*reader));
  }
  std::vector<RawDocIterator> iterators;
  iterators.reserve(sources.size());
  for (size_t s = 0; s < sources.size(); ++s) {
    // One iterator per segment, each over that segment's live documents only.
    iterators.push_back(readers[s].iter_raw_stored_docs(sources[s].alive));
  }
  for (const StoreDocAddress& address : order) {
    VANTREL_ASSERT(address.segment_ord < iterators.size(),
                   "doc id mapping names a segment outside the merge");
    // The segment's iterator yields its next live document whatever address.doc_id says.
    auto item = iterators[address.segment_ord].next();
    if (!item) return Error(missing_document(address));
    if (!*item) return Error(std::move(item->error()));
    VANTREL_TRY(from_io(writer.store_bytes((*item)->span())));
  }
  return {};
}

Result<void> merge_stacked(std::span<const StoreMergeSource> sources, StoreWriter& writer) {
  for (size_t s = 0; s < sources.size(); ++s) {
    const StoreMergeSource& source = sources[s];
    auto reader = open_reader(source, kStackedMergeCacheBlocks);
    if (!reader) return Error(std::move(reader.error()));
    // Sources are handled one after another, each with its own reader and a one-block cache.
    if (can_stack(source, *reader, writer.compressor())) {
      VANTREL_TRY(from_io(writer.stack(std::move(*reader))));
    } else {
      // s is the segment ordinal reported if a document turns out to be missing.
      VANTREL_TRY(copy_documents(static_cast<uint32_t>(s), source, *reader, writer));
    }
  }
  return {};
}

}  // namespace

std::string store_doc_address_debug(const StoreDocAddress& address) {
  return fmt::format("DocAddress {{ segment_ord: {}, doc_id: {} }}", address.segment_ord,
                     address.doc_id);
}

Result<void> merge_stores(std::span<const StoreMergeSource> sources, StoreWriter& writer,
                          std::optional<std::span<const StoreDocAddress>> shuffled_order) {
  // Any given order, even one that lists the segments in turn, goes through document copying and
  // never stacks.
  if (shuffled_order) return merge_shuffled(sources, writer, *shuffled_order);
  return merge_stacked(sources, writer);
}

}  // namespace vantrel
