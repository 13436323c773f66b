/*
 * Builds one segment in memory. new_segment_writer derives the term-table size from the memory
 * budget, opens the segment's files, resolves one analyzer per schema field by position and hands
 * them to the private constructor. add_document checks every value's kind, lets the fast-field
 * writer check its columns, then records the opstamp, indexes the values under the id max_doc_ and
 * stores the document. index_document groups a document's values by field, keeping their order,
 * and sends each run through one shared term buffer to that field's postings writer and field
 * norms.
 */
#include "engine/indexer/segment_writer.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "engine/common/endian.h"
#include "engine/common/panic.h"
#include "engine/common/texts.h"
#include "engine/fastfield/fieldnorm_fields.h"
#include "engine/indexer/json_indexing.h"
#include "engine/tokenizer/facet_tokenizer.h"
#include "engine/tokenizer/pre_tokenized.h"

namespace vantrel {

namespace {

// Only the starting reservation; doc_opstamps_ grows past it.
constexpr size_t kInitialOpstampCapacity = 1000;

// The value kind an indexed field of a non-text type accepts.
const std::optional<TextFieldIndexing>& text_indexing(const FieldType& type) {
  // Text and JSON fields carry indexing options; every other type gets a reference to this static
  // empty optional, which outlives every call.
  static const std::optional<TextFieldIndexing> kNone;
  if (const auto* text = type.text_options()) return text->indexing;
  if (const auto* json = type.json_object_options()) return json->indexing;
  return kNone;
}

// The 8-byte order-preserving image of a fixed-width value of an indexed field.
uint64_t mapped_fast_value(const OwnedValue& value) {
  // Each kind becomes a u64 and bool becomes 0 or 1; a date is truncated to whole seconds first,
  // so 1.9 s gives the term of 1 s and -1.9 s that of -1 s.
  switch (value.kind()) {
    case OwnedValue::Kind::U64:
      return *value.as_u64();
    case OwnedValue::Kind::I64:
      return i64_to_u64(*value.as_i64());
    case OwnedValue::Kind::F64:
      return f64_to_u64(*value.as_f64());
    case OwnedValue::Kind::Bool:
      return *value.as_bool() ? 1 : 0;
    case OwnedValue::Kind::Date:
      return i64_to_u64(value.as_date()->truncate(DatePrecision::Seconds).nanos);
    default:
      break;
  }
  // Reached for any other kind; index_document calls this only after check_value_kinds matched the
  // value to its field.
  panic("value kind checked before indexing");
}

}  // namespace

std::optional<size_t> term_table_num_slots(size_t memory_budget) {
  // Strict less-than against a third: a budget of 24579 gives 8193 > 8 × 1024, so 1024 slots,
  // while 24578 gives exactly 8192 and no size; 12582915 is the smallest budget that reaches the
  // cap of 2^19.
  const size_t third = memory_budget / 3;
  for (int p = 19; p >= 10; --p) {
    const size_t slots = size_t{1} << p;
    if (8 * slots < third) return slots;
  }
  return std::nullopt;
}

// schema_ reads the serializer parameter before serializer_, declared last, moves it, and schema_
// is declared before postings_writers_, which is built from it; term_buffer_ starts as a Str term
// of field 0 and is retyped for each field run.
SegmentWriter::SegmentWriter(SegmentSerializer serializer, FastFieldsWriter fast_fields,
                             size_t table_slots)
    : schema_(serializer.segment.index.schema()),
      ctx_(std::make_unique<IndexingContext>(table_slots)),
      postings_writers_(std::make_unique<PerFieldPostingsWriter>(*schema_)),
      fast_fields_writer_(std::make_unique<FastFieldsWriter>(std::move(fast_fields))),
      term_buffer_(Term::with_type_and_field(TermType::Str, 0)),
      serializer_(std::move(serializer)) {
  const std::vector<Field> normed = fieldnorm_fields(*schema_);
  fieldnorms_writer_ = std::make_unique<FieldNormsWriter>(normed);
  doc_opstamps_.reserve(kInitialOpstampCapacity);
}

Result<SegmentWriter> new_segment_writer(size_t memory_budget, Segment segment) {
  const Index& index = segment.index;
  const SchemaPtr schema = index.schema();
  // The budget is checked before the serializer opens, so a refused budget creates none of the
  // segment's files.
  const auto slots = term_table_num_slots(memory_budget);
  if (!slots) {
    return Error(VantrelError::invalid_argument(
        "per thread memory budget (=" + std::to_string(memory_budget) +
        ") is too small. Raise the memory budget or lower the number of threads."));
  }
  auto serializer = open_segment_serializer(segment, false);
  if (!serializer) return Error(std::move(serializer.error()));

  std::vector<std::unique_ptr<Analyzer>> analyzers;
  analyzers.reserve(schema->num_fields());
  // One analyzer is pushed per field in schema order, so analyzers_[field] in index_document finds
  // the field's own; fields without text indexing get "default".
  for (const FieldEntry& entry : schema->fields()) {
    const auto& indexing = text_indexing(entry.field_type);
    const std::string& name = indexing ? indexing->tokenizer : std::string("default");
    auto analyzer = index.tokenizers().get(name);
    // An unknown tokenizer name fails with a SchemaError naming the field, e.g. "Error getting
    // tokenizer for field: title".
    if (!analyzer) {
      return Error(VantrelError::schema_error("Error getting tokenizer for field: " + entry.name));
    }
    analyzers.push_back(std::move(analyzer));
  }

  auto fast_fields = new_fast_fields_writer(*schema, index.fast_field_tokenizers());
  if (!fast_fields) return Error(std::move(fast_fields.error()));

  // The constructor takes no analyzers, so they are set afterwards through the friend access.
  SegmentWriter writer(std::move(*serializer), std::move(*fast_fields), *slots);
  writer.analyzers_ = std::move(analyzers);
  return writer;
}

size_t SegmentWriter::mem_usage() const {
  return ctx_->mem_usage() + fieldnorms_writer_->mem_usage() + fast_fields_writer_->memory_usage() +
         serializer_.mem_usage();
}

// Example: "seven" in an indexed u64 field "count" fails as "Expected a U64 for field \"count\"",
// and a u64 in a JSON field as "Expected a Json ..."; the first mismatch in entry order is the one
// returned.
Result<void> SegmentWriter::check_value_kinds(const VantrelDocument& doc) const {
  for (const FieldValue& fv : doc.entries()) {
    const FieldEntry& entry = schema_->get_field_entry(fv.field);
    const FieldType::Kind kind = entry.field_type.kind();
    // Text fields skip values of other kinds; fields that are not indexed take anything.
    if (kind == FieldType::Kind::Str || !entry.is_indexed()) continue;
    if (fv.value.kind() != value_kind_of(kind)) {
      return Error(VantrelError::schema_error(std::string("Expected a ") +
                                              term_type_name(term_type_of(kind)) + " for field " +
                                              debug_quote(entry.name)));
    }
  }
  return {};
}

Result<void> SegmentWriter::add_document(AddOperation operation) {
  const VantrelDocument& doc = operation.document;
  // The kind check and the fast-field check both come before any state changes, so a refused
  // document leaves max_doc_, the opstamps and the postings untouched.
  VANTREL_TRY(check_value_kinds(doc));
  // Checks its own numeric columns before recording anything.
  VANTREL_TRY(fast_fields_writer_->add_document_fast_values(doc));
  doc_opstamps_.push_back(operation.opstamp);
  // The new document's id is the count so far; max_doc_ moves only after the store succeeds.
  const uint32_t doc_id = max_doc_;
  index_document(doc_id, doc);
  VANTREL_TRY(from_io(serializer_.store_writer->store_document(doc, *schema_)));
  ++max_doc_;
  return {};
}

// Sorting indices rather than entries leaves the document unchanged for the store, and the stable
// sort keeps each field's values in document order.
void SegmentWriter::index_document(uint32_t doc_id, const VantrelDocument& doc) {
  const auto& entries = doc.entries();
  std::vector<uint32_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0u);
  // Zero or one entry needs no sort.
  if (order.size() >= 2) {
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return entries[a].field < entries[b].field; });
  }
  std::vector<const OwnedValue*> run;
  for (size_t start = 0; start < order.size();) {
    const Field field = entries[order[start]].field;
    size_t end = start;
    run.clear();
    // Collects one run: all values of `field`, in document order.
    while (end < order.size() && entries[order[end]].field == field) {
      run.push_back(&entries[order[end]].value);
      ++end;
    }
    start = end;

    const FieldEntry& entry = schema_->get_field_entry(field);
    // start already points past the run, so a skipped field is not visited again.
    if (!entry.is_indexed()) continue;
    const FieldType::Kind kind = entry.field_type.kind();
    PostingsWriter& postings = postings_writers_->get_for_field(field);
    // The term type and field are set once per run; only the value bytes change per token or
    // value.
    term_buffer_.clear_with_type(term_type_of(kind));
    term_buffer_.set_field(field);

    switch (kind) {
      case FieldType::Kind::Str: {
        // One position across all values of the field: with "x y" then "y z", x is at 0, y at 1, y
        // at 3 and z at 4, and the norm records 4 tokens.
        FieldPosition position;
        for (const OwnedValue* value : run) {
          VANTREL_ASSERT(term_buffer_.is_empty_value(), "assertion failed: term_buffer.is_empty()");
          // Values that are neither text nor pre-tokenized text are skipped, since
          // check_value_kinds lets any kind into a text field.
          if (const std::string* text = value->as_str()) {
            auto stream = analyzers_[field]->token_stream(*text);
            postings.index_token_stream(doc_id, *stream, term_buffer_, *ctx_, position);
          } else if (const PreTokenizedString* pre = value->as_pre_tok_str()) {
            PreTokenizedStream stream(*pre);
            postings.index_token_stream(doc_id, stream, term_buffer_, *ctx_, position);
          }
        }
        if (entry.has_fieldnorms()) {
          fieldnorms_writer_->fieldnorms_writer_record(doc_id, field, position.num_tokens);
        }
        break;
      }
      case FieldType::Kind::Facet: {
        // Each facet value gets a fresh FieldPosition, and no field norm is recorded for facets.
        Token token;
        for (const OwnedValue* value : run) {
          FieldPosition position;
          FacetTokenStream stream(value->as_facet()->encoded_str(), token);
          postings.index_token_stream(doc_id, stream, term_buffer_, *ctx_, position);
        }
        break;
      }
      case FieldType::Kind::JsonObject: {
        const auto& options = *entry.field_type.json_object_options();
        // The JSON indexing gets the field's analyzer, its expand-dots option and the shared path
        // writer.
        index_json_values(doc_id, run,
                          JsonIndexingTarget{*analyzers_[field], options.expand_dots_enabled,
                                             term_buffer_, postings, json_path_writer_, *ctx_});
        break;
      }
      case FieldType::Kind::Bytes:
      case FieldType::Kind::IpAddr: {
        for (const OwnedValue* value : run) {
          // The previous value's bytes are cut before appending, so each value forms its own term
          // at position 0.
          term_buffer_.truncate_value_bytes(0);
          if (const auto* bytes = value->as_bytes()) {
            term_buffer_.append_bytes(*bytes);
          } else {
            // A non-bytes value here is an IP address, the only other kind these two field types
            // accept after the kind check.
            term_buffer_.append_bytes(*value->as_ip_addr());
          }
          postings.record_term(doc_id, 0, term_buffer_.serialized_term(), *ctx_);
        }
        // The norm counts values, not tokens: 3 byte values give 3.
        if (entry.has_fieldnorms()) {
          fieldnorms_writer_->fieldnorms_writer_record(doc_id, field,
                                                       static_cast<uint32_t>(run.size()));
        }
        break;
      }
      default: {
        for (const OwnedValue* value : run) {
          // Each value becomes one term at position 0, through its u64 image.
          term_buffer_.set_u64(mapped_fast_value(*value));
          postings.record_term(doc_id, 0, term_buffer_.serialized_term(), *ctx_);
        }
        if (entry.has_fieldnorms()) {
          fieldnorms_writer_->fieldnorms_writer_record(doc_id, field,
                                                       static_cast<uint32_t>(run.size()));
        }
        break;
      }
    }
    // Empties the value after every run, which the assertion in the text branch relies on for the
    // next run.
    term_buffer_.truncate_value_bytes(0);
  }
}

}  // namespace vantrel
