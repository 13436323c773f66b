// Reading field norms: `FieldNormReaders` is a segment's ".fieldnorm" composite file, one section
// per normed field; `FieldNormReader` answers one field's fieldnorm id per document, from the
// field's section (one byte per document) or as a constant for fields without norms.
//
// The segment reader opens `FieldNormReaders` once; the postings serializer, the merger and BM25
// scoring take per-field readers from it. A section must hold exactly one byte per document of
// the segment: any other length is damage (DataCorrupted), so lookups below max_doc never read
// outside the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "engine/common/file_slice.h"
#include "engine/common/owned_bytes.h"
#include "engine/core/result.h"
#include "engine/directory/composite_file.h"
#include "engine/fieldnorm/fieldnorm_id.h"
#include "engine/schema/schema.h"

namespace vantrel {

class FieldNormReader {
 public:
  // The reader over one section; `ids` holds one byte per document.
  explicit FieldNormReader(SharedBytes ids);
  // The reader that answers `fieldnorm_id` for every one of `num_docs` documents.
  static FieldNormReader constant(uint32_t num_docs, uint8_t fieldnorm_id);

  uint32_t num_docs() const { return num_docs_; }

  // `doc` must be below num_docs (callers hold ids of the same segment).
  uint8_t fieldnorm_id(uint32_t doc) const {
    if (ids_) return (*ids_)[doc];
    return constant_id_;
  }
  uint32_t fieldnorm(uint32_t doc) const { return id_to_fieldnorm(fieldnorm_id(doc)); }

 private:
  FieldNormReader(uint32_t num_docs, uint8_t constant_id)
      : num_docs_(num_docs), constant_id_(constant_id) {}

  std::optional<SharedBytes> ids_;
  uint32_t num_docs_ = 0;
  uint8_t constant_id_ = 0;
};

class FieldNormReaders {
 public:
  // The ".fieldnorm" file of a segment of `max_doc` documents (its body, footer already cut).
  // A malformed directory is an I/O error.
  static IoResult<FieldNormReaders> open(const FileSlice& file, uint32_t max_doc);

  // The field's reader, or nothing when the file has no section for it. A section of other than
  // max_doc bytes is DataCorrupted; a failed read is the engine's Io error.
  Result<std::optional<FieldNormReader>> get_field(Field field) const;

  // The field's reader; a missing section is the SchemaError "Field norm not found for field
  // "name". Was the field set to record norm during indexing?".
  Result<FieldNormReader> fieldnorm_reader_for_field(const Schema& schema, Field field) const;

  uint32_t max_doc() const { return max_doc_; }
  const CompositeFile& composite_file() const { return file_; }

 private:
  FieldNormReaders(CompositeFile file, uint32_t max_doc)
      : file_(std::move(file)), max_doc_(max_doc) {}

  CompositeFile file_;
  uint32_t max_doc_ = 0;
};

// `FieldNormReaders::open` as the segment reader names it.
inline IoResult<FieldNormReaders> open_fieldnorm_readers(const FileSlice& file, uint32_t max_doc) {
  return FieldNormReaders::open(file, max_doc);
}

}  // namespace vantrel
