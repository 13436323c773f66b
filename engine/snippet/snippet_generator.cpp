// The snippet generator: fragment scan, best-fragment choice, HTML rendering, and the making of a
// generator from a query's terms.
#include "engine/snippet/snippet_generator.h"

#include <algorithm>
#include <array>

#include "engine/common/texts.h"
#include "engine/common/utf8.h"
#include "engine/common/whitespace.h"
#include "engine/fst/levenshtein_automaton.h"
#include "engine/tokenizer/token_filters.h"

namespace vantrel {

namespace {

// The tags set on every non-empty snippet; snippet_to_html uses the snippet's own prefix and
// postfix.
constexpr std::string_view kHighlightPrefix = "<b>";
constexpr std::string_view kHighlightPostfix = "</b>";

// The fragment being built while tokens stream in: its byte span in the trimmed text, the sum of
// its matched scores and the spans of its matched tokens.
struct FragmentCandidate {
  Score score = 0.0f;
  size_t start_offset = 0;
  size_t stop_offset = 0;
  std::vector<HighlightRange> highlighted;  // offsets into the whole text
};

// Copies each run of ordinary bytes with one append and replaces each of the five special
// characters with its entity, so "a<b" gives "a&lt;b". Bytes of 0x80 and above pass unchanged, so
// multi-byte UTF-8 stays intact.
void append_escaped(std::string_view text, std::string& out) {
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&quot;";
        break;
      case '\'':
        entity = "&#x27;";
        break;
      default:
        continue;
    }
    out.append(text.substr(plain, i - plain));
    out.append(entity);
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

// Whether lower-casing can change `text`: any upper-case ASCII letter or any non-ASCII byte.
bool may_change_case(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || (b >= 'A' && b <= 'Z')) return true;
  }
  return false;
}

// Feeds the token byte by byte and stops as soon as the state can no longer reach a match. An
// empty token matches only when the start state itself matches.
bool accepts(const Automaton& automaton, std::string_view token) {
  Automaton::State state = automaton.start();
  for (char c : token) {
    if (!automaton.can_match(state)) return false;
    state = automaton.accept(state, static_cast<uint8_t>(c));
  }
  return automaton.is_match(state);
}

}  // namespace

std::string snippet_to_html(const Snippet& snippet) {
  const std::string_view fragment = snippet.fragment;
  std::string html;
  // Eight bytes per range cover the seven of "<b>" plus "</b>"; longer tags only make the string
  // grow more often.
  html.reserve(fragment.size() + snippet.highlighted.size() * 8);
  size_t pos = 0;
  // Writes the escaped gap from pos up to the range, then the wrapped range, and moves pos past
  // it. Clamping the start to pos keeps a range that begins inside already written text from
  // repeating it.
  auto emit = [&](HighlightRange r) {
    // Ranges come from the fragment's own tokens; clamping only keeps a foreign one inside.
    r.end = std::min(r.end, fragment.size());
    r.start = std::clamp(r.start, pos, r.end);
    append_escaped(fragment.substr(pos, r.start - pos), html);
    html.append(snippet.prefix);
    append_escaped(fragment.substr(r.start, r.end - r.start), html);
    html.append(snippet.postfix);
    pos = r.end;
  };
  // Ranges arrive in token order, so one pass merges them. [0,3) and [2,5) overlap and become
  // [0,5), while [0,3) and [3,5) only touch and are wrapped separately.
  if (!snippet.highlighted.empty()) {
    HighlightRange current = snippet.highlighted.front();
    for (size_t i = 1; i < snippet.highlighted.size(); ++i) {
      const HighlightRange& r = snippet.highlighted[i];
      if (current.end > r.start) {
        current.end = std::max(current.end, r.end);
      } else {
        emit(current);
        current = r;
      }
    }
    emit(current);
  }
  append_escaped(fragment.substr(std::min(pos, fragment.size())), html);
  return html;
}

SnippetGenerator::SnippetGenerator(std::unique_ptr<Analyzer> analyzer, Field field,
                                   TermScores term_scores,
                                   std::vector<AutomatonScore> automaton_scores)
    : analyzer_(std::move(analyzer)),
      field_(field),
      term_scores_(std::move(term_scores)),
      automaton_scores_(std::move(automaton_scores)) {
  // Null automata are dropped here, so the snippet loop dereferences every automaton without a
  // check.
  std::erase_if(automaton_scores_, [](const AutomatonScore& a) { return a.automaton == nullptr; });
}

