#include "engine/query/fuzzy_term_query.h"

#include <gtest/gtest.h>

#include <bit>
#include <set>

#include "engine/common/utf8.h"
#include "engine/fst/levenshtein_automaton.h"
#include "engine/indexer/index_writer.h"
#include "engine/indexer/merge_policy.h"
#include "engine/query/query_test_support.h"
#include "engine/reader/index_reader.h"

namespace vantrel {
namespace {

using testing::TestIndex;

std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto decoded = utf8::decode(s, i);
    out.push_back(decoded.code_point);
    i += decoded.len;
  }
  return out;
}

// Restricted edit distance (a swapped pair costs one when `transposition`), over code points.
uint32_t distance(const std::u32string& a, const std::u32string& b, bool transposition) {
  std::vector<std::vector<uint32_t>> d(a.size() + 1, std::vector<uint32_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<uint32_t>(i);
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<uint32_t>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0u : 1u)});
      if (transposition && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

bool accepts(const std::string& word, const std::string& text, uint32_t max, bool transposition,
             bool prefix) {
  const auto w = code_points(word), t = code_points(text);
  if (!prefix) return distance(w, t, transposition) <= max;
  for (size_t len = 0; len <= w.size(); ++len) {
    if (distance(w.substr(0, len), t, transposition) <= max) return true;
  }
  return false;
}

class FuzzyTermQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ix.add_segment({{"contract terms", ""}, {"contracts", ""}, {"contact us", ""}, {"café", ""}});
    ix.add_segment({{"cafe control", ""}, {"abc", ""}, {"tcontract", ""}});
    ix.add_segment({{"zzz", ""}});
  }
  TestIndex ix;
};

TEST_F(FuzzyTermQueryTest, MatchesBruteForceEditDistance) {
  for (const std::string text : {"contrct", "cafe", "contract", "", "ab", "ocntract"}) {
    for (uint8_t max = 0; max <= 2; ++max) {
      for (bool transposition : {false, true}) {
        for (bool prefix : {false, true}) {
          FuzzyTermQuery query(Term::from_field_text(0, text), max, transposition, prefix);
          auto weight = query.weight(ScoringMode::enabled(ix.searcher));
          ASSERT_TRUE(weight);
          const auto got = testing::run_scored(**weight, ix.searcher);
          std::set<DocAddress> expected;
          for (uint32_t s = 0; s < ix.segments.size(); ++s) {
            for (uint32_t d = 0; d < ix.segments[s].size(); ++d) {
              for (const auto& word : testing::split_words(ix.segments[s][d].first)) {
                if (accepts(word, text, max, transposition, prefix)) expected.insert({s, d});
              }
            }
          }
          std::set<DocAddress> matched;
          for (const auto& [address, score] : got) {
            matched.insert(address);
            EXPECT_EQ(score, 1.0f);
          }
          EXPECT_EQ(matched, expected) << query.debug();
          EXPECT_EQ(*query.count(ix.searcher), expected.size());
        }
      }
    }
  }
}

TEST_F(FuzzyTermQueryTest, BoostExplainAndTexts) {
  FuzzyTermQuery query(Term::from_field_text(0, "contrct"), 1, true, true);
  EXPECT_EQ(query.debug(),
            "FuzzyTermQuery { term: Term(field=0, type=Str, \"contrct\"), distance: 1, "
            "transposition_cost_one: true, prefix: true }");
  int visited = 0;
  query.visit_terms([&](const Term&, bool) { ++visited; });
  EXPECT_EQ(visited, 0);
  auto weight = query.weight(ScoringMode::disabled(*ix.schema));
  ASSERT_TRUE(weight);
  auto scorer = (*weight)->scorer(*ix.searcher.segment_readers()[0], 2.5f);
  ASSERT_TRUE(scorer);
  EXPECT_EQ((*scorer)->doc(), 0u);
  EXPECT_EQ((*scorer)->score(), 2.5f);
  // No term of the last segment is near: the scorer starts at the end.
  auto none = (*weight)->scorer(*ix.searcher.segment_readers()[2], 1.0f);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->doc(), DOCSET_END);

  auto explained = query.explain(ix.searcher, {0, 1});
  ASSERT_TRUE(explained);
  EXPECT_EQ(explained->description(), "AutomatonScorer");
  EXPECT_EQ(explained->value(), 1.0f);
  auto missing = query.explain(ix.searcher, {0, 3});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "An invalid argument was passed: 'Document does not exist'");
  auto outside = query.explain(ix.searcher, {3, 0});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), VantrelError::Kind::InvalidArgument);
}

