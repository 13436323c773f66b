// The postings serializer: writes a segment's inverted index into three composite files with one
// section per field: ".term" (the term dictionary), ".idx" (doc ids, term frequencies and skip
// data) and ".pos" (positions). Segment finalization and the segment merger feed it field by
// field, term by term in increasing byte order, document by document in increasing id order.
//
// ".idx" section of a field: u64 LE total token count, then per term
//   [VInt skip length][skip entries]   only when doc_freq >= 128, one entry per full block
//   [full blocks]                      128 doc deltas (minus one) bit-packed, then 128 tf − 1
//   [tail]                             < 128 docs as VInt plain deltas, then their VInt tfs
// Skip entry: u32 last doc, u8 doc width | 0x40, and with frequencies u8 tf width, [u32 tf sum
// when positions are recorded], u8 block-max fieldnorm id, u8 block-max tf (5, 8 or 12 bytes).
// ".pos" section: per term [VInt n][n width bytes][n packed blocks of 128 deltas][VInt tail].
// `TermInfo` ranges count from the byte after the u64 (".idx") or the section start (".pos").
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/writer.h"
#include "engine/core/result.h"
#include "engine/directory/composite_file.h"
#include "engine/fieldnorm/fieldnorm_reader.h"
#include "engine/postings/block_max.h"
#include "engine/postings/doc_id.h"
#include "engine/schema/field_type.h"
#include "engine/schema/schema.h"
#include "engine/termdict/term_dictionary.h"
#include "engine/termdict/term_info.h"

namespace vantrel {

// Collects a term's position deltas in blocks of 128 (blocks span documents) and writes the
// term's positions into the field's ".pos" section when the term closes.
class PositionsWriter {
 public:
  explicit PositionsWriter(Write& section) : out_(section) {}

  void write_positions_delta(std::span<const uint32_t> deltas);
  // Writes the term's positions; the byte count then includes them.
  IoResult<void> close_term();
  IoResult<void> flush() { return out_.flush(); }
  uint64_t written_bytes() const { return out_.written_bytes(); }

 private:
  void write_block();

  CountingWriter out_;
  std::array<uint32_t, POSTINGS_BLOCK_LEN> block_{};
  size_t block_len_ = 0;
  std::vector<uint8_t> widths_;
  std::vector<uint8_t> buffer_;
};

// Writes one field. Create through `PostingsSerializer::new_field`; calls go
// new_term, write_doc × doc_freq, close_term, ... then close once.
class FieldPostingsSerializer {
 public:
  FieldPostingsSerializer(Write& terms, Write& postings, Write* positions,
                          RecordOption record_option, uint64_t total_num_tokens,
                          std::optional<FieldNormReader> fieldnorm_reader);
  FieldPostingsSerializer(FieldPostingsSerializer&&) = default;

  // Opens a term (its bytes without the 5-byte header). `term_doc_freq` is the caller's count of
  // its documents; `record_term_freq` whether the caller has term frequencies for it. A key not
  // greater than the previous one is an I/O error of the term dictionary.
  Result<void> new_term(std::span<const uint8_t> term, uint32_t term_doc_freq,
                        bool record_term_freq);
  // The next document of the open term, with its term frequency and position deltas (the first
  // is the position itself). When the field records positions, deltas.size() must equal
  // term_freq.
  void write_doc(DocId doc, uint32_t term_freq, std::span<const uint32_t> position_deltas);
  // Writes the open term's postings and positions and records its `TermInfo`. Nothing happens
  // when no term is open.
  Result<void> close_term();
  // Closes the open term and finishes the field's term dictionary.
  Result<void> close();

  RecordOption record_option() const { return record_option_; }

 private:
  void write_block();

  TermDictionaryBuilder term_dictionary_builder_;
  CountingWriter postings_out_;
  std::optional<PositionsWriter> positions_writer_;
  RecordOption record_option_;
  std::optional<FieldNormReader> fieldnorm_reader_;
  float average_fieldnorm_ = 0.0f;
  // Built on the first term that carries block-max data; depends only on the field.
  std::optional<Bm25Cache> bm25_cache_;
  bool term_has_block_max_ = false;

  // The open term.
  bool term_open_ = false;
  bool term_has_freq_ = false;
  TermInfo current_term_info_;
  std::array<uint32_t, POSTINGS_BLOCK_LEN> block_docs_{};
  std::array<uint32_t, POSTINGS_BLOCK_LEN> block_freqs_{};
  size_t block_len_ = 0;
  DocId last_doc_in_previous_block_ = 0;
  std::vector<uint8_t> skip_buffer_;
  std::vector<uint8_t> postings_buffer_;
};

// The three composite files of a segment's inverted index. Sections are taken one field at a
// time; the serializer must stay in place while a `FieldPostingsSerializer` is alive.
class PostingsSerializer {
 public:
  PostingsSerializer(CompositeFileWriter terms, CompositeFileWriter postings,
                     CompositeFileWriter positions, SchemaPtr schema);

  // Opens the field's sections, writes its total token count and starts its term dictionary.
  // The block-max data of the field's terms is computed with `fieldnorm_reader` when given.
  // A field may be opened only once.
  Result<FieldPostingsSerializer> new_field(Field field, uint64_t total_num_tokens,
                                            std::optional<FieldNormReader> fieldnorm_reader);

  // Closes the terms, postings and positions files, in this order.
  Result<void> close();

 private:
  CompositeFileWriter terms_;
  CompositeFileWriter postings_;
  CompositeFileWriter positions_;
  SchemaPtr schema_;
};

}  // namespace vantrel
