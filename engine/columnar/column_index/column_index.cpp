/*
 * Turns column indexes into bytes and back, and answers cardinality and typed access for a parsed
 * index. Serialising writes one cardinality code byte. For an Optional or Multivalued source it
 * then writes that source's body through a counting writer, so the total length can be returned;
 * Full writes only the code. Opening reads the code byte, hands the remaining bytes to the
 * optional index parser or the u64 value reader, and wraps the result in the matching ColumnIndex
 * kind.
 */
#include "engine/columnar/column_index/column_index.h"

#include "engine/columnar/column_values/u64_serializer.h"
#include "engine/common/panic.h"

namespace vantrel {

// Empty has no stored code, so it reports Optional, with no row holding a value.
Cardinality ColumnIndex::cardinality() const {
  switch (kind()) {
    case Kind::Full:
      return Cardinality::Full;
    case Kind::Multivalued:
      return Cardinality::Multivalued;
    default:
      return Cardinality::Optional;
  }
}

const OptionalIndex& ColumnIndex::as_optional() const {
  VANTREL_ASSERT(kind() == Kind::Optional, "column index is not optional");
  return std::get<OptionalIndex>(repr_);
}

const MultivaluedIndex& ColumnIndex::as_multivalued() const {
  VANTREL_ASSERT(kind() == Kind::Multivalued, "column index is not multivalued");
  return std::get<MultivaluedIndex>(repr_);
}

uint32_t ColumnIndex::empty_num_rows() const {
  VANTREL_ASSERT(kind() == Kind::Empty, "column index is not empty");
  return std::get<Empty>(repr_).num_rows;
}

IoResult<uint32_t> serialize_column_index(const ColumnIndexSource& index, Write& out) {
  CountingWriter counting(out);
  // The code byte equals the source variant's position, because ColumnIndexSource::cardinality
  // casts the variant index; Full therefore writes 0x00 and nothing else.
  const uint8_t code = static_cast<uint8_t>(index.cardinality());
  if (auto r = counting.write_all(std::span<const uint8_t>(&code, 1)); !r) return IoFail(r.error());
  if (const auto* optional = std::get_if<ColumnIndexSource::Optional>(&index.source)) {
    auto r = serialize_optional_index(optional->num_rows, optional->non_null_rows, counting);
    if (!r) return IoFail(r.error());
  } else if (const auto* multi = std::get_if<ColumnIndexSource::Multivalued>(&index.source)) {
    auto r = serialize_u64_values(multi->start_offsets, kStartOffsetCodecs, counting);
    if (!r) return IoFail(r.error());
  }
  // The count includes the code byte, so a Multivalued payload of 6 bytes reports 7.
  return static_cast<uint32_t>(counting.written_bytes());
}

IoResult<ColumnIndex> open_column_index(SharedBytes bytes) {
  if (bytes.is_empty()) {
    return IoFail(IoError::custom(IoErrorKind::UnexpectedEof,
                                  "Failed to deserialize column index. Empty buffer."));
  }
  const uint8_t code = bytes[0];
  // The body excludes the code byte; the Full case never examines it.
  SharedBytes body = bytes.slice_from(1);
  switch (code) {
    case 0:
      return ColumnIndex::full();
    case 1: {
      auto optional = OptionalIndex::open(std::move(body));
      if (!optional) return IoFail(optional.error());
      return ColumnIndex::optional(std::move(*optional));
    }
    case 2: {
      // Offsets written from 64-bit sources are read back as 32-bit positions; the row count
      // becomes one less than the number of offsets read.
      auto offsets = open_u64_values<uint32_t>(std::move(body));
      if (!offsets) return IoFail(offsets.error());
      return ColumnIndex::multivalued(MultivaluedIndex(std::move(*offsets)));
    }
    default:
      return IoFail(IoError::custom(IoErrorKind::InvalidData, "Invalid data"));
  }
}

}  // namespace vantrel
