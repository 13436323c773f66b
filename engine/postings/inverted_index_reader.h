// `InvertedIndexReader`: one field of one segment as readers see it: the field's term dictionary,
// its postings (the ".idx" section after the u64 total token count) and positions (".pos"
// section), the field's record option and its total token count (for BM25's average length).
// Segment readers build one per field on demand and share it; it is immutable.
//
// A `TermInfo` comes from the dictionary of the same file set, but its ranges are still checked
// against the sections before any byte is read (DataCorrupted when they do not fit).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "engine/common/file_slice.h"
#include "engine/core/result.h"
#include "engine/directory/composite_file.h"
#include "engine/postings/block_segment_postings.h"
#include "engine/postings/doc_id.h"
#include "engine/postings/segment_postings.h"
#include "engine/schema/field_type.h"
#include "engine/schema/schema.h"
#include "engine/schema/term.h"
#include "engine/termdict/term_dictionary.h"
#include "engine/termdict/term_info.h"

namespace vantrel {

class InvertedIndexReader {
 public:
  // `max_doc` bounds every doc id the postings may hold.
  InvertedIndexReader(TermDictionary termdict, FileSlice postings, FileSlice positions,
                      RecordOption record_option, uint64_t total_num_tokens,
                      DocId max_doc = DOCSET_END);

  // A reader without terms.
  static std::shared_ptr<InvertedIndexReader> empty(RecordOption record_option);

  // Opens a field from its three sections: the whole ".term" section (dictionary type checked),
  // the whole ".idx" section (its first 8 bytes are the total token count) and the ".pos"
  // section.
  static Result<std::shared_ptr<InvertedIndexReader>> open(const FileSlice& term_section,
                                                           const FileSlice& postings_section,
                                                           const FileSlice& positions_section,
                                                           RecordOption record_option,
                                                           DocId max_doc = DOCSET_END);

  const TermDictionary& terms() const { return termdict_; }
  RecordOption record_option() const { return record_option_; }
  uint64_t total_num_tokens() const { return total_num_tokens_; }
  DocId max_doc() const { return max_doc_; }
  const FileSlice& postings_file_slice() const { return postings_; }
  const FileSlice& positions_file_slice() const { return positions_; }

  // The term's info; the key is the term's bytes after its 5-byte header.
  Result<std::optional<TermInfo>> get_term_info(const Term& term) const;
  Result<std::optional<TermInfo>> get_term_info(std::span<const uint8_t> key) const;

  Result<BlockSegmentPostings> read_block_postings_from_terminfo(const TermInfo& info,
                                                                 RecordOption requested) const;
  Result<SegmentPostings> read_postings_from_terminfo(const TermInfo& info,
                                                      RecordOption requested) const;
  // The term's postings, or nothing when the field lacks the term.
  Result<std::optional<SegmentPostings>> read_postings(const Term& term,
                                                       RecordOption requested) const;
  Result<std::optional<uint32_t>> doc_freq(const Term& term) const;

 private:
  TermDictionary termdict_;
  FileSlice postings_;
  FileSlice positions_;
  RecordOption record_option_;
  uint64_t total_num_tokens_;
  DocId max_doc_;
};

// How the field's postings are read: the record option of text and JSON fields with indexing
// options, Basic for facets and other indexed fields; nothing when the field is not indexed.
std::optional<RecordOption> field_postings_record_option(const FieldEntry& entry);

// Steps shared by segment readers: opens `field` from a segment's ".term", ".idx" and ".pos"
// composite files. A field that is not indexed gives an empty Basic reader; an indexed field
// without a postings section an empty reader with its record option. A missing term dictionary
// or positions section is DataCorrupted ("Failed to open field ...'s term dictionary in the
// composite file. Has the schema been modified?").
Result<std::shared_ptr<InvertedIndexReader>> open_inverted_index_for_field(
    const Schema& schema, Field field, const CompositeFile& termdict_file,
    const CompositeFile& postings_file, const CompositeFile& positions_file, DocId max_doc);

}  // namespace vantrel
