// The segment merger; see segment_merger.h.
#include "engine/indexer/segment_merger.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/columnar/merge/merged_row_order.h"
#include "engine/fastfield/fast_field_readers.h"
#include "engine/fastfield/fieldnorm_fields.h"
#include "engine/fastfield/merge_fast_fields.h"
#include "engine/indexer/postings_merge.h"
#include "engine/store/store_merge.h"

namespace vantrel {

namespace {

// Step 2 of a merge: every normed field's section holds, at byte i, the old fieldnorm id of new
// document i.
Result<void> merge_fieldnorms(const SegmentMerger& merger, const SegmentDocIdMapping& mapping,
                              CompositeFileWriter fieldnorms) {
  const Schema& schema = *merger.schema();
  // For each new doc id, this gives the old document's segment ordinal and doc id; the byte list
  // written per field follows it, so each section gets exactly one byte per new document.
  const auto addresses = mapping.new_doc_id_to_old_doc_addr();
  std::vector<uint8_t> bytes;
  bytes.reserve(merger.max_doc());
  std::vector<FieldNormReader> readers;
  for (Field field : fieldnorm_fields(schema)) {
    // The readers are rebuilt for every field, one per merger reader and in reader order, so
    // `readers[old.segment_ord]` is the reader of the segment that the address names.
    readers.clear();
    for (const auto& reader : merger.readers()) {
      auto norms = reader->get_fieldnorms_reader(field);
      // A source reader that can't give its norms for this field ends the whole merge with that
      // reader's error, before anything is written for the field.
      if (!norms) return Error(std::move(norms.error()));
      readers.push_back(std::move(*norms));
    }
    bytes.clear();
    // Old doc ids are below their reader's max_doc, the length of its section.
    for (const DocAddress& old : addresses) {
      bytes.push_back(readers[old.segment_ord].fieldnorm_id(old.doc_id));
    }
    // Each section is written as soon as its bytes are ready; `bytes` is cleared above, so no
    // field's section carries bytes of the one before.
    VANTREL_TRY(from_io(write_fieldnorm_section(fieldnorms, field, bytes)));
  }
  // The sections are written through this writer and end with this close; its error is returned
  // like a section's.
  return from_io(fieldnorms.close());
}

Result<void> merge_stored_documents(const SegmentMerger& merger, const SegmentDocIdMapping& mapping,
                                    StoreWriter& writer) {
  std::vector<StoreMergeSource> sources;
  sources.reserve(merger.readers().size());
  for (const auto& reader : merger.readers()) {
    // A source starts with no alive set; only readers that have deletes get one, so the store
    // merge can skip their dead documents.
    StoreMergeSource source{reader->store_file(), reader->max_doc(), reader->num_docs(), {}};
    if (reader->alive_bitset()) source.alive = reader->alive_bitset()->as_read_only_bitset();
    sources.push_back(std::move(source));
  }
  // A stacked mapping passes no order, so the stores are merged in reader order. Any other mapping
  // lists every new document's old address below.
  if (mapping.is_stacked()) return merge_stores(sources, writer, std::nullopt);
  std::vector<StoreDocAddress> order;
  order.reserve(mapping.max_doc());
  for (const DocAddress& old : mapping.new_doc_id_to_old_doc_addr()) {
    order.push_back({old.segment_ord, old.doc_id});
  }
  return merge_stores(sources, writer, std::span<const StoreDocAddress>(order));
}

// The columnar merge's row order: a plain stack when no document is deleted, else every
// surviving row named in the new order.
MergedRowOrder merged_row_order(const SegmentMerger& merger, const SegmentDocIdMapping& mapping) {
  // Only the plain Stacked type, with no deletes, may stack whole row counts. A stacked mapping
  // with deletes takes the explicit path, so that dead rows are left out. For example, readers
  // with max_doc 150, 1, 230 and 90 stack into 471 rows.
  if (mapping.mapping_type() == MappingType::Stacked) {
    std::vector<uint32_t> row_counts;
    row_counts.reserve(merger.readers().size());
    for (const auto& reader : merger.readers()) row_counts.push_back(reader->max_doc());
    return MergedRowOrder::stack(row_counts);
  }
  std::vector<RowAddress> rows;
  rows.reserve(mapping.max_doc());
  for (const DocAddress& old : mapping.new_doc_id_to_old_doc_addr()) {
    rows.push_back({old.segment_ord, old.doc_id});
  }
  std::vector<std::optional<ReadOnlyBitSet>> alive;
  alive.reserve(mapping.alive_bitsets().size());
  for (const auto& set : mapping.alive_bitsets()) {
    // Each of the mapping's alive sets is carried over, and a missing set stays nullopt.
    alive.push_back(set ? std::optional(set->as_read_only_bitset()) : std::nullopt);
  }
  return MergedRowOrder::shuffled(std::move(rows), std::move(alive));
}

Result<void> merge_fast_field_file(const SegmentMerger& merger, const SegmentDocIdMapping& mapping,
                                   Write& output) {
  std::vector<const ColumnarReader*> columnars;
  columnars.reserve(merger.readers().size());
  for (const auto& reader : merger.readers()) {
    // These pointers borrow from readers that the merger holds through shared_ptr, so they stay
    // valid for the whole columnar merge.
    columnars.push_back(&reader->fast_fields().columnar());
  }
  return merge_fast_fields(*merger.schema(), columnars, merged_row_order(merger, mapping), output);
}

}  // namespace

Result<SegmentMerger> open_segment_merger(SchemaPtr schema, const IndexSettings& settings,
                                          std::span<const Segment> segments,
                                          std::vector<std::optional<AliveBitSet>> custom_alive) {
  // `custom_alive` is indexed by segment position, not by reader ordinal, because segments may be
  // skipped below.
  VANTREL_ASSERT(custom_alive.empty() || custom_alive.size() == segments.size(),
                 "one custom alive set per merged segment");
  SegmentMerger merger;
  uint64_t max_doc = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& segment = segments[i];
    // A segment whose meta counts every document deleted gets no reader and no ordinal, so
    // ordinals can differ from the positions in `segments`.
    if (segment.meta.num_deleted_docs() >= segment.meta.max_doc()) continue;
    std::optional<AliveBitSet> alive;
    // The set is taken by the segment's position `i`, so it stays with its own segment even when
    // an earlier one was skipped.
    if (!custom_alive.empty()) alive = std::move(custom_alive[i]);
    auto reader = open_segment_reader(segment, std::move(alive));
    if (!reader) return Error(std::move(reader.error()));
    // Live documents are summed in 64 bits so that the limit check below sees the true total
    // before it is narrowed to uint32.
    max_doc += (*reader)->num_docs();
    merger.readers_.push_back(std::move(*reader));
  }
  merger.sort_by_field_ = settings.sort_by_field;
  merger.schema_ = std::move(schema);