// The analyzer is cloned because a unique_ptr cannot be copied; the automata are shared_ptr, so
// both copies point to the same automata.
SnippetGenerator::SnippetGenerator(const SnippetGenerator& other)
    : analyzer_(other.analyzer_->clone_boxed()),
      field_(other.field_),
      term_scores_(other.term_scores_),
      automaton_scores_(other.automaton_scores_),
      max_num_chars_(other.max_num_chars_) {}

SnippetGenerator& SnippetGenerator::operator=(const SnippetGenerator& other) {
  // The copy is built first and then moved in, so an exception while cloning leaves *this as it
  // was.
  if (this != &other) *this = SnippetGenerator(other);
  return *this;
}

// Each text value of the field is preceded by one space, so values end up joined by single spaces
// once snippet trims the leading one. Non-text values of the field are skipped.
Snippet SnippetGenerator::snippet_from_document(const VantrelDocument& document) const {
  std::string text;
  for (const FieldValue& entry : document.entries()) {
    if (entry.field != field_) continue;
    if (const std::string* value = entry.value.as_str()) {
      text.push_back(' ');
      text.append(*value);
    }
  }
  return snippet(text);
}

Snippet SnippetGenerator::snippet(std::string_view raw_text) const {
  // Without words every fragment scores zero.
  if (term_scores_.empty() && automaton_scores_.empty()) return Snippet{};
  const std::string_view text = trim_whitespace(raw_text);

  // Each call tokenizes with its own clone rather than with the stored analyzer.
  std::unique_ptr<Analyzer> analyzer = analyzer_->clone_boxed();
  std::unique_ptr<TokenStream> stream = analyzer->token_stream(text);

  // Fragments close in text order, so the best one can be kept on the fly: a later fragment
  // replaces it only with a strictly higher score, and the earliest of equal ones stays.
  FragmentCandidate fragment;
  FragmentCandidate best;
  bool have_best = false;
  auto close = [&](FragmentCandidate& f) {
    if (f.score > 0.0f && (!have_best || f.score > best.score)) {
      best = std::move(f);
      have_best = true;
    }
  };
  // Most tokens are neither as long nor start like any word: those skip the map.
  std::array<bool, 256> word_first_byte{};
  // word_len[n] is true when some word is n bytes long. With words "rare" and "common", lengths 4
  // and 6 are marked, so a 5-byte token never reaches the map lookup.
  std::vector<bool> word_len;
  for (const auto& [word, score] : term_scores_) {
    if (word.empty()) continue;
    word_first_byte[static_cast<unsigned char>(word[0])] = true;
    if (word_len.size() <= word.size()) word_len.resize(word.size() + 1);
    word_len[word.size()] = true;
  }
  std::vector<const LevenshteinAutomaton*> levenshtein_automata;
  for (const AutomatonScore& a : automaton_scores_) {
    // dynamic_cast gives null for any other automaton type, and those take the generic accepts
    // walk below.
    levenshtein_automata.push_back(dynamic_cast<const LevenshteinAutomaton*>(a.automaton.get()));
  }
  std::string lowered_buffer;
  while (stream->advance()) {
    const Token& token = stream->current_token();
    // Offsets outside the text would cut outside it; analyzers never produce them.
    if (token.offset_from > token.offset_to || token.offset_to > text.size()) continue;
    // A token that would end more than max_num_chars bytes past the fragment start closes the
    // fragment and starts a new one at itself. With a limit of 10, tokens [0,4) and [5,12) give
    // the fragments [0,4) and [5,12).
    if (token.offset_to - fragment.start_offset > max_num_chars_) {
      close(fragment);
      fragment = FragmentCandidate{0.0f, token.offset_from, token.offset_from, {}};
    }
    fragment.stop_offset = token.offset_to;

    // Words are matched on lower-cased text. The buffer is reused across tokens and filled only
    // when lower-casing could change the token.
    std::string_view lowered = token.text;
    if (may_change_case(lowered)) {
      lowered_buffer = to_lowercase(lowered);
      lowered = lowered_buffer;
    }
    Score score = 0.0f;
    bool matched = false;
    if (!lowered.empty() && word_first_byte[static_cast<unsigned char>(lowered[0])] &&
        lowered.size() < word_len.size() && word_len[lowered.size()]) {
      if (auto it = term_scores_.find(lowered); it != term_scores_.end()) {
        score += it->second;
        matched = true;
      }
    }
    for (size_t i = 0; i < automaton_scores_.size(); ++i) {
      const AutomatonScore& a = automaton_scores_[i];
      const LevenshteinAutomaton* levenshtein = levenshtein_automata[i];
      // The Levenshtein automaton, the usual one, has a walk without virtual calls.
      if (levenshtein ? levenshtein->accepts(lowered) : accepts(*a.automaton, lowered)) {
        score += a.score;
        matched = true;
      }
    }
    // A token is highlighted once, however many words or automata matched it, and its score is the
    // sum of all of them.
    if (matched) {
      fragment.score += score;
      fragment.highlighted.push_back({token.offset_from, token.offset_to});
    }
  }
  close(fragment);
  if (!have_best) return Snippet{};

  Snippet out;
  // Offsets are rebased to the fragment start so the highlights index the fragment string.
  out.fragment = std::string(text.substr(best.start_offset, best.stop_offset - best.start_offset));
  out.highlighted.reserve(best.highlighted.size());
  for (const HighlightRange& r : best.highlighted) {
    out.highlighted.push_back({r.start - best.start_offset, r.end - best.start_offset});
  }
  out.prefix = kHighlightPrefix;
  out.postfix = kHighlightPostfix;
  return out;
}

