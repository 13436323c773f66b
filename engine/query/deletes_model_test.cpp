// Seeded model of term and boolean queries over an index written by the index writer, with
// documents deleted by their id term in several segments (some before their segment is finished,
// some in a later commit). Deleted documents stay in the postings and in the BM25 statistics;
// only `count` and a collector that consults the alive set leave them out. A brute-force scorer
// from the raw texts is the reference for documents, score bits, counts, explanations and the
// pruned top-k.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/directory/test_temp_dir.h"
#include "engine/fieldnorm/fieldnorm_id.h"
#include "engine/indexer/index_writer.h"
#include "engine/indexer/index_writer_test_support.h"
#include "engine/indexer/merge_policy.h"
#include "engine/query/boolean_query.h"
#include "engine/query/query_test_support.h"
#include "engine/query/scorer_test_support.h"
#include "engine/query/term_query.h"
#include "engine/reader/index_reader.h"

namespace vantrel {
namespace {

using testing::bits;
using testing::id_query_schema;
using testing::split_words;
using testing::TopK;

constexpr Field kBody = 0;  // text, frequencies and norms
constexpr Field kTag = 1;   // frequencies, no norms
constexpr Field kId = 2;    // one raw token per document, stored

struct ModelDoc {
  std::string id;
  std::string body;
  std::string tag;
  bool deleted = false;
  const std::string& text(Field field) const { return field == kBody ? body : tag; }
};

using Scores = std::map<DocAddress, float>;
using Clauses = std::vector<std::pair<ClauseKind, std::pair<Field, std::string>>>;

// The index and its model, built once for the suite (commits sync the folder and take time).
class DeletesModel {
 public:
  void build() {
    auto created = create_index_in_dir(dir_.path(), id_query_schema());
    ASSERT_TRUE(created) << created.error().display();
    index_.emplace(std::move(*created));
    auto writer = create_index_writer(*index_, 1, kIndexWriterMemoryBudget);
    ASSERT_TRUE(writer) << writer.error().display();
    set_merge_policy(*writer, std::make_shared<NoMergePolicy>());

    std::mt19937 rng(1414);
    const std::vector<std::string> vocabulary = {"a", "a", "a", "b", "b", "c", "d", "e", "f"};
    // Segments of very different average lengths; the first two hold full postings blocks of
    // their common words, so pruning can skip blocks.
    const std::vector<std::pair<int, uint32_t>> shapes = {{400, 3}, {300, 12}, {120, 300}, {60, 1}};
    for (size_t seg = 0; seg < shapes.size(); ++seg) {
      const auto [count, length] = shapes[seg];
      const size_t first = docs_.size();
      for (int i = 0; i < count; ++i) {
        ModelDoc doc;
        doc.id = "id" + std::to_string(docs_.size());
        const uint32_t n = 1 + rng() % length;
        for (uint32_t w = 0; w < n; ++w) doc.body += vocabulary[rng() % vocabulary.size()] + " ";
        for (uint32_t t = rng() % 4; t > 0; --t) doc.tag += (rng() % 3 == 0 ? "y " : "x ");
        if (seg == 1 && i == 5) doc.body = repeated("w", 300);
        if (seg == 2 && i == 7) doc.body = "w x";
        add(*writer, doc);
        // Deleted while its own segment is still being written.
        if (rng() % 9 == 0) delete_doc(*writer, docs_.size() - 1);
      }
      // Deleted from earlier, committed segments: applied at this commit.
      for (size_t d = 0; d < first; ++d) {
        if (rng() % 14 == 0) delete_doc(*writer, d);
      }
      delete_documents_by_term(*writer, Term::from_field_text(kId, "no-such-id"));
      auto committed = commit_index_writer(*writer);
      ASSERT_TRUE(committed) << committed.error().display();
    }
    // Deletes in every segment, some of documents already deleted.
    for (size_t d = 0; d < docs_.size(); d += 37) delete_doc(*writer, d);
    ASSERT_TRUE(wait_merging_threads(std::move(*writer)));

    auto reader = build_index_reader(*index_);
    ASSERT_TRUE(reader) << reader.error().display();
    searcher_ = reader->searcher();
    map_segments();
  }

  static std::string repeated(const std::string& word, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += word + " ";
    return out;
  }

  void add(IndexWriter& writer, ModelDoc doc) {
    VantrelDocument built;
    built.add_text(kBody, doc.body);
    if (!doc.tag.empty()) built.add_text(kTag, doc.tag);
    built.add_text(kId, doc.id);
    auto stamp = add_document_to_writer(writer, std::move(built));
    ASSERT_TRUE(stamp) << stamp.error().display();
    docs_.push_back(std::move(doc));
  }

  void delete_doc(IndexWriter& writer, size_t d) {
    delete_documents_by_term(writer, Term::from_field_text(kId, docs_[d].id));
    docs_[d].deleted = true;
  }

