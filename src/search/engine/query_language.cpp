// Query language and query building; see query_language.h.
#include "src/search/engine/query_language.h"

#include <unordered_map>
#include <unordered_set>

#include "engine/common/whitespace.h"
#include "engine/query/fuzzy_term_query.h"
#include "engine/query/term_query.h"
#include "engine/schema/term.h"
#include "engine/snippet/snippet_generator.h"

namespace folioscan {

namespace {

using vantrel::BooleanQuery;
using vantrel::ClauseKind;
using vantrel::Query;

// Fuzzy matching in keyword mode: one edit, a swap of neighbours being one, and any longer word
// that begins within that distance.
constexpr uint8_t kKeywordDistance = 1;
constexpr bool kTranspositionCostOne = true;
constexpr bool kPrefix = true;

void push_phrase(std::vector<std::string>& phrases, std::string& buffer) {
  const std::string_view trimmed = vantrel::trim_whitespace(buffer);
  if (!trimmed.empty()) phrases.emplace_back(trimmed);
  buffer.clear();
}

std::unique_ptr<Query> term_query(vantrel::Field field, std::string_view text) {
  return std::make_unique<vantrel::TermQuery>(vantrel::term_from_field_text(field, text),
                                              vantrel::RecordOption::Basic);
}

std::unique_ptr<Query> fuzzy_query(vantrel::Field field, std::string_view word) {
  return std::make_unique<vantrel::FuzzyTermQuery>(
      vantrel::term_from_field_text(field, word), kKeywordDistance, kTranspositionCostOne, kPrefix);
}

// Keyword word clauses score whole numbers up to 2 × the word count; below 2^24 every sum of
// them is exact, so collapsing repeats keeps each score to the bit.
constexpr size_t kMaxCollapsedWords = size_t{1} << 22;

// A required clause that stands for `times` identical clauses: its scorer is the clause's scorer
// with the boost multiplied by `times`. Used for the keyword word clauses only, whose fuzzy
// clauses score exactly their boost, so one such clause adds what its `times` copies added.
class RepeatedClauseWeight final : public vantrel::Weight {
 public:
  RepeatedClauseWeight(std::unique_ptr<vantrel::Weight> clause, uint32_t times)
      : clause_(std::move(clause)), times_(static_cast<vantrel::Score>(times)) {}

  vantrel::Result<std::unique_ptr<vantrel::Scorer>> scorer(const vantrel::SegmentReader& reader,
                                                           vantrel::Score boost) const override {
    return clause_->scorer(reader, boost * times_);
  }
  vantrel::Result<vantrel::Explanation> explain(const vantrel::SegmentReader& reader,
                                                vantrel::DocId doc) const override {
    auto scorer = this->scorer(reader, 1.0f);
    if (!scorer) return vantrel::Error(std::move(scorer.error()));
    if ((*scorer)->seek(doc) != doc) return vantrel::Error(vantrel::document_does_not_match(doc));
    return vantrel::Explanation("RepeatedClause", (*scorer)->score());
  }

 private:
  std::unique_ptr<vantrel::Weight> clause_;
  vantrel::Score times_;
};

class RepeatedClauseQuery final : public Query {
 public:
  RepeatedClauseQuery(std::unique_ptr<Query> clause, uint32_t times)
      : clause_(std::move(clause)), times_(times) {}

  std::unique_ptr<Query> clone_boxed() const override {
    return std::make_unique<RepeatedClauseQuery>(clause_->clone_boxed(), times_);
  }
  std::string debug() const override {
    return "RepeatedClauseQuery { times: " + std::to_string(times_) +
           ", clause: " + clause_->debug() + " }";
  }
  vantrel::Result<std::unique_ptr<vantrel::Weight>> weight(
      const vantrel::ScoringMode& mode) const override {
    auto clause = clause_->weight(mode);
    if (!clause) return vantrel::Error(std::move(clause.error()));
    return std::unique_ptr<vantrel::Weight>(
        std::make_unique<RepeatedClauseWeight>(std::move(*clause), times_));
  }
  void visit_terms(const vantrel::TermVisitor& visitor) const override {
    clause_->visit_terms(visitor);
  }

