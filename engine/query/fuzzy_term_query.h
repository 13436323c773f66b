// `FuzzyTermQuery`: every indexed term of a field within a small edit distance of a text (or, in
// prefix mode, beginning with a string within that distance). It compiles into an
// `AutomatonWeight`, which streams each segment's term dictionary through a Levenshtein automaton,
// gathers the documents of every accepted term into a bit set and scores them all with the boost.
// Deleted documents are left in; callers filter with the segment's alive set.
//
// A prefix-mode query whose text has no more characters than the distance (a one-letter word
// within one edit) accepts every key that is UTF-8: the empty start of any key is already within
// the distance. A key that is not UTF-8 in structure can still be rejected, so each segment
// first looks for such a key among the short starts of its keys (the automaton accepts every
// continuation of a few characters); when there is none, the matches are the documents with any
// term in the field, which the field norms tell without the walk over every key and posting.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/fst/fst.h"
#include "engine/query/query.h"

namespace vantrel {

class AutomatonWeight final : public Weight {
 public:
  // `json_path`: for a JSON term, its path bytes up to and including the 0x00 marker; the
  // dictionary walk is then bounded to the keys that begin with them. `try_every_term`: the
  // automaton is expected to accept every key, so each segment checks whether it rejects any and
  // answers from the field norms when it rejects none (see above); worth it only then, as the
  // check costs a short walk of its own.
  AutomatonWeight(Field field, std::shared_ptr<const Automaton> automaton,
                  std::optional<std::vector<uint8_t>> json_path, bool try_every_term = false);

  // `automaton_weight_scorer`.
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;

 private:
  Field field_;
  std::shared_ptr<const Automaton> automaton_;
  std::optional<std::vector<uint8_t>> json_path_;
  // Accepts exactly the keys `automaton_` rejects, and stops below the states from which it
  // accepts everything; none when the every-term answer is not tried.
  std::shared_ptr<const Automaton> rejected_keys_;
};

class FuzzyTermQuery final : public Query {
 public:
  FuzzyTermQuery(Term term, uint8_t distance, bool transposition_cost_one, bool prefix)
      : term_(std::move(term)),
        distance_(distance),
        transposition_cost_one_(transposition_cost_one),
        prefix_(prefix) {}

  std::unique_ptr<Query> clone_boxed() const override {
    return std::make_unique<FuzzyTermQuery>(term_, distance_, transposition_cost_one_, prefix_);
  }
  // "FuzzyTermQuery { term: Term(...), distance: 1, transposition_cost_one: true, prefix: false }".
  std::string debug() const override;
  // `fuzzy_term_query_weight`; the scoring mode is not looked at.
  Result<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
  // Reports no term.
  void visit_terms(const TermVisitor&) const override {}

  // Whether the query accepts every UTF-8 term of its field: a string term in prefix mode whose
  // text has at most `distance` characters (code points), whatever the transposition cost. Two
  // such queries on one field whose terms are all UTF-8 (as every analyzer cutting text into
  // letters and digits makes them) match the same documents.
  bool accepts_every_utf8_term() const;

 private:
  Term term_;
  uint8_t distance_;
  bool transposition_cost_one_;
  bool prefix_;
};

}  // namespace vantrel