  // Which model document each (segment, doc) of the searcher holds, found by its stored id; the
  // segments' alive sets must agree with the model.
  void map_segments() {
    std::map<std::string, size_t> by_id;
    for (size_t d = 0; d < docs_.size(); ++d) by_id[docs_[d].id] = d;
    const auto readers = searcher_->segment_readers();
    ASSERT_EQ(readers.size(), 4u);
    size_t seen = 0, deleted_segments = 0;
    for (uint32_t s = 0; s < readers.size(); ++s) {
      segments_.emplace_back();
      bool any_deleted = false;
      for (DocId d = 0; d < readers[s]->max_doc(); ++d) {
        auto stored = searcher_->fetch_document({s, d});
        ASSERT_TRUE(stored) << stored.error().display();
        const auto it = by_id.find(testing::text_value(*stored, kId));
        ASSERT_NE(it, by_id.end());
        const ModelDoc& doc = docs_[it->second];
        ASSERT_EQ(readers[s]->is_deleted(d), doc.deleted) << doc.id;
        any_deleted = any_deleted || doc.deleted;
        segments_[s].push_back(&doc);
        ++seen;
      }
      if (any_deleted) ++deleted_segments;
    }
    ASSERT_EQ(seen, docs_.size());
    ASSERT_EQ(deleted_segments, readers.size());
  }

  // BM25 of one term from the raw texts, every document counted (deleted ones too), f32 in the
  // scorer's order. Deleted matches are listed: the weight's traversals report them.
  Scores brute_force(Field field, const std::string& word) const {
    uint64_t total_docs = 0, total_tokens = 0, doc_freq = 0;
    for (const auto& segment : segments_) {
      for (const ModelDoc* doc : segment) {
        const auto words = split_words(doc->text(field));
        ++total_docs;
        total_tokens += words.size();
        if (std::find(words.begin(), words.end(), word) != words.end()) ++doc_freq;
      }
    }
    const float average = static_cast<float>(total_tokens) / static_cast<float>(total_docs);
    const float idf = std::log((static_cast<float>(total_docs - doc_freq) + 0.5f) /
                                   (0.5f + static_cast<float>(doc_freq)) +
                               1.0f);
    const float weight = 2.2f * idf;
    Scores scores;
    for (uint32_t s = 0; s < segments_.size(); ++s) {
      for (uint32_t d = 0; d < segments_[s].size(); ++d) {
        const auto words = split_words(segments_[s][d]->text(field));
        const auto tf = static_cast<uint32_t>(std::count(words.begin(), words.end(), word));
        if (tf == 0) continue;
        // Without norms every document counts as fieldnorm id 1.
        const uint8_t id =
            field == kBody ? fieldnorm_to_id(static_cast<uint32_t>(words.size())) : uint8_t{1};
        const float norm =
            ((static_cast<float>(id_to_fieldnorm(id)) * 0.75f) / average + 0.25f) * 1.2f;
        const float t = static_cast<float>(tf);
        scores[{s, d}] = t / (norm + t) * weight;
      }
    }
    return scores;
  }

  // The boolean combination of the clauses' brute-force scores, added as the scorers add them:
  // required scores (at most two) first, then the optional union in clause order.
  Scores brute_force(const Clauses& clauses) const {
    std::vector<std::pair<ClauseKind, Scores>> terms;
    for (const auto& [kind, term] : clauses) {
      terms.emplace_back(kind, brute_force(term.first, term.second));
    }
    Scores out;
    for (uint32_t s = 0; s < segments_.size(); ++s) {
      for (uint32_t d = 0; d < segments_[s].size(); ++d) {
        std::optional<float> required, optional;
        bool has_must = false, excluded = false, missing = false;
        for (const auto& [kind, scores] : terms) {
          const auto it = scores.find({s, d});
          const bool hit = it != scores.end();
          if (kind == ClauseKind::MustNot) {
            excluded = excluded || hit;
          } else if (kind == ClauseKind::Must) {
            has_must = true;
            if (!hit) missing = true;
            if (hit) required = required ? *required + it->second : it->second;
          } else if (hit) {
            optional = (optional ? *optional : 0.0f) + it->second;
          }
        }
        if (excluded || missing) continue;
        if (has_must) {
          float score = 0.0f + *required;
          if (optional) score = score + *optional;
          out[{s, d}] = score;
        } else if (optional) {
          out[{s, d}] = *optional;
        }
      }
    }
    return out;
  }

  static std::unique_ptr<Query> query_of(const Clauses& clauses) {
    auto term = [](const std::pair<Field, std::string>& t) {
      return std::make_unique<TermQuery>(Term::from_field_text(t.first, t.second),
                                         RecordOption::WithFreqs);
    };
    if (clauses.size() == 1 && clauses[0].first == ClauseKind::Should) {
      return term(clauses[0].second);
    }
    std::vector<BooleanQuery::Clause> built;
    for (const auto& [kind, t] : clauses) built.emplace_back(kind, term(t));
    return std::make_unique<BooleanQuery>(std::move(built));
  }

  bool deleted(DocAddress address) const {
    return segments_[address.segment_ord][address.doc_id]->deleted;
  }

  std::shared_ptr<const Searcher> searcher_;

