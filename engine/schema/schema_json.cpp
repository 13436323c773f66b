/*
 * Converts a schema to and from its JSON form. Writing walks the schema's fields in order and
 * emits, for each one, an object with its name, its type, and an options object whose members
 * depend on which options accessor of the field type returns non-null. Reading takes each array
 * element, collects its name, type and raw options in any order, then reads the options with the
 * member table for that type. read_record fills a default-built record through each table entry's
 * read function, so absent optional members keep their defaults. Numeric and bytes options pass
 * through Deser structs so that an absent fieldnorms can default to the indexed flag.
 */
#include "engine/schema/schema_json.h"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace vantrel {

namespace {

// ---- Writing
// -------------------------------------------------------------------------------------

constexpr std::string_view kRecordNames[] = {"basic", "freq", "position"};
// Writers index this array by the enum value cast to int, and readers cast the matched index back
// to the enum, so its order must follow DatePrecision's order.
constexpr std::string_view kPrecisionNames[] = {"seconds", "milliseconds", "microseconds",
                                                "nanoseconds"};
// Only the reader uses this table: the matched position is cast to FieldType::Kind, so its order
// must follow Kind's declaration order and its spellings must agree with field_type_json_name.
constexpr std::string_view kTypeNames[] = {"text", "u64",   "i64",   "f64",         "bool",
                                           "date", "facet", "bytes", "json_object", "ip_addr"};

// Emits all three members, so a written indexing object always reads back without relying on
// TextFieldIndexing's defaults.
void write_indexing(JsonWriter& w, const TextFieldIndexing& indexing) {
  w.begin_object();
  w.member_string("record", kRecordNames[static_cast<int>(indexing.record)]);
  w.member_bool("fieldnorms", indexing.fieldnorms);
  w.member_string("tokenizer", indexing.tokenizer);
  w.end_object();
}

// The tokenizer form takes precedence and becomes a one-member object; otherwise the bare enabled
// flag is written. read_fast_text accepts exactly these two shapes.
void write_fast_text(JsonWriter& w, const FastFieldTextOptions& fast) {
  if (fast.with_tokenizer) {
    w.begin_object();
    w.member_string("with_tokenizer", *fast.with_tokenizer);
    w.end_object();
  } else {
    w.value_bool(fast.enabled);
  }
}

// Only the first accessor that returns non-null is written; a type matching none gives an empty
// object. Member order is fixed, so the output compares equal byte for byte, but the reader does
// not depend on it.
void write_options(JsonWriter& w, const FieldType& type) {
  w.begin_object();
  if (const auto* o = type.text_options()) {
    // An absent text indexing is written by omitting the key, and reading an object without it
    // keeps TextOptions{}'s value. JSON object options write an explicit null instead.
    if (o->indexing) {
      w.key("indexing");
      write_indexing(w, *o->indexing);
    }
    w.member_bool("stored", o->stored);
    w.key("fast");
    write_fast_text(w, o->fast);
    // coerce is written only when true; reading an object without it leaves the record's default
    // in place.
    if (o->coerce) w.member_bool("coerce", true);
  } else if (const auto* o = type.numeric_options()) {
    w.member_bool("indexed", o->indexed);
    w.member_bool("fieldnorms", o->fieldnorms);
    w.member_bool("fast", o->fast);
    w.member_bool("stored", o->stored);
    if (o->coerce) w.member_bool("coerce", true);
  } else if (const auto* o = type.date_options()) {
    w.member_bool("indexed", o->indexed);
    w.member_bool("fieldnorms", o->fieldnorms);
    w.member_bool("fast", o->fast);
    w.member_bool("stored", o->stored);
    // Precision is written as its name, for example "seconds" for the default shown by the tests.
    w.member_string("precision", kPrecisionNames[static_cast<int>(o->precision)]);
  } else if (const auto* o = type.facet_options()) {
    w.member_bool("stored", o->stored);
  } else if (const auto* o = type.bytes_options()) {
    w.member_bool("indexed", o->indexed);
    w.member_bool("fieldnorms", o->fieldnorms);
    w.member_bool("fast", o->fast);
    w.member_bool("stored", o->stored);
  } else if (const auto* o = type.json_object_options()) {
    w.member_bool("stored", o->stored);
    w.key("indexing");
    if (o->indexing) {
      write_indexing(w, *o->indexing);
    } else {
      // The reader's read_indexing maps null back to an empty optional.
      w.value_null();
    }
    w.key("fast");
    write_fast_text(w, o->fast);
    w.member_bool("expand_dots_enabled", o->expand_dots_enabled);
  } else if (const auto* o = type.ip_addr_options()) {
    w.member_bool("fast", o->fast);
    w.member_bool("stored", o->stored);
    w.member_bool("indexed", o->indexed);
    w.member_bool("fieldnorms", o->fieldnorms);
  }
  w.end_object();
}

// ---- Reading
// -------------------------------------------------------------------------------------

template <class T>
tl::unexpected<JsonError> err(JsonError e) {
  // The returned unexpected converts to any JsonResult. T only names the intended result type at
  // the call site.
  return tl::unexpected(std::move(e));
}

// One member of an options record: its key (and position in the array form), whether the object
// form requires it, whether the array form requires it, and how its value is read.
template <class R>
struct Member {
  // The member's key in the object form, and through its table position also its slot in the array
  // form.
  std::string_view name;
  // Object form: absence of this key fails with a missing-field error.
  bool required;
  // Array form: an array too short to reach this position fails. This can differ from required, as
  // with the indexing member of JsonObjectOptions.
  bool required_in_array;
  // Captureless lambdas convert to this pointer, which keeps the tables constant data.
  JsonResult<void> (*read)(const JsonValue& value, R& record);
};

// Splits the member table into the parallel arrays that JsonRecordForm takes. It then lets
// read_json_record call back with the table index of each member found, in either form. The record
// starts as the caller's default value, so members that are never seen keep that value.
// Extra::InvalidLength makes arrays longer than N fail.
template <class R, size_t N>
JsonResult<R> read_record(const JsonValue& value, std::string_view expecting,
                          const std::array<Member<R>, N>& members, R record) {
  std::array<std::string_view, N> keys;
  std::array<bool, N> required{}, required_in_array{};
  for (size_t i = 0; i < N; ++i) {
    keys[i] = members[i].name;
    required[i] = members[i].required;
    required_in_array[i] = members[i].required_in_array;
  }
  const JsonRecordForm form{keys, expecting, required, required_in_array,
                            JsonRecordForm::Extra::InvalidLength};
  // The callback writes into the local copy of record by reference. The first failing member's
  // error aborts the whole read.
  auto r = read_json_record(value, form, [&](size_t i, const JsonValue& member) {
    return members[i].read(member, record);
  });
  if (!r) return err<R>(r.error());
  return record;
}

JsonResult<void> read_flag(const JsonValue& value, bool& out) {
  auto b = read_json_bool(value);
  if (!b) return err<void>(b.error());
  out = *b;
  return {};
}

// An explicit null is treated like an absent key, so it leaves the value for the caller to default
// later.
JsonResult<void> read_optional_flag(const JsonValue& value, std::optional<bool>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  auto b = read_json_bool(value);
  if (!b) return err<void>(b.error());
  out = *b;
  return {};
}

JsonResult<void> read_text(const JsonValue& value, std::string& out) {
  auto s = read_json_string(value);
  if (!s) return err<void>(s.error());
  out = std::move(*s);
  return {};
}

// Field accessors as plain functions, so that the member tables stay constant data.
#define FLAG(R, field) [](const JsonValue& v, R& r) { return read_flag(v, r.field); }
// Used for std::optional<bool> fields, where null or absence must stay distinguishable from false.
#define OPT_FLAG(R, field) [](const JsonValue& v, R& r) { return read_optional_flag(v, r.field); }

// Every member is optional in both forms, so {} or [] yields TextFieldIndexing{}; the tests show
// its defaults are fieldnorms true and tokenizer "default".
const std::array<Member<TextFieldIndexing>, 3> kIndexingMembers = {{
    {"record", false, false,
     [](const JsonValue& v, TextFieldIndexing& r) -> JsonResult<void> {
       // read_json_variant returns the position of the matched name, which the cast turns into the
       // enum.
       auto index = read_json_variant(v, kRecordNames);
       if (!index) return err<void>(index.error());
       r.record = static_cast<RecordOption>(*index);
       return {};
     }},
    {"fieldnorms", false, false, FLAG(TextFieldIndexing, fieldnorms)},
    {"tokenizer", false, false,
     [](const JsonValue& v, TextFieldIndexing& r) { return read_text(v, r.tokenizer); }},
}};

// Null clears the optional; anything else must be a full indexing record, object or array.
JsonResult<void> read_indexing(const JsonValue& value, std::optional<TextFieldIndexing>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  auto indexing =
      read_record(value, "struct TextFieldIndexing", kIndexingMembers, TextFieldIndexing{});
  if (!indexing) return err<void>(indexing.error());
  out = std::move(*indexing);
  return {};
}

// The bool form maps to is_enabled. The object form needs exactly one with_tokenizer key holding a
// string, and other keys are ignored. Two with_tokenizer keys make count 2 and fail. null,
// strings, {} and a non-string tokenizer all fall through to the single generic error.
JsonResult<void> read_fast_text(const JsonValue& value, FastFieldTextOptions& out) {
  if (value.is_bool()) {
    out = FastFieldTextOptions::is_enabled(value.as_bool());
    return {};
  }
  if (value.is_object()) {
    const JsonValue* found = nullptr;
    size_t count = 0;
    for (const auto& m : value.members()) {
      if (m.key == "with_tokenizer") {
        found = &m.value;
        ++count;
      }
    }
    // count == 1 guarantees found is set before it is dereferenced.
    if (count == 1 && found->is_string()) {
      out = FastFieldTextOptions::enabled_with_tokenizer(found->as_string());
      return {};
    }
  }
  // The inner attempts' errors are not reported, only that no form matched.
  return err<void>(json_custom_error(
      "data did not match any variant of untagged enum FastFieldTextOptions", value.end()));
}

// All members are optional in both forms, so an empty object or empty array yields TextOptions{}.
const std::array<Member<TextOptions>, 4> kTextMembers = {{
    {"indexing", false, false,
     [](const JsonValue& v, TextOptions& r) { return read_indexing(v, r.indexing); }},
    {"stored", false, false, FLAG(TextOptions, stored)},
    {"fast", false, false,
     [](const JsonValue& v, TextOptions& r) { return read_fast_text(v, r.fast); }},
    {"coerce", false, false, FLAG(TextOptions, coerce)},
}};

// Keeps fieldnorms optional so read_options can tell an absent value apart from false before
// resolving it.
struct NumericOptionsDeser {
  bool indexed = false;
  std::optional<bool> fieldnorms;
  bool fast = false;
  bool stored = false;
  bool coerce = false;
};

const std::array<Member<NumericOptionsDeser>, 5> kNumericMembers = {{
    {"indexed", true, true, FLAG(NumericOptionsDeser, indexed)},
    {"fieldnorms", false, false, OPT_FLAG(NumericOptionsDeser, fieldnorms)},
    {"fast", false, false, FLAG(NumericOptionsDeser, fast)},
    {"stored", true, true, FLAG(NumericOptionsDeser, stored)},
    {"coerce", false, false, FLAG(NumericOptionsDeser, coerce)},
}};

// Unlike numeric options, fieldnorms is required here. precision may be omitted and then keeps
// DateOptions{}'s value.
const std::array<Member<DateOptions>, 5> kDateMembers = {{
    {"indexed", true, true, FLAG(DateOptions, indexed)},
    {"fieldnorms", true, true, FLAG(DateOptions, fieldnorms)},
    {"fast", false, false, FLAG(DateOptions, fast)},
    {"stored", true, true, FLAG(DateOptions, stored)},
    {"precision", false, false,
     [](const JsonValue& v, DateOptions& r) -> JsonResult<void> {
       auto index = read_json_variant(v, kPrecisionNames);
       if (!index) return err<void>(index.error());
       r.precision = static_cast<DatePrecision>(*index);
       return {};
     }},
}};

const std::array<Member<FacetOptions>, 1> kFacetMembers = {{
    {"stored", true, true, FLAG(FacetOptions, stored)},
}};

struct BytesOptionsDeser {
  bool indexed = false;
  std::optional<bool> fieldnorms;
  bool fast = false;
  bool stored = false;
};

// fast is required here, unlike in the numeric table.
const std::array<Member<BytesOptionsDeser>, 4> kBytesMembers = {{
    {"indexed", true, true, FLAG(BytesOptionsDeser, indexed)},
    {"fieldnorms", false, false, OPT_FLAG(BytesOptionsDeser, fieldnorms)},
    {"fast", true, true, FLAG(BytesOptionsDeser, fast)},
    {"stored", true, true, FLAG(BytesOptionsDeser, stored)},
}};

// indexing may be left out of the object form but is required in the array form, so [true] fails
// at position 1.
const std::array<Member<JsonObjectOptions>, 4> kJsonObjectMembers = {{
    {"stored", true, true, FLAG(JsonObjectOptions, stored)},
    {"indexing", false, true,
     [](const JsonValue& v, JsonObjectOptions& r) { return read_indexing(v, r.indexing); }},
    {"fast", true, true,
     [](const JsonValue& v, JsonObjectOptions& r) { return read_fast_text(v, r.fast); }},
    {"expand_dots_enabled", false, false, FLAG(JsonObjectOptions, expand_dots_enabled)},
}};

// Every member is required in both forms.
const std::array<Member<IpAddrOptions>, 4> kIpAddrMembers = {{
    {"fast", true, true, FLAG(IpAddrOptions, fast)},
    {"stored", true, true, FLAG(IpAddrOptions, stored)},
    {"indexed", true, true, FLAG(IpAddrOptions, indexed)},
    {"fieldnorms", true, true, FLAG(IpAddrOptions, fieldnorms)},
}};

#undef FLAG
#undef OPT_FLAG

template <class R>
JsonResult<FieldType> as_field_type(JsonResult<R> options, FieldType (*make)(R)) {
  if (!options) return err<FieldType>(options.error());
  return make(std::move(*options));
}

// Dispatches on the kind read from "type" to the matching member table and the matching FieldType
// factory.
JsonResult<FieldType> read_options(FieldType::Kind kind, const JsonValue& v) {
  using Kind = FieldType::Kind;
  switch (kind) {
    case Kind::Str:
      return as_field_type(read_record(v, "struct TextOptions", kTextMembers, TextOptions{}),
                           &FieldType::str);
    case Kind::U64:
    case Kind::I64:
    case Kind::F64:
    case Kind::Bool: {
      auto deser =
          read_record(v, "struct NumericOptionsDeser", kNumericMembers, NumericOptionsDeser{});
      if (!deser) return err<FieldType>(deser.error());
      // An absent or null fieldnorms follows indexed: {"indexed":true,"stored":false} gives
      // fieldnorms true.
      NumericOptions o{deser->indexed, deser->fieldnorms.value_or(deser->indexed), deser->fast,
                       deser->stored, deser->coerce};
      if (kind == Kind::U64) return FieldType::u64(o);
      if (kind == Kind::I64) return FieldType::i64(o);
      if (kind == Kind::F64) return FieldType::f64(o);
      return FieldType::boolean(o);
    }
    case Kind::Date:
      return as_field_type(read_record(v, "struct DateOptions", kDateMembers, DateOptions{}),
                           &FieldType::date);
    case Kind::Facet:
      return as_field_type(read_record(v, "struct FacetOptions", kFacetMembers, FacetOptions{}),
                           &FieldType::facet);
    case Kind::Bytes: {
      auto deser = read_record(v, "struct BytesOptionsDeser", kBytesMembers, BytesOptionsDeser{});
      if (!deser) return err<FieldType>(deser.error());
      return FieldType::bytes(BytesOptions{
          deser->indexed, deser->fieldnorms.value_or(deser->indexed), deser->fast, deser->stored});
    }
    case Kind::JsonObject:
      return as_field_type(
          read_record(v, "struct JsonObjectOptions", kJsonObjectMembers, JsonObjectOptions{}),
          &FieldType::json_object);
    case Kind::IpAddr:
      return as_field_type(read_record(v, "struct IpAddrOptions", kIpAddrMembers, IpAddrOptions{}),
                           &FieldType::ip_addr);
  }
  // Reached only when kind holds a value that is not one of the enumerators handled above.
  return err<FieldType>(json_custom_error("unknown field type", v.end()));
}

// Name, type and options are captured in a single walk. Unknown keys are left to read_json_object,
// and repeated keys fail there.
JsonResult<FieldEntry> read_entry(const JsonValue& value) {
  std::optional<std::string> name;
  std::optional<FieldType::Kind> kind;
  const JsonValue* options = nullptr;
  // The options are read after the walk: their record depends on "type", which may come later.
  auto walked = read_json_object(value, {"name", "type", "options"}, "struct FieldEntry",
                                 [&](size_t index, const JsonValue& member) -> JsonResult<void> {
                                   // index is the position of the key in the list passed above.
                                   if (index == 0) {
                                     auto s = read_json_string(member);
                                     if (!s) return err<void>(s.error());
                                     name = std::move(*s);
                                   } else if (index == 1) {
                                     auto k = read_json_variant(member, kTypeNames);
                                     if (!k) return err<void>(k.error());
                                     kind = static_cast<FieldType::Kind>(*k);
                                   } else {
                                     // Keeps only a pointer into value, which outlives its use
                                     // below.
                                     options = &member;
                                   }
                                   return {};
                                 });
  if (!walked) return err<FieldEntry>(walked.error());
  // The checks run in this order, so an empty object reports `name` first.
  if (!name) return err<FieldEntry>(json_missing_field("name", value));
  if (!kind) return err<FieldEntry>(json_missing_field("type", value));
  if (!options) return err<FieldEntry>(json_missing_field("options", value));
  auto type = read_options(*kind, *options);
  if (!type) return err<FieldEntry>(type.error());
  return FieldEntry{std::move(*name), std::move(*type)};
}

}  // namespace

