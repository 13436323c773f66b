// Snippets: the passage of a stored text, at most `max_num_chars` bytes long, that holds the most
// valuable query words, rendered as HTML with those words wrapped in "<b>" and "</b>".
//
// A `SnippetGenerator` is made once per search and asked for one `Snippet` per hit. It knows its
// words in two forms, both with a score: exact words (looked up by the lower-cased token text) and
// Levenshtein automata (every token an automaton accepts counts). The text is tokenized by the
// field's analyzer; it is cut into fragments at token boundaries, each fragment scores the sum of
// its matched tokens, and the best fragment wins (the earliest of equally good ones).
//
// Making a generator from a query: `collect_snippet_terms` takes the terms the query reports for
// the field and weighs each word by its rarity, 1 / (document frequency + 1). The query and the
// searcher are reached through what that needs (the terms, a document-frequency lookup, the schema
// and the analyzer registry); the overload taking a `Searcher` and a `Query` gathers those.
//
// `snippet_to_html` escapes the text (& < > " ') before it adds the tags, so the tags are the
// only markup in its output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/result.h"
#include "engine/fst/fst.h"
#include "engine/schema/schema.h"
#include "engine/schema/term.h"
#include "engine/schema/value.h"
#include "engine/tokenizer/analyzer.h"
#include "engine/tokenizer/tokenizer_manager.h"

namespace vantrel {

using Score = float;

// A byte range [start, end).
struct HighlightRange {
  size_t start = 0;
  size_t end = 0;
  friend bool operator==(const HighlightRange&, const HighlightRange&) = default;
};

struct Snippet {
  std::string fragment;
  // One range per matched token, in token order, relative to `fragment`.
  std::vector<HighlightRange> highlighted;
  std::string prefix;   // "<b>", empty for the empty snippet
  std::string postfix;  // "</b>", empty for the empty snippet

  bool is_empty() const { return fragment.empty(); }
  std::string to_html() const;
};

// The fragment as HTML: the text escaped, overlapping ranges merged (touching ones stay apart)
// and each range wrapped in the prefix and the postfix. The empty snippet is the empty text.
std::string snippet_to_html(const Snippet& snippet);

inline std::string Snippet::to_html() const { return snippet_to_html(*this); }

class SnippetGenerator {
 public:
  static constexpr size_t kDefaultMaxNumChars = 150;

  using TermScores = std::map<std::string, Score, std::less<>>;
  struct AutomatonScore {
    std::shared_ptr<const Automaton> automaton;
    Score score;
  };

  // A generator for `field` that marks the tokens equal to a key of `term_scores` and the tokens
  // accepted by one of `automaton_scores`; a token adds the score of its word and of every
  // automaton that accepts it. `analyzer` must be the one the field's values are indexed with.
  SnippetGenerator(std::unique_ptr<Analyzer> analyzer, Field field, TermScores term_scores,
                   std::vector<AutomatonScore> automaton_scores = {});
  SnippetGenerator(const SnippetGenerator& other);
  SnippetGenerator& operator=(const SnippetGenerator& other);
  SnippetGenerator(SnippetGenerator&&) noexcept = default;
  SnippetGenerator& operator=(SnippetGenerator&&) noexcept = default;

  const TermScores& terms_text() const { return term_scores_; }
  const std::vector<AutomatonScore>& automata() const { return automaton_scores_; }
  Field field() const { return field_; }
  size_t max_num_chars() const { return max_num_chars_; }
  // Length bound of a fragment in bytes; a fragment exceeds it only by a first token that is
  // longer on its own.
  void set_max_num_chars(size_t max_num_chars) { max_num_chars_ = max_num_chars; }

  // The snippet of the text values of the generator's field in `document`, joined by single
  // spaces in stored order; the empty snippet when there is none or no word matches.
  Snippet snippet_from_document(const VantrelDocument& document) const;
  // The snippet of `text`, trimmed of leading and trailing white space first; offsets refer to
  // the trimmed text.
  Snippet snippet(std::string_view text) const;

 private:
  std::unique_ptr<Analyzer> analyzer_;
  Field field_;
  TermScores term_scores_;
  std::vector<AutomatonScore> automaton_scores_;
  size_t max_num_chars_ = kDefaultMaxNumChars;
};

// The document frequency of a term over all segments of a searcher.
using DocFreqFn = std::function<Result<uint64_t>(const Term&)>;

// A generator from the terms a query reports (in any order, repeats allowed): the text terms of
// `field` with valid UTF-8 values that occur in at least one document, each scoring
// 1 / (doc_freq + 1); terms of other fields and types are left out. Errors: the first error of
// `doc_freq`, then those of `analyzer_for_field`.
Result<SnippetGenerator> collect_snippet_terms(const Schema& schema,
                                               const TokenizerManager& tokenizers,
                                               std::span<const Term> query_terms,
                                               const DocFreqFn& doc_freq, Field field);

class Searcher;
class Query;

// The generator of `query`'s words in `field`, weighed by their document frequencies over the
// searcher's segments, with the analyzer of the searcher's index (searcher_snippet.cpp).
Result<SnippetGenerator> collect_snippet_terms(const Searcher& searcher, const Query& query,
                                               Field field);

// A copy of the analyzer that indexes `field`: schema error "\"name\" is not a text field." for a
// field that is neither text nor JSON, invalid-argument errors "No indexing options set for field
// ..." and "No Tokenizer found for field ..." (with the field entry's debug text) when it is not
// indexed or its analyzer is not registered.
Result<std::unique_ptr<Analyzer>> analyzer_for_field(const Schema& schema,
                                                     const TokenizerManager& tokenizers,
                                                     Field field);

}  // namespace vantrel
