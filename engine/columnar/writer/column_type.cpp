// Printed names of the column types.
#include "engine/columnar/writer/column_type.h"

namespace vantrel {

// Every enumerator has its own case with its own spelling, so "?" comes back only for a byte
// outside 0 to 7 that was cast to ColumnType.
const char* column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::I64:
      return "I64";
    case ColumnType::U64:
      return "U64";
    case ColumnType::F64:
      return "F64";
    case ColumnType::Bytes:
      return "Bytes";
    case ColumnType::Str:
      return "Str";
    case ColumnType::Bool:
      return "Bool";
    case ColumnType::IpAddr:
      return "IpAddr";
    case ColumnType::DateTime:
      return "DateTime";
  }
  return "?";
}

// NumericalType codes 0 to 2 equal the I64, U64 and F64 ColumnType codes, so this prints the same
// names.
const char* numerical_type_name(NumericalType type) {
  return column_type_name(numerical_column_type(type));
}

}  // namespace vantrel