 private:
  testing::TempDir dir_;
  std::optional<Index> index_;
  std::vector<ModelDoc> docs_;
  std::vector<std::vector<const ModelDoc*>> segments_;
};

class DeletesModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    model_ = std::make_unique<DeletesModel>();
    model_->build();
  }
  static void TearDownTestSuite() { model_.reset(); }
  void SetUp() override { ASSERT_NE(model_->searcher_, nullptr); }

  static inline std::unique_ptr<DeletesModel> model_;
};

const std::vector<Clauses>& model_queries() {
  using K = ClauseKind;
  static const std::vector<Clauses> queries = {
      {{K::Should, {kBody, "a"}}},
      {{K::Should, {kBody, "e"}}},
      {{K::Should, {kBody, "w"}}},
      {{K::Should, {kTag, "x"}}},
      {{K::Should, {kBody, "absent"}}},
      {{K::Should, {kBody, "e"}}, {K::Should, {kBody, "f"}}, {K::Should, {kBody, "w"}}},
      {{K::Should, {kBody, "a"}}, {K::Should, {kTag, "y"}}, {K::Should, {kBody, "d"}}},
      {{K::Should, {kBody, "c"}}, {K::Should, {kBody, "c"}}, {K::Should, {kBody, "absent"}}},
      {{K::Must, {kBody, "a"}}, {K::Must, {kBody, "b"}}},
      {{K::Must, {kBody, "a"}}, {K::Should, {kBody, "e"}}, {K::MustNot, {kBody, "f"}}},
      {{K::Should, {kBody, "b"}}, {K::Should, {kTag, "x"}}, {K::MustNot, {kBody, "c"}}},
      {{K::Must, {kBody, "d"}}, {K::Must, {kTag, "y"}}, {K::Should, {kBody, "w"}}},
  };
  return queries;
}

TEST_F(DeletesModelTest, ScoresCountsAndExplanationsMatchBruteForce) {
  for (const Clauses& clauses : model_queries()) {
    const auto query = DeletesModel::query_of(clauses);
    const Scores expected = model_->brute_force(clauses);
    auto weight = query->weight(ScoringMode::enabled(*model_->searcher_));
    ASSERT_TRUE(weight) << weight.error().display();
    const Scores got = testing::run_scored(**weight, *model_->searcher_);
    ASSERT_EQ(got.size(), expected.size()) << query->debug();
    uint64_t alive = 0;
    for (const auto& [address, score] : expected) {
      const auto it = got.find(address);
      ASSERT_NE(it, got.end()) << query->debug() << " " << address.debug();
      EXPECT_EQ(bits(it->second), bits(score)) << query->debug() << " " << address.debug();
      if (model_->deleted(address)) continue;
      // Each explanation builds the weight again: every fourth alive match is enough.
      if (alive++ % 4 != 0) continue;
      auto explanation = query->explain(*model_->searcher_, address);
      ASSERT_TRUE(explanation) << explanation.error().display();
      EXPECT_EQ(bits(explanation->value()), bits(score)) << query->debug() << address.debug();
    }
    auto count = query->count(*model_->searcher_);
    ASSERT_TRUE(count) << count.error().display();
    EXPECT_EQ(*count, alive) << query->debug();
  }
}

TEST_F(DeletesModelTest, PrunedTopKSkipsDeletedAndMatchesBruteForce) {
  const auto readers = model_->searcher_->segment_readers();
  for (const Clauses& clauses : model_queries()) {
    const auto query = DeletesModel::query_of(clauses);
    // Best alive documents: higher score first, then lower (segment, doc).
    std::vector<std::pair<DocId, uint32_t>> ranked;
    std::vector<std::pair<Score, DocAddress>> order;
    for (const auto& [address, score] : model_->brute_force(clauses)) {
      if (!model_->deleted(address)) order.emplace_back(score, address);
    }
    std::sort(order.begin(), order.end(), [](const auto& x, const auto& y) {
      return x.first != y.first ? x.first > y.first : x.second < y.second;
    });
    auto weight = query->weight(ScoringMode::enabled(*model_->searcher_));
    ASSERT_TRUE(weight) << weight.error().display();
    for (const size_t k : {1u, 3u, 10u, 50u}) {
      std::vector<std::pair<DocId, uint32_t>> expected;
      for (size_t i = 0; i < std::min(k, order.size()); ++i) {
        // Addresses ordered by (segment, doc): the segment in the high bits.
        expected.emplace_back((order[i].second.segment_ord << 20) | order[i].second.doc_id,
                              bits(order[i].first));
      }
      TopK pruned(k);
      for (uint32_t s = 0; s < readers.size(); ++s) {
        const SegmentReader& reader = *readers[s];
        auto done = (*weight)->for_each_pruning(pruned.threshold(), reader, [&](DocId d, Score sc) {
          if (reader.is_deleted(d)) return pruned.threshold();
          return pruned.push((s << 20) | d, sc);
        });
        ASSERT_TRUE(done) << done.error().display();
      }
      std::vector<std::pair<DocId, uint32_t>> got;
      for (const auto& [doc, score] : pruned.hits()) got.emplace_back(doc, bits(score));
      EXPECT_EQ(got, expected) << query->debug() << " k " << k;
    }
  }
}

}  // namespace
}  // namespace vantrel
