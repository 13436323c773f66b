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

// The keys `inner` rejects. `sure[s]`: every key is accepted from state s on; a search stops
// there, so it visits only the starts of the keys until `inner` is sure (a few characters for a
// one-letter word).
class RejectedKeys final : public Automaton {
 public:
  RejectedKeys(std::shared_ptr<const Automaton> inner, std::vector<bool> sure)
      : inner_(std::move(inner)), sure_(std::move(sure)) {}

  State start() const override { return inner_->start(); }
  State accept(State state, uint8_t byte) const override { return inner_->accept(state, byte); }
  bool is_match(State state) const override { return !inner_->is_match(state); }
  bool can_match(State state) const override { return state >= sure_.size() || !sure_[state]; }

 private:
  std::shared_ptr<const Automaton> inner_;
  std::vector<bool> sure_;
};

// The states of `automaton` from which it accepts every continuation, indexed by state, or none
// when its reachable states are too many or too far apart to index.
std::optional<std::vector<bool>> sure_states(const Automaton& automaton) {
  constexpr Automaton::State kMaxState = 1 << 16;
  std::vector<Automaton::State> states;
  std::vector<bool> seen;
  auto visit = [&](Automaton::State state) {
    if (state >= kMaxState) return false;
    if (state >= seen.size()) seen.resize(state + 1);
    if (!seen[state]) {
      seen[state] = true;
      states.push_back(state);
    }
    return true;
  };
  if (!visit(automaton.start())) return std::nullopt;
  for (size_t i = 0; i < states.size(); ++i) {
    for (int byte = 0; byte < 256; ++byte) {
      if (!visit(automaton.accept(states[i], static_cast<uint8_t>(byte)))) return std::nullopt;
    }
  }
  // The largest set of matching states closed under every byte.
  std::vector<bool> sure(seen.size());
  for (Automaton::State state : states) sure[state] = automaton.is_match(state);
  for (bool changed = true; changed;) {
    changed = false;
    for (Automaton::State state : states) {
      if (!sure[state]) continue;
      for (int byte = 0; byte < 256; ++byte) {
        if (!sure[automaton.accept(state, static_cast<uint8_t>(byte))]) {
          sure[state] = false;
          changed = true;
          break;
        }
      }
    }
  }
  return sure;
}

// Whether some key of the dictionary is one the weight's automaton rejects; nothing when the
// search failed (the walk then meets the damage and reports it).
std::optional<bool> rejects_a_key(const InvertedIndexReader& inverted,
                                  std::shared_ptr<const Automaton> rejected_keys) {
  TermStreamer stream = inverted.terms().search(std::move(rejected_keys)).into_stream();
  const bool found = stream.advance();
  if (stream.error()) return std::nullopt;
  return found;
}

// The field's norms when they tell exactly which documents hold a term of it, else nothing. A
// text field's norm is the number of tokens indexed for the document (the tokens the postings
// writer drops are not counted either), and only a count of 0 has fieldnorm id 0, so a non-zero
// id is exactly a document with a posting in the field. Merges carry the ids over with the
// postings of the same documents. Norms that fail to open leave the answer to the walk, which
// does not read them.
std::optional<FieldNormReader> exact_norms(const SegmentReader& reader, Field field) {
  const FieldEntry& entry = reader.schema()->get_field_entry(field);
  if (entry.field_type.kind() != FieldType::Kind::Str || !entry.has_fieldnorms()) {
    return std::nullopt;
  }
  auto norms = reader.fieldnorms_readers()->get_field(field);
  if (!norms) return std::nullopt;
  return std::move(*norms);
}

// The documents whose norm is not zero; the section holds exactly max_doc ids.
BitSet docs_with_tokens(const FieldNormReader& norms, uint32_t max_doc) {
  BitSet docs = BitSet::with_max_value(max_doc);
  for (DocId doc = 0; doc < max_doc; ++doc) {
    if (norms.fieldnorm_id(doc) != 0) docs.insert(doc);
  }
  return docs;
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
  return std::unique_ptr<Weight>(std::make_unique<AutomatonWeight>(
      term_.field(), std::move(automaton), std::move(json_path), accepts_every_utf8_term()));
}

bool FuzzyTermQuery::accepts_every_utf8_term() const {
  if (!prefix_ || distance_ > LevenshteinAutomatonBuilder::kMaxDistance) return false;
  if (term_.typ() != TermType::Str) return false;
  const std::string_view text = as_text(term_.serialized_value_bytes());
  if (!utf8::is_valid(text)) return false;
  // Every code point has exactly one byte that is not a continuation byte.
  const auto chars = std::count_if(text.begin(), text.end(),
                                   [](char c) { return (static_cast<uint8_t>(c) & 0xC0) != 0x80; });
  return chars <= distance_;
}

AutomatonWeight::AutomatonWeight(Field field, std::shared_ptr<const Automaton> automaton,
                                 std::optional<std::vector<uint8_t>> json_path, bool try_every_term)
    : field_(field), automaton_(std::move(automaton)), json_path_(std::move(json_path)) {
  // A JSON key holds its path, which the field norms know nothing of.
  if (!try_every_term || json_path_) return;
  if (std::optional<std::vector<bool>> sure = sure_states(*automaton_)) {
    rejected_keys_ = std::make_shared<RejectedKeys>(automaton_, std::move(*sure));
  }
}

Result<std::unique_ptr<Scorer>> AutomatonWeight::scorer(const SegmentReader& reader,
                                                        Score boost) const {
  const uint32_t max_doc = reader.max_doc();
  auto inverted = reader.inverted_index(field_);
  if (!inverted) return Error(std::move(inverted.error()));
  if (rejected_keys_) {
    std::optional<FieldNormReader> norms = exact_norms(reader, field_);
    if (norms && rejects_a_key(**inverted, rejected_keys_) == false) {
      return std::unique_ptr<Scorer>(
          std::make_unique<ConstantScorer>(BitSetDocSet(docs_with_tokens(*norms, max_doc)), boost));
    }
  }
  BitSet docs = BitSet::with_max_value(max_doc);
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
