// Fuzzy term query and automaton weight; see fuzzy_term_query.h.
#include "engine/query/fuzzy_term_query.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/common/utf8.h"
#include "engine/fst/levenshtein_automaton.h"
#include "engine/query/doc_set.h"

namespace vantrel {

namespace {

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string FuzzyTermQuery::debug() const {
  return fmt::format(
      "FuzzyTermQuery {{ term: {}, distance: {}, transposition_cost_one: {}, prefix: {} }}",
      term_.debug(), distance_, transposition_cost_one_, prefix_);
}

Result<std::unique_ptr<Weight>> FuzzyTermQuery::weight(const ScoringMode&) const {
  constexpr uint8_t kLimit = LevenshteinAutomatonBuilder::kMaxDistance + 1;
  if (distance_ >= kLimit) {
    return Error(VantrelError::invalid_argument(
        fmt::format("Levenshtein distance of {} is not allowed. Choose a value less than {}",
                    distance_, kLimit)));
  }
  const LevenshteinAutomatonBuilder& builder =
      LevenshteinBuilderCache::get(distance_, transposition_cost_one_);
  const TermType type = term_.typ();
  const auto value = term_.serialized_value_bytes();
  std::optional<std::vector<uint8_t>> json_path;
  std::string_view text;
  if (type == TermType::Str) {
    text = as_text(value);
    if (!utf8::is_valid(text)) {
      return Error(VantrelError::invalid_argument("The fuzzy term query requires a string term."));
    }
  } else if (type == TermType::Json) {
    const auto marker = std::find(value.begin(), value.end(), uint8_t{0});
    if (marker != value.end()) {
      const auto after = marker + 1;
      const auto leaf = after != value.end() ? term_type_from_code(*after) : std::nullopt;
      if (leaf != TermType::Str) {
        return Error(VantrelError::invalid_argument(fmt::format(
            "The fuzzy term query requires a string path type for a json term. Found {}",
            after != value.end() && leaf ? term_type_name(*leaf) : "None")));
      }
      json_path.emplace(value.begin(), after);
    }
    text = as_text(value);
    if (!utf8::is_valid(text)) {
      return Error(VantrelError::invalid_argument(
          "Failed to convert json term value bytes to utf8 string."));
    }
  } else {
    return Error(VantrelError::invalid_argument("The fuzzy term query requires a string term."));
  }
  std::shared_ptr<const Automaton> automaton =
      prefix_ ? builder.build_prefix_dfa(text) : builder.build_dfa(text);
  return std::unique_ptr<Weight>(
      std::make_unique<AutomatonWeight>(term_.field(), std::move(automaton), std::move(json_path)));
}

Result<std::unique_ptr<Scorer>> AutomatonWeight::scorer(const SegmentReader& reader,
                                                        Score boost) const {
  const uint32_t max_doc = reader.max_doc();
  BitSet docs = BitSet::with_max_value(max_doc);
  auto inverted = reader.inverted_index(field_);
  if (!inverted) return Error(std::move(inverted.error()));
  TermStreamerBuilder search = (*inverted)->terms().search(automaton_);
  if (json_path_) {
    search.ge(*json_path_);
    // The keys beginning with the path end before its successor: trailing 0xFF bytes dropped,
    // the last other byte plus one. A path of only 0xFF bytes has no upper bound.
    std::vector<uint8_t> upper = *json_path_;
    while (!upper.empty() && upper.back() == 0xFF) upper.pop_back();
    if (!upper.empty()) {
      ++upper.back();
      search.lt(upper);
    }
  }
  TermStreamer stream = search.into_stream();
  while (stream.advance()) {
    auto postings =
        (*inverted)->read_block_postings_from_terminfo(stream.value(), RecordOption::Basic);
    if (!postings) return Error(std::move(postings.error()));
    while (!postings->docs().empty()) {
      for (DocId doc : postings->docs()) {
        if (doc < max_doc) docs.insert(doc);
      }
      postings->advance();
    }
    if (postings->error()) return Error(*postings->error());
  }
  // A damaged dictionary ends the stream early: report it rather than drop terms silently.
  if (stream.error()) return Error(*stream.error());
  return std::unique_ptr<Scorer>(
      std::make_unique<ConstantScorer>(BitSetDocSet(std::move(docs)), boost));
}

Result<Explanation> AutomatonWeight::explain(const SegmentReader& reader, DocId doc) const {
  auto scorer = this->scorer(reader, 1.0f);
  if (!scorer) return Error(std::move(scorer.error()));
  if ((*scorer)->seek(doc) != doc) {
    return Error(VantrelError::invalid_argument("Document does not exist"));
  }
  return Explanation("AutomatonScorer", 1.0f);
}

}  // namespace vantrel
