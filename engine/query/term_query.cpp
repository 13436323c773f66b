// Term query, term weight and term scorer; see term_query.h.
#include "engine/query/term_query.h"

#include <algorithm>
#include <cmath>

#include "engine/common/texts.h"

namespace vantrel {

// Moves postings, norms and BM25 weight into place, then prepares the block-max bound. It builds a
// segment cache and scale only when both the segment's and the searcher's average field lengths
// are finite and positive. Otherwise `segment_cache_` stays null and `block_max_score` falls back
// to `max_score()`. For example, an empty segment (NaN average) or an empty searcher skips this
// step.
TermScorer::TermScorer(SegmentPostings postings, FieldNormReader fieldnorms, Bm25Weight weight,
                       bool reads_freqs, float segment_average_fieldnorm)
    : postings_(std::move(postings)),
      fieldnorms_(std::move(fieldnorms)),
      weight_(std::move(weight)),
      reads_freqs_(reads_freqs) {
  const float searcher_average = weight_.average_fieldnorm();
  if (std::isfinite(segment_average_fieldnorm) && segment_average_fieldnorm > 0.0f &&
      std::isfinite(searcher_average) && searcher_average > 0.0f) {
    // Shorter segment average: every document's normalisation under the searcher's average is
    // at least (a_s / a_g) times the one the pair was chosen with; longer: at least the same.
    segment_scale_ = std::min(1.0f, segment_average_fieldnorm / searcher_average);
    // When the two averages are exactly equal, the weight's own cache already matches the writer's
    // normalisation and is shared instead of rebuilt. For example, a segment average of 5 against
    // a searcher average of 10 gives scale 0.5 and a freshly built cache for 5.
    segment_cache_ = segment_average_fieldnorm == searcher_average
                         ? weight_.shared_cache()
                         : std::make_shared<const Bm25Cache>(bm25_cache(segment_average_fieldnorm));
  }
}

// Three routes, tried in order: the bound cached for the current block, the skip reader's stored
// block-max pair, or, on the tail block, a scan of the decoded documents. Callers widen the result
// by `kBoundSlack` before comparing it to a threshold.
Score TermScorer::block_max_score() {
  // Seeks and advances move between blocks too: the cached bound belongs to one block.
  const DocId block_last_doc = postings_.last_doc_in_block();
  // The cache is keyed by the block's last document, so a seek or advance into another block
  // misses it even when no shallow seek reset it.
  if (block_max_score_ && block_max_last_doc_ == block_last_doc) return *block_max_score_;
  block_max_last_doc_ = block_last_doc;
  const SkipReader& skip = postings_.skip_reader();
  if (!skip.is_on_tail()) {
    const uint32_t term_freq = skip.block_max_term_freq();
    // A pair of 0 means the writer kept no block-max data (no norms, or no frequencies).
    if (term_freq == 0 || !segment_cache_) {
      block_max_score_ = max_score();
    } else {
      const float t = static_cast<float>(term_freq);
      // Worked bound: term_freq 3, scale 0.5 and cache entry 1.2 give norm 0.6 and a bound of 3 /
      // 3.6 × weight, about 0.83 × weight. A smaller scale lowers the norm and so raises the
      // bound.
      const float norm = segment_scale_ * (*segment_cache_)[skip.block_max_fieldnorm_id()];
      block_max_score_ = t / (t + norm) * weight_.weight();
    }
    return *block_max_score_;
  }
  // The tail block has no stored pair, so each of its documents is scored with its real field norm
  // and frequency.
  const BlockSegmentPostings& block = postings_.block_cursor();
  if (!block.is_loaded()) {
    // The cache is dropped so that a later call, once the block is decoded, computes a real bound
    // instead of reusing `max_score()`.
    block_max_score_.reset();
    return max_score();
  }
  const auto docs = block.docs();
  const auto freqs = block.freqs();
  const size_t n = std::min(docs.size(), freqs.size());
  Score best = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const Score score = weight_.score(fieldnorm_id(docs[i]), freqs[i]);
    // NaN scores are ignored, and `best` starts at 0, so the bound is never NaN or negative.
    if (!std::isnan(score) && score > best) best = score;
  }
  block_max_score_ = best;
  return best;
}

