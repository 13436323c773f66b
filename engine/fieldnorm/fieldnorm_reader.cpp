// Opening a segment's field norms and checking each section against the segment's size.
#include "engine/fieldnorm/fieldnorm_reader.h"

#include <fmt/format.h>

#include "engine/common/texts.h"

namespace vantrel {

// The document count is the section's byte length, cast to u32; `get_field` has already checked
// that the length equals `max_doc`.
FieldNormReader::FieldNormReader(SharedBytes ids) : num_docs_(static_cast<uint32_t>(ids.len())) {
  ids_ = std::move(ids);
}

// A constant reader holds no bytes, so `fieldnorm_id` answers the same id for every document.
FieldNormReader FieldNormReader::constant(uint32_t num_docs, uint8_t fieldnorm_id) {
  return FieldNormReader(num_docs, fieldnorm_id);
}

// A composite-file open error is passed through unchanged as an I/O error. `max_doc` is only
// stored here and is checked when each section is opened.
IoResult<FieldNormReaders> FieldNormReaders::open(const FileSlice& file, uint32_t max_doc) {
  auto composite = composite_file_open(file);
  if (!composite) return tl::unexpected(std::move(composite.error()));
  return FieldNormReaders(std::move(*composite), max_doc);
}

Result<std::optional<FieldNormReader>> FieldNormReaders::get_field(Field field) const {
  std::optional<FileSlice> section = file_.open_read(field);
  // A field without a section is not an error: the caller gets an empty optional.
  if (!section) return std::optional<FieldNormReader>();
  // Checked before reading: a reader indexes the bytes by document id without bounds checks.
  if (section->len() != max_doc_) {
    return Error(VantrelError::data_corrupted(DataCorruption::comment_only(
        fmt::format("Field norm section of field {} holds {} bytes for a segment of {} documents",
                    field, section->len(), max_doc_))));
  }
  auto bytes = section->read_bytes();
  // A failed read of the section's bytes is wrapped as the engine's Io error.
  if (!bytes) return Error(VantrelError::io(std::move(bytes.error())));
  return std::optional<FieldNormReader>(FieldNormReader(std::move(*bytes)));
}

Result<FieldNormReader> FieldNormReaders::fieldnorm_reader_for_field(const Schema& schema,
                                                                     Field field) const {
  auto reader = get_field(field);
  if (!reader) return Error(std::move(reader.error()));
  // Here a missing section becomes a SchemaError naming the field, quoted by `debug_quote`.
  if (!*reader) {
    return Error(VantrelError::schema_error(
        fmt::format("Field norm not found for field {}. Was the field set to record norm during "
                    "indexing?",
                    debug_quote(schema.get_field_name(field)))));
  }
  return std::move(**reader);
}

}  // namespace vantrel
