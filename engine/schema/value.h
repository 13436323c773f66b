// Document values. `OwnedValue` owns its payload; arrays and objects own their elements and nest
// to any depth. `VantrelDocument` is an ordered list of (field, value) entries, a field possibly
// occurring several times; everything that reads or writes a document keeps that order.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/schema/date_time.h"
#include "engine/schema/field_type.h"
#include "engine/schema/facet.h"
#include "engine/schema/schema.h"
#include "engine/tokenizer/pre_tokenized.h"

namespace vantrel {

// An IPv6 address (IPv4 addresses in their mapped form): 16 octets in network order.
using Ipv6Addr = std::array<uint8_t, 16>;

class OwnedValue {
 public:
  // In declaration order; the index of the payload variant.
  enum class Kind : uint8_t {
    Null,
    Str,
    PreTokStr,
    U64,
    I64,
    F64,
    Bool,
    Date,
    Facet,
    Bytes,
    Array,
    Object,
    IpAddr
  };
  using Array = std::vector<OwnedValue>;
  // Keys unique, iterated in ascending byte order.
  using Object = std::map<std::string, OwnedValue>;
  using Bytes = std::vector<uint8_t>;

  OwnedValue() = default;  // Null
  static OwnedValue null() { return OwnedValue(); }
  static OwnedValue str(std::string s) {
    return OwnedValue(Payload(std::in_place_index<1>, std::move(s)));
  }
  static OwnedValue pre_tok_str(PreTokenizedString p) {
    return OwnedValue(Payload(std::in_place_index<2>, std::move(p)));
  }
  static OwnedValue u64(uint64_t v) { return OwnedValue(Payload(std::in_place_index<3>, v)); }
  static OwnedValue i64(int64_t v) { return OwnedValue(Payload(std::in_place_index<4>, v)); }
  static OwnedValue f64(double v) { return OwnedValue(Payload(std::in_place_index<5>, v)); }
  static OwnedValue boolean(bool v) { return OwnedValue(Payload(std::in_place_index<6>, v)); }
  static OwnedValue date(DateTime v) { return OwnedValue(Payload(std::in_place_index<7>, v)); }
  static OwnedValue facet(Facet v) {
    return OwnedValue(Payload(std::in_place_index<8>, std::move(v)));
  }
  static OwnedValue bytes(Bytes v) {
    return OwnedValue(Payload(std::in_place_index<9>, std::move(v)));
  }
  static OwnedValue array(Array v) {
    return OwnedValue(Payload(std::in_place_index<10>, std::move(v)));
  }
  static OwnedValue object(Object v) {
    return OwnedValue(Payload(std::in_place_index<11>, std::move(v)));
  }
  static OwnedValue ip_addr(Ipv6Addr v) { return OwnedValue(Payload(std::in_place_index<12>, v)); }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  // The payload of the kind, or null for another kind.
  const std::string* as_str() const { return get<1>(); }
  const PreTokenizedString* as_pre_tok_str() const { return get<2>(); }
  const uint64_t* as_u64() const { return get<3>(); }
  const int64_t* as_i64() const { return get<4>(); }
  const double* as_f64() const { return get<5>(); }
  const bool* as_bool() const { return get<6>(); }
  const DateTime* as_date() const { return get<7>(); }
  const Facet* as_facet() const { return get<8>(); }
  const Bytes* as_bytes() const { return get<9>(); }
  const Array* as_array() const { return get<10>(); }
  const Object* as_object() const { return get<11>(); }
  const Ipv6Addr* as_ip_addr() const { return get<12>(); }

  // Doubles compare by bits, so NaN payloads and the sign of zero count.
  friend bool operator==(const OwnedValue& a, const OwnedValue& b);

 private:
  using Payload = std::variant<std::monostate, std::string, PreTokenizedString, uint64_t, int64_t,
                               double, bool, DateTime, Facet, Bytes, Array, Object, Ipv6Addr>;
  explicit OwnedValue(Payload p) : payload_(std::move(p)) {}
  template <size_t I>
  const std::variant_alternative_t<I, Payload>* get() const {
    return std::get_if<I>(&payload_);
  }

  Payload payload_;
};

const char* owned_value_kind_name(OwnedValue::Kind kind);

struct FieldValue {
  Field field;
  OwnedValue value;
  friend bool operator==(const FieldValue&, const FieldValue&) = default;
};

class VantrelDocument {
 public:
  VantrelDocument() = default;
  explicit VantrelDocument(std::vector<FieldValue> entries) : entries_(std::move(entries)) {}

  void add_field_value(Field field, OwnedValue value) {
    entries_.push_back({field, std::move(value)});
  }
  void add_text(Field field, std::string text) {
    add_field_value(field, OwnedValue::str(std::move(text)));
  }

  const std::vector<FieldValue>& entries() const { return entries_; }
  std::vector<FieldValue>& entries_mut() { return entries_; }
  size_t len() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // The first value of `field`, or null.
  const OwnedValue* get_first(Field field) const;
  // Every value of `field`, in document order.
  std::vector<const OwnedValue*> get_all(Field field) const;

  friend bool operator==(const VantrelDocument&, const VantrelDocument&) = default;

 private:
  std::vector<FieldValue> entries_;
};

// The kind of value a field of `kind` holds in a document ("Str" text, "JsonObject" an object).
OwnedValue::Kind value_kind_of(FieldType::Kind kind);

}  // namespace vantrel
