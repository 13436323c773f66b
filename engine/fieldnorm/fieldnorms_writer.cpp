// Recording, padding and writing the field norms of a segment.
#include "engine/fieldnorm/fieldnorms_writer.h"

#include <algorithm>

#include "engine/common/panic.h"
#include "engine/fieldnorm/fieldnorm_id.h"

namespace vantrel {

// Buffers are indexed by field number, so the vector is sized to the largest listed field plus one
// and the slots of unlisted fields stay empty. An empty list leaves `buffers_` empty, so every
// later record is ignored.
FieldNormsWriter::FieldNormsWriter(std::span<const Field> fields) {
  Field max_field = 0;
  for (Field f : fields) max_field = std::max(max_field, f);
  if (!fields.empty()) buffers_.resize(static_cast<size_t>(max_field) + 1);
  for (Field f : fields) {
    auto& buffer = buffers_[f];
    buffer.emplace();
    // `mem_usage` sums capacities, so two listed fields already report 2,000 before any record.
    buffer->reserve(1000);
  }
}

void FieldNormsWriter::fieldnorms_writer_record(uint32_t doc, Field field, uint32_t token_count) {
  if (field >= buffers_.size() || !buffers_[field]) return;
  std::vector<uint8_t>& buffer = *buffers_[field];
  // A buffer's size is one past the last document recorded for it. After doc 3 the size is 4, so
  // recording doc 3 again, or doc 2, trips this check.
  VANTREL_ASSERT(buffer.size() <= doc, "Cannot register a given fieldnorm twice");
  // Skipped documents are filled with id 0 before the new id is appended. Recording doc 0 and then
  // doc 3 leaves [id, 0, 0, id].
  buffer.resize(doc, 0);
  buffer.push_back(fieldnorm_to_id(token_count));
}

void FieldNormsWriter::fill_up_to_max_doc(uint32_t max_doc) {
  for (auto& buffer : buffers_) {
    // `resize` also cuts a buffer that is longer than `max_doc`, dropping the ids recorded past
    // it.
    if (buffer) buffer->resize(max_doc, 0);
  }
}

size_t FieldNormsWriter::mem_usage() const {
  size_t total = 0;
  for (const auto& buffer : buffers_) {
    // Capacity, not size, so reserved but unused room is counted.
    if (buffer) total += buffer->capacity();
  }
  return total;
}

IoResult<void> FieldNormsWriter::serialize(
    CompositeFileWriter& writer, std::optional<std::span<const uint32_t>> new_to_old) const {
  // One scratch vector, declared outside the loop, is reused for every field. The `bytes` span
  // that points into it stays valid until the next field clears it.
  std::vector<uint8_t> remapped;
  for (size_t field = 0; field < buffers_.size(); ++field) {
    if (!buffers_[field]) continue;
    const std::vector<uint8_t>& buffer = *buffers_[field];
    std::span<const uint8_t> bytes = buffer;
    if (new_to_old) {
      remapped.clear();
      remapped.reserve(new_to_old->size());
      for (uint32_t old_doc : *new_to_old) {
        // The mapping may only name documents the buffer holds. A buffer that was never padded to
        // the segment's size fails here for any later document.
        VANTREL_ASSERT(old_doc < buffer.size(), "assertion failed: old_doc < max_doc");
        remapped.push_back(buffer[old_doc]);
      }
      bytes = remapped;
    }
    auto written = write_fieldnorm_section(writer, static_cast<uint32_t>(field), bytes);
    // Stops at the first failed section; the sections written before it stay in the writer.
    if (!written) return written;
  }
  return {};
}

std::optional<std::span<const uint8_t>> FieldNormsWriter::ids(Field field) const {
  if (field >= buffers_.size() || !buffers_[field]) return std::nullopt;
  // The span views the buffer itself. A later record or fill may reallocate the buffer, which
  // leaves the span dangling.
  return std::span<const uint8_t>(*buffers_[field]);
}

}  // namespace vantrel
