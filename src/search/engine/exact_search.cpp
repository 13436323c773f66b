// Exact-mode search: candidate scan, verification against the stored text and snippet cutting.
#include "src/search/engine/exact_search.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_set>

#include "engine/postings/doc_id.h"
#include "src/search/engine/query_language.h"

namespace folioscan {

namespace {

bool is_continuation_byte(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// Byte offset where the last `chars` characters before `end` start; 0 when fewer precede. A
// character starts at every byte that is not a UTF-8 continuation byte, so ill-formed text still
// gives a boundary inside the text.
size_t start_of_chars_before(std::string_view text, size_t end, size_t chars) {
  size_t seen = 0;
  for (size_t i = end; i > 0; --i) {
    if (!is_continuation_byte(text[i - 1]) && ++seen == chars) return i - 1;
  }
  return 0;
}

// Byte length of the first `chars` characters of `text` (all of it when it is shorter).
size_t length_of_first_chars(std::string_view text, size_t chars) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation_byte(text[i]) && seen++ == chars) return i;
  }
  return text.size();
}

std::string escaped_collapsed(std::string_view part) {
  return escape_html(collapse_whitespace(part));
}

bool is_stale(const SharedCounter& counter, uint64_t start) { return counter->load() != start; }

}  // namespace

bool contains_normalized(std::string_view text, std::string_view needle) {
  if (needle.empty()) return false;
  if (text.find('\r') != std::string_view::npos) {
    return normalize_line_breaks(text).find(needle) != std::string::npos;
  }
  return text.find(needle) != std::string_view::npos;
}

std::string cut_exact_snippet(std::string_view text, std::string_view needle) {
  size_t p = needle.empty() ? std::string_view::npos : text.find(needle);
  if (p == std::string_view::npos) {
    return escaped_collapsed(text.substr(0, length_of_first_chars(text, kSnippetFallbackChars)));
  }
  size_t match_end = p + needle.size();
  size_t start = start_of_chars_before(text, p, kSnippetCharsBefore);
  // match_end <= text.size(), so the sum cannot overflow a size_t that holds a text length.
  size_t end = std::min(match_end + kSnippetBytesAfter, text.size());
  while (end < text.size() && is_continuation_byte(text[end])) ++end;
  std::string snippet = escaped_collapsed(text.substr(start, p - start));
  snippet += "<mark>";
  snippet += escaped_collapsed(text.substr(p, needle.size()));
  snippet += "</mark>";
  snippet += escaped_collapsed(text.substr(match_end, end - match_end));
  return snippet;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool copied_any = false;
  bool separator_pending = false;
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\r') {
      separator_pending = copied_any;
      continue;
    }
    if (separator_pending) out.push_back(' ');
    separator_pending = false;
    out.push_back(c);
    copied_any = true;
  }
  return out;
}

std::string replace_char_with(std::string_view text, char ch, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ch) {
      out.append(replacement);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string escape_html(std::string_view text) {
  // The ampersand first, so the entities added next are not escaped again.
  std::string out = replace_char_with(text, '&', "&amp;");
  out = replace_char_with(out, '<', "&lt;");
  return replace_char_with(out, '>', "&gt;");
}

tl::expected<std::vector<SearchHit>, std::string> search_exact(
    const vantrel::Searcher& searcher, const vantrel::Weight& weight, const IndexFields& fields,
    std::string_view needle, uint64_t limit, const SharedCounter& counter, uint64_t start) {
  std::vector<SearchHit> hits;
  // No text contains the empty needle; callers answer it before building a query.
  if (needle.empty()) return hits;
  std::unordered_set<std::string> shown_paths;
  auto scan_stops = [&] { return hits.size() >= limit || is_stale(counter, start); };

  auto segment_readers = searcher.segment_readers();
  bool stopped = false;
  for (uint32_t ord = 0; ord < segment_readers.size() && !stopped; ++ord) {
    if (scan_stops()) break;
    const vantrel::SegmentReader& segment = *segment_readers[ord];
    auto scorer = weight.scorer(segment, 1.0f);
    if (!scorer) {
      // The weight's stop check ends the building of a stale search's scorer.
      if (is_stale(counter, start)) return std::vector<SearchHit>{};
      return tl::unexpected(scorer.error().display());
    }
    vantrel::Scorer& docs = **scorer;
    vantrel::DocId doc = docs.doc();
    while (doc != vantrel::DOCSET_END) {
      if (scan_stops()) {
        stopped = true;
        break;
      }
      if (segment.is_deleted(doc)) {
        doc = docs.advance();
        continue;
      }
      auto stored = searcher.fetch_document(vantrel::DocAddress{ord, doc});
      if (!stored) return tl::unexpected(stored.error().display());
      doc = docs.advance();

      std::optional<SearchHit> hit = hit_from_document(fields.file_name, fields.file_path, *stored);
      if (!hit || shown_paths.contains(hit->file_path)) continue;

      const vantrel::OwnedValue* body_value = stored->get_first(fields.body);
      const std::string* body = body_value != nullptr ? body_value->as_str() : nullptr;
      std::string_view text = body != nullptr ? std::string_view(*body) : std::string_view();
      // Only texts holding a CR are copied; the rest are searched in place.
      std::string normalized;
      if (text.find('\r') != std::string_view::npos) {
        normalized = normalize_line_breaks(text);
        text = normalized;
      }
      if (text.find(needle) == std::string_view::npos) {
        // The query may have matched the words in the file name only: the name stands in for
        // the text then. Anything else is a candidate that does not hold the needle.
        if (!contains_normalized(hit->file_name, needle)) continue;
        text = hit->file_name;
        if (text.find('\r') != std::string_view::npos) {
          normalized = normalize_line_breaks(text);
          text = normalized;
        }
      }
      hit->snippet = cut_exact_snippet(text, needle);
      shown_paths.insert(hit->file_path);
      hits.push_back(std::move(*hit));
    }
    // A scorer that ran into damaged postings ends early; its short answer is not a result.
    if (!stopped) {
      if (auto damage = docs.error()) return tl::unexpected(damage->display());
    }
  }
  if (is_stale(counter, start)) return std::vector<SearchHit>{};
  return hits;
}

}  // namespace folioscan
