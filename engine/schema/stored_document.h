// The stored form of a document (a file format, one document's bytes in the document store):
// VInt N, then N times a u32 little-endian field id and the value in the stored value form.
// Only values of stored fields are written, in document order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/schema/schema.h"
#include "engine/schema/value.h"
#include "engine/schema/value_binary.h"

namespace vantrel {

// Appends the stored values of `doc`. A pre-tokenized text is stored as a plain text holding
// only its text. Every field of `doc` must belong to `schema`.
IoResult<void> serialize_stored_document(const VantrelDocument& doc, const Schema& schema,
                                         std::vector<uint8_t>& out);

// Decodes one document's bytes into its (field, value) entries in stored order.
DeserializeResult<VantrelDocument> deserialize_stored_document(std::span<const uint8_t> bytes);

}  // namespace vantrel
