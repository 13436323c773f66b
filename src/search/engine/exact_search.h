// Exact-mode search: the typed text, spaces, punctuation and line breaks included, must occur in a
// document. The engine query (build_exact_query) only narrows the candidates; `search_exact` reads
// each candidate's stored text, verifies the needle itself and cuts a snippet around its first
// occurrence with the match wrapped in <mark> and </mark>. Hits come in index order, unscored.
//
// Snippets are HTML built from untrusted document text and file names: every part is escaped
// before any tag is added.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "engine/query/query.h"
#include "engine/reader/searcher.h"
#include "src/app_state.h"
#include "src/search/engine/search_hit.h"

namespace folioscan {

// How much context a snippet keeps around the match: `kSnippetCharsBefore` characters before it,
// up to `kSnippetBytesAfter` bytes after it (completed to a whole character), and the first
// `kSnippetFallbackChars` characters when there is no match to cut around.
inline constexpr size_t kSnippetCharsBefore = 81;
inline constexpr size_t kSnippetBytesAfter = 80;
inline constexpr size_t kSnippetFallbackChars = 240;

// The hits of an exact-mode search, at most `limit`, one per file path, in segment order then
// document order. `weight` is the candidate query's weight on `searcher`. The empty list when the
// counter no longer holds `start` (checked before each segment and document and at the end, and
// when a scorer fails to build); the engine error's display text when a scorer or a stored
// document cannot be read.
tl::expected<std::vector<SearchHit>, std::string> search_exact(
    const vantrel::Searcher& searcher, const vantrel::Weight& weight, const IndexFields& fields,
    std::string_view needle, uint64_t limit, const SharedCounter& counter, uint64_t start);

// Whether `text`, its CR LF and lone CR read as LF, contains `needle` byte for byte; false for an
// empty needle.
bool contains_normalized(std::string_view text, std::string_view needle);

// The snippet of `text` (line breaks already LF) for `needle`: the escaped context around the
// first occurrence with the match marked, or the escaped start of the text when there is none.
std::string cut_exact_snippet(std::string_view text, std::string_view needle);

// Tab, LF and CR runs become one space between other characters and vanish at both ends; spaces
// themselves are kept as they are.
std::string collapse_whitespace(std::string_view text);

// "&", "<" and ">" as entities; quotes stay as they are.
std::string escape_html(std::string_view text);

// `text` with every `ch` (an ASCII character) replaced by `replacement`.
std::string replace_char_with(std::string_view text, char ch, std::string_view replacement);

}  // namespace folioscan
