// The search box's query language and the engine queries built from it.
//
// Keyword mode: the query is split into phrases at double quotes (a backslash escapes a quote or
// a backslash); every word of every phrase, run through the body analyzer, becomes a required
// clause that matches a body or file-name word within one edit, also as the start of a longer
// word. An escaped quote requires a text piece holding a double quote (field has_quote).
//
// Exact mode: the needle's line breaks are normalised to LF, and the words it holds narrow the
// candidates; the search itself then checks the typed text in the stored document.
//
// Both queries keep to the ticked folders through the folder filter on field root.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "engine/index/index.h"
#include "engine/query/boolean_query.h"
#include "engine/query/query.h"
#include "src/app_state.h"

namespace folioscan {

inline constexpr const char* kEnterKeyword = "Enter a keyword to search.";
// The term that marks a text piece holding a double quote.
inline constexpr const char* kQuoteMarker = "1";

// Every CR LF pair and every lone CR becomes one LF.
std::string normalize_line_breaks(std::string_view text);

// The phrases of a keyword query: split at double quotes, backslash escapes resolved, each
// trimmed of white space, empty ones dropped.
std::vector<std::string> parse_query_phrases(std::string_view query);

// One analysed word and where it lies in the analysed text (byte offsets).
struct AnalyzedWord {
  std::string text;
  size_t offset_from = 0;
  size_t offset_to = 0;
};

// The non-empty tokens of `text` as `field`'s analyzer makes them, in order, duplicates kept.
// Fails with the engine error's text when the field has no usable analyzer.
tl::expected<std::vector<AnalyzedWord>, std::string> analyze_words(const vantrel::Index& index,
                                                                   vantrel::Field field,
                                                                   std::string_view text);
tl::expected<std::vector<std::string>, std::string> analyze_terms(const vantrel::Index& index,
                                                                  vantrel::Field field,
                                                                  std::string_view text);

// How the words of a query become required clauses.
enum class RepeatedWords {
  // One clause per word, repeats included: the queries' plain shape.
  Kept,
  // One clause per distinct word, in the order of first occurrence, whenever that provably gives
  // the same documents and scores: a pasted page repeats its words hundreds of times, and each
  // clause costs a dictionary walk per segment. Exact mode never reads scores, so its repeats
  // always collapse. In keyword mode a word typed k times becomes one clause counted k times
  // (its fuzzy clauses score k instead of 1), and so do the words whose clauses accept every
  // term (one-letter words), together, as they match the same documents: the scores of the word
  // clauses are whole numbers, summed exactly in any order. A literal quote adds a clause with a
  // fractional score, whose sum with the others depends on their order and number, so such a
  // query keeps its repeats.
  Collapsed,
};

// Documents with one of `folders` (texts compared whole) among their root values.
std::unique_ptr<vantrel::BooleanQuery> folder_filter_query(vantrel::Field root,
                                                           std::span<const std::string> folders);

// The exact-mode candidate query: the needle's inner words (those with a needle character on
// both sides) required in body or file_name, and the folder filter. A word touching either end
// of the needle may be the end or the start of a longer word in the text, so it is not required.
tl::expected<std::unique_ptr<vantrel::Query>, std::string> build_exact_query(
    const vantrel::Index& index, const IndexFields& fields, std::string_view needle,
    std::span<const std::string> folders, RepeatedWords repeated = RepeatedWords::Kept);

// The words of the phrases (body analyzer), in order, and whether a phrase holds a literal
// double quote.
struct KeywordWords {
  std::vector<std::string> words;
  bool has_quote = false;
};
tl::expected<KeywordWords, std::string> keyword_words(const vantrel::Index& index,
                                                      const IndexFields& fields,
                                                      std::span<const std::string> phrases);

// The keyword-mode query; "Enter a keyword to search." when the phrases hold neither a word nor a
// literal double quote.
tl::expected<std::unique_ptr<vantrel::Query>, std::string> build_keyword_query(
    const vantrel::Index& index, const IndexFields& fields, std::span<const std::string> phrases,
    std::span<const std::string> folders, RepeatedWords repeated = RepeatedWords::Kept);

}  // namespace folioscan
