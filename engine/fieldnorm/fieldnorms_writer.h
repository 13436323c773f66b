// `FieldNormsWriter`: collects the fieldnorm id of every document for every normed field while a
// segment is built, and writes them as the sections of the segment's ".fieldnorm" composite file,
// one section of exactly max_doc bytes per field, in increasing field number.
//
// The segment writer makes it with the fields `fieldnorm_fields` selects and records each field
// once per document, in increasing document order; the finalize step pads it to the segment's
// size and serialises it (through a sort mapping when the index is sorted).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/directory/composite_file.h"
#include "engine/schema/schema.h"

namespace vantrel {

class FieldNormsWriter {
 public:
  // One buffer, with room for 1,000 documents, for each of `fields`; none for other fields.
  explicit FieldNormsWriter(std::span<const Field> fields);

  // Records the token count of `field` in document `doc`. Fields without a buffer are ignored;
  // documents skipped since the last record hold id 0. Recording a document at or below one
  // already recorded for the field panics with "Cannot register a given fieldnorm twice".
  void fieldnorms_writer_record(uint32_t doc, Field field, uint32_t token_count);

  // Pads every buffer with id 0, or cuts it, to exactly `max_doc` bytes.
  void fill_up_to_max_doc(uint32_t max_doc);

  // The sum of the buffers' capacities.
  size_t mem_usage() const;

  // Writes one section per buffer, in increasing field number. With `new_to_old`, byte d of a
  // section is the buffer's byte for old document new_to_old[d]. Buffers must have been padded
  // to the segment's size first. The caller closes the composite file.
  IoResult<void> serialize(CompositeFileWriter& writer,
                           std::optional<std::span<const uint32_t>> new_to_old) const;

  // The recorded ids of `field`, or nothing when it has no buffer.
  std::optional<std::span<const uint8_t>> ids(Field field) const;

 private:
  std::vector<std::optional<std::vector<uint8_t>>> buffers_;  // indexed by field number
};

}  // namespace vantrel