// Block-max traversal. Blocks whose widened bound stays below the threshold are skipped by shallow
// seeks without decoding. A surviving block is scored document by document. The callback's return
// value becomes the new threshold for both later documents and later block tests.
void term_scorer_for_each_pruning(TermScorer& scorer, Score threshold,
                                  const PruningCallback& callback) {
  DocId doc = scorer.doc();
  for (;;) {
    // Example: with threshold 2.0 and a block bound of 1.5, 1.5 × slack < 2, so the scorer jumps
    // to the document after the block's last one.
    while (scorer.block_max_score() * kBoundSlack < threshold) {
      const DocId last = scorer.last_doc_in_block();
      if (last == DOCSET_END) return;
      doc = last + 1;
      scorer.shallow_seek(doc);
    }
    doc = scorer.seek(doc);
    if (doc == DOCSET_END) return;
    for (;;) {
      const Score score = scorer.score();
      if (score > threshold) threshold = callback(doc, score);
      // Stopping at the block's last document makes the next block pass the bound test before any
      // of its documents is decoded.
      if (doc == scorer.last_doc_in_block()) break;
      doc = scorer.advance();
      if (doc == DOCSET_END) return;
    }
    doc = doc + 1;
    scorer.shallow_seek(doc);
  }
}

// Builds the per-segment scorer. Field norms default to a constant id 1 for every document. They
// are replaced by the field's stored norms only when scoring is enabled and the segment has a
// norms section for that field.
Result<std::unique_ptr<TermScorer>> TermWeight::term_scorer(const SegmentReader& reader,
                                                            Score boost) const {
  const Field field = term_.field();
  auto inverted = reader.inverted_index(field);
  if (!inverted) return Error(std::move(inverted.error()));
  FieldNormReader fieldnorms = FieldNormReader::constant(reader.max_doc(), 1);
  if (scoring_enabled_ && reader.fieldnorms_readers()) {
    auto section = reader.fieldnorms_readers()->get_field(field);
    if (!section) return Error(std::move(section.error()));
    // An empty section means the field keeps no norms, so the constant id 1 stays; the brute-force
    // reference assumes the same for the tag field.
    if (*section) fieldnorms = std::move(**section);
  }
  Bm25Weight weight = bm25_.boosted(boost);
  auto info = (*inverted)->get_term_info(term_);
  if (!info) return Error(std::move(info.error()));
  SegmentPostings postings = SegmentPostings::empty();
  // An absent term keeps empty postings: the scorer matches nothing instead of failing.
  if (*info) {
    auto opened = (*inverted)->read_postings_from_terminfo(**info, record_option_);
    if (!opened) return Error(std::move(opened.error()));
    postings = std::move(*opened);
  }
  // Real frequencies need both the query and the field's index to record them.
  const bool reads_freqs = record_option_ >= RecordOption::WithFreqs &&
                           (*inverted)->record_option() >= RecordOption::WithFreqs;
  float segment_average = std::numeric_limits<float>::quiet_NaN();
  // An empty segment keeps NaN, which makes block bounds fall back to `max_score()`. Example: 20
  // tokens over 4 documents gives an average of 5; deleted documents still count in `max_doc`.
  if (reader.max_doc() > 0) {
    segment_average =
        static_cast<float>((*inverted)->total_num_tokens()) / static_cast<float>(reader.max_doc());
  }
  return std::make_unique<TermScorer>(std::move(postings), std::move(fieldnorms), std::move(weight),
                                      reads_freqs, segment_average);
}

Result<std::unique_ptr<Scorer>> TermWeight::scorer(const SegmentReader& reader, Score boost) const {
  auto scorer = term_scorer(reader, boost);
  if (!scorer) return Error(std::move(scorer.error()));
  return std::unique_ptr<Scorer>(std::move(*scorer));
}

Result<Explanation> TermWeight::explain(const SegmentReader& reader, DocId doc) const {
  auto scorer = term_scorer(reader, 1.0f);
  if (!scorer) return Error(std::move(scorer.error()));
  TermScorer& s = **scorer;
  // Seek only moves forward, so a target before the current document cannot be reached. A postings
  // error is reported before the plain "does not match" error.
  if (doc < s.doc() || s.seek(doc) != doc) {
    if (auto error = s.error()) return Error(std::move(*error));
    return Error(document_does_not_match(doc));
  }
  Explanation explanation = s.explain();
  explanation.add_context("Term=" + term_.debug());
  return explanation;
}

