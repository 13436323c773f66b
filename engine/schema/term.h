// `Term`: the unit of the inverted index, one field and one value as a byte string whose byte
// order is the term dictionary's order:
//   [0..4)  field id, u32 big-endian
//   [4]     type byte ('s', 'u', 'i', 'f', 'o', 'd', 'h', 'b', 'j', 'p')
//   [5..)   value bytes; fixed-width numbers big-endian with signs and doubles mapped so that
//           byte order equals numeric order
// A JSON term's value is the path (segments joined by 0x01), 0x00, then the leaf's type byte and
// value bytes.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/schema/date_time.h"
#include "engine/schema/facet.h"
#include "engine/schema/field_type.h"
#include "engine/schema/schema.h"
#include "engine/schema/value.h"

namespace vantrel {

enum class TermType : uint8_t {
  Str = 's',
  U64 = 'u',
  I64 = 'i',
  F64 = 'f',
  Bool = 'o',
  Date = 'd',
  Facet = 'h',
  Bytes = 'b',
  Json = 'j',
  IpAddr = 'p',
};

// By the field type's number in "suifodhbjp".
TermType term_type_of(FieldType::Kind kind);
// "Str", "U64", "I64", "F64", "Bool", "Date", "Facet", "Bytes", "Json", "IpAddr".
const char* term_type_name(TermType type);
std::optional<TermType> term_type_from_code(uint8_t code);

// Order-preserving images. Doubles: set the sign bit of a positive value, invert all bits of a
// negative one (1.0 -> 0xBFF0..., -0.0 -> 0x7FFF...).
uint64_t f64_to_u64(double value);
double u64_to_f64(uint64_t bits);
inline uint64_t i64_to_u64(int64_t value) { return static_cast<uint64_t>(value) ^ (1ULL << 63); }
inline int64_t u64_to_i64(uint64_t value) { return static_cast<int64_t>(value ^ (1ULL << 63)); }

class Term {
 public:
  static constexpr size_t kHeaderLen = 5;

  // A term of the type with an empty value.
  static Term with_type_and_field(TermType type, Field field);
  // Wraps serialized term bytes (at least the 5 header bytes; fewer is a caller bug).
  static Term wrap(std::vector<uint8_t> bytes);

  static Term from_field_text(Field field, std::string_view text);
  static Term from_field_u64(Field field, uint64_t value);
  static Term from_field_i64(Field field, int64_t value);
  static Term from_field_f64(Field field, double value);
  static Term from_field_bool(Field field, bool value);
  // Truncated toward zero to whole seconds.
  static Term from_field_date(Field field, DateTime value);
  static Term from_facet(Field field, const Facet& facet);
  static Term from_field_bytes(Field field, std::span<const uint8_t> bytes);
  static Term from_field_ip_addr(Field field, const Ipv6Addr& addr);

  Field field() const;
  // The type byte; a byte outside the ten codes means a corrupt term and panics with "The term
  // has an invalid type code".
  TermType typ() const;
  // Bytes after the header: the key in the field's term dictionary.
  std::span<const uint8_t> serialized_value_bytes() const;
  std::span<const uint8_t> serialized_term() const { return data_; }
  // True when the term holds only its header.
  bool is_empty_value() const { return data_.size() == kHeaderLen; }

  // Reuse of one term buffer: keep the header, replace or extend the value.
  void clear_with_type(TermType type);
  void set_field(Field field);
  void truncate_value_bytes(size_t len);
  void append_bytes(std::span<const uint8_t> bytes);
  void append_text(std::string_view text);
  void set_text(std::string_view text);
  void set_u64(uint64_t value);
  // For JSON terms: the leaf's type byte and 8-byte value after the path and 0x00.
  void append_type_and_fast_value(TermType type, uint64_t mapped_value);
  void append_type_and_str(std::string_view text);

  // Decoded values, when the type matches and the value has the right width.
  std::optional<std::string_view> as_str() const;
  std::optional<uint64_t> as_u64() const;
  std::optional<int64_t> as_i64() const;
  std::optional<double> as_f64() const;
  std::optional<bool> as_bool() const;
  std::optional<DateTime> as_date() const;

  // "Term(field=2, type=Str, \"ab\")".
  std::string debug() const;

  friend bool operator==(const Term&, const Term&) = default;
  friend auto operator<=>(const Term&, const Term&) = default;

 private:
  explicit Term(std::vector<uint8_t> data) : data_(std::move(data)) {}
  static Term with_fixed(TermType type, Field field, uint64_t value);

  std::vector<uint8_t> data_;
};

inline Term term_from_field_text(Field field, std::string_view text) {
  return Term::from_field_text(field, text);
}

}  // namespace vantrel
