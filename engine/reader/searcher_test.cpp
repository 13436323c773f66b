/*
 * Tests a `Searcher` built by `create_searcher` over hand-committed indexes: an empty commit,
 * fetching stored values of live, deleted and empty documents, errors for addresses outside the
 * searcher, generation ids and their inventory tracking, and concurrent search and fetch. Each
 * test opens searchers through `Opened`, which owns the counter, inventory and warmer registry
 * that `create_searcher` needs. Documents come from `doc_of(body, title)`, so stored field 0 is
 * the body and field 1 is the title.
 */
#include "engine/reader/searcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/query/term_query.h"
#include "engine/reader/index_reader.h"
#include "engine/reader/reader_test_support.h"

namespace vantrel {
namespace {

using testing::doc_of;
using testing::HandCommittedIndex;
using testing::stored_text;

// Per-test state for `create_searcher`: the shared counter gives successive searchers generation
// ids 0, 1, 2, as the generations test checks. The registry has no warmers, so opening never
// starts a warming thread.
struct Opened {
  std::shared_ptr<std::atomic<uint64_t>> counter = std::make_shared<std::atomic<uint64_t>>(0);
  GenerationInventory inventory;
  WarmerRegistry warming{1, {}, inventory};

  std::shared_ptr<const Searcher> open(const Index& index) {
    // A failed open records a test failure and yields nullptr, so callers can stop with
    // `ASSERT_NE`.
    auto searcher = create_searcher(index, kDocStoreCacheNumBlocks, counter, warming, inventory);
    EXPECT_TRUE(searcher) << searcher.error().display();
    return searcher ? *searcher : nullptr;
  }
};

TEST(SearcherTest, NoSegmentsFindsNothing) {
  HandCommittedIndex ix;
  Opened opened;
  auto searcher = opened.open(ix.index);
  ASSERT_NE(searcher, nullptr);
  EXPECT_TRUE(searcher->segment_readers().empty());
  EXPECT_TRUE(searcher->store_readers().empty());
  EXPECT_EQ(*searcher->total_num_docs(), 0u);
  EXPECT_TRUE(searcher->generation().segments.empty());
  // With no segments at all, a term query on field 0 still counts zero instead of failing.
  TermQuery query(Term::from_field_text(0, "a"), RecordOption::Basic);
  EXPECT_EQ(*query.count(*searcher), 0u);
}

TEST(SearcherTest, FetchesStoredValuesOfLiveDeletedAndEmptyDocuments) {
  HandCommittedIndex ix;
  // `doc_of("")` stores no value, so document 1 of the first segment fetches with zero pairs.
  const SegmentMeta first = ix.segment({doc_of("alpha one", "A1"), doc_of(""), doc_of("alpha")});
  const SegmentMeta second = ix.segment({doc_of("beta", "B0"), doc_of("beta two", "B1")});
  // Deletes document 1 ("beta two") of the second segment at a new opstamp.
  const SegmentMeta second_deleted = ix.with_deletes(second, {1});
  ix.commit({first, second_deleted});
  Opened opened;
  auto searcher = opened.open(ix.index);
  ASSERT_NE(searcher, nullptr);
  ASSERT_EQ(searcher->segment_readers().size(), 2u);
  // 3 + 2 stored documents; the second segment's `num_docs` is 2 - 1 deleted = 1.
  EXPECT_EQ(*searcher->total_num_docs(), 5u);  // deleted documents included
  EXPECT_EQ(searcher->segment_reader(1).num_docs(), 1u);

  struct Case {
    DocAddress address;
    size_t values;
    std::string body, title;
  } cases[] = {
      {{0, 0}, 2, "alpha one", "A1"}, {{0, 1}, 0, "", ""},  // no stored values at all
      {{0, 2}, 1, "alpha", ""},       {{1, 0}, 2, "beta", "B0"},
      {{1, 1}, 2, "beta two", "B1"},  // deleted, still in the store
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address.debug());
    auto doc = searcher->fetch_document(c.address);
    ASSERT_TRUE(doc) << doc.error().display();
    EXPECT_EQ(doc->len(), c.values);
    EXPECT_EQ(stored_text(*doc, 0), c.body);
    EXPECT_EQ(stored_text(*doc, 1), c.title);
  }