TEST_F(FuzzyTermQueryTest, Errors) {
  // The distance is checked first, whatever the term.
  auto far = FuzzyTermQuery(Term::from_field_u64(0, 3), 3, false, false)
                 .weight(ScoringMode::disabled(*ix.schema));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().display(),
            "An invalid argument was passed: 'Levenshtein distance of 3 is not allowed. Choose a "
            "value less than 3'");
  auto number = FuzzyTermQuery(Term::from_field_u64(0, 3), 1, false, false)
                    .weight(ScoringMode::disabled(*ix.schema));
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().display(),
            "An invalid argument was passed: 'The fuzzy term query requires a string term.'");
  const uint8_t invalid[] = {0xFF, 0xFE};
  Term bad = Term::with_type_and_field(TermType::Str, 0);
  bad.append_bytes(invalid);
  auto not_utf8 = FuzzyTermQuery(bad, 1, false, false).weight(ScoringMode::disabled(*ix.schema));
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().display(),
            "An invalid argument was passed: 'The fuzzy term query requires a string term.'");
  Term json = Term::with_type_and_field(TermType::Json, 0);
  json.append_bytes(std::vector<uint8_t>{'k', 0});
  json.append_type_and_fast_value(TermType::U64, 5);
  auto json_number =
      FuzzyTermQuery(json, 1, false, false).weight(ScoringMode::disabled(*ix.schema));
  ASSERT_FALSE(json_number);
  EXPECT_EQ(json_number.error().display(),
            "An invalid argument was passed: 'The fuzzy term query requires a string path type "
            "for a json term. Found U64'");
}

// Whether `automaton` accepts every key that is UTF-8 (every byte string when `any_bytes`): the
// automaton runs alongside a strict UTF-8 checker, and every state reached at the end of a
// well-formed key must match.
bool accepts_every_key(const Automaton& automaton, bool any_bytes) {
  // Checker states: 0 between characters, 1-3 continuation bytes left, 4-7 the narrowed second
  // byte after E0, ED, F0 and F4; -1 ill-formed.
  auto step = [](int at, uint8_t b) -> int {
    const bool cont = (b & 0xC0) == 0x80;
    switch (at) {
      case 0:
        if (b < 0x80) return 0;
        if (b >= 0xC2 && b <= 0xDF) return 1;
        if (b == 0xE0) return 4;
        if (b == 0xED) return 5;
        if (b >= 0xE1 && b <= 0xEF) return 2;
        if (b == 0xF0) return 6;
        if (b == 0xF4) return 7;
        if (b >= 0xF1 && b <= 0xF3) return 3;
        return -1;
      case 1:
      case 2:
      case 3:
        return cont ? at - 1 : -1;
      case 4:
        return b >= 0xA0 && b <= 0xBF ? 1 : -1;
      case 5:
        return b >= 0x80 && b <= 0x9F ? 1 : -1;
      case 6:
        return b >= 0x90 && b <= 0xBF ? 2 : -1;
      default:
        return b >= 0x80 && b <= 0x8F ? 2 : -1;
    }
  };
  using Pair = std::pair<Automaton::State, int>;
  std::set<Pair> seen{{automaton.start(), 0}};
  std::vector<Pair> todo{{automaton.start(), 0}};
  while (!todo.empty()) {
    const auto [state, at] = todo.back();
    todo.pop_back();
    if ((any_bytes || at == 0) && !automaton.is_match(state)) return false;
    for (int byte = 0; byte < 256; ++byte) {
      const int next_at = any_bytes ? 0 : step(at, static_cast<uint8_t>(byte));
      if (next_at < 0) continue;
      const Pair next{automaton.accept(state, static_cast<uint8_t>(byte)), next_at};
      if (seen.insert(next).second) todo.push_back(next);
    }
  }
  return true;
}

