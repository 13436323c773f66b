// `FastFieldsWriter`: turns the fast fields of a segment's documents into columns. The segment
// writer creates one per segment, hands it every added document (the document's row is the number
// of documents added before it) and at the end has it write the segment's ".fast" file.
//
// A column is named after its field; the leaves of a JSON object field become columns named by
// their JSON paths (field name and keys joined by 0x01), walked at most 20 levels deep. A schema
// without fast fields registers no column, records nothing, and every segment gets the 52-byte
// empty columnar body.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/columnar/writer/columnar_writer.h"
#include "engine/core/result.h"
#include "engine/schema/json_path.h"
#include "engine/schema/schema.h"
#include "engine/schema/value.h"
#include "engine/tokenizer/analyzer.h"
#include "engine/tokenizer/tokenizer_manager.h"

namespace vantrel {

class FastFieldsWriter {
 public:
  // Registers the column of every fast field. A fast-field tokenizer the registry lacks is
  // InvalidArgument "Tokenizer {} not found"; a fast field whose name holds the 0 byte is
  // InvalidArgument "key may not contain the 0 byte".
  static Result<FastFieldsWriter> create(const Schema& schema,
                                         const TokenizerManager& fast_field_tokenizers);

  FastFieldsWriter(FastFieldsWriter&&) noexcept = default;
  FastFieldsWriter& operator=(FastFieldsWriter&&) noexcept = default;

  // Records the document's fast values at the next row, then moves to the row after. A value of
  // the wrong numerical kind for a u64, i64 or f64 fast field refuses the whole document with
  // SchemaError "Expected a {} for field {}" before anything is recorded (the row is not taken).
  Result<void> add_document_fast_values(const VantrelDocument& document);
  // Records one value at `row`; values of fields that are not fast are ignored.
  Result<void> add_field_value(uint32_t row, Field field, const OwnedValue& value);

  // The row of the next document: the number of documents added.
  uint32_t num_rows() const { return row_counter_; }

  std::vector<uint32_t> row_order_for_sort(std::string_view name, uint32_t num_rows,
                                           bool reversed) const {
    return columnar_.row_order_for_sort(name, num_rows, reversed);
  }
  size_t memory_usage() const { return columnar_.memory_usage(); }
  // Writes the ".fast" body for `num_rows` rows (the segment writer passes `num_rows()`) and
  // flushes `output`; the caller terminates it.
  IoResult<void> serialize_columnar(uint32_t num_rows,
                                    std::optional<std::span<const uint32_t>> old_to_new,
                                    Write& output) {
    return columnar_.serialize_columnar(num_rows, old_to_new, output);
  }

  ColumnarWriter& columnar_writer() { return columnar_; }

 private:
  FastFieldsWriter() = default;

  // The document's values for forced numerical columns, checked before anything is recorded.
  Result<void> check_value(Field field, const OwnedValue& value) const;
  Result<void> record_value(uint32_t row, Field field, const OwnedValue& value);
  void record_text(uint32_t row, Field field, std::string_view name, std::string_view text);
  void record_json_object(uint32_t row, Field field, const OwnedValue::Object& object);
  void walk_json_object(uint32_t row, Field field, const OwnedValue::Object& object,
                        uint32_t budget);
  void record_json_value(uint32_t row, Field field, const OwnedValue& value, uint32_t budget);

  ColumnarWriter columnar_;
  std::vector<std::optional<std::string>> column_names_;
  std::vector<std::unique_ptr<Analyzer>> tokenizers_;
  std::vector<DatePrecision> date_precisions_;
  std::vector<bool> expand_dots_;
  std::vector<FieldType::Kind> kinds_;
  JsonPathWriter json_path_;
  uint32_t row_counter_ = 0;
};

inline Result<FastFieldsWriter> new_fast_fields_writer(
    const Schema& schema, const TokenizerManager& fast_field_tokenizers) {
  return FastFieldsWriter::create(schema, fast_field_tokenizers);
}

// The column a fast field of `kind` is written to; none for JSON objects (their columns follow
// their leaves, whichever exist).
std::optional<ColumnType> column_type_of(FieldType::Kind kind);

}  // namespace vantrel
