// Feeding documents' fast values into the columnar writer.
#include "engine/fastfield/fast_fields_writer.h"

#include <fmt/format.h>

#include "engine/common/texts.h"

namespace vantrel {
namespace {

// Every nested object or array step costs one unit, and a value reached with budget 0 records
// nothing. A top-level key gets 20, so a leaf under 20 nested keys is recorded and one under 21 is
// not.
constexpr uint32_t kJsonDepthBudget = 20;

// Returns a pointer into the text or JSON options, or null for other kinds. The pointed-to
// optional is empty when no fast tokenizer is set.
const std::optional<std::string>* fast_tokenizer_name(const FieldType& type) {
  if (const TextOptions* t = type.text_options()) return &t->fast.with_tokenizer;
  if (const JsonObjectOptions* j = type.json_object_options()) return &j->fast.with_tokenizer;
  return nullptr;
}

// The numerical value kind a forced numerical field takes, if the field is one.
// Numeric fast fields refuse a value of another numeric kind; other kinds are not checked here.
std::optional<OwnedValue::Kind> forced_value_kind(FieldType::Kind kind) {
  switch (kind) {
    case FieldType::Kind::U64:
    case FieldType::Kind::I64:
    case FieldType::Kind::F64:
      return value_kind_of(kind);
    // For every other kind, `check_value` skips the kind comparison.
    default:
      return std::nullopt;
  }
}

}  // namespace

// Str and Facet share the string column type. JSON objects get no column of their own at creation.
std::optional<ColumnType> column_type_of(FieldType::Kind kind) {
  switch (kind) {
    case FieldType::Kind::Str:
    case FieldType::Kind::Facet:
      return ColumnType::Str;
    case FieldType::Kind::Bytes:
      return ColumnType::Bytes;
    case FieldType::Kind::U64:
      return ColumnType::U64;
    case FieldType::Kind::I64:
      return ColumnType::I64;
    case FieldType::Kind::F64:
      return ColumnType::F64;
    case FieldType::Kind::Bool:
      return ColumnType::Bool;
    case FieldType::Kind::Date:
      return ColumnType::DateTime;
    case FieldType::Kind::IpAddr:
      return ColumnType::IpAddr;
    case FieldType::Kind::JsonObject:
      return std::nullopt;
  }
  // Reached only for a value outside the listed enumerators.
  return std::nullopt;
}

// Every per-field vector is sized to the schema's field count and indexed by the field's ordinal,
// so later calls can index by `Field` directly.
Result<FastFieldsWriter> FastFieldsWriter::create(const Schema& schema,
                                                  const TokenizerManager& fast_field_tokenizers) {
  FastFieldsWriter w;
  const size_t n = schema.num_fields();
  w.column_names_.resize(n);
  w.tokenizers_.resize(n);
  w.date_precisions_.assign(n, DatePrecision::Seconds);
  w.expand_dots_.assign(n, false);
  w.kinds_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const FieldEntry& entry = schema.fields()[i];
    const FieldType& type = entry.field_type;
    // The kind is pushed before the fast test, keeping `kinds_` aligned with field ordinals for
    // non-fast fields too. A non-fast field keeps an empty column name, and that empty name is how
    // checking and recording skip it.
    w.kinds_.push_back(type.kind());
    if (!type.is_fast()) continue;
    w.column_names_[i] = entry.name;
    // A tokenizer is looked up only when a name is set. A missing one fails the whole creation.
    if (const auto* name = fast_tokenizer_name(type); name && name->has_value()) {
      auto analyzer = fast_field_tokenizers.get(**name);
      if (!analyzer) {
        return Error(VantrelError::invalid_argument(fmt::format("Tokenizer {} not found", **name)));
      }
      w.tokenizers_[i] = std::move(analyzer);
    }
    if (const DateOptions* d = type.date_options()) w.date_precisions_[i] = d->precision;
    if (const JsonObjectOptions* j = type.json_object_options()) {
      w.expand_dots_[i] = j->expand_dots_enabled;
    }
    if (const auto column_type = column_type_of(type.kind())) {
      // Only facet columns ask the columnar writer to sort the values within a row.
      const bool sort_row_values = type.kind() == FieldType::Kind::Facet;
      VANTREL_TRY(w.columnar_.register_column_type(entry.name, *column_type, sort_row_values));
    }
  }
  return w;
}

// Out-of-range and non-fast fields pass, arrays are checked item by item, and null always passes.
// For example, an i64 value for a u64 fast field fails with SchemaError.
Result<void> FastFieldsWriter::check_value(Field field, const OwnedValue& value) const {
  if (field >= column_names_.size() || !column_names_[field]) return {};
  const auto expected = forced_value_kind(kinds_[field]);
  if (!expected) return {};
  if (const OwnedValue::Array* items = value.as_array()) {
    for (const OwnedValue& item : *items) VANTREL_TRY(check_value(field, item));
    return {};
  }
  if (value.is_null() || value.kind() == *expected) return {};
  return Error(VantrelError::schema_error(fmt::format("Expected a {} for field {}",
                                                      field_type_kind_name(kinds_[field]),
                                                      debug_quote(*column_names_[field]))));
}

Result<void> FastFieldsWriter::add_document_fast_values(const VantrelDocument& document) {
  // All values are checked before any is recorded, so a refused document leaves no values behind
  // and does not take a row.
  for (const FieldValue& fv : document.entries()) VANTREL_TRY(check_value(fv.field, fv.value));
  for (const FieldValue& fv : document.entries()) {
    VANTREL_TRY(record_value(row_counter_, fv.field, fv.value));
  }
  // The counter advances only after every value was recorded.
  ++row_counter_;
  return {};
}

