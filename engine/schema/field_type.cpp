/*
 * Implements the diagnostic texts of every options record, the text presets, and the per-kind
 * queries of `FieldType`. Each query visits the options variant and sorts the alternatives into
 * three groups. Text and JSON records have optional indexing and `FastFieldTextOptions`. Facets
 * give fixed answers. The remaining records answer from plain flags. U64, I64, F64 and Bool share
 * `NumericOptions`, so within this file their kind shows only in the name tables.
 */
#include "engine/schema/field_type.h"

#include <fmt/format.h>

#include "engine/common/texts.h"

namespace vantrel {

namespace {

const char* flag(bool b) { return b ? "true" : "false"; }

std::string tokenizer_debug(const std::string& name) {
  return fmt::format("TokenizerName({})", debug_quote(name));
}

std::string optional_indexing_debug(const std::optional<TextFieldIndexing>& indexing) {
  // Renders the optional as "Some(...)" or "None".
  return indexing ? fmt::format("Some({})", indexing->debug()) : std::string("None");
}

}  // namespace

const char* record_option_name(RecordOption option) {
  switch (option) {
    case RecordOption::Basic:
      return "Basic";
    case RecordOption::WithFreqs:
      return "WithFreqs";
    case RecordOption::WithFreqsAndPositions:
      return "WithFreqsAndPositions";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

const char* date_precision_name(DatePrecision precision) {
  switch (precision) {
    case DatePrecision::Seconds:
      return "Seconds";
    case DatePrecision::Milliseconds:
      return "Milliseconds";
    case DatePrecision::Microseconds:
      return "Microseconds";
    case DatePrecision::Nanoseconds:
      return "Nanoseconds";
  }
  return "?";
}

std::string TextFieldIndexing::debug() const {
  // Doubled braces are fmt's escape for literal "{" and "}".
  return fmt::format("TextFieldIndexing {{ record: {}, fieldnorms: {}, tokenizer: {} }}",
                     record_option_name(record), flag(fieldnorms), tokenizer_debug(tokenizer));
}

std::string FastFieldTextOptions::debug() const {
  // A tokenizer takes precedence, so the `enabled` flag is not shown when one is set.
  if (with_tokenizer) {
    return fmt::format("EnabledWithTokenizer {{ with_tokenizer: {} }}",
                       tokenizer_debug(*with_tokenizer));
  }
  return fmt::format("IsEnabled({})", flag(enabled));
}

std::string TextOptions::debug() const {
  return fmt::format("TextOptions {{ indexing: {}, stored: {}, fast: {}, coerce: {} }}",
                     optional_indexing_debug(indexing), flag(stored), fast.debug(), flag(coerce));
}

std::string NumericOptions::debug() const {
  return fmt::format(
      "NumericOptions {{ indexed: {}, fieldnorms: {}, fast: {}, stored: {}, coerce: {} }}",
      flag(indexed), flag(fieldnorms), flag(fast), flag(stored), flag(coerce));
}

std::string DateOptions::debug() const {
  return fmt::format(
      "DateOptions {{ indexed: {}, fieldnorms: {}, fast: {}, stored: {}, precision: {} }}",
      flag(indexed), flag(fieldnorms), flag(fast), flag(stored), date_precision_name(precision));
}

std::string FacetOptions::debug() const {
  return fmt::format("FacetOptions {{ stored: {} }}", flag(stored));
}

std::string BytesOptions::debug() const {
  return fmt::format("BytesOptions {{ indexed: {}, fieldnorms: {}, fast: {}, stored: {} }}",
                     flag(indexed), flag(fieldnorms), flag(fast), flag(stored));
}

std::string JsonObjectOptions::debug() const {
  return fmt::format(
      "JsonObjectOptions {{ stored: {}, indexing: {}, fast: {}, expand_dots_enabled: {} }}",
      flag(stored), optional_indexing_debug(indexing), fast.debug(), flag(expand_dots_enabled));
}

std::string IpAddrOptions::debug() const {
  return fmt::format("IpAddrOptions {{ fast: {}, stored: {}, indexed: {}, fieldnorms: {} }}",
                     flag(fast), flag(stored), flag(indexed), flag(fieldnorms));
}

TextOptions text_options_preset() {
  TextOptions o;
  o.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  return o;
}

TextOptions string_options_preset() {
  TextOptions o;
  o.indexing = TextFieldIndexing{RecordOption::Basic, true, "raw"};
  return o;
}

// Takes the options by value, so the caller's record is left unchanged.
TextOptions stored_text_options(TextOptions options) {
  options.stored = true;
  return options;
}

bool FieldType::is_indexed() const {
  return std::visit(
      [](const auto& o) -> bool {
        using T = std::decay_t<decltype(o)>;
        // The branches are chosen at compile time, so each alternative needs only the members its
        // own branch reads.
        if constexpr (std::is_same_v<T, TextOptions> || std::is_same_v<T, JsonObjectOptions>) {
          return o.indexing.has_value();
        } else if constexpr (std::is_same_v<T, FacetOptions>) {
          return true;
        } else {
          // Reached for NumericOptions, DateOptions, BytesOptions and IpAddrOptions; each has an
          // `indexed` flag.
          return o.indexed;
        }
      },
      options_);
}

bool FieldType::is_stored() const {
  // Every alternative has a `stored` flag, so one generic lambda covers them all.
  return std::visit([](const auto& o) { return o.stored; }, options_);
}

bool FieldType::is_fast() const {
  return std::visit(
      [](const auto& o) -> bool {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, TextOptions> || std::is_same_v<T, JsonObjectOptions>) {
          // True with either the `enabled` flag or a named tokenizer.
          return o.fast.is_fast();
        } else if constexpr (std::is_same_v<T, FacetOptions>) {
          return true;
        } else {
          return o.fast;
        }
      },
      options_);
}

bool FieldType::has_fieldnorms() const {
  return std::visit(
      [](const auto& o) -> bool {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, TextOptions>) {
          // The fieldnorms flag counts only when indexing options are present.
          return o.indexing && o.indexing->fieldnorms;
        } else if constexpr (std::is_same_v<T, JsonObjectOptions> ||
                             std::is_same_v<T, FacetOptions>) {
          return false;
        } else {
          // For example, {indexed: false, fieldnorms: true} gives false.
          return o.indexed && o.fieldnorms;
        }
      },
      options_);
}

// Text and JSON are checked first because their record comes from their indexing options, not from
// a flag.
std::optional<RecordOption> FieldType::index_record_option() const {
  if (const auto* t = text_options()) {
    if (t->indexing) return t->indexing->record;
    return std::nullopt;
  }
  if (const auto* j = json_object_options()) {
    if (j->indexing) return j->indexing->record;
    return std::nullopt;
  }
  // Facets reach this line with `is_indexed` true and so read as Basic.
  if (is_indexed()) return RecordOption::Basic;
  return std::nullopt;
}

std::string FieldType::debug() const {
  std::string inner = std::visit([](const auto& o) { return o.debug(); }, options_);
  // Wraps the options text in the kind's variant name, for example "Str(TextOptions { ... })".
  return fmt::format("{}({})", field_type_kind_name(kind_), inner);
}

const char* field_type_kind_name(FieldType::Kind kind) {
  // Indexed by the enumerator's value, so this order must match `FieldType::Kind`.
  static constexpr const char* kNames[] = {"Str",  "U64",   "I64",   "F64",        "Bool",
                                           "Date", "Facet", "Bytes", "JsonObject", "IpAddr"};
  return kNames[static_cast<int>(kind)];
}

const char* field_type_json_name(FieldType::Kind kind) {
  // Same order as `Kind`, holding the names used in the schema's JSON form.
  static constexpr const char* kNames[] = {"text", "u64",   "i64",   "f64",         "bool",
                                           "date", "facet", "bytes", "json_object", "ip_addr"};
  return kNames[static_cast<int>(kind)];
}

}  // namespace vantrel
