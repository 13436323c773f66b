// `ColumnType`: the one-byte type code of a column in a ".fast" file, the last byte of its
// directory key. `NumericalType` is its numerical subset (codes 0 to 2). Every type maps its values
// to u64 codes that sort like the values, so the directory, the codecs and range searches only
// ever see u64 (or, for IP addresses, 128-bit) numbers.
#pragma once

#include <cstdint>
#include <optional>

namespace vantrel {

enum class ColumnType : uint8_t {
  I64 = 0,
  U64 = 1,
  F64 = 2,
  Bytes = 3,
  Str = 4,
  Bool = 5,
  IpAddr = 6,
  DateTime = 7,
};

enum class NumericalType : uint8_t { I64 = 0, U64 = 1, F64 = 2 };

inline uint8_t column_type_code(ColumnType type) { return static_cast<uint8_t>(type); }
// The type of a code, nothing for 8 and above.
inline std::optional<ColumnType> column_type_from_code(uint8_t code) {
  if (code > 7) return std::nullopt;
  return static_cast<ColumnType>(code);
}
inline ColumnType numerical_column_type(NumericalType type) {
  return static_cast<ColumnType>(static_cast<uint8_t>(type));
}

// "I64", "U64", ... as the system prints them.
const char* column_type_name(ColumnType type);
const char* numerical_type_name(NumericalType type);

}  // namespace vantrel