  if (merger.sort_by_field_) {
    auto columns = sort_field_columns(merger, *merger.sort_by_field_);
    if (!columns) return Error(std::move(columns.error()));
    std::vector<std::pair<uint64_t, std::shared_ptr<SegmentReader>>> keyed;
    keyed.reserve(merger.readers_.size());
    for (size_t i = 0; i < merger.readers_.size(); ++i) {
      // `columns` is in reader order, so entry i holds the smallest sort value of reader i. The
      // stable sort keeps segment order when two minimums are equal. Ascending with minimums 120
      // and 0 puts the second reader first.
      keyed.emplace_back((*columns)[i].second->min_value(), merger.readers_[i]);
    }
    const bool asc = merger.sort_by_field_->order == SortOrder::Asc;
    std::stable_sort(keyed.begin(), keyed.end(), [asc](const auto& a, const auto& b) {
      return asc ? a.first < b.first : a.first > b.first;
    });
    for (size_t i = 0; i < keyed.size(); ++i) merger.readers_[i] = std::move(keyed[i].second);
  }

  // The check is `>=`, so the most a merge can hold is 2^31 − 1 documents, and the cast below
  // can't overflow.
  if (max_doc >= kMergedMaxDocLimit) {
    return Error(VantrelError::invalid_argument(fmt::format(
        "The segment resulting from this merge would have {} docs,which exceeds the limit {}.",
        max_doc, kMergedMaxDocLimit)));
  }
  merger.max_doc_ = static_cast<uint32_t>(max_doc);
  return merger;
}

