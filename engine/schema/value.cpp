#include "engine/schema/value.h"

#include <bit>

namespace vantrel {

bool operator==(const OwnedValue& a, const OwnedValue& b) {
  if (a.kind() != b.kind()) return false;
  if (const double* x = a.as_f64()) {
    return std::bit_cast<uint64_t>(*x) == std::bit_cast<uint64_t>(*b.as_f64());
  }
  return a.payload_ == b.payload_;
}

const char* owned_value_kind_name(OwnedValue::Kind kind) {
  static constexpr const char* kNames[] = {"Null",  "Str",    "PreTokStr", "U64",   "I64",
                                           "F64",   "Bool",   "Date",      "Facet", "Bytes",
                                           "Array", "Object", "IpAddr"};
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

}  // namespace vantrel
