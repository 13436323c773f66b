// The search job; see search_job.h.
#include "src/search/engine/search_job.h"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_set>

#include "engine/common/panic.h"
#include "engine/fst/levenshtein_automaton.h"
#include "engine/reader/index_reader.h"
#include "src/index_progress.h"
#include "src/search/engine/exact_search.h"
#include "src/search/engine/keyword_ranking.h"
#include "src/search/engine/query_language.h"
#include "src/search/engine/stale_search.h"

namespace folioscan {

namespace {

using Hits = std::vector<SearchHit>;

// The keyword clauses' matching rule: one edit, a swap of neighbours being one, as a prefix.
constexpr uint8_t kSnippetDistance = 1;
// A swap of two neighbours counts as one edit, as in the keyword query's fuzzy clauses.
constexpr bool kSnippetTranspositionCostOne = true;
// Each automaton that accepts a token adds this much to the token's fragment.
constexpr vantrel::Score kAcceptedTokenScore = 1.0f;

// Replaces every occurrence of `from` in place.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is never scanned again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Ranks candidate pieces, fetches each stored document and keeps one hit per file path, up to
// `limit`, with its snippet. If `counter` moves away from `start` at any check, the answer is the
// empty list.
tl::expected<Hits, std::string> keyword_hits(const vantrel::Searcher& searcher,
                                             const vantrel::Query& query,
                                             const vantrel::Weight& weight,
                                             const IndexFields& fields,
                                             const std::vector<std::string>& words, uint64_t limit,
                                             const std::atomic<uint64_t>& counter, uint64_t start) {
  // More pieces than `limit` are ranked because pieces of one file collapse into one hit. For a
  // limit of 25 that is 80 candidates.
  auto candidates = search_keywords(searcher.segment_readers(), weight,
                                    keyword_candidate_count(limit), counter, start);
  if (!candidates) return tl::unexpected(std::move(candidates.error()));
  // A search made stale while it ranked stops before any document is fetched.
  if (counter.load() != start) return Hits{};

  auto generator = keyword_snippet_generator(searcher, query, fields.body, words);
  if (!generator) return tl::unexpected(engine_error_text(std::move(generator.error())));
  generator->set_max_num_chars(kKeywordSnippetChars);

  Hits hits;
  std::unordered_set<std::string> shown;
  for (const ScoredDoc& candidate : *candidates) {
    // Hits, not candidates, are counted, so pieces dropped as duplicates do not use up the limit.
    if (hits.size() >= limit) break;
    // Breaking here leads to the stale check below, which discards the hits gathered so far.
    if (counter.load() != start) break;
    auto doc = searcher.fetch_document({candidate.segment_ord, candidate.doc_id});
    if (!doc) return tl::unexpected(engine_error_text(std::move(doc.error())));
    std::optional<SearchHit> hit = hit_from_document(fields.file_name, fields.file_path, *doc);
    // Documents without a usable path are skipped, not reported.
    if (!hit) continue;
    // Pieces of one file come in rank order: the first one shown is its best.
    if (!shown.insert(hit->file_path).second) continue;
    // The snippet comes from the fetched document's stored body.
    hit->snippet = keyword_snippet_html(generator->snippet_from_document(*doc));
    hits.push_back(std::move(*hit));
  }
  // A search that went stale during the loop answers nothing rather than a partial list.
  if (counter.load() != start) return Hits{};
  return hits;
}

}  // namespace

// For limit 10: 40, then min(40, 80) = 40, then max(10, 40) = 40. For limit 100: 400 capped to 80,
// then max(100, 80) = 100. A limit of 0 gives 0.
uint64_t keyword_candidate_count(uint64_t limit) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Saturates instead of wrapping: max/4 + 1 would overflow when multiplied by 4, so it becomes
  // max, and the result is the limit itself.
  const uint64_t four_times = limit > kMax / 4 ? kMax : limit * 4;
  return std::max(limit, std::min(four_times, kCandidateCap));
}

vantrel::Result<vantrel::SnippetGenerator> keyword_snippet_generator(
    const vantrel::Searcher& searcher, const vantrel::Query& query, vantrel::Field body,
    const std::vector<std::string>& words) {
  // The query's own body terms (none in keyword mode, whose body words are all fuzzy) and the
  // analyzer, with their errors.
  auto from_terms = vantrel::collect_snippet_terms(searcher, query, body);
  // Errors are passed on as they are, wrapped as engine errors.
  if (!from_terms) return vantrel::Error(std::move(from_terms.error()));
  auto analyzer =
      vantrel::analyzer_for_field(searcher.schema(), searcher.index().tokenizers(), body);
  if (!analyzer) return vantrel::Error(std::move(analyzer.error()));

  const vantrel::LevenshteinAutomatonBuilder& builder =
      vantrel::LevenshteinBuilderCache::get(kSnippetDistance, kSnippetTranspositionCostOne);
  // A word typed twice is one word here: its tokens are not worth more for that.
  const std::set<std::string> distinct(words.begin(), words.end());
  std::vector<vantrel::SnippetGenerator::AutomatonScore> automata;
  for (const std::string& word : distinct) {
    // Each distinct word gets a prefix DFA from the cached builder, at distance 1, with swaps
    // costing one.
    automata.push_back({builder.build_prefix_dfa(word), kAcceptedTokenScore});
  }
  // The generator marks tokens from both sources: the collected body terms and the automata.
  return vantrel::SnippetGenerator(std::move(*analyzer), body, from_terms->terms_text(),
                                   std::move(automata));
}