TEST(FuzzyTermQueryEveryTerm, ClaimedExactlyWhenTheAutomatonAcceptsEveryUtf8Key) {
  // One and several bytes per character, digits, and texts one character too long.
  const std::string texts[] = {"", "a", "7", "é", "ß", "日", "ab", "aé", "日本", "abc", "a b"};
  int claimed = 0;
  for (const std::string& text : texts) {
    for (uint8_t max = 0; max <= LevenshteinAutomatonBuilder::kMaxDistance; ++max) {
      for (bool transposition : {false, true}) {
        for (bool prefix : {false, true}) {
          const FuzzyTermQuery query(Term::from_field_text(0, text), max, transposition, prefix);
          const auto& builder = LevenshteinBuilderCache::get(max, transposition);
          const auto automaton = prefix ? builder.build_prefix_dfa(text) : builder.build_dfa(text);
          EXPECT_EQ(query.accepts_every_utf8_term(), accepts_every_key(*automaton, false))
              << query.debug();
          claimed += query.accepts_every_utf8_term();
        }
      }
    }
  }
  // Prefix mode only: "" at every distance, the one-character texts from distance 1 on, the
  // two-character ones at distance 2; twice each for the transposition cost.
  EXPECT_EQ(claimed, 2 * (3 + 5 * 2 + 3 * 1));

  // A key that is not UTF-8 can still be rejected: "\xFF" by a one-letter word.
  const auto& builder = LevenshteinBuilderCache::get(1, true);
  EXPECT_FALSE(accepts_every_key(*builder.build_prefix_dfa("a"), true));
  EXPECT_FALSE(builder.build_prefix_dfa("a")->accepts("\xFF"));
  EXPECT_TRUE(builder.build_prefix_dfa("a")->accepts("\xC3\xA9"));

  // A distance the query refuses, and a JSON term (its key holds the path), never claim it.
  EXPECT_FALSE(
      FuzzyTermQuery(Term::from_field_text(0, "a"), 3, true, true).accepts_every_utf8_term());
  Term json = Term::with_type_and_field(TermType::Json, 0);
  json.append_bytes(std::vector<uint8_t>{'k', 0});
  json.append_type_and_str("a");
  EXPECT_FALSE(FuzzyTermQuery(json, 1, true, true).accepts_every_utf8_term());
}

// Merges every segment into one whenever there are two or more.
class MergeAllPolicy final : public MergePolicy {
 public:
  std::string fmt_debug() const override { return "MergeAllPolicy"; }
  std::vector<MergeCandidate> merge_candidates(
      const std::vector<SegmentMeta>& segments) const override {
    if (segments.size() < 2) return {};
    MergeCandidate all;
    for (const SegmentMeta& meta : segments) all.segment_ids.push_back(meta.id());
    return {all};
  }
};

