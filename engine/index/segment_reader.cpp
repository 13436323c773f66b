/*
 * Opens a segment's component files into a SegmentReader and serves per-field inverted indexes
 * from it. open_segment_reader opens terms, store, postings, positions, fast fields and field
 * norms in that order and returns the first error; only positions may be missing. It then combines
 * the segment's deletes file with any alive set from the caller and derives the live document
 * count. inverted_index checks a read-locked cache first, and opens and stores a reader only for
 * indexed fields that have a postings section.
 */
#include "engine/index/segment_reader.h"

#include <algorithm>
#include <string>

namespace vantrel {

namespace {

Result<CompositeFile> open_composite(const Segment& segment, SegmentComponent component) {
  auto slice = open_segment_component(segment, component);
  // An open failure is passed on as-is, while a composite parse failure is converted through
  // from_io.
  if (!slice) return Error(std::move(slice.error()));
  return from_io(composite_file_open(*slice));
}

}  // namespace

Result<std::shared_ptr<SegmentReader>> open_segment_reader(
    const Segment& segment, std::optional<AliveBitSet> custom_alive) {
  // The constructor is private, so it is called through new; make_shared could not reach it.
  std::shared_ptr<SegmentReader> reader(new SegmentReader());
  const SchemaPtr& schema = segment.index.schema();

  auto termdict = open_composite(segment, SegmentComponent::Terms);
  if (!termdict) return Error(std::move(termdict.error()));
  reader->termdict_composite_ = std::move(*termdict);

  auto store = open_segment_component(segment, SegmentComponent::Store);
  if (!store) return Error(std::move(store.error()));
  reader->store_file_ = std::move(*store);

  auto postings = open_composite(segment, SegmentComponent::Postings);
  if (!postings) return Error(std::move(postings.error()));
  reader->postings_composite_ = std::move(*postings);

  // A segment without positions still opens; a field that needs them reports it when asked.
  if (auto positions = open_segment_component(segment, SegmentComponent::Positions)) {
    auto composite = composite_file_open(*positions);
    if (!composite) return Error(VantrelError::io(std::move(composite.error())));
    reader->positions_composite_ = std::move(*composite);
  }

  auto fast = open_segment_component(segment, SegmentComponent::FastFields);
  if (!fast) return Error(std::move(fast.error()));
  auto fast_readers = open_columnar(*fast, schema);
  if (!fast_readers) return Error(VantrelError::io(std::move(fast_readers.error())));
  reader->fast_fields_ = std::make_shared<const FastFieldReaders>(std::move(*fast_readers));

  auto fieldnorms = open_segment_component(segment, SegmentComponent::FieldNorms);
  if (!fieldnorms) return Error(std::move(fieldnorms.error()));
  // max_doc is passed on to the norm readers, against which each field's norm section is checked.
  auto fieldnorm_readers = open_fieldnorm_readers(*fieldnorms, segment.meta.max_doc());
  if (!fieldnorm_readers) return Error(VantrelError::io(std::move(fieldnorm_readers.error())));
  reader->fieldnorm_readers_ =
      std::make_shared<const FieldNormReaders>(std::move(*fieldnorm_readers));

  std::optional<AliveBitSet> own_alive;
  // has_deletes needs at least one deleted document, so a DeleteMeta with zero deletes opens no
  // file.
  if (segment.meta.has_deletes()) {
    auto file = open_segment_component(segment, SegmentComponent::Delete);
    if (!file) return Error(std::move(file.error()));
    auto bytes = file->read_bytes();
    if (!bytes) return Error(VantrelError::io(std::move(bytes.error())));
    auto alive = AliveBitSet::open(std::move(*bytes));
    if (!alive) return Error(std::move(alive.error()));
    own_alive.emplace(std::move(*alive));
  }
  // With both sets, a document stays alive only if it is alive in both. Otherwise whichever set
  // exists is used, or none.
  if (own_alive && custom_alive) {
    reader->alive_bitset_.emplace(own_alive->intersect(*custom_alive));
  } else if (own_alive) {
    reader->alive_bitset_ = std::move(own_alive);
  } else {
    reader->alive_bitset_ = std::move(custom_alive);
  }

  reader->max_doc_ = segment.meta.max_doc();
  // Clamped to max_doc so that an alive count larger than the segment never exceeds max_doc.
  reader->num_docs_ = reader->alive_bitset_
                          ? static_cast<uint32_t>(std::min<uint64_t>(
                                reader->alive_bitset_->num_alive_docs(), reader->max_doc_))
                          : reader->max_doc_;
  reader->segment_id_ = segment.id();
  // Set whenever a DeleteMeta exists, even with zero deleted documents, whereas the alive set
  // above needs at least one.
  if (segment.meta.deletes()) reader->delete_opstamp_ = segment.meta.deletes()->opstamp;
  reader->schema_ = schema;
  return reader;
}

Result<std::shared_ptr<InvertedIndexReader>> SegmentReader::inverted_index(Field field) const {
  {
    auto cache = cache_.read_or_panic("Lock poisoned. This should never happen");
    // The read lock is dropped before opening, so two threads may open the same field at once.
    // Both results are valid.
    if (auto it = cache->find(field); it != cache->end()) return it->second;
  }
  auto opened = open_inverted_index_for_field(*schema_, field, termdict_composite_,
                                              postings_composite_, positions_composite_, max_doc_);
  if (!opened) return opened;
  // Readers standing in for a field without postings are cheap and not kept.
  const FieldEntry& entry = schema_->get_field_entry(field);
  // A non-indexed field, or one without a postings section, gets a fresh reader on every call.
  if (!entry.is_indexed() || !postings_composite_.open_read(field)) return opened;
  auto cache = cache_.write_or_panic("Field reader cache lock poisoned. This should never happen.");
  (*cache)[field] = *opened;
  return opened;
}

Result<FieldNormReader> SegmentReader::get_fieldnorms_reader(Field field) const {
  return fieldnorm_readers_->fieldnorm_reader_for_field(*schema_, field);
}

}  // namespace vantrel