// The caller chooses the row, and `row_counter_` is left unchanged.
Result<void> FastFieldsWriter::add_field_value(uint32_t row, Field field, const OwnedValue& value) {
  VANTREL_TRY(check_value(field, value));
  return record_value(row, field, value);
}

void FastFieldsWriter::record_text(uint32_t row, Field field, std::string_view name,
                                   std::string_view text) {
  // With a tokenizer, each token's text becomes a separate string value of the row; without one,
  // the whole text is a single value.
  if (Analyzer* analyzer = tokenizers_[field].get()) {
    auto stream = analyzer->token_stream(text);
    while (stream->advance()) columnar_.record_str(row, name, stream->current_token().text);
  } else {
    columnar_.record_str(row, name, text);
  }
}

Result<void> FastFieldsWriter::record_value(uint32_t row, Field field, const OwnedValue& value) {
  // Recursive calls for array items pass here again with the same field.
  if (field >= column_names_.size() || !column_names_[field]) return {};
  const std::string& name = *column_names_[field];
  switch (value.kind()) {
    case OwnedValue::Kind::Null:
      return {};
    case OwnedValue::Kind::Str:
      record_text(row, field, name, *value.as_str());
      return {};
    case OwnedValue::Kind::PreTokStr:
      for (const Token& token : value.as_pre_tok_str()->tokens) {
        columnar_.record_str(row, name, token.text);
      }
      return {};
    case OwnedValue::Kind::U64:
      return columnar_.record_numerical(row, name, NumericalValue::u64(*value.as_u64()));
    case OwnedValue::Kind::I64:
      return columnar_.record_numerical(row, name, NumericalValue::i64(*value.as_i64()));
    case OwnedValue::Kind::F64:
      return columnar_.record_numerical(row, name, NumericalValue::f64(*value.as_f64()));
    case OwnedValue::Kind::Bool:
      return columnar_.record_bool(row, name, *value.as_bool());
    case OwnedValue::Kind::Date: {
      // The date is truncated to the field's precision (Seconds for fields without date options)
      // before being stored as nanoseconds.
      const DateTime truncated = value.as_date()->truncate(date_precisions_[field]);
      return columnar_.record_datetime(row, name, truncated.into_timestamp_nanos());
    }
    case OwnedValue::Kind::Facet:
      columnar_.record_str(row, name, value.as_facet()->encoded_str());
      return {};
    case OwnedValue::Kind::Bytes:
      return columnar_.record_bytes(row, name, *value.as_bytes());
    case OwnedValue::Kind::IpAddr:
      return columnar_.record_ip_addr(row, name, std::span<const uint8_t, 16>(*value.as_ip_addr()));
    case OwnedValue::Kind::Array:
      for (const OwnedValue& item : *value.as_array()) VANTREL_TRY(record_value(row, field, item));
      return {};
    case OwnedValue::Kind::Object:
      // JSON leaves report no errors, so an object value never fails the document here.
      record_json_object(row, field, *value.as_object());
      return {};
  }
  return {};
}

void FastFieldsWriter::record_json_object(uint32_t row, Field field,
                                          const OwnedValue::Object& object) {
  // The field name is pushed with expansion off so that dots in the field name itself stay whole.
  // The field's own setting then applies to the keys that follow.
  json_path_.clear();
  json_path_.set_expand_dots(false);
  json_path_.push(*column_names_[field]);
  json_path_.set_expand_dots(expand_dots_[field]);
  walk_json_object(row, field, object, kJsonDepthBudget);
}

void FastFieldsWriter::walk_json_object(uint32_t row, Field field, const OwnedValue::Object& object,
                                        uint32_t budget) {
  for (const auto& [key, value] : object) {
    // Push and pop bracket each key, so the path is back at the parent before the next key.
    json_path_.push(key);
    record_json_value(row, field, value, budget);
    json_path_.pop();
  }
}

void FastFieldsWriter::record_json_value(uint32_t row, Field field, const OwnedValue& value,
                                         uint32_t budget) {
  if (budget == 0) return;
  const uint32_t inner = budget - 1;
  // The path is read once per value, so every leaf is recorded under its full key chain.
  const std::string& path = json_path_.as_str();
  // A key holding the 0 byte names no column: its leaves are left out.
  const bool named = path.find('\0') == std::string::npos;
  switch (value.kind()) {
    case OwnedValue::Kind::Str:
      if (named) record_text(row, field, path, *value.as_str());
      return;
    case OwnedValue::Kind::U64:
      // A failure to record a JSON leaf is discarded, unlike the top-level numeric values in
      // `record_value`.
      if (named) (void)columnar_.record_numerical(row, path, NumericalValue::u64(*value.as_u64()));
      return;
    case OwnedValue::Kind::I64:
      if (named) (void)columnar_.record_numerical(row, path, NumericalValue::i64(*value.as_i64()));
      return;
    case OwnedValue::Kind::F64:
      if (named) (void)columnar_.record_numerical(row, path, NumericalValue::f64(*value.as_f64()));
      return;
    case OwnedValue::Kind::Bool:
      if (named) (void)columnar_.record_bool(row, path, *value.as_bool());
      return;
    case OwnedValue::Kind::Date:
      if (named)
        (void)columnar_.record_datetime(row, path, value.as_date()->into_timestamp_nanos());
      return;
    case OwnedValue::Kind::Array:
      // Array items share the array's path and use one less unit of budget, so a nested array like
      // [[x]] costs two levels.
      for (const OwnedValue& item : *value.as_array()) record_json_value(row, field, item, inner);
      return;
    case OwnedValue::Kind::Object:
      walk_json_object(row, field, *value.as_object(), inner);
      return;
    default:
      // Null, and kinds a JSON object does not hold as fast values (facets, bytes, IP addresses,
      // pre-tokenized text), record nothing.
      return;
  }
}

}  // namespace vantrel