// A query that accepts every term answers, segment by segment, exactly what the walk over the
// dictionary and every posting answers: the same documents (deleted ones left in), scores, size
// estimates, counts and explanations, on a field with norms and on one without. The index has a
// merged segment with deletes from before and after the merge, documents without the field, with
// an empty field, with only white space, with only a token too long to index, with many tokens
// (a lossy norm), and a segment with keys that are not UTF-8.
TEST(FuzzyTermQueryEveryTerm, AnswersWhatTheDictionaryWalkAnswers) {
  constexpr Field kBody = 0;  // text with norms
  constexpr Field kTag = 1;   // text without norms
  constexpr Field kId = 2;
  const SchemaPtr schema = testing::id_query_schema();

  testing::TempDir dir;
  auto created = create_index_in_dir(dir.path(), schema);
  ASSERT_TRUE(created) << created.error().display();
  const Index index = std::move(*created);

  struct Doc {
    std::optional<std::string> body;
    std::optional<std::string> tag;
  };
  std::string many;
  for (int i = 0; i < 300; ++i) many += "w ";
  const std::string too_long(70'000, 'x');
  const std::vector<Doc> shapes = {{"a b", "x"},
                                   {std::nullopt, "y"},
                                   {"", std::nullopt},
                                   {"   ", ""},
                                   {too_long, "x y"},
                                   {many, std::nullopt},
                                   {"日本 語", "z"},
                                   {std::nullopt, std::nullopt},
                                   {"c " + too_long, std::nullopt}};
  int next_id = 0;
  auto add = [&](IndexWriter& writer, int copies) {
    for (int c = 0; c < copies; ++c) {
      for (const Doc& shape : shapes) {
        VantrelDocument doc;
        if (shape.body) doc.add_text(kBody, *shape.body);
        if (shape.tag) doc.add_text(kTag, *shape.tag);
        doc.add_text(kId, "id" + std::to_string(next_id++));
        ASSERT_TRUE(add_document_to_writer(writer, std::move(doc)));
      }
    }
  };
  auto remove = [&](IndexWriter& writer, int id) {
    delete_documents_by_term(writer, Term::from_field_text(kId, "id" + std::to_string(id)));
  };
  {
    auto writer = create_index_writer(index, 1, kIndexWriterMemoryBudget);
    ASSERT_TRUE(writer) << writer.error().display();
    set_merge_policy(*writer, std::make_shared<NoMergePolicy>());
    add(*writer, 2);
    ASSERT_TRUE(commit_index_writer(*writer));
    add(*writer, 1);
    remove(*writer, 3);  // before the merge: the merged segment drops it
    ASSERT_TRUE(commit_index_writer(*writer));
    set_merge_policy(*writer, std::make_shared<MergeAllPolicy>());
    ASSERT_TRUE(commit_index_writer(*writer));
    ASSERT_TRUE(wait_merging_threads(std::move(*writer)));
  }
  {
    auto writer = create_index_writer(index, 1, kIndexWriterMemoryBudget);
    ASSERT_TRUE(writer) << writer.error().display();
    set_merge_policy(*writer, std::make_shared<NoMergePolicy>());
    add(*writer, 3);
    // Keys that are not UTF-8, which a one-letter word rejects: this segment keeps to the walk.
    VantrelDocument bad;
    bad.add_text(kBody, "\xFF \xC3");
    bad.add_text(kTag, "\xFF");
    bad.add_text(kId, "id" + std::to_string(next_id++));
    ASSERT_TRUE(add_document_to_writer(*writer, std::move(bad)));
    for (int id : {0, 6, 10, 20, 30}) remove(*writer, id);  // in the merged and the new segment
    ASSERT_TRUE(wait_merging_threads(std::move(*writer)));
  }
  auto reader = build_index_reader(index);
  ASSERT_TRUE(reader) << reader.error().display();
  const auto searcher = reader->searcher();
  const auto readers = searcher->segment_readers();
  ASSERT_EQ(readers.size(), 2u);
  ASSERT_EQ(readers[0]->max_doc() + readers[1]->max_doc(), 6 * shapes.size());
  ASSERT_TRUE(readers[0]->alive_bitset() && readers[1]->alive_bitset());

  struct Case {
    std::string text;
    uint8_t distance;
  };
  for (const Case& c : {Case{"a", 1}, Case{"q", 1}, Case{"日", 1}, Case{"", 0}, Case{"zz", 2}}) {
    for (const Field field : {kBody, kTag}) {
      for (const bool transposition : {false, true}) {
        const FuzzyTermQuery query(Term::from_field_text(field, c.text), c.distance, transposition,
                                   true);
        SCOPED_TRACE(query.debug());
        ASSERT_TRUE(query.accepts_every_utf8_term());
        auto fast = query.weight(ScoringMode::enabled(*searcher));
        ASSERT_TRUE(fast) << fast.error().display();
        const AutomatonWeight walk(
            field, LevenshteinBuilderCache::get(c.distance, transposition).build_prefix_dfa(c.text),
            std::nullopt);
        for (const auto& segment : readers) {
          for (const Score boost : {1.0f, 2.5f}) {
            auto got = (*fast)->scorer(*segment, boost);
            auto want = walk.scorer(*segment, boost);
            ASSERT_TRUE(got && want);
            EXPECT_EQ((*got)->size_hint(), (*want)->size_hint());
            std::vector<std::pair<DocId, uint32_t>> got_docs, want_docs;
            for (DocId d = (*got)->doc(); d != DOCSET_END; d = (*got)->advance()) {
              got_docs.emplace_back(d, std::bit_cast<uint32_t>((*got)->score()));
            }
            for (DocId d = (*want)->doc(); d != DOCSET_END; d = (*want)->advance()) {
              want_docs.emplace_back(d, std::bit_cast<uint32_t>((*want)->score()));
            }
            EXPECT_EQ(got_docs, want_docs);
            // Some documents match and some do not, in every segment and field.
            EXPECT_FALSE(want_docs.empty());
            EXPECT_LT(want_docs.size(), segment->max_doc());
          }
          auto got_count = (*fast)->count(*segment);
          auto want_count = walk.count(*segment);
          ASSERT_TRUE(got_count && want_count);
          EXPECT_EQ(*got_count, *want_count);
          for (DocId d = 0; d < segment->max_doc(); ++d) {
            auto got = (*fast)->explain(*segment, d);
            auto want = walk.explain(*segment, d);
            ASSERT_EQ(got.has_value(), want.has_value()) << d;
            if (want) {
              EXPECT_EQ(got->description(), want->description());
              EXPECT_EQ(got->value(), want->value());
            } else {
              EXPECT_EQ(got.error().display(), want.error().display());
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vantrel