// The type name comes from field_type_json_name, while the reader matches it against kTypeNames.
// Both must spell each kind the same way for a round trip to work.
void write_schema_json(const Schema& schema, JsonWriter& writer) {
  writer.begin_array();
  for (const FieldEntry& entry : schema.fields()) {
    writer.begin_object();
    writer.member_string("name", entry.name);
    writer.member_string("type", field_type_json_name(entry.field_type.kind()));
    writer.key("options");
    write_options(writer, entry.field_type);
    writer.end_object();
  }
  writer.end_array();
}

std::string schema_to_json(const Schema& schema, JsonWriter::Style style) {
  std::string out;
  JsonWriter writer(out, style);
  write_schema_json(schema, writer);
  return out;
}

// Stops at the first faulty element. A repeated name is caught before add_field, and its error is
// positioned at the end of the offending element.
JsonResult<SchemaPtr> read_schema_json(const JsonValue& value) {
  auto elements = read_json_array(value, "struct Schema");
  if (!elements) return err<SchemaPtr>(elements.error());
  SchemaBuilder builder;
  for (const JsonValue& element : *elements) {
    auto entry = read_entry(element);
    if (!entry) return err<SchemaPtr>(entry.error());
    if (builder.contains(entry->name)) {
      return err<SchemaPtr>(json_custom_error(
          fmt::format("duplicate field name `{}` in schema", entry->name), element.end()));
    }
    builder.add_field(std::move(*entry));
  }
  // build consumes the builder, which is why it is cast to an rvalue.
  return std::move(builder).build();
}

JsonResult<SchemaPtr> parse_schema_json(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return err<SchemaPtr>(parsed.error());
  return read_schema_json(*parsed);
}

}  // namespace vantrel
