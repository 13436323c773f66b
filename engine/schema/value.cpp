/*
 * Implements the out-of-line parts of document values: equality of `OwnedValue`, kind names for
 * messages, field lookups on `VantrelDocument`, and the mapping from a schema field type to the
 * value kind it holds. Lookups scan the entry list linearly in document order, so the first match
 * wins and repeated fields come back in insertion order.
 */
#include "engine/schema/value.h"

#include <bit>

namespace vantrel {

bool operator==(const OwnedValue& a, const OwnedValue& b) {
  // Checking kinds first also guarantees that `b.as_f64()` below is non-null whenever `a` holds a
  // double.
  if (a.kind() != b.kind()) return false;
  if (const double* x = a.as_f64()) {
    return std::bit_cast<uint64_t>(*x) == std::bit_cast<uint64_t>(*b.as_f64());
  }
  // The variant compares arrays and objects element by element through this same operator, so
  // doubles nested in them also compare by bits.
  return a.payload_ == b.payload_;
}

const char* owned_value_kind_name(OwnedValue::Kind kind) {
  static constexpr const char* kNames[] = {"Null",  "Str",    "PreTokStr", "U64",   "I64",
                                           "F64",   "Bool",   "Date",      "Facet", "Bytes",
                                           "Array", "Object", "IpAddr"};
  // Indexed by the enum's underlying value, so the table must list names in the order of `Kind`;
  // e.g. Kind::F64 is 5 and yields "F64".
  return kNames[static_cast<int>(kind)];
}

const OwnedValue* VantrelDocument::get_first(Field field) const {
  for (const auto& e : entries_) {
    if (e.field == field) return &e.value;
  }
  return nullptr;
}

std::vector<const OwnedValue*> VantrelDocument::get_all(Field field) const {
  std::vector<const OwnedValue*> out;
  for (const auto& e : entries_) {
    if (e.field == field) out.push_back(&e.value);
  }
  return out;
}

OwnedValue::Kind value_kind_of(FieldType::Kind kind) {
  switch (kind) {
    case FieldType::Kind::U64:
      return OwnedValue::Kind::U64;
    case FieldType::Kind::I64:
      return OwnedValue::Kind::I64;
    case FieldType::Kind::F64:
      return OwnedValue::Kind::F64;
    case FieldType::Kind::Bool:
      return OwnedValue::Kind::Bool;
    case FieldType::Kind::Date:
      return OwnedValue::Kind::Date;
    case FieldType::Kind::Facet:
      return OwnedValue::Kind::Facet;
    case FieldType::Kind::Bytes:
      return OwnedValue::Kind::Bytes;
    case FieldType::Kind::JsonObject:
      return OwnedValue::Kind::Object;
    case FieldType::Kind::IpAddr:
      return OwnedValue::Kind::IpAddr;
    case FieldType::Kind::Str:
      break;
  }
  // Reached for Str and for any value outside the listed cases, so text is the fallback kind.
  return OwnedValue::Kind::Str;
}

}  // namespace vantrel
