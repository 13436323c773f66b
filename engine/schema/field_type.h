// Field types and their options: what a field's values are and what the engine does with them
// (index them as terms, record field lengths, keep them in the document store, put them in the
// fast-field column store). The variant numbers of `FieldType::Kind` are part of the term format
// and must not change. Every record has a diagnostic text (`debug`) used in messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vantrel {

// What the postings of an indexed text keep.
enum class RecordOption : uint8_t { Basic, WithFreqs, WithFreqsAndPositions };
const char* record_option_name(RecordOption option);  // "Basic", ...

// How a text or JSON field is indexed.
struct TextFieldIndexing {
  RecordOption record = RecordOption::Basic;
  bool fieldnorms = true;
  std::string tokenizer = "default";  // an analyzer name; looked up when text is analysed

  std::string debug() const;
  friend bool operator==(const TextFieldIndexing&, const TextFieldIndexing&) = default;
};

// Whether a text or JSON field is a fast field: `IsEnabled(flag)`, or `EnabledWithTokenizer`
// naming the analyzer of the fast-field registry that splits its values.
struct FastFieldTextOptions {
  bool enabled = false;                         // IsEnabled's flag
  std::optional<std::string> with_tokenizer{};  // set for EnabledWithTokenizer

  static FastFieldTextOptions is_enabled(bool flag) { return {flag, std::nullopt}; }
  static FastFieldTextOptions enabled_with_tokenizer(std::string name) {
    return {true, std::move(name)};
  }
  bool is_fast() const { return enabled || with_tokenizer.has_value(); }

  std::string debug() const;
  friend bool operator==(const FastFieldTextOptions&, const FastFieldTextOptions&) = default;
};

struct TextOptions {
  std::optional<TextFieldIndexing> indexing{};  // absent: not indexed
  bool stored = false;
  FastFieldTextOptions fast{};
  bool coerce = false;

  std::string debug() const;
  friend bool operator==(const TextOptions&, const TextOptions&) = default;
};

// U64, I64, F64 and Bool fields.
struct NumericOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  bool coerce = false;

  std::string debug() const;
  friend bool operator==(const NumericOptions&, const NumericOptions&) = default;
};

enum class DatePrecision : uint8_t { Seconds, Milliseconds, Microseconds, Nanoseconds };
const char* date_precision_name(DatePrecision precision);  // "Seconds", ...

struct DateOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  DatePrecision precision = DatePrecision::Seconds;

  std::string debug() const;
  friend bool operator==(const DateOptions&, const DateOptions&) = default;
};

// A facet field is always indexed.
struct FacetOptions {
  bool stored = false;

  std::string debug() const;
  friend bool operator==(const FacetOptions&, const FacetOptions&) = default;
};

struct BytesOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;

  std::string debug() const;
  friend bool operator==(const BytesOptions&, const BytesOptions&) = default;
};

struct JsonObjectOptions {
  bool stored = false;
  std::optional<TextFieldIndexing> indexing{};  // for the text values inside the object
  FastFieldTextOptions fast{};
  bool expand_dots_enabled = false;  // a dot in a key splits it into path segments

  std::string debug() const;
  friend bool operator==(const JsonObjectOptions&, const JsonObjectOptions&) = default;
};

// Note the member order, which differs from the other records.
struct IpAddrOptions {
  bool fast = false;
  bool stored = false;
  bool indexed = false;
  bool fieldnorms = false;

  std::string debug() const;
  friend bool operator==(const IpAddrOptions&, const IpAddrOptions&) = default;
};

// Indexed with positions by the "default" analyzer; not stored.
TextOptions text_options_preset();
// Indexed as one term by the "raw" analyzer; not stored.
TextOptions string_options_preset();
// A copy of `options` with `stored` set.
TextOptions stored_text_options(TextOptions options);

class FieldType {
 public:
  enum class Kind : uint8_t { Str, U64, I64, F64, Bool, Date, Facet, Bytes, JsonObject, IpAddr };
  static constexpr int kNumKinds = 10;

  static FieldType str(TextOptions o) { return {Kind::Str, std::move(o)}; }
  static FieldType u64(NumericOptions o) { return {Kind::U64, o}; }
  static FieldType i64(NumericOptions o) { return {Kind::I64, o}; }
  static FieldType f64(NumericOptions o) { return {Kind::F64, o}; }
  static FieldType boolean(NumericOptions o) { return {Kind::Bool, o}; }
  static FieldType date(DateOptions o) { return {Kind::Date, o}; }
  static FieldType facet(FacetOptions o) { return {Kind::Facet, o}; }
  static FieldType bytes(BytesOptions o) { return {Kind::Bytes, o}; }
  static FieldType json_object(JsonObjectOptions o) { return {Kind::JsonObject, std::move(o)}; }
  static FieldType ip_addr(IpAddrOptions o) { return {Kind::IpAddr, o}; }

  Kind kind() const { return kind_; }

  // The options record of the kind, or null for another kind.
  const TextOptions* text_options() const { return std::get_if<TextOptions>(&options_); }
  const NumericOptions* numeric_options() const { return std::get_if<NumericOptions>(&options_); }
  const DateOptions* date_options() const { return std::get_if<DateOptions>(&options_); }
  const FacetOptions* facet_options() const { return std::get_if<FacetOptions>(&options_); }
  const BytesOptions* bytes_options() const { return std::get_if<BytesOptions>(&options_); }
  const JsonObjectOptions* json_object_options() const {
    return std::get_if<JsonObjectOptions>(&options_);
  }
  const IpAddrOptions* ip_addr_options() const { return std::get_if<IpAddrOptions>(&options_); }

  // Values become terms: text and JSON with indexing options, facets always, the rest by flag.
  bool is_indexed() const;
  bool is_stored() const;
  // Facets always count as fast (their column holds the encoded paths).
  bool is_fast() const;
  // Field lengths are recorded: indexed text with the flag, or the other kinds' indexed and
  // fieldnorms flags; never facets or JSON objects.
  bool has_fieldnorms() const;
  // How postings are read: the indexing record of text and JSON fields, `Basic` for the other
  // indexed kinds; none when not indexed.
  std::optional<RecordOption> index_record_option() const;

  // "Str(TextOptions { ... })".
  std::string debug() const;

  friend bool operator==(const FieldType&, const FieldType&) = default;

 private:
  using Options = std::variant<TextOptions, NumericOptions, DateOptions, FacetOptions, BytesOptions,
                               JsonObjectOptions, IpAddrOptions>;
  FieldType(Kind kind, Options options) : kind_(kind), options_(std::move(options)) {}

  Kind kind_;
  Options options_;
};

// "Str", "U64", ..., the variant names.
const char* field_type_kind_name(FieldType::Kind kind);
// "text", "u64", ..., the names of the schema's JSON form.
const char* field_type_json_name(FieldType::Kind kind);

}  // namespace vantrel
