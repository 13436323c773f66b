// `FuzzyTermQuery`: every indexed term of a field within a small edit distance of a text (or, in
// prefix mode, beginning with a string within that distance). It compiles into an
// `AutomatonWeight`, which streams each segment's term dictionary through a Levenshtein automaton,
// gathers the documents of every accepted term into a bit set and scores them all with the boost.
// Deleted documents are left in; callers filter with the segment's alive set.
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
  // dictionary walk is then bounded to the keys that begin with them.
  AutomatonWeight(Field field, std::shared_ptr<const Automaton> automaton,
                  std::optional<std::vector<uint8_t>> json_path)
      : field_(field), automaton_(std::move(automaton)), json_path_(std::move(json_path)) {}

  // `automaton_weight_scorer`.
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;

 private:
  Field field_;
  std::shared_ptr<const Automaton> automaton_;
  std::optional<std::vector<uint8_t>> json_path_;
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

 private:
  Term term_;
  uint8_t distance_;
  bool transposition_cost_one_;
  bool prefix_;
};

}  // namespace vantrel
