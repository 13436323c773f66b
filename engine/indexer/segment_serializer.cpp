/*
 * Opens and closes every output file of one segment. `open_segment_serializer` first registers the
 * segment's components in a single save, then opens the document store, fast-field, field-norm,
 * terms, postings and positions files in that order, returning at the first failure. A new segment
 * of a sorted index writes an uncompressed temporary store; all other cases write the final store
 * with the configured compressor. `close_segment_serializer` consumes the record and closes only
 * the parts still present.
 */
#include "engine/indexer/segment_serializer.h"

#include <memory>

namespace vantrel {

// Any compression setting other than `Compressor::Lz4` gives an uncompressed store.
DocStoreCompressor settings_docstore_compressor(const IndexSettings& settings) {
  return settings.docstore_compression == Compressor::Lz4 ? DocStoreCompressor::Lz4
                                                          : DocStoreCompressor::None;
}

Result<StoreWriter> open_store_writer(const Segment& segment, SegmentComponent component,
                                      DocStoreCompressor compressor, uint64_t block_size,
                                      bool dedicated_thread) {
  auto handle = segment.open_write(component);
  if (!handle) return Error(std::move(handle.error()));
  // The store writer takes ownership of the handle through this pointer; `from_io` turns its I/O
  // error into a `Result`.
  auto out = std::make_unique<WriteHandle>(std::move(*handle));
  return from_io(StoreWriter::open(std::move(out), compressor, block_size, dedicated_thread));
}

Result<SegmentSerializer> open_segment_serializer(const Segment& segment, bool is_merge) {
  const IndexSettings& settings = segment.index.settings();
  SegmentSerializer serializer{segment, {}, {}, {}, {}};
  // For example, a sorted index adding documents gets `TempStore` with no compression and blocks
  // of `kTempStoreBlockSize` (16000), while a merge into the same index opens `Store` with the
  // settings' compressor and block size.
  const bool temp_store = settings.sort_by_field && !is_merge;

  // One save of the managed list for the whole segment, before any of its files exists. A sorted
  // segment's final store is written at finalization; it is listed here too.
  static constexpr SegmentComponent kDirectStore[] = {
      SegmentComponent::Store, SegmentComponent::FastFields, SegmentComponent::FieldNorms,
      SegmentComponent::Terms, SegmentComponent::Postings,   SegmentComponent::Positions};
  static constexpr SegmentComponent kWithTempStore[] = {
      SegmentComponent::TempStore,  SegmentComponent::Store, SegmentComponent::FastFields,
      SegmentComponent::FieldNorms, SegmentComponent::Terms, SegmentComponent::Postings,
      SegmentComponent::Positions};
  VANTREL_TRY(temp_store ? segment.register_components(kWithTempStore)
                         : segment.register_components(kDirectStore));

  auto store =
      temp_store
          ? open_store_writer(segment, SegmentComponent::TempStore, DocStoreCompressor::None,
                              kTempStoreBlockSize, settings.docstore_compress_dedicated_thread)
          : open_store_writer(segment, SegmentComponent::Store,
                              settings_docstore_compressor(settings), settings.docstore_blocksize,
                              settings.docstore_compress_dedicated_thread);
  if (!store) return Error(std::move(store.error()));
  serializer.store_writer.emplace(std::move(*store));

  auto fast = segment.open_write(SegmentComponent::FastFields);
  if (!fast) return Error(std::move(fast.error()));
  serializer.fast_field_write.emplace(std::move(*fast));

  auto fieldnorms = segment.open_write(SegmentComponent::FieldNorms);
  if (!fieldnorms) return Error(std::move(fieldnorms.error()));
  serializer.fieldnorms_serializer.emplace(std::move(*fieldnorms));

  auto terms = segment.open_write(SegmentComponent::Terms);
  if (!terms) return Error(std::move(terms.error()));
  auto postings = segment.open_write(SegmentComponent::Postings);
  if (!postings) return Error(std::move(postings.error()));
  auto positions = segment.open_write(SegmentComponent::Positions);
  if (!positions) return Error(std::move(positions.error()));
  // The three composite writers and the schema go to one postings serializer, so those three files
  // close together.
  serializer.postings_serializer.emplace(
      CompositeFileWriter(std::move(*terms)), CompositeFileWriter(std::move(*postings)),
      CompositeFileWriter(std::move(*positions)), segment.index.schema());
  return serializer;
}

Result<void> close_segment_serializer(SegmentSerializer serializer) {
  // Finalization may already have taken the field norms, in which case this step is skipped.
  if (serializer.fieldnorms_serializer) {
    // The writer is moved out and the slot reset before closing, so the record no longer holds it
    // even when `close` fails.
    auto fieldnorms = std::move(*serializer.fieldnorms_serializer);
    serializer.fieldnorms_serializer.reset();
    VANTREL_TRY(from_io(fieldnorms.close()));
  }
  if (serializer.fast_field_write) {
    // The file is flushed before it is terminated.
    VANTREL_TRY(from_io(serializer.fast_field_write->flush()));
    VANTREL_TRY(from_io(serializer.fast_field_write->terminate()));
    serializer.fast_field_write.reset();
  }
  if (serializer.postings_serializer) {
    VANTREL_TRY(serializer.postings_serializer->close());
    serializer.postings_serializer.reset();
  }
  // The document store closes last, after every other file has closed successfully.
  if (serializer.store_writer) {
    auto store = std::move(*serializer.store_writer);
    serializer.store_writer.reset();
    VANTREL_TRY(from_io(std::move(store).close()));
  }
  return {};
}

}  // namespace vantrel
