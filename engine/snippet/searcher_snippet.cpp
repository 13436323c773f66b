// The snippet generator made from a searcher and a query: the query's terms, their document
// frequencies over the searcher's segments and the analyzer of the searcher's index.
#include <vector>

#include "engine/query/query.h"
#include "engine/reader/searcher.h"
#include "engine/snippet/snippet_generator.h"

namespace vantrel {

Result<SnippetGenerator> collect_snippet_terms(const Searcher& searcher, const Query& query,
                                               Field field) {
  std::vector<Term> terms;
  query.visit_terms([&](const Term& term, bool) { terms.push_back(term); });
  return collect_snippet_terms(
      searcher.schema(), searcher.index().tokenizers(), terms,
      [&](const Term& term) { return searcher.doc_freq(term); }, field);
}

}  // namespace vantrel
