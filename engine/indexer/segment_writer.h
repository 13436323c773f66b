// `SegmentWriter`: one segment under construction in memory. The indexing worker creates it with
// its memory budget (`new_segment_writer`), adds documents to it one at a time, watches
// `mem_usage` to decide when the segment is complete, and then turns it into the segment's files
// with `finalize_segment`, which gives back the documents' opstamps for the deletes step.
//
// A document's values go to the fast-field columns, to the inverted index (terms in the term
// table, token counts in the field norms) and to the document store. Every value's kind is
// checked before anything is recorded, so a refused document leaves the writer as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/core/result.h"
#include "engine/fastfield/fast_fields_writer.h"
#include "engine/fieldnorm/fieldnorms_writer.h"
#include "engine/index/index.h"
#include "engine/indexer/operation.h"
#include "engine/indexer/segment_serializer.h"
#include "engine/postings/indexing_context.h"
#include "engine/postings/postings_writer.h"
#include "engine/schema/json_path.h"
#include "engine/schema/term.h"
#include "engine/tokenizer/analyzer.h"

namespace vantrel {

class SegmentWriter {
 public:
  SegmentWriter(SegmentWriter&&) noexcept = default;
  SegmentWriter& operator=(SegmentWriter&&) noexcept = default;

  // `segment_writer_add_document`: the document becomes document `max_doc()`. A value of the
  // wrong kind for an indexed non-text field (or a non-object in a JSON field) is the SchemaError
  // "Expected a {} for field {}" and nothing is recorded; a failure after the checks (the store)
  // leaves the segment to be abandoned.
  Result<void> add_document(AddOperation operation);

  // `segment_writer_mem_usage`: allocated capacity of the term table, both arenas, the field
  // norms, the fast-field columns and the document store's current block.
  size_t mem_usage() const;

  uint32_t max_doc() const { return max_doc_; }
  const Segment& segment() const { return serializer_.segment; }
  // The size of the term table, fixed at creation.
  size_t term_table_num_slots() const { return ctx_->term_index.num_slots(); }

 private:
  friend Result<SegmentWriter> new_segment_writer(size_t memory_budget, Segment segment);
  friend Result<std::vector<Opstamp>> finalize_segment(SegmentWriter writer);

  SegmentWriter(SegmentSerializer serializer, FastFieldsWriter fast_fields, size_t table_slots);

  Result<void> check_value_kinds(const VantrelDocument& doc) const;
  void index_document(uint32_t doc_id, const VantrelDocument& doc);

  uint32_t max_doc_ = 0;
  std::vector<Opstamp> doc_opstamps_;
  SchemaPtr schema_;
  // Behind pointers so that the writer moves without moving the arenas and the borrowed sinks.
  std::unique_ptr<IndexingContext> ctx_;
  std::unique_ptr<PerFieldPostingsWriter> postings_writers_;
  std::vector<std::unique_ptr<Analyzer>> analyzers_;
  std::unique_ptr<FieldNormsWriter> fieldnorms_writer_;
  std::unique_ptr<FastFieldsWriter> fast_fields_writer_;
  Term term_buffer_;
  JsonPathWriter json_path_writer_;
  SegmentSerializer serializer_;
};

// The term table size for a per-thread memory budget: the largest 2^p, 10 <= p <= 19, whose
// slots (8 bytes each) take less than a third of the budget; none when the budget is too small.
std::optional<size_t> term_table_num_slots(size_t memory_budget);

// `new_segment_writer`: opens the segment's files and builds the in-memory writers.
Result<SegmentWriter> new_segment_writer(size_t memory_budget, Segment segment);

// `finalize_segment`: writes the field norms, postings and term dictionaries, fast fields and
// (for a sorted index) the sorted document store, closes every file, and returns the documents'
// opstamps by the segment's document ids: for a sorted index, opstamp d is that of the document
// written as d, not of the d-th one added. All of the writer's memory is released either way.
Result<std::vector<Opstamp>> finalize_segment(SegmentWriter writer);

}  // namespace vantrel
