// The shared parts of queries and weights; see query.h.
#include "engine/query/query.h"

#include <fmt/format.h>

#include <array>

namespace vantrel {

// Doubled braces print literal braces.
std::string DocAddress::debug() const {
  return fmt::format("DocAddress {{ segment_ord: {}, doc_id: {} }}", segment_ord, doc_id);
}

VantrelError building_stopped() { return VantrelError::internal_error("the search was stopped"); }

VantrelError document_does_not_match(DocId doc) {
  return VantrelError::invalid_argument(fmt::format("Document #({}) does not match", doc));
}

// Sums the field over every segment. The first segment whose inverted index fails ends the sum
// with that error.
Result<uint64_t> SearcherView::total_num_tokens(Field field) const {
  uint64_t total = 0;
  for (const auto& reader : segment_readers()) {
    auto inverted = reader->inverted_index(field);
    if (!inverted) return Error(std::move(inverted.error()));
    total += (*inverted)->total_num_tokens();
  }
  return total;
}

// max_doc counts deleted documents too, which matches the statistic's contract; it cannot fail.
Result<uint64_t> SearcherView::total_num_docs() const {
  uint64_t total = 0;
  for (const auto& reader : segment_readers()) total += reader->max_doc();
  return total;
}

// A segment without the term adds nothing. A failed lookup returns its error instead of a partial
// total.
Result<uint64_t> SearcherView::doc_freq(const Term& term) const {
  uint64_t total = 0;
  for (const auto& reader : segment_readers()) {
    auto inverted = reader->inverted_index(term.field());
    if (!inverted) return Error(std::move(inverted.error()));
    auto info = (*inverted)->get_term_info(term);
    if (!info) return Error(std::move(info.error()));
    if (*info) total += (*info)->doc_freq;
  }
  return total;
}

namespace {

// A scorer can end early after a read error, which looks like a normal end. Traversals ask it
// afterwards, so a truncated result is reported as an error. A null source means nothing to check.
Result<void> damage_of(const Scorer* scorer) {
  if (scorer != nullptr) {
    if (auto error = scorer->error()) return Error(std::move(*error));
  }
  return {};
}

}  // namespace

// With deletions only alive documents are counted; a segment without an alive bitset counts every
// match.
uint32_t count_scorer(Scorer& scorer, const SegmentReader& reader) {
  if (reader.alive_bitset()) return scorer.count_alive(*reader.alive_bitset());
  return scorer.count_all();
}

Result<void> for_each_scored_scorer(Scorer& scorer, const ScoredCallback& callback) {
  for (DocId doc = scorer.doc(); doc != DOCSET_END; doc = scorer.advance()) {
    callback(doc, scorer.score());
  }
  return damage_of(&scorer);
}

Result<void> for_each_unscored_scorer(DocSet& docs, const Scorer* damage_source,
                                      const UnscoredCallback& callback) {
  // A block that is not full marks the end, so the callback always runs at least once. For
  // example, 130 matches give calls of 64, 64 and 2, and 128 matches give 64, 64 and then 0.
  std::array<DocId, COLLECT_BLOCK> buffer;
  for (;;) {
    const size_t n = docs.fill_buffer(std::span<DocId, COLLECT_BLOCK>(buffer));
    callback(std::span<const DocId>(buffer.data(), n));
    if (n < COLLECT_BLOCK) break;
  }
  return damage_of(damage_source);
}

Result<void> for_each_pruning_scorer(Scorer& scorer, Score threshold,
                                     const PruningCallback& callback) {
  for (DocId doc = scorer.doc(); doc != DOCSET_END; doc = scorer.advance()) {
    const Score score = scorer.score();
    // Every match is scored, but only one strictly above the threshold reaches the callback. The
    // threshold changes only through the callback's return value.
    if (score > threshold) threshold = callback(doc, score);
  }
  return damage_of(&scorer);
}

// Boost does not matter for counting, so 1.0 is used. Damage is checked after counting, so a count
// cut short by an error is not returned.
Result<uint32_t> Weight::count(const SegmentReader& reader) const {
  auto scorer = this->scorer(reader, 1.0f);
  if (!scorer) return Error(std::move(scorer.error()));
  const uint32_t count = count_scorer(**scorer, reader);
  VANTREL_TRY(damage_of(scorer->get()));
  return count;
}

Result<void> Weight::for_each_scored(const SegmentReader& reader,
                                     const ScoredCallback& callback) const {
  auto scorer = this->scorer(reader, 1.0f);
  if (!scorer) return Error(std::move(scorer.error()));
  return for_each_scored_scorer(**scorer, callback);
}

Result<void> Weight::for_each_unscored(const SegmentReader& reader,
                                       const UnscoredCallback& callback) const {
  auto scorer = this->scorer(reader, 1.0f);
  if (!scorer) return Error(std::move(scorer.error()));
  // The scorer is passed both as the doc set and as the source whose damage is checked.
  return for_each_unscored_scorer(**scorer, scorer->get(), callback);
}

Result<void> Weight::for_each_pruning(Score threshold, const SegmentReader& reader,
                                      const PruningCallback& callback) const {
  auto scorer = this->scorer(reader, 1.0f);
  if (!scorer) return Error(std::move(scorer.error()));
  return for_each_pruning_scorer(**scorer, threshold, callback);
}

// The weight is built before the address is checked, so weight errors come first. Only the segment
// ordinal is checked here; a bad document id is left to the weight's explain.
Result<Explanation> Query::explain(const SearcherView& searcher, DocAddress address) const {
  auto weight = this->weight(ScoringMode::enabled(searcher));
  if (!weight) return Error(std::move(weight.error()));
  const auto readers = searcher.segment_readers();
  if (address.segment_ord >= readers.size()) {
    return Error(VantrelError::invalid_argument(
        fmt::format("Segment ordinal {} is out of range: the searcher has {} segments",
                    address.segment_ord, readers.size())));
  }
  return (*weight)->explain(*readers[address.segment_ord], address.doc_id);
}

Result<uint64_t> Query::count(const SearcherView& searcher) const {
  // Counting needs no statistics, but the searcher is still passed to the weight.
  auto weight = this->weight(ScoringMode::disabled(searcher.schema(), &searcher));
  if (!weight) return Error(std::move(weight.error()));
  // Per-segment counts are summed in 64 bits; the first failing segment ends the count with its
  // error.
  uint64_t total = 0;
  for (const auto& reader : searcher.segment_readers()) {
    auto count = (*weight)->count(*reader);
    if (!count) return Error(std::move(count.error()));
    total += *count;
  }
  return total;
}

}  // namespace vantrel
