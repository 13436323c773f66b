// Postings writers; see postings_writer.h.
#include "engine/postings/postings_writer.h"

#include <algorithm>
#include <vector>

#include "engine/common/panic.h"

namespace vantrel {

namespace {

// Upserts the recorder stored under `term` with a hash the caller computed; the table passes the
// current recorder (empty on a term's first occurrence) to `R::record`, which appends to
// `ctx.arena` and returns the recorder to store back.
template <class R>
void upsert_hashed(std::span<const uint8_t> term, uint32_t hash, DocId doc, uint32_t position,
                   IndexingContext& ctx) {
  ctx.term_index.arena_hash_upsert_hashed<R>(term, hash, [&](std::optional<R> existing) {
    return R::record(existing, doc, position, ctx.arena);
  });
}

template <class R>
void upsert(std::span<const uint8_t> term, DocId doc, uint32_t position, IndexingContext& ctx) {
  // Hashes the full key, header included, as `index_tokens` does, so both paths reach the same
  // slot.
  upsert_hashed<R>(term, murmurhash2(term), doc, position, ctx);
}

template <class R>
Result<void> serialize_term(std::span<const uint8_t> term_bytes, uint32_t recorder_addr,
                            std::span<const DocId> old_to_new, const IndexingContext& ctx,
                            FieldPostingsSerializer& serializer, RecorderBuffers& buffers) {
  // The recorder sits in the term table's arena; the occurrence list it refers to is in
  // `ctx.arena`, which `serialize` reads.
  const R recorder = ctx.term_index.arena().read<R>(recorder_addr);
  // The term entry is opened with its document frequency before any postings are written, and
  // closed after them.
  VANTREL_TRY(serializer.new_term(term_bytes, recorder.term_doc_freq(), R::kHasTermFreq));
  VANTREL_TRY(recorder.serialize(ctx.arena, old_to_new, serializer, buffers));
  return serializer.close_term();
}

// Records every token of a value with `record(position, term, hash)`; shared by both writer
// kinds. The term table is large and its slots are reached at random, so each token is recorded
// one step late: its slot is prefetched while the next token is produced.
template <class Record>
void index_tokens(TokenStream& stream, Term& term_buffer, FieldPosition& field_position,
                  const IndexingContext& ctx, Record&& record) {
  // Bytes after the header shared by every token's term (for JSON, path id and type code); only
  // what follows them is replaced per token.
  const size_t path_len = term_buffer.serialized_term().size() - Term::kHeaderLen;
  uint32_t end = field_position.end_position;
  uint32_t num_tokens = 0;
  // The token waiting to be recorded: its term bytes, start position and hash.
  std::vector<uint8_t> pending;
  uint32_t pending_start = 0;
  uint32_t pending_hash = 0;
  bool has_pending = false;
  while (stream.advance()) {
    const Token& token = stream.current_token();
    // Over-long tokens are dropped uncounted, and later tokens' positions are not shifted to close
    // the gap.
    if (token.text.size() > kMaxTokenLen) continue;
    term_buffer.truncate_value_bytes(path_len);
    term_buffer.append_text(token.text);
    // Offsets this value's positions by where the field's previous value in the document ended.
    const uint32_t start = field_position.end_position + static_cast<uint32_t>(token.position);
    // `end` is the furthest position covered; e.g. a last token at 3 of length 1 gives 4, and
    // `end_position` then becomes 5.
    end = std::max(end, start + static_cast<uint32_t>(token.position_length));
    const std::span<const uint8_t> term = term_buffer.serialized_term();
    const uint32_t hash = murmurhash2(term);
    // Prefetch now, upsert one iteration later, so the slot's memory load overlaps producing the
    // next token.
    ctx.term_index.prefetch_slot(hash);
    // Records the previous token from `pending`, since `term_buffer` has been rewritten by now.
    if (has_pending) record(pending_start, std::span<const uint8_t>(pending), pending_hash);
    // `term` views `term_buffer`, which the next token overwrites, so its bytes are copied.
    pending.assign(term.begin(), term.end());
    pending_start = start;
    pending_hash = hash;
    has_pending = true;
    ++num_tokens;
  }
  // The last token has no successor, so it is recorded after the loop.
  if (has_pending) record(pending_start, std::span<const uint8_t>(pending), pending_hash);
  // One position of gap between successive values of the field in a document.
  field_position.end_position = end + 1;
  // Only kept tokens count; an empty stream still moves `end_position` forward by one, since `end`
  // starts at its old value.
  field_position.num_tokens += num_tokens;
  term_buffer.truncate_value_bytes(path_len);
}

}  // namespace

// ---- RecorderPostingsWriter ----

template <class R>
void RecorderPostingsWriter<R>::record_term(DocId doc, uint32_t position,
                                            std::span<const uint8_t> term, IndexingContext& ctx) {
  // Counts every occurrence, including repeats within one document that `BasicRecorder` does not
  // store.
  ++total_num_tokens_;
  upsert<R>(term, doc, position, ctx);
}

template <class R>
Result<void> RecorderPostingsWriter<R>::serialize_postings(
    std::span<const TermToSerialize> terms, std::span<const std::string> /*ordered_id_to_path*/,
    std::span<const DocId> old_to_new, const IndexingContext& ctx,
    FieldPostingsSerializer& serializer) {
  // One buffer set reused across terms; each recorder's `serialize` clears it first.
  RecorderBuffers buffers;
  for (const TermToSerialize& term : terms) {
    VANTREL_TRY(serialize_term<R>(term.value_bytes, term.recorder_addr, old_to_new, ctx, serializer,
                                  buffers));
  }
  return {};
}

template <class R>
void RecorderPostingsWriter<R>::index_token_stream(DocId doc, TokenStream& stream,
                                                   Term& term_buffer, IndexingContext& ctx,
                                                   FieldPosition& field_position) {
  index_tokens(stream, term_buffer, field_position, ctx,
               [&](uint32_t position, std::span<const uint8_t> term, uint32_t hash) {
                 // Reuses the hash already computed for the prefetch.
                 ++total_num_tokens_;
                 upsert_hashed<R>(term, hash, doc, position, ctx);
               });
}

// ---- JsonPostingsWriter ----

template <class R>
void JsonPostingsWriter<R>::record_term(DocId doc, uint32_t position, std::span<const uint8_t> term,
                                        IndexingContext& ctx) {
  ++non_str_num_tokens_;
  // Non-text leaves always use `BasicRecorder`, whatever R is; `serialize_postings` reads them
  // back with the same type.
  upsert<BasicRecorder>(term, doc, position, ctx);
}

template <class R>
void JsonPostingsWriter<R>::index_token_stream(DocId doc, TokenStream& stream, Term& term_buffer,
                                               IndexingContext& ctx,
                                               FieldPosition& field_position) {
  index_tokens(stream, term_buffer, field_position, ctx,
               [&](uint32_t position, std::span<const uint8_t> term, uint32_t hash) {
                 ++str_num_tokens_;
                 upsert_hashed<R>(term, hash, doc, position, ctx);
               });
}

template <class R>
Result<void> JsonPostingsWriter<R>::serialize_postings(
    std::span<const TermToSerialize> terms, std::span<const std::string> ordered_id_to_path,
    std::span<const DocId> old_to_new, const IndexingContext& ctx,
    FieldPostingsSerializer& serializer) {
  RecorderBuffers buffers;
  // The header's 5 bytes stay in front so that term bytes start at the same offset as in the
  // table; what the dictionary receives is path, 0, type code, value.
  std::vector<uint8_t> buffer = {0, 0, 0, 0, 'j'};
  // Offset past the path text and its 0 terminator, where the value bytes go.
  size_t path_end = buffer.size();
  // Empty, so the first term always builds its path text, even with path id 0.
  std::optional<uint32_t> previous_path;
  for (const TermToSerialize& term : terms) {
    // Terms arrive grouped by path, so the path text is rebuilt only when the id changes.
    if (previous_path != term.ordered_path_id) {
      buffer.resize(Term::kHeaderLen);
      for (char c : ordered_id_to_path[term.ordered_path_id]) {
        // A zero byte would look like the terminator, so it becomes '0'; paths are ranked by this
        // written form, which keeps the dictionary keys sorted.
        buffer.push_back(c == '\0' ? '0' : static_cast<uint8_t>(c));
      }
      buffer.push_back(0);
      path_end = buffer.size();
      previous_path = term.ordered_path_id;
    }
    buffer.resize(path_end);
    buffer.insert(buffer.end(), term.value_bytes.begin(), term.value_bytes.end());
    // An empty value has no type code and fails the assertion.
    const uint8_t type_code = term.value_bytes.empty() ? 0 : term.value_bytes.front();
    VANTREL_ASSERT(type_code >= 'b' && type_code <= 'u', "The term has an invalid type code");
    const std::span<const uint8_t> term_bytes =
        std::span<const uint8_t>(buffer).subspan(Term::kHeaderLen);
    // Text leaves ('s') were recorded by `index_token_stream` with R, and every other type by
    // `record_term` with `BasicRecorder`.
    if (type_code == 's') {
      VANTREL_TRY(
          serialize_term<R>(term_bytes, term.recorder_addr, old_to_new, ctx, serializer, buffers));
    } else {
      VANTREL_TRY(serialize_term<BasicRecorder>(term_bytes, term.recorder_addr, old_to_new, ctx,
                                                serializer, buffers));
    }
  }
  return {};
}

// Explicit instantiations for each recorder `writer_for` can pick, so the member definitions in
// this file link.
template class RecorderPostingsWriter<BasicRecorder>;
template class RecorderPostingsWriter<FreqRecorder>;
template class RecorderPostingsWriter<FreqAndPositionRecorder>;
template class JsonPostingsWriter<BasicRecorder>;
template class JsonPostingsWriter<FreqRecorder>;
template class JsonPostingsWriter<FreqAndPositionRecorder>;

// ---- PerFieldPostingsWriter ----

namespace {

template <template <class> class W>
std::unique_ptr<PostingsWriter> writer_for(std::optional<RecordOption> record) {
  // A field without indexing options gets `BasicRecorder`.
  switch (record.value_or(RecordOption::Basic)) {
    case RecordOption::Basic:
      return std::make_unique<W<BasicRecorder>>();
    case RecordOption::WithFreqs:
      return std::make_unique<W<FreqRecorder>>();
    case RecordOption::WithFreqsAndPositions:
      return std::make_unique<W<FreqAndPositionRecorder>>();
  }
  return std::make_unique<W<BasicRecorder>>();
}

}  // namespace

PerFieldPostingsWriter::PerFieldPostingsWriter(const Schema& schema) {
  // One writer per schema entry, in `schema.fields()` order, which is the index `get_for_field`
  // uses.
  for (const FieldEntry& entry : schema.fields()) {
    const FieldType& type = entry.field_type;
    if (const TextOptions* text = type.text_options()) {
      writers_.push_back(writer_for<RecorderPostingsWriter>(
          text->indexing ? std::optional(text->indexing->record) : std::nullopt));
    } else if (const JsonObjectOptions* json = type.json_object_options()) {
      writers_.push_back(writer_for<JsonPostingsWriter>(
          json->indexing ? std::optional(json->indexing->record) : std::nullopt));
    } else {
      // Fields that are neither text nor JSON object record documents only.
      writers_.push_back(std::make_unique<RecorderPostingsWriter<BasicRecorder>>());
    }
  }
}

}  // namespace vantrel
