// The search job: the whole road of one search_documents request, run on the blocking pool. It
// drops a request that a newer search or a cancel made stale, holds the engine lock and the index
// lock for its whole length (so searches run one at a time and never during an indexing run),
// builds the engine query of the chosen mode, opens a fresh reader on the latest commit and
// turns the best documents into hits with highlighted snippets.
//
// Keyword mode ranks with keyword_ranking.h and asks the engine's snippet generator for a
// fragment of at most 240 bytes in which every token that a query word's fuzzy automaton accepts
// is marked; exact mode is exact_search.h. A search that became stale at any check answers the
// empty list, never a partial one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "engine/core/vantrel_error.h"
#include "engine/reader/searcher.h"
#include "engine/snippet/snippet_generator.h"
#include "src/app_state.h"
#include "src/search/engine/search_hit.h"
#include "src/search/engine/stale_search.h"
#include "src/shell/app_handle.h"

namespace folioscan {

inline constexpr uint64_t kDefaultSearchLimit = 25;
inline constexpr uint64_t kCandidateCap = 80;
inline constexpr size_t kKeywordSnippetChars = 240;

struct SearchRequest {
  std::string query;                 // as typed
  std::vector<std::string> folders;  // the ticked folders
  std::optional<uint64_t> limit;     // none: 25
  std::optional<bool> exact;         // none: keyword mode
  SharedCounter search_generation;   // the shared search counter
  uint64_t generation = 0;           // its value right after this search's own increment
  shell::AppHandle app;
};

// The hits of the request, or an error text for the page. Stale requests answer the empty list.
tl::expected<std::vector<SearchHit>, std::string> search_job(SearchRequest request);

// The keyword-mode candidate count: max(limit, min(4 × limit, 80)), 4 × limit saturating.
uint64_t keyword_candidate_count(uint64_t limit);

// The snippet generator of keyword mode for field `body`: the query's own body terms, and for
// each distinct word one prefix automaton within one edit (the fuzzy clauses' matching rule), run
// over the lower-cased tokens; each automaton that accepts a token adds 1 to its fragment.
vantrel::Result<vantrel::SnippetGenerator> keyword_snippet_generator(
    const vantrel::Searcher& searcher, const vantrel::Query& query, vantrel::Field body,
    const std::vector<std::string>& words);

// A snippet as the page's HTML: escaped text with the matches in <mark> and </mark>.
std::string keyword_snippet_html(const vantrel::Snippet& snippet);

// The text the page shows for an engine error.
std::string engine_error_text(vantrel::VantrelError error);

// Keyword mode ranks by score. Exact mode only takes the matching documents in index order, so
// its weight skips the corpus statistics (a document-frequency lookup per word and segment, most
// of a pasted needle's time) and the field norms: the documents are the same.
enum class Scoring { Enabled, Disabled };

// The weight of `query` over `searcher`, with scoring enabled the searcher serving as the
// statistics source. The engine asks `check` between the query's clauses, here and whenever the
// weight builds a segment's scorers, so `check` must outlive the weight. A null weight when the
// search went stale meanwhile; the engine error's text when building failed.
tl::expected<std::unique_ptr<vantrel::Weight>, std::string> build_search_weight(
    const vantrel::Query& query, const vantrel::Searcher& searcher, const StaleSearchCheck& check,
    Scoring scoring = Scoring::Enabled);

}  // namespace folioscan
