/*
 * Writes and reads one document's stored bytes. Writing counts the stored entries first so the
 * count can lead the output, then appends each stored entry in document order. Reading needs no
 * schema and returns the entries in the order they were written.
 */
#include "engine/schema/stored_document.h"

#include <algorithm>

#include "engine/common/endian.h"
#include "engine/common/vint.h"

namespace vantrel {

IoResult<void> serialize_stored_document(const VantrelDocument& doc, const Schema& schema,
                                         std::vector<uint8_t>& out) {
  auto is_stored = [&](const FieldValue& e) { return schema.get_field_entry(e.field).is_stored(); };
  // The count pass and the write loop use the same is_stored test, so written ends equal to count.
  uint64_t count =
      static_cast<uint64_t>(std::count_if(doc.entries().begin(), doc.entries().end(), is_stored));
  append_vint(count, out);
  uint64_t written = 0;
  for (const FieldValue& e : doc.entries()) {
    if (!is_stored(e)) continue;
    append_le<uint32_t>(e.field, out);
    // A pre-tokenized string is written as a plain string of its text, so its tokens are not kept.
    if (const PreTokenizedString* pre = e.value.as_pre_tok_str()) {
      if (auto r = serialize_value_binary(out, OwnedValue::str(pre->text)); !r) return r;
    } else if (auto r = serialize_value_binary(out, e.value); !r) {
      return r;
    }
    ++written;
  }
  return check_entry_count(count, written);
}

DeserializeResult<VantrelDocument> deserialize_stored_document(std::span<const uint8_t> bytes) {
  std::span<const uint8_t> cursor = bytes;
  auto count = read_vint(cursor);
  if (!count) return tl::unexpected(wrap_io_error(count.error()));
  std::vector<FieldValue> entries;
  // An entry takes at least 5 bytes (field id and code).
  entries.reserve(static_cast<size_t>(std::min<uint64_t>(*count, cursor.size() / 5)));
  for (uint64_t i = 0; i < *count; ++i) {
    // Fewer than four remaining bytes cannot hold a field id, so a truncated input ends with an
    // end-of-file error instead of a read past the span.
    if (cursor.size() < 4) {
      return tl::unexpected(wrap_io_error(
          IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer")));
    }
    Field field = read_le<uint32_t>(cursor.data());
    cursor = cursor.subspan(4);
    auto value = read_value(cursor);
    if (!value) return tl::unexpected(value.error());
    entries.push_back({field, std::move(*value)});
  }
  return VantrelDocument(std::move(entries));
}

}  // namespace vantrel
