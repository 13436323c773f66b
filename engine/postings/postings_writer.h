// Postings writers: one per schema field, recording the field's term occurrences into the
// segment's `IndexingContext` while documents are added, and serialising them field by field at
// finalization. `RecorderPostingsWriter<R>` serves every field but JSON objects; a
// `JsonPostingsWriter<R>` records text leaves with R and every other leaf with `BasicRecorder`,
// and writes path texts in place of the segment-local path ids.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/core/result.h"
#include "engine/postings/doc_id.h"
#include "engine/postings/indexing_context.h"
#include "engine/postings/postings_serializer.h"
#include "engine/postings/recorder.h"
#include "engine/schema/schema.h"
#include "engine/schema/term.h"
#include "engine/tokenizer/token_stream.h"

namespace vantrel {

// Tokens longer than this are dropped while indexing (they would not fit a term table key).
inline constexpr size_t kMaxTokenLen = 65530;

// Where the next value of a field starts within one document.
struct FieldPosition {
  uint32_t num_tokens = 0;
  uint32_t end_position = 0;
};

// One term handed to `serialize_postings`, in term order.
struct TermToSerialize {
  // The term table key without its 5-byte header, and for JSON fields without the 4-byte path
  // id either (so: type code and value).
  std::span<const uint8_t> value_bytes;
  // The path's rank among the segment's paths (JSON fields), else 0.
  uint32_t ordered_path_id = 0;
  // Arena address of the recorder in the term table's arena.
  uint32_t recorder_addr = 0;
};

class PostingsWriter {
 public:
  virtual ~PostingsWriter() = default;

  // Records one occurrence. `term` is the full table key (header included).
  virtual void record_term(DocId doc, uint32_t position, std::span<const uint8_t> term,
                           IndexingContext& ctx) = 0;
  // Writes the field's terms, given in term order, to `serializer`. `ordered_id_to_path` holds
  // the JSON path texts by ordered id; `old_to_new` renumbers documents (empty: none).
  virtual Result<void> serialize_postings(std::span<const TermToSerialize> terms,
                                          std::span<const std::string> ordered_id_to_path,
                                          std::span<const DocId> old_to_new,
                                          const IndexingContext& ctx,
                                          FieldPostingsSerializer& serializer) = 0;
  // Records every token of a text value. `term_buffer` holds the 5-byte header and, for JSON
  // fields, the path part; it is left that way.
  virtual void index_token_stream(DocId doc, TokenStream& stream, Term& term_buffer,
                                  IndexingContext& ctx, FieldPosition& field_position) = 0;
  // Occurrences recorded so far: the field's total token count.
  virtual uint64_t total_token_count() const = 0;
};

template <class R>
class RecorderPostingsWriter final : public PostingsWriter {
 public:
  void record_term(DocId doc, uint32_t position, std::span<const uint8_t> term,
                   IndexingContext& ctx) override;
  Result<void> serialize_postings(std::span<const TermToSerialize> terms,
                                  std::span<const std::string> ordered_id_to_path,
                                  std::span<const DocId> old_to_new, const IndexingContext& ctx,
                                  FieldPostingsSerializer& serializer) override;
  void index_token_stream(DocId doc, TokenStream& stream, Term& term_buffer, IndexingContext& ctx,
                          FieldPosition& field_position) override;
  uint64_t total_token_count() const override { return total_num_tokens_; }

 private:
  uint64_t total_num_tokens_ = 0;
};

template <class R>
class JsonPostingsWriter final : public PostingsWriter {
 public:
  // Non-text leaves (numbers, dates, booleans ...), always with `BasicRecorder`.
  void record_term(DocId doc, uint32_t position, std::span<const uint8_t> term,
                   IndexingContext& ctx) override;
  Result<void> serialize_postings(std::span<const TermToSerialize> terms,
                                  std::span<const std::string> ordered_id_to_path,
                                  std::span<const DocId> old_to_new, const IndexingContext& ctx,
                                  FieldPostingsSerializer& serializer) override;
  // Text leaves, with R.
  void index_token_stream(DocId doc, TokenStream& stream, Term& term_buffer, IndexingContext& ctx,
                          FieldPosition& field_position) override;
  uint64_t total_token_count() const override { return str_num_tokens_ + non_str_num_tokens_; }

 private:
  uint64_t str_num_tokens_ = 0;
  uint64_t non_str_num_tokens_ = 0;
};

// One postings writer per schema field, by field number.
class PerFieldPostingsWriter {
 public:
  explicit PerFieldPostingsWriter(const Schema& schema);

  PostingsWriter& get_for_field(Field field) { return *writers_[field]; }
  const PostingsWriter& get_for_field(Field field) const { return *writers_[field]; }

 private:
  std::vector<std::unique_ptr<PostingsWriter>> writers_;
};

}  // namespace vantrel