std::string keyword_snippet_html(const vantrel::Snippet& snippet) {
  // The generator escapes the text before it adds its tags, so these are its tags only.
  std::string html = vantrel::snippet_to_html(snippet);
  // Only the generator's own bold tags are present, so these two replacements cannot touch
  // document text.
  replace_all(html, "<b>", "<mark>");
  replace_all(html, "</b>", "</mark>");
  return html;
}

std::string engine_error_text(vantrel::VantrelError error) { return error.display(); }

// Turns `query` into a weight with the chosen scoring and `check` as the stop check.
tl::expected<std::unique_ptr<vantrel::Weight>, std::string> build_search_weight(
    const vantrel::Query& query, const vantrel::Searcher& searcher, const StaleSearchCheck& check,
    Scoring scoring) {
  // Disabled scoring still gets the schema and the searcher, but it skips the corpus statistics.
  const vantrel::ScoringMode mode =
      scoring == Scoring::Enabled ? vantrel::ScoringMode::enabled(searcher)
                                  : vantrel::ScoringMode::disabled(searcher.schema(), &searcher);
  // The weight keeps a pointer to `check`, which is why `check` must outlive it.
  auto weight = query.weight(mode.with_stop_check(&check));
  // Staleness is checked before the result: a stale search answers a null weight even when
  // building failed.
  if (check.stale()) return nullptr;
  if (!weight) return tl::unexpected(engine_error_text(std::move(weight.error())));
  return std::move(*weight);
}

tl::expected<std::vector<SearchHit>, std::string> search_job(SearchRequest request) {
  // `start` is the counter's value right after this request's own increment. Any later request or
  // cancel moves the counter, so a search is stale exactly when the two differ.
  const std::atomic<uint64_t>& counter = *request.search_generation;
  const uint64_t start = request.generation;
  // A request that is stale on arrival returns before the work-started event, so the page sees no
  // busy sign for it.
  if (counter.load() != start) return Hits{};
  (void)emit_work_started(request.app);  // the page only shows a busy sign

  std::shared_ptr<AppState> state = lookup_app_state(request.app);
  auto engine = state->engine.lock();
  // A poisoned engine lock answers its text to the page.
  if (!engine) return tl::unexpected(engine.error().display());
  // The field ids are copied so they stay usable through the rest of the search.
  const IndexFields fields = (*engine)->fields;

  const uint64_t limit = request.limit.value_or(kDefaultSearchLimit);
  const bool exact = request.exact.value_or(false);
  // These early answers come after the work-started event, so the event is sent even when no query
  // runs.
  if (request.folders.empty() || limit == 0) return Hits{};
  if (counter.load() != start) return Hits{};

  // The needle is normalized so that CR LF and LF in the text match alike.
  const std::string needle = normalize_line_breaks(request.query);
  if (exact) {
    if (needle.empty()) return Hits{};
  } else if (parse_query_phrases(request.query).empty()) {
    return Hits{};
  }

  // The guard lives until the function returns, which keeps an indexing run out for the whole
  // search.
  auto index_guard = (*engine)->index->lock();
  if (!index_guard) return tl::unexpected(index_guard.error().display());
  const std::shared_ptr<vantrel::Index> index = **index_guard;
  if (!index) vantrel::panic("the search ran before set-up opened the index");

  // A fresh reader is opened for each search, so it sees the latest commit.
  auto reader = vantrel::build_index_reader(*index);
  if (!reader) return tl::unexpected(engine_error_text(std::move(reader.error())));
  const std::shared_ptr<const vantrel::Searcher> searcher = reader->searcher();

  std::vector<std::string> words;
  // Both branches below overwrite this placeholder error.
  tl::expected<std::unique_ptr<vantrel::Query>, std::string> query = tl::unexpected(std::string());
  if (exact) {
    query = build_exact_query(*index, fields, needle, request.folders, RepeatedWords::Collapsed);
  } else {
    const std::vector<std::string> phrases = parse_query_phrases(request.query);
    query = build_keyword_query(*index, fields, phrases, request.folders, RepeatedWords::Collapsed);
    if (query) {
      // The analysed words feed the snippet automata. They are computed only once the query itself
      // was built.
      auto analysed = keyword_words(*index, fields, phrases);
      if (!analysed) return tl::unexpected(std::move(analysed.error()));
      words = std::move(analysed->words);
    }
  }
  if (!query) return tl::unexpected(std::move(query.error()));

  // The weight is the costly step, so the search is checked once more before building it.
  if (counter.load() != start) return Hits{};
  // Declared here so it lives until return, past every use of the weight below.
  const StaleSearchCheck check(counter, start);
  auto weight =
      build_search_weight(**query, *searcher, check, exact ? Scoring::Disabled : Scoring::Enabled);
  if (!weight) return tl::unexpected(std::move(weight.error()));
  // A null weight means the search went stale while the weight was being built.
  if (!*weight) return Hits{};

  if (exact) {
    // Exact search gets the shared counter itself and watches it between documents.
    auto hits =
        search_exact(*searcher, **weight, fields, needle, limit, request.search_generation, start);
    if (!hits) return tl::unexpected(std::move(hits.error()));
    return std::move(*hits);
  }
  return keyword_hits(*searcher, **query, **weight, fields, words, limit, counter, start);
}

}  // namespace folioscan
