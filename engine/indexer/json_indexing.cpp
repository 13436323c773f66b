/*
 * Turns the object values of one JSON field into postings for one document by walking each object
 * depth-first. Each key is pushed onto the path writer, so every leaf sees its full path. Each
 * leaf's term is built after the field header as: the path's segment-local id (4 bytes,
 * big-endian), a type code, then either 8 big-endian value bytes or, for text, each analyzed
 * token.
 */
#include "engine/indexer/json_indexing.h"

#include <unordered_map>

#include "engine/common/endian.h"

namespace vantrel {

namespace {

class JsonIndexer {
 public:
  // The indexer lives for one call of `index_json_values`, so `positions_` starts empty for each
  // document and field.
  JsonIndexer(DocId doc, JsonIndexingTarget& t) : doc_(doc), t_(t) {}

  void index_object(const OwnedValue::Object& object) {
    for (const auto& [key, value] : object) {
      t_.path_writer.push(key);
      index_value(value);
      t_.path_writer.pop();
    }
  }

 private:
  // Cuts the term buffer to the header and appends the current path's id and the type code.
  uint32_t start_term(TermType type) {
    const uint32_t id =
        t_.ctx.path_to_unordered_id.get_or_allocate_unordered_id(t_.path_writer.as_str());
    // Truncating to zero value bytes keeps only the 5-byte field header, so each term starts
    // fresh. For example, path id 7 then appends 00 00 00 07 and the type byte.
    t_.term_buffer.truncate_value_bytes(0);
    uint8_t head[5];
    write_be<uint32_t>(id, head);
    head[4] = static_cast<uint8_t>(type);
    t_.term_buffer.append_bytes(head);
    return id;
  }

  void record_fast_value(TermType type, uint64_t mapped) {
    start_term(type);
    uint8_t bytes[8];
    write_be<uint64_t>(mapped, bytes);
    t_.term_buffer.append_bytes(bytes);
    t_.postings_writer.record_term(doc_, 0, t_.term_buffer.serialized_term(), t_.ctx);
  }

  void index_value(const OwnedValue& value) {
    switch (value.kind()) {
      case OwnedValue::Kind::Str: {
        const uint32_t id = start_term(TermType::Str);
        auto stream = t_.analyzer.token_stream(*value.as_str());
        // The path part stays in the buffer: the writer appends each token after it.
        t_.postings_writer.index_token_stream(doc_, *stream, t_.term_buffer, t_.ctx,
                                              positions_[id]);
        break;
      }
      case OwnedValue::Kind::U64:
        record_fast_value(TermType::U64, *value.as_u64());
        break;
      case OwnedValue::Kind::I64:
        record_fast_value(TermType::I64, i64_to_u64(*value.as_i64()));
        break;
      case OwnedValue::Kind::F64:
        record_fast_value(TermType::F64, f64_to_u64(*value.as_f64()));
        break;
      case OwnedValue::Kind::Bool:
        record_fast_value(TermType::Bool, *value.as_bool() ? 1 : 0);
        break;
      case OwnedValue::Kind::Date:
        // The date is cut to whole seconds, so two dates within the same second produce the same
        // term.
        record_fast_value(TermType::Date,
                          i64_to_u64(value.as_date()->truncate(DatePrecision::Seconds).nanos));
        break;
      case OwnedValue::Kind::Array:
        for (const OwnedValue& element : *value.as_array()) index_value(element);
        break;
      case OwnedValue::Kind::Object:
        index_object(*value.as_object());
        break;
      default:
        // Null has nothing to index; facets, bytes, addresses and pre-tokenized texts are not
        // indexed inside JSON values.
        break;
    }
    // This runs after arrays and objects too, so the buffer holds only the header whenever a value
    // returns.
    t_.term_buffer.truncate_value_bytes(0);
  }

  DocId doc_;
  JsonIndexingTarget& t_;
  std::unordered_map<uint32_t, FieldPosition> positions_;
};

}  // namespace

void index_json_values(DocId doc, std::span<const OwnedValue* const> values,
                       JsonIndexingTarget target) {
  // The path writer is borrowed from the segment writer and may still hold an earlier field's
  // path.
  target.path_writer.clear();
  target.path_writer.set_expand_dots(target.expand_dots);
  JsonIndexer indexer(doc, target);
  for (const OwnedValue* value : values) {
    // Values that are not objects produce no terms.
    if (const auto* object = value->as_object()) indexer.index_object(*object);
  }
}

}  // namespace vantrel
