// `SegmentReader`: read access to one written segment: its term dictionaries, postings and
// positions (per field, opened on first use and cached), field norms, fast-field columns, the
// document store file and the set of its documents still alive. Opening maps the files and reads
// their section directories and the deletes file only. A reader is immutable apart from its
// per-field cache and is shared by every thread that searches the segment.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "engine/common/file_slice.h"
#include "engine/common/sync.h"
#include "engine/core/result.h"
#include "engine/directory/composite_file.h"
#include "engine/fastfield/fast_field_readers.h"
#include "engine/fieldnorm/fieldnorm_reader.h"
#include "engine/index/alive_bitset.h"
#include "engine/index/index.h"
#include "engine/index/segment_id.h"
#include "engine/postings/inverted_index_reader.h"
#include "engine/schema/schema.h"

namespace vantrel {

class SegmentReader {
 public:
  uint32_t max_doc() const { return max_doc_; }
  uint32_t num_docs() const { return num_docs_; }
  // Absent when no document of the segment is deleted.
  const std::optional<AliveBitSet>& alive_bitset() const { return alive_bitset_; }
  bool is_deleted(uint32_t doc) const { return alive_bitset_ && alive_bitset_->is_deleted(doc); }
  const SegmentId& segment_id() const { return segment_id_; }
  std::optional<uint64_t> delete_opstamp() const { return delete_opstamp_; }
  const SchemaPtr& schema() const { return schema_; }
  const FastFieldReaders& fast_fields() const { return *fast_fields_; }
  const std::shared_ptr<const FieldNormReaders>& fieldnorms_readers() const {
    return fieldnorm_readers_;
  }
  const FileSlice& store_file() const { return store_file_; }
  const CompositeFile& termdict_composite() const { return termdict_composite_; }
  const CompositeFile& postings_composite() const { return postings_composite_; }
  const CompositeFile& positions_composite() const { return positions_composite_; }

  // `inverted_index_for_field`: the field's inverted index, cached after the first open.
  Result<std::shared_ptr<InvertedIndexReader>> inverted_index(Field field) const;
  // `fieldnorm_reader_for_field`: the field's norms; a missing section is a SchemaError and a
  // section that is not one byte per document is DataCorrupted.
  Result<FieldNormReader> get_fieldnorms_reader(Field field) const;

 private:
  friend Result<std::shared_ptr<SegmentReader>> open_segment_reader(
      const Segment& segment, std::optional<AliveBitSet> custom_alive);
  SegmentReader() = default;

  uint32_t max_doc_ = 0;
  uint32_t num_docs_ = 0;
  CompositeFile termdict_composite_;
  CompositeFile postings_composite_;
  CompositeFile positions_composite_;
  std::shared_ptr<const FastFieldReaders> fast_fields_;
  std::shared_ptr<const FieldNormReaders> fieldnorm_readers_;
  SegmentId segment_id_;
  std::optional<uint64_t> delete_opstamp_;
  FileSlice store_file_;
  std::optional<AliveBitSet> alive_bitset_;
  SchemaPtr schema_;
  mutable PoisonableRwLock<std::map<Field, std::shared_ptr<InvertedIndexReader>>> cache_;
};

// Opens every file of `segment`; `custom_alive` (a set over the same segment) is combined with
// the segment's own deletes.
Result<std::shared_ptr<SegmentReader>> open_segment_reader(
    const Segment& segment, std::optional<AliveBitSet> custom_alive = std::nullopt);

// `open_segment_component`: a component file of the segment, footer checked and removed.
inline Result<FileSlice> open_segment_component(const Segment& segment,
                                                SegmentComponent component) {
  return segment.open_read(component);
}

}  // namespace vantrel