Result<SnippetGenerator> collect_snippet_terms(const Schema& schema,
                                               const TokenizerManager& tokenizers,
                                               std::span<const Term> query_terms,
                                               const DocFreqFn& doc_freq, Field field) {
  // The field's terms in byte order, each once.
  auto bytes_of = [](const Term* t) {
    auto b = t->serialized_term();
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  };
  std::vector<const Term*> terms;
  for (const Term& term : query_terms) {
    if (term.field() == field) terms.push_back(&term);
  }
  std::sort(terms.begin(), terms.end(),
            [&](const Term* a, const Term* b) { return bytes_of(a) < bytes_of(b); });
  terms.erase(std::unique(terms.begin(), terms.end(),
                          [&](const Term* a, const Term* b) { return bytes_of(a) == bytes_of(b); }),
              terms.end());
  SnippetGenerator::TermScores scores;
  for (const Term* term_ptr : terms) {
    const Term& term = *term_ptr;
    // typ() stops on a type code that names no type.
    if (term.typ() != TermType::Str) continue;
    // The word is the raw term value; it is later compared with lower-cased token text.
    auto bytes = term.serialized_value_bytes();
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!utf8::is_valid(text)) continue;
    // A doc_freq error ends the whole collection. A term found in no document is skipped and never
    // highlighted.
    Result<uint64_t> n = doc_freq(term);
    if (!n) return Error(std::move(n.error()));
    if (*n == 0) continue;
    // Rarer words weigh more: a word in one document scores 1/2 and a word in three documents
    // scores 1/4, as the searcher test checks.
    scores.insert_or_assign(std::string(text), 1.0f / (static_cast<Score>(*n) + 1.0f));
  }
  Result<std::unique_ptr<Analyzer>> analyzer = analyzer_for_field(schema, tokenizers, field);
  if (!analyzer) return Error(std::move(analyzer.error()));
  return SnippetGenerator(std::move(*analyzer), field, std::move(scores));
}

Result<std::unique_ptr<Analyzer>> analyzer_for_field(const Schema& schema,
                                                     const TokenizerManager& tokenizers,
                                                     Field field) {
  const FieldEntry& entry = schema.get_field_entry(field);
  // Points at the indexing options of either a text or a JSON field; both name the tokenizer used
  // below.
  const std::optional<TextFieldIndexing>* indexing = nullptr;
  if (const TextOptions* text = entry.field_type.text_options()) {
    indexing = &text->indexing;
  } else if (const JsonObjectOptions* json = entry.field_type.json_object_options()) {
    indexing = &json->indexing;
  } else {
    return Error(VantrelError::schema_error(debug_quote(entry.name) + " is not a text field."));
  }
  if (!indexing->has_value()) {
    return Error(
        VantrelError::invalid_argument("No indexing options set for field " + entry.debug()));
  }
  // A null result means no tokenizer is registered under that name.
  std::unique_ptr<Analyzer> analyzer = tokenizer_manager_get(tokenizers, (*indexing)->tokenizer);
  if (!analyzer) {
    return Error(VantrelError::invalid_argument("No Tokenizer found for field " + entry.debug()));
  }
  return analyzer;
}

}  // namespace vantrel