Result<uint32_t> TermWeight::count(const SegmentReader& reader) const {
  // With deletions the postings must be walked to skip dead documents. Without them the term's
  // doc_freq equals the match count, and no postings are read.
  if (reader.alive_bitset()) {
    auto scorer = term_scorer(reader, 1.0f);
    if (!scorer) return Error(std::move(scorer.error()));
    const uint32_t count = (*scorer)->count_alive(*reader.alive_bitset());
    if (auto error = (*scorer)->error()) return Error(std::move(*error));
    return count;
  }
  auto inverted = reader.inverted_index(term_.field());
  if (!inverted) return Error(std::move(inverted.error()));
  auto info = (*inverted)->get_term_info(term_);
  if (!info) return Error(std::move(info.error()));
  return *info ? (*info)->doc_freq : 0u;
}

Result<void> TermWeight::for_each_scored(const SegmentReader& reader,
                                         const ScoredCallback& callback) const {
  auto scorer = term_scorer(reader, 1.0f);
  if (!scorer) return Error(std::move(scorer.error()));
  return for_each_scored_scorer(**scorer, callback);
}

Result<void> TermWeight::for_each_unscored(const SegmentReader& reader,
                                           const UnscoredCallback& callback) const {
  // Deletes ask every segment for each deleted term, and most segments lack it: a lookup says
  // so without building a scorer over empty postings. The callback still gets its one (empty)
  // last call, as for any traversal that ends.
  auto inverted = reader.inverted_index(term_.field());
  if (!inverted) return Error(std::move(inverted.error()));
  auto info = (*inverted)->get_term_info(term_);
  if (!info) return Error(std::move(info.error()));
  if (!*info) {
    callback(std::span<const DocId>());
    return {};
  }
  auto scorer = term_scorer(reader, 1.0f);
  if (!scorer) return Error(std::move(scorer.error()));
  return for_each_unscored_scorer(**scorer, scorer->get(), callback);
}

Result<void> TermWeight::for_each_pruning(Score threshold, const SegmentReader& reader,
                                          const PruningCallback& callback) const {
  auto scorer = term_scorer(reader, 1.0f);
  if (!scorer) return Error(std::move(scorer.error()));
  term_scorer_for_each_pruning(**scorer, threshold, callback);
  // The traversal returns nothing, so postings errors are checked only after it ends.
  if (auto error = (*scorer)->error()) return Error(std::move(*error));
  return {};
}

Result<std::unique_ptr<TermWeight>> TermQuery::term_weight(const ScoringMode& mode) const {
  const FieldEntry& entry = mode.schema().get_field_entry(term_.field());
  // Non-indexed fields are rejected before any statistics are read.
  if (!field_type_is_indexed(entry)) {
    return Error(
        VantrelError::schema_error("Field " + debug_quote(entry.name) + " is not indexed."));
  }
  // Without scoring only document ids are read (Basic), and `scoring_enabled` false keeps every
  // segment on the constant field norm.
  if (!mode.is_scoring_enabled()) {
    return std::make_unique<TermWeight>(term_, RecordOption::Basic, Bm25Weight::without_scoring(),
                                        false);
  }
  const ScoringStatistics& statistics = *mode.statistics();
  auto tokens = statistics.total_num_tokens(term_.field());
  if (!tokens) return Error(std::move(tokens.error()));
  auto docs = statistics.total_num_docs();
  if (!docs) return Error(std::move(docs.error()));
  auto doc_freq = statistics.doc_freq(term_);
  if (!doc_freq) return Error(std::move(doc_freq.error()));
  // Statistics span all of the searcher's segments. Example: 100 tokens over 10 documents gives
  // 10; zero documents gives 0/0, a NaN average.
  const float average = static_cast<float>(*tokens) / static_cast<float>(*docs);
  return std::make_unique<TermWeight>(term_, record_option_,
                                      Bm25Weight::for_term(*doc_freq, *docs, average), true);
}

Result<std::unique_ptr<Weight>> TermQuery::weight(const ScoringMode& mode) const {
  auto weight = term_weight(mode);
  if (!weight) return Error(std::move(weight.error()));
  return std::unique_ptr<Weight>(std::move(*weight));
}

}  // namespace vantrel