  // A query skips the deleted document.
  TermQuery query(Term::from_field_text(0, "beta"), RecordOption::Basic);
  // "beta" is in both documents of the second segment, but document 1 is deleted, so 1.
  EXPECT_EQ(*query.count(*searcher), 1u);
}

TEST(SearcherTest, FetchOutsideTheSearcherIsAnError) {
  HandCommittedIndex ix;
  ix.commit({ix.segment({doc_of("a")})});
  Opened opened;
  auto searcher = opened.open(ix.index);
  ASSERT_NE(searcher, nullptr);

  // Only segment ordinal 0 exists, so ordinal 1 is rejected by the searcher itself, and the
  // message names the address in its debug form.
  auto outside = searcher->fetch_document({1, 0});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), VantrelError::Kind::InvalidArgument);
  EXPECT_NE(outside.error().display().find("DocAddress { segment_ord: 1, doc_id: 0 }"),
            std::string::npos)
      << outside.error().display();
  EXPECT_FALSE(searcher->fetch_document({0, 1}));  // past max_doc: the store's own error
  EXPECT_TRUE(searcher->fetch_document({0, 0}));   // and the searcher is still usable
}

// Three searchers of one commit get ids 0, 1, 2 from the shared counter, and each stays in the
// inventory while it lives.
TEST(SearcherTest, GenerationsAreNumberedAndTrackedWhileTheirSearcherLives) {
  HandCommittedIndex ix;
  const SegmentMeta a = ix.segment({doc_of("a")});
  const SegmentMeta b = ix.with_deletes(ix.segment({doc_of("b"), doc_of("c")}), {0});
  ix.commit({a, b});
  Opened opened;
  auto g0 = opened.open(ix.index);
  auto g1 = opened.open(ix.index);
  auto g2 = opened.open(ix.index);
  ASSERT_TRUE(g0 && g1 && g2);
  EXPECT_EQ(g0->generation().generation_id, 0u);
  EXPECT_EQ(g1->generation().generation_id, 1u);
  EXPECT_EQ(g2->generation().generation_id, 2u);
  EXPECT_EQ(opened.inventory.count(), 3u);

  // Segment `a` has no deletes file, so its opstamp is empty; `b` carries the opstamp of its
  // deletes.
  const std::map<SegmentId, std::optional<uint64_t>> expected{{a.id(), std::nullopt},
                                                              {b.id(), b.deletes()->opstamp}};
  EXPECT_EQ(g1->generation().segments, expected);

  // Dropping the searcher removes its generation from the inventory, leaving ids 0 and 2.
  g1.reset();
  EXPECT_EQ(opened.inventory.count(), 2u);
  std::vector<uint64_t> live;
  for (const auto& g : opened.inventory.list()) live.push_back(g->generation_id);
  EXPECT_EQ(live, (std::vector<uint64_t>{0, 2}));
}

// Any number of threads search and fetch with one searcher at once.
TEST(SearcherTest, EightThreadsSearchOneSearcher) {
  // Four segments of 50 documents; even `d` gets "even word", and the title is `s * 100 + d`.
  HandCommittedIndex ix;
  std::vector<SegmentMeta> segments;
  for (int s = 0; s < 4; ++s) {
    std::vector<VantrelDocument> docs;
    for (int d = 0; d < 50; ++d) {
      docs.push_back(doc_of(d % 2 == 0 ? "even word" : "odd word", std::to_string(s * 100 + d)));
    }
    segments.push_back(ix.segment(docs));
  }
  ix.commit(segments);
  Opened opened;
  auto searcher = opened.open(ix.index);
  ASSERT_NE(searcher, nullptr);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        TermQuery query(Term::from_field_text(0, t % 2 == 0 ? "even" : "word"),
                        RecordOption::WithFreqs);
        auto count = query.count(*searcher);
        // "even" matches 25 documents per segment, 100 over four segments; "word" matches all 200.
        if (!count || *count != (t % 2 == 0 ? 100u : 200u)) ++failures;
        const uint32_t seg = static_cast<uint32_t>((t + round) % 4);
        // Addresses vary by thread and round: t = 3, round = 5 gives segment 0, document 26, title
        // "26".
        const uint32_t doc = static_cast<uint32_t>((t * 7 + round) % 50);
        auto fetched = searcher->fetch_document({seg, doc});
        if (!fetched || stored_text(*fetched, 1) != std::to_string(seg * 100 + doc)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vantrel
