#include <gtest/gtest.h>

#include "engine/query/boolean_query.h"
#include "engine/query/term_query.h"
#include "engine/reader/index_reader.h"
#include "engine/reader/reader_test_support.h"
#include "engine/snippet/snippet_generator.h"

namespace vantrel {
namespace {

using testing::doc_of;

// The words of a query over a real searcher: scored by rarity across all its segments, words
// found nowhere and other fields left out, and the index's analyzer used for the text.
TEST(SearcherSnippetTest, WeighsTheQueryWordsByTheirFrequencyInTheSearcher) {
  testing::HandCommittedIndex ix;
  ix.commit({ix.segment({doc_of("rare common"), doc_of("common")}),
             ix.segment({doc_of("common words here")})});
  auto reader = build_index_reader(ix.index);
  ASSERT_TRUE(reader) << reader.error().display();
  auto searcher = reader->searcher();

  std::vector<BooleanQuery::Clause> clauses;
  for (const char* word : {"rare", "common", "absent"}) {
    clauses.emplace_back(
        ClauseKind::Should,
        std::make_unique<TermQuery>(Term::from_field_text(0, word), RecordOption::Basic));
  }
  clauses.emplace_back(
      ClauseKind::Should,
      std::make_unique<TermQuery>(Term::from_field_text(1, "rare"), RecordOption::Basic));
  BooleanQuery query(std::move(clauses));

  auto generator = collect_snippet_terms(*searcher, query, 0);
  ASSERT_TRUE(generator) << generator.error().display();
  const SnippetGenerator::TermScores expected{{"common", 0.25f}, {"rare", 0.5f}};
  EXPECT_EQ(generator->terms_text(), expected);
  auto doc = searcher->fetch_document({0, 0});
  ASSERT_TRUE(doc);
  EXPECT_EQ(generator->snippet_from_document(*doc).to_html(), "<b>rare</b> <b>common</b>");

  // The title field is stored only: no analyzer indexes it.
  auto title = collect_snippet_terms(*searcher, query, 1);
  ASSERT_FALSE(title);
  EXPECT_EQ(title.error().kind(), VantrelError::Kind::InvalidArgument);
}

}  // namespace
}  // namespace vantrel