 private:
  std::unique_ptr<Query> clause_;
  uint32_t times_;
};

// The distinct words in the order of their first occurrence, each with its number of repeats.
std::vector<std::pair<std::string, uint32_t>> counted_words(const std::vector<std::string>& words) {
  std::vector<std::pair<std::string, uint32_t>> out;
  std::unordered_map<std::string, size_t> at;
  for (const std::string& word : words) {
    auto [it, added] = at.try_emplace(word, out.size());
    if (added) {
      out.emplace_back(word, 1);
    } else {
      ++out[it->second].second;
    }
  }
  return out;
}

// Folds the words whose fuzzy clauses accept every UTF-8 term (a one-letter word: the empty start
// of any word is one edit from it) into the first of them, counted for all. The body and name
// analyzer cuts text into letters and digits, so every term is UTF-8 and all those clauses match
// the documents with any word in the text or the name, each scoring 1 per field: one clause
// counted k times adds exactly what they added. A pasted page in a script of many letters would
// otherwise intersect thousands of clauses that each match nearly every document.
void fold_every_term_words(std::vector<std::pair<std::string, uint32_t>>& counted,
                           vantrel::Field field) {
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t first = kNone;
  std::vector<std::pair<std::string, uint32_t>> out;
  out.reserve(counted.size());
  for (auto& entry : counted) {
    const vantrel::FuzzyTermQuery clause(vantrel::term_from_field_text(field, entry.first),
                                         kKeywordDistance, kTranspositionCostOne, kPrefix);
    if (!clause.accepts_every_utf8_term()) {
      out.push_back(std::move(entry));
    } else if (first == kNone) {
      first = out.size();
      out.push_back(std::move(entry));
    } else {
      out[first].second += entry.second;
    }
  }
  counted = std::move(out);
}

// A word in the text or in the file name.
std::unique_ptr<Query> body_or_name(std::unique_ptr<Query> body, std::unique_ptr<Query> name) {
  std::vector<BooleanQuery::Clause> either;
  either.emplace_back(ClauseKind::Should, std::move(body));
  either.emplace_back(ClauseKind::Should, std::move(name));
  return std::make_unique<BooleanQuery>(std::move(either));
}

}  // namespace

std::string normalize_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<std::string> parse_query_phrases(std::string_view query) {
  // Quotes and backslashes are ASCII, so no byte of a multi-byte character is mistaken for one.
  std::vector<std::string> phrases;
  std::string buffer;
  for (size_t i = 0; i < query.size(); ++i) {
    const char c = query[i];
    if (c == '"') {
      push_phrase(phrases, buffer);
    } else if (c == '\\') {
      if (i + 1 == query.size()) {
        buffer.push_back('\\');
      } else {
        const char next = query[++i];
        if (next != '"' && next != '\\') buffer.push_back('\\');
        buffer.push_back(next);
      }
    } else {
      buffer.push_back(c);
    }
  }
  push_phrase(phrases, buffer);
  return phrases;
}

tl::expected<std::vector<AnalyzedWord>, std::string> analyze_words(const vantrel::Index& index,
                                                                   vantrel::Field field,
                                                                   std::string_view text) {
  auto analyzer = vantrel::analyzer_for_field(*index.schema(), index.tokenizers(), field);
  if (!analyzer) return tl::unexpected(analyzer.error().display());
  std::vector<AnalyzedWord> words;
  std::unique_ptr<vantrel::TokenStream> stream = (*analyzer)->token_stream(text);
  while (stream->advance()) {
    const vantrel::Token& token = stream->current_token();
    if (!token.text.empty()) words.push_back({token.text, token.offset_from, token.offset_to});
  }
  return words;
}

tl::expected<std::vector<std::string>, std::string> analyze_terms(const vantrel::Index& index,
                                                                  vantrel::Field field,
                                                                  std::string_view text) {
  auto words = analyze_words(index, field, text);
  if (!words) return tl::unexpected(std::move(words.error()));
  std::vector<std::string> texts;
  texts.reserve(words->size());
  for (AnalyzedWord& w : *words) texts.push_back(std::move(w.text));
  return texts;
}

std::unique_ptr<BooleanQuery> folder_filter_query(vantrel::Field root,
                                                  std::span<const std::string> folders) {
  std::vector<BooleanQuery::Clause> clauses;
  for (const std::string& folder : folders) {
    clauses.emplace_back(ClauseKind::Should, term_query(root, folder));
  }
  return std::make_unique<BooleanQuery>(std::move(clauses));
}

tl::expected<std::unique_ptr<Query>, std::string> build_exact_query(
    const vantrel::Index& index, const IndexFields& fields, std::string_view needle,
    std::span<const std::string> folders, RepeatedWords repeated) {
  auto words = analyze_words(index, fields.body, needle);
  if (!words) return tl::unexpected(std::move(words.error()));
  std::vector<BooleanQuery::Clause> clauses;
  std::unordered_set<std::string> required;
  for (const AnalyzedWord& w : *words) {
    // The tokenizer cuts at every character that is not a letter or digit, so a word with a
    // needle character on both sides is a whole token of every text that holds the needle. A
    // word at either end may continue in the text ("ontract" of "contract") and is left out.
    if (w.offset_from == 0 || w.offset_to >= needle.size()) continue;
    // The candidates are the intersection, which a repeat does not narrow.
    if (repeated == RepeatedWords::Collapsed && !required.insert(w.text).second) continue;
    clauses.emplace_back(ClauseKind::Must, body_or_name(term_query(fields.body, w.text),
                                                        term_query(fields.file_name, w.text)));
  }
  clauses.emplace_back(ClauseKind::Must, folder_filter_query(fields.root, folders));
  return std::unique_ptr<Query>(std::make_unique<BooleanQuery>(std::move(clauses)));
}

tl::expected<KeywordWords, std::string> keyword_words(const vantrel::Index& index,
                                                      const IndexFields& fields,
                                                      std::span<const std::string> phrases) {
  KeywordWords out;
  for (const std::string& phrase : phrases) {
    // A quote can only be in a phrase through an escape: a bare one ends the phrase.
    if (phrase.find('"') != std::string::npos) out.has_quote = true;
    auto words = analyze_terms(index, fields.body, phrase);
    if (!words) return tl::unexpected(std::move(words.error()));
    for (std::string& w : *words) out.words.push_back(std::move(w));
  }
  return out;
}

tl::expected<std::unique_ptr<Query>, std::string> build_keyword_query(
    const vantrel::Index& index, const IndexFields& fields, std::span<const std::string> phrases,
    std::span<const std::string> folders, RepeatedWords repeated) {
  if (phrases.empty()) return tl::unexpected(std::string(kEnterKeyword));
  auto words = keyword_words(index, fields, phrases);
  if (!words) return tl::unexpected(std::move(words.error()));
  auto word_clause = [&](const std::string& word) {
    return body_or_name(fuzzy_query(fields.body, word), fuzzy_query(fields.file_name, word));
  };
  std::vector<BooleanQuery::Clause> clauses;
  if (repeated == RepeatedWords::Collapsed && !words->has_quote &&
      words->words.size() <= kMaxCollapsedWords) {
    std::vector<std::pair<std::string, uint32_t>> counted = counted_words(words->words);
    fold_every_term_words(counted, fields.body);
    for (const auto& [word, times] : counted) {
      std::unique_ptr<Query> clause = word_clause(word);
      if (times > 1) clause = std::make_unique<RepeatedClauseQuery>(std::move(clause), times);
      clauses.emplace_back(ClauseKind::Must, std::move(clause));
    }
  } else {
    for (const std::string& word : words->words) {
      clauses.emplace_back(ClauseKind::Must, word_clause(word));
    }
  }
  if (words->has_quote) {
    clauses.emplace_back(ClauseKind::Must, term_query(fields.has_quote, kQuoteMarker));
  }
  if (clauses.empty()) return tl::unexpected(std::string(kEnterKeyword));
  std::vector<BooleanQuery::Clause> top;
  top.emplace_back(ClauseKind::Must, std::make_unique<BooleanQuery>(std::move(clauses)));
  top.emplace_back(ClauseKind::Must, folder_filter_query(fields.root, folders));
  return std::unique_ptr<Query>(std::make_unique<BooleanQuery>(std::move(top)));
}

}  // namespace folioscan
