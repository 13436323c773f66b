// The three stages of a search. A `Query` describes what to find and holds no index state;
// `Query::weight` compiles it against one searcher into a `Weight`, fixing every corpus-wide
// statistic (document counts, average field lengths, document frequencies) so that all segments
// score alike; `Weight::scorer` opens, per segment, a `Scorer` over the segment's matches.
//
// The searcher itself (its reader, document store and reload) lives above this folder. Queries
// only need its segment readers, its schema and the BM25 statistics, so they see it through the
// small `SearcherView` interface below, which the searcher implements.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/core/result.h"
#include "engine/index/segment_reader.h"
#include "engine/query/doc_set.h"
#include "engine/query/explanation.h"
#include "engine/schema/schema.h"
#include "engine/schema/term.h"

namespace vantrel {

// A document within one searcher: the index of its segment reader and its id there.
struct DocAddress {
  uint32_t segment_ord = 0;
  DocId doc_id = 0;

  // "DocAddress { segment_ord: 0, doc_id: 7 }".
  std::string debug() const;
  friend bool operator==(const DocAddress&, const DocAddress&) = default;
  friend auto operator<=>(const DocAddress&, const DocAddress&) = default;
};

// The corpus statistics BM25 reads when a weight is built.
class ScoringStatistics {
 public:
  virtual ~ScoringStatistics() = default;
  // Tokens indexed in the field over all segments.
  virtual Result<uint64_t> total_num_tokens(Field field) const = 0;
  // Documents over all segments, deleted ones included.
  virtual Result<uint64_t> total_num_docs() const = 0;
  // Documents holding the term over all segments, deleted ones included.
  virtual Result<uint64_t> doc_freq(const Term& term) const = 0;
};

// What queries use of a searcher: its schema and its segment readers (index = segment ordinal).
// The statistics are computed from the segment readers.
class SearcherView : public ScoringStatistics {
 public:
  virtual const Schema& schema() const = 0;
  virtual std::span<const std::shared_ptr<SegmentReader>> segment_readers() const = 0;

  Result<uint64_t> total_num_tokens(Field field) const override;
  Result<uint64_t> total_num_docs() const override;
  Result<uint64_t> doc_freq(const Term& term) const override;
};

// `searcher_doc_freq`.
inline Result<uint64_t> searcher_doc_freq(const SearcherView& searcher, const Term& term) {
  return searcher.doc_freq(term);
}

// Asked between the clauses of a boolean query while its weight and its scorers are built, so
// that a search nobody waits for any more (a newer one replaced it, or it was cancelled) stops
// building in time instead of finishing thousands of clauses over hundreds of segments.
class StopCheck {
 public:
  virtual ~StopCheck() = default;
  virtual bool stop_requested() const = 0;
};

// The error of a weight or scorer whose building a `StopCheck` ended; the caller that gave the
// check knows why and answers for it.
VantrelError building_stopped();

// How a weight is built: with scoring (statistics from a searcher) or without (a schema, and
// possibly a searcher).
class ScoringMode {
 public:
  static ScoringMode enabled(const SearcherView& searcher) {
    return ScoringMode(&searcher.schema(), &searcher, &searcher);
  }
  static ScoringMode enabled(const SearcherView& searcher, const ScoringStatistics& statistics) {
    return ScoringMode(&searcher.schema(), &searcher, &statistics);
  }
  // The schema (and searcher) must outlive the weights built with the mode.
  static ScoringMode disabled(const Schema& schema, const SearcherView* searcher = nullptr) {
    return ScoringMode(&schema, searcher, nullptr);
  }

  bool is_scoring_enabled() const { return statistics_ != nullptr; }
  const Schema& schema() const { return *schema_; }
  const SearcherView* searcher() const { return searcher_; }
  // Present exactly when scoring is enabled.
  const ScoringStatistics* statistics() const { return statistics_; }

  // The same mode with `stop` asked between clauses; `stop` must outlive the weights built.
  ScoringMode with_stop_check(const StopCheck* stop) const {
    ScoringMode mode = *this;
    mode.stop_ = stop;
    return mode;
  }
  const StopCheck* stop_check() const { return stop_; }
  bool stop_requested() const { return stop_ != nullptr && stop_->stop_requested(); }

 private:
  ScoringMode(const Schema* schema, const SearcherView* searcher,
              const ScoringStatistics* statistics)
      : schema_(schema), searcher_(searcher), statistics_(statistics) {}
  const Schema* schema_;
  const SearcherView* searcher_;
  const ScoringStatistics* statistics_;
  const StopCheck* stop_ = nullptr;
};

using ScoredCallback = std::function<void(DocId, Score)>;
using UnscoredCallback = std::function<void(std::span<const DocId>)>;
// Returns the new threshold.
using PruningCallback = std::function<Score(DocId, Score)>;

// A query compiled for one searcher; immutable, usable for any of its segments and threads.
class Weight {
 public:
  virtual ~Weight() = default;

  virtual Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader,
                                                 Score boost) const = 0;
  virtual Result<Explanation> explain(const SegmentReader& reader, DocId doc) const = 0;
  // Matching alive documents of the segment.
  virtual Result<uint32_t> count(const SegmentReader& reader) const;
  // Every match with its score, in document order.
  virtual Result<void> for_each_scored(const SegmentReader& reader,
                                       const ScoredCallback& callback) const;
  // Matches 64 at a time; the last call has fewer than 64 (possibly none).
  virtual Result<void> for_each_unscored(const SegmentReader& reader,
                                         const UnscoredCallback& callback) const;
  // Matches whose score is strictly above the threshold, which the callback raises.
  virtual Result<void> for_each_pruning(Score threshold, const SegmentReader& reader,
                                        const PruningCallback& callback) const;
};

// The traversals shared by the weights, over a scorer already positioned on its first document.
// Each reports the scorer's damage, if any, once it ends.
uint32_t count_scorer(Scorer& scorer, const SegmentReader& reader);
Result<void> for_each_scored_scorer(Scorer& scorer, const ScoredCallback& callback);
Result<void> for_each_unscored_scorer(DocSet& docs, const Scorer* damage_source,
                                      const UnscoredCallback& callback);
Result<void> for_each_pruning_scorer(Scorer& scorer, Score threshold,
                                     const PruningCallback& callback);

// Receives every term of a query and whether its positions are needed.
using TermVisitor = std::function<void(const Term&, bool)>;

class Query {
 public:
  virtual ~Query() = default;

  virtual std::unique_ptr<Query> clone_boxed() const = 0;
  // `fmt_debug`.
  virtual std::string debug() const = 0;
  virtual Result<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const = 0;
  // The score of one document, built with scoring enabled. An address outside the searcher's
  // segments is InvalidArgument.
  virtual Result<Explanation> explain(const SearcherView& searcher, DocAddress address) const;
  // Matching alive documents over all segments (built without scoring).
  virtual Result<uint64_t> count(const SearcherView& searcher) const;
  virtual void visit_terms(const TermVisitor& visitor) const = 0;
};

// "Document #(7) does not match".
VantrelError document_does_not_match(DocId doc);

}  // namespace vantrel
