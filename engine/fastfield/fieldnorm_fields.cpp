// The list of fields with field norms.
#include "engine/fastfield/fieldnorm_fields.h"

namespace vantrel {
namespace {

// Text fields need indexing options with `fieldnorms` set; a missing indexing block means no
// norms. Numeric, bool, date, bytes and IP fields need both `indexed` and `fieldnorms`.
bool keeps_fieldnorms(const FieldType& type) {
  switch (type.kind()) {
    case FieldType::Kind::Str: {
      const auto& indexing = type.text_options()->indexing;
      return indexing.has_value() && indexing->fieldnorms;
    }
    case FieldType::Kind::U64:
    case FieldType::Kind::I64:
    case FieldType::Kind::F64:
    case FieldType::Kind::Bool: {
      const NumericOptions* o = type.numeric_options();
      return o->indexed && o->fieldnorms;
    }
    case FieldType::Kind::Date: {
      const DateOptions* o = type.date_options();
      return o->indexed && o->fieldnorms;
    }
    case FieldType::Kind::Bytes: {
      const BytesOptions* o = type.bytes_options();
      return o->indexed && o->fieldnorms;
    }
    case FieldType::Kind::IpAddr: {
      const IpAddrOptions* o = type.ip_addr_options();
      return o->indexed && o->fieldnorms;
    }
    case FieldType::Kind::Facet:
    case FieldType::Kind::JsonObject:
      return false;
  }
  // Reached only for a kind outside the listed cases.
  return false;
}

}  // namespace

// A field's id is its position in `schema.fields()`, so the result is in ascending id order, and a
// schema with no normed field gives an empty list.
std::vector<Field> fieldnorm_fields(const Schema& schema) {
  std::vector<Field> fields;
  const auto& entries = schema.fields();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (keeps_fieldnorms(entries[i].field_type)) fields.push_back(static_cast<Field>(i));
  }
  return fields;
}

}  // namespace vantrel
