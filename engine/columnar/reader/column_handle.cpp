// Opening column handles by type.
#include "engine/columnar/reader/column_handle.h"

namespace vantrel {
namespace {

// Either forwards the error or moves the typed column into the `AnyColumn` variant, so each
// numeric case stays one line.
template <class C>
IoResult<AnyColumn> wrap(IoResult<C> column) {
  if (!column) return IoFail(column.error());
  return AnyColumn(std::move(*column));
}

}  // namespace

IoResult<AnyColumn> open_handle(const ColumnHandle& handle) {
  // The bytes are read before the type dispatch. A failed read is returned whatever the column
  // type.
  auto bytes = handle.bytes.read_bytes();
  if (!bytes) return IoFail(bytes.error());
  switch (handle.column_type) {
    case ColumnType::I64:
      return wrap(open_numeric_column<int64_t>(std::move(*bytes)));
    case ColumnType::U64:
      return wrap(open_numeric_column<uint64_t>(std::move(*bytes)));
    case ColumnType::F64:
      return wrap(open_numeric_column<double>(std::move(*bytes)));
    case ColumnType::Bool:
      return wrap(open_numeric_column<bool>(std::move(*bytes)));
    case ColumnType::DateTime:
      return wrap(open_numeric_column<DateTime>(std::move(*bytes)));
    case ColumnType::IpAddr:
      return wrap(open_u128_column(std::move(*bytes)));
    // Str and Bytes open the same dictionary layout; they differ only in the wrapper stored in the
    // variant.
    case ColumnType::Str: {
      auto c = open_dict_column(std::move(*bytes));
      if (!c) return IoFail(c.error());
      return AnyColumn(StrColumn{std::move(*c)});
    }
    case ColumnType::Bytes: {
      auto c = open_dict_column(std::move(*bytes));
      if (!c) return IoFail(c.error());
      return AnyColumn(BytesColumn{std::move(*c)});
    }
  }
  // This is reached only when `column_type` holds a value outside the enumerators handled above.
  return IoFail(IoError::custom(IoErrorKind::InvalidData, "Unknown column type"));
}

IoResult<Column<uint64_t>> open_handle_as_u64(const ColumnHandle& handle) {
  auto bytes = handle.bytes.read_bytes();
  if (!bytes) return IoFail(bytes.error());
  switch (handle.column_type) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
    case ColumnType::Bool:
    case ColumnType::DateTime:
      // All five numeric types are returned as their stored codes, without mapping back to the
      // typed values.
      return open_u64_column(std::move(*bytes));
    case ColumnType::Str:
    case ColumnType::Bytes: {
      auto c = open_dict_column(std::move(*bytes));
      if (!c) return IoFail(c.error());
      // The dictionary is dropped; only the ordinal column is returned.
      return std::move(c->ords);
    }
    case ColumnType::IpAddr:
      return open_u128_column_as_codes(std::move(*bytes));
  }
  return IoFail(IoError::custom(IoErrorKind::InvalidData, "Unknown column type"));
}

}  // namespace vantrel