Result<SortColumns> sort_field_columns(const SegmentMerger& merger,
                                       const IndexSortByField& sort_by_field) {
  SortColumns columns;
  columns.reserve(merger.readers().size());
  for (size_t i = 0; i < merger.readers().size(); ++i) {
    auto column = next_sort_column(merger.readers()[i]->fast_fields(), static_cast<uint32_t>(i),
                                   sort_by_field.field);
    if (!column) return Error(std::move(column.error()));
    columns.push_back(std::move(*column));
  }
  return columns;
}

Result<SegmentDocIdMapping> doc_id_mapping(const SegmentMerger& merger) {
  const auto& readers = merger.readers();
  if (!merger.sort_by_field()) return stacked_doc_id_mapping(readers);
  const IndexSortByField& sort = *merger.sort_by_field();
  auto columns = sort_field_columns(merger, sort);
  if (!columns) return Error(std::move(columns.error()));
  bool in_order = true;
  // Neighbouring readers are checked pairwise, and the loop stops at the first overlap. Ascending
  // ranges [0,119] and [120,329] stay stacked, while [0,200] and [150,329] force a sorted mapping.
  for (size_t i = 0; i + 1 < columns->size() && in_order; ++i) {
    const auto& a = *(*columns)[i].second;
    const auto& b = *(*columns)[i + 1].second;
    in_order = sort.order == SortOrder::Asc ? a.max_value() <= b.min_value()
                                            : a.min_value() >= b.max_value();
  }
  if (in_order) return stacked_doc_id_mapping(readers);
  return sorted_doc_id_mapping(readers, *columns, sort.order);
}

Result<uint32_t> merge_segments(const SegmentMerger& merger, SegmentSerializer serializer) {
  auto mapping = doc_id_mapping(merger);
  if (!mapping) return Error(std::move(mapping.error()));
  // The readers' live counts come from their deletes files; a set that disagrees with its
  // segment would leave documents unplaced or placed twice.
  if (mapping->max_doc() != merger.max_doc()) {
    return Error(VantrelError::data_corrupted(DataCorruption::comment_only(
        fmt::format("the merged segments hold {} live documents where their deletes count {}",
                    mapping->max_doc(), merger.max_doc()))));
  }

  if (serializer.fieldnorms_serializer) {
    // The writer is moved out and the optional reset, so the serializer no longer holds the field
    // norms writer when it is closed at the end.
    CompositeFileWriter fieldnorms = std::move(*serializer.fieldnorms_serializer);
    serializer.fieldnorms_serializer.reset();
    VANTREL_TRY(merge_fieldnorms(merger, *mapping, std::move(fieldnorms)));
  }
  // The field norms just written are read back, so the postings merge below uses the new
  // documents' norms; that is why field norms must come first.
  auto fieldnorm_file = serializer.segment.open_read(SegmentComponent::FieldNorms);
  if (!fieldnorm_file) return Error(std::move(fieldnorm_file.error()));
  auto new_fieldnorms = open_fieldnorm_readers(*fieldnorm_file, merger.max_doc());
  if (!new_fieldnorms) return Error(VantrelError::io(std::move(new_fieldnorms.error())));

  const Schema& schema = *merger.schema();
  // The merge sources are built once and shared by every field; each field is visited and handed
  // to the postings merge.
  const PostingsMergeSources sources = postings_merge_sources(merger.readers(), *mapping);
  for (Field field = 0; field < schema.num_fields(); ++field) {
    VANTREL_TRY(merge_postings_field(sources, *serializer.postings_serializer, *new_fieldnorms,
                                     schema, field));
  }

  VANTREL_TRY(merge_stored_documents(merger, *mapping, *serializer.store_writer));
  VANTREL_TRY(merge_fast_field_file(merger, *mapping, *serializer.fast_field_write));

  // The serializer is closed only after every component has succeeded. Any earlier return drops it
  // unclosed.
  VANTREL_TRY(close_segment_serializer(std::move(serializer)));
  return merger.max_doc();
}

}  // namespace vantrel
