// Opening a field's inverted index and its postings; see inverted_index_reader.h.
#include "engine/postings/inverted_index_reader.h"

#include <algorithm>

#include "engine/common/endian.h"
#include "engine/common/texts.h"

namespace vantrel {

namespace {

VantrelError corrupted(std::string comment) {
  // Wraps the message as a DataCorrupted error that carries only that comment.
  return VantrelError::data_corrupted(DataCorruption::comment_only(std::move(comment)));
}

bool range_fits(const TermInfo::Range& range, size_t len) {
  // An empty range (start == end) fits. With len 100, [10,100] fits, while [10,101] and the
  // backward [20,10] do not.
  return range.start <= range.end && range.end <= len;
}

}  // namespace

InvertedIndexReader::InvertedIndexReader(TermDictionary termdict, FileSlice postings,
                                         FileSlice positions, RecordOption record_option,
                                         uint64_t total_num_tokens, DocId max_doc)
    : termdict_(std::move(termdict)),
      postings_(std::move(postings)),
      positions_(std::move(positions)),
      record_option_(record_option),
      total_num_tokens_(total_num_tokens),
      max_doc_(max_doc) {}

std::shared_ptr<InvertedIndexReader> InvertedIndexReader::empty(RecordOption record_option) {
  // No terms, empty sections and zero tokens; max_doc keeps its DOCSET_END default.
  return std::make_shared<InvertedIndexReader>(TermDictionary::empty(), FileSlice::empty(),
                                               FileSlice::empty(), record_option, 0);
}

Result<std::shared_ptr<InvertedIndexReader>> InvertedIndexReader::open(
    const FileSlice& term_section, const FileSlice& postings_section,
    const FileSlice& positions_section, RecordOption record_option, DocId max_doc) {
  auto termdict = TermDictionary::open_section(term_section);
  // The dictionary is opened first, and its error is passed on unchanged.
  if (!termdict) return Error(std::move(termdict.error()));
  // The postings section must at least hold the 8-byte token count. A shorter one is an
  // UnexpectedEof I/O error, reported before any split or read.
  if (postings_section.len() < 8) {
    return Error(VantrelError::io(
        IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer")));
  }
  // The remaining slice is what term ranges index into, so postings offsets count from just after
  // the 8-byte header.
  auto [head, postings] = postings_section.split(8);
  auto head_bytes = head.read_bytes();
  if (!head_bytes) return Error(VantrelError::io(head_bytes.error()));
  const uint64_t total_num_tokens = read_le<uint64_t>(head_bytes->data());
  return std::make_shared<InvertedIndexReader>(std::move(*termdict), postings, positions_section,
                                               record_option, total_num_tokens, max_doc);
}

Result<std::optional<TermInfo>> InvertedIndexReader::get_term_info(const Term& term) const {
  return get_term_info(term.serialized_value_bytes());
}

Result<std::optional<TermInfo>> InvertedIndexReader::get_term_info(
    std::span<const uint8_t> key) const {
  return termdict_.get(key);
}

Result<BlockSegmentPostings> InvertedIndexReader::read_block_postings_from_terminfo(
    const TermInfo& info, RecordOption requested) const {
  // The range is checked against the slice before any read, so a bad TermInfo gives DataCorrupted
  // instead of a read outside the section.
  if (!range_fits(info.postings_range, postings_.len())) {
    return Error(corrupted("Term postings range outside the postings section"));
  }
  auto bytes = postings_.read_bytes_slice(static_cast<size_t>(info.postings_range.start),
                                          static_cast<size_t>(info.postings_range.end));
  if (!bytes) return Error(VantrelError::io(bytes.error()));
  // The field's own option tells the postings what was written, and the lesser of the two options
  // tells it what to decode.
  return BlockSegmentPostings::open(info.doc_freq, std::move(*bytes), record_option_,
                                    std::min(requested, record_option_), max_doc_);
}

Result<SegmentPostings> InvertedIndexReader::read_postings_from_terminfo(
    const TermInfo& info, RecordOption requested) const {
  // This takes the lesser option in the enum's order. Positions are opened only when the field
  // recorded them and the caller asked for them.
  const RecordOption effective = std::min(requested, record_option_);
  auto block_postings = read_block_postings_from_terminfo(info, effective);
  if (!block_postings) return Error(std::move(block_postings.error()));
  std::optional<PositionReader> position_reader;
  // Below positions, the positions range is neither checked nor read, and the postings get no
  // position reader.
  if (effective == RecordOption::WithFreqsAndPositions) {
    if (!range_fits(info.positions_range, positions_.len())) {
      return Error(corrupted("Term positions range outside the positions section"));
    }
    auto bytes = positions_.read_bytes_slice(static_cast<size_t>(info.positions_range.start),
                                             static_cast<size_t>(info.positions_range.end));
    if (!bytes) return Error(VantrelError::io(bytes.error()));
    // A position count or widths that cannot be read fail the whole call, not just the cursor.
    auto reader = PositionReader::open(std::move(*bytes));
    if (!reader) return Error(std::move(reader.error()));
    position_reader = std::move(*reader);
  }
  return SegmentPostings(std::move(*block_postings), std::move(position_reader));
}

Result<std::optional<SegmentPostings>> InvertedIndexReader::read_postings(
    const Term& term, RecordOption requested) const {
  auto info = get_term_info(term);
  if (!info) return Error(std::move(info.error()));
  if (!*info) return std::optional<SegmentPostings>();
  auto postings = read_postings_from_terminfo(**info, requested);
  if (!postings) return Error(std::move(postings.error()));
  return std::optional<SegmentPostings>(std::move(*postings));
}

// This answers from the term info alone; no postings bytes are read.
Result<std::optional<uint32_t>> InvertedIndexReader::doc_freq(const Term& term) const {
  auto info = get_term_info(term);
  if (!info) return Error(std::move(info.error()));
  if (!*info) return std::optional<uint32_t>();
  return std::optional<uint32_t>((*info)->doc_freq);
}

std::optional<RecordOption> field_postings_record_option(const FieldEntry& entry) {
  return entry.field_type.index_record_option();
}

Result<std::shared_ptr<InvertedIndexReader>> open_inverted_index_for_field(
    const Schema& schema, Field field, const CompositeFile& termdict_file,
    const CompositeFile& postings_file, const CompositeFile& positions_file, DocId max_doc) {
  const FieldEntry& entry = schema.get_field_entry(field);
  const std::optional<RecordOption> record_option = field_postings_record_option(entry);
  // A field without a record option is not indexed and gets an empty Basic reader; the composite
  // files are not consulted.
  if (!record_option) return InvertedIndexReader::empty(RecordOption::Basic);
  std::optional<FileSlice> postings = postings_file.open_read(field);
  // The postings section is looked up before the others. Without it, the result is an empty
  // reader, even if the dictionary or positions are missing.
  if (!postings) return InvertedIndexReader::empty(*record_option);
  std::optional<FileSlice> terms = termdict_file.open_read(field);
  if (!terms) {
    return Error(corrupted("Failed to open field " + debug_quote(entry.name) +
                           "'s term dictionary in the composite file. Has the schema been "
                           "modified?"));
  }
  std::optional<FileSlice> positions = positions_file.open_read(field);
  if (!positions) {
    return Error(corrupted("Failed to open field " + debug_quote(entry.name) +
                           "'s positions in the composite file. Has the schema been modified?"));
  }
  // max_doc travels on to every postings opened from this reader and bounds their doc ids.
  return InvertedIndexReader::open(*terms, *postings, *positions, *record_option, max_doc);
}

}  // namespace vantrel
