#include "engine/reader/index_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "engine/indexer/index_writer.h"
#include "engine/query/term_query.h"
#include "engine/reader/reader_test_support.h"
#include "tests/support/hang_watchdog.h"

namespace vantrel {
namespace {

using testing::doc_of;
using testing::eventually;
using testing::HandCommittedIndex;
using testing::stored_text;

TEST(IndexReaderTest, EmptyIndexGivesAnEmptySearcher) {
  HandCommittedIndex ix;
  auto reader = build_index_reader(ix.index);
  ASSERT_TRUE(reader) << reader.error().display();
  auto searcher = current_searcher(*reader);
  EXPECT_TRUE(searcher->segment_readers().empty());
  EXPECT_EQ(*searcher->total_num_docs(), 0u);
  // The build's own searcher is generation 0; the meta-file watcher's first poll reloads once
  // whatever the file, and on a busy machine that reload may already have replaced it.
  EXPECT_LE(searcher->generation().generation_id, 1u);
}

TEST(IndexReaderTest, BuildFailsWhenTheCommitCannotBeOpened) {
  HandCommittedIndex ix;
  const SegmentMeta gone = ix.segment({doc_of("a")});
  ix.commit({gone});
  ix.delete_files(gone);
  auto reader = build_index_reader(ix.index);
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().kind(), VantrelError::Kind::ReadOpen);
}

// A commit swaps the searcher; a searcher taken before keeps reading its segments, even after
// their files are gone.
TEST(IndexReaderTest, CommitSwapsTheSearcherAndOldSearchersKeepTheirSegments) {
  HandCommittedIndex ix;
  const SegmentMeta first = ix.segment({doc_of("old", "kept")});
  ix.commit({first});
  auto reader = build_index_reader(ix.index);
  ASSERT_TRUE(reader) << reader.error().display();
  auto before = reader->searcher();
  ASSERT_EQ(before->segment_readers().size(), 1u);

  const SegmentMeta second = ix.segment({doc_of("new"), doc_of("newer")});
  ix.commit({second});
  ASSERT_TRUE(eventually([&] {
    return reader->searcher()->segment_readers().size() == 1 &&
           reader->searcher()->segment_readers()[0]->segment_id() == second.id();
  }));
  EXPECT_EQ(*reader->searcher()->total_num_docs(), 2u);
  EXPECT_GT(reader->searcher()->generation().generation_id, before->generation().generation_id);

  ix.delete_files(first);
  EXPECT_EQ(before->segment_readers()[0]->segment_id(), first.id());
  auto doc = before->fetch_document({0, 0});
  ASSERT_TRUE(doc) << doc.error().display();
  EXPECT_EQ(stored_text(*doc, 1), "kept");
}

// A commit whose files cannot be opened leaves the reader on its previous searcher; the next
// good commit is picked up.
TEST(IndexReaderTest, UnopenableCommitKeepsThePreviousSearcher) {
  HandCommittedIndex ix;
  const SegmentMeta good = ix.segment({doc_of("good")});
  ix.commit({good});
  auto reader = build_index_reader(ix.index);
  ASSERT_TRUE(reader);
  // The watcher's first reading reloads once (the build's own searcher is generation 0, and on a
  // busy machine the reload may be done already); later changes are real changes.
  ASSERT_TRUE(eventually([&] { return reader->searcher()->generation().generation_id > 0; }));
  auto before = reader->searcher();
  // Subscribed after the reader, this runs after the reader's reload in each later pass of the
  // watcher: it counts the reload attempts. It owns its count: a pass under way when the test
  // ends may still run it.
  auto attempts = std::make_shared<std::atomic<int>>(0);
  auto counter = ix.index.directory().watch_changes([attempts] { ++*attempts; });
  ASSERT_TRUE(counter) << counter.error().display();

  const SegmentMeta missing = ix.segment({doc_of("missing")});
  ix.delete_files(missing);
  ix.commit({good, missing});
  ASSERT_TRUE(eventually([&] { return attempts->load() == 1; }));
  EXPECT_EQ(reader->searcher(), before);

  const SegmentMeta later = ix.segment({doc_of("later")});
  ix.commit({good, later});
  EXPECT_TRUE(eventually([&] { return reader->searcher()->segment_readers().size() == 2; }));
}

// Segments of an unchanged commit are shared by successive searchers instead of opened again;
// a new deletes file is a new segment state.
TEST(IndexReaderTest, UnchangedSegmentsAreSharedBetweenSearchers) {
  HandCommittedIndex ix;
  const SegmentMeta a = ix.segment({doc_of("a"), doc_of("b")});
  ix.commit({a});
  auto first = build_index_reader(ix.index);
  ASSERT_TRUE(first);
  auto reader_a = first->searcher()->segment_readers()[0];
  first = tl::unexpected(VantrelError::internal_error("dropped"));

  auto second = build_index_reader(ix.index);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->searcher()->segment_readers()[0], reader_a);
  ASSERT_TRUE(second->searcher()->fetch_document({0, 0}));
  EXPECT_EQ(second->searcher()->store_readers()[0].cache_stats().num_entries, 1u);

  const SegmentMeta a_deleted = ix.with_deletes(a, {1});
  ix.commit({a_deleted});
  auto third = build_index_reader(ix.index);
  ASSERT_TRUE(third);
  const auto& reopened = third->searcher()->segment_readers()[0];
  EXPECT_NE(reopened, reader_a);
  EXPECT_EQ(reopened->num_docs(), 1u);
  EXPECT_EQ(reader_a->num_docs(), 2u);
  // Each searcher has document-store readers of its own.
  EXPECT_EQ(third->searcher()->store_readers()[0].cache_stats().num_entries, 0u);
}

// The last commit of a folder stays open between searches only for the few folders read most
// recently, so short-lived indexes do not pile up mappings.
TEST(IndexReaderTest, OnlyRecentFoldersKeepTheirSegmentsOpen) {
  HandCommittedIndex first;
  first.commit({first.segment({doc_of("a")})});
  std::weak_ptr<SegmentReader> kept;
  {
    auto reader = build_index_reader(first.index);
    ASSERT_TRUE(reader);
    kept = reader->searcher()->segment_readers()[0];
  }
  EXPECT_FALSE(kept.expired());
  std::vector<std::unique_ptr<HandCommittedIndex>> others;
  for (int i = 0; i < 4; ++i) {
    others.push_back(std::make_unique<HandCommittedIndex>());
    others.back()->commit({others.back()->segment({doc_of("b")})});
    ASSERT_TRUE(build_index_reader(others.back()->index));
  }
  EXPECT_TRUE(kept.expired());
}

// The owner of the last directory handle releases reader and index while holding a lock of its
// own, as the application does, while commits keep reloads running: releasing joins the
// watcher's callback threads, which must never wait for that lock.
TEST(IndexReaderTest, ReleaseRacingReloadDoesNotDeadlock) {
  testing::TempDir dir;
  {
    auto created = create_index_in_dir(dir.path(), testing::reader_schema());
    ASSERT_TRUE(created);
  }
  std::mutex owner_lock;  // stands for the application's engine lock
  std::mt19937 rng(17);
  // A deadlock never ends, however slow the machine: fail only then, with the threads' stacks.
  folioscan::testing::HangWatchdog watchdog;
  for (int round = 0; round < 6; ++round) {
    std::lock_guard held(owner_lock);
    auto index = open_index_in_dir(dir.path());
    ASSERT_TRUE(index) << index.error().display();
    auto reader = build_index_reader(*index);
    ASSERT_TRUE(reader);
    // A commit makes the watcher's next poll reload while we release.
    auto meta = load_full_index_meta(*index);
    ASSERT_TRUE(meta);
    meta->segments.push_back(testing::build_segment(*index, {doc_of("r")}).segment.meta);
    meta->opstamp += 1;
    ASSERT_TRUE(write_meta_file(*meta, index->directory()));
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 700));
    auto searcher = reader->searcher();
    reader = tl::unexpected(VantrelError::internal_error("released"));
    index = tl::unexpected(VantrelError::internal_error("released"));
  }
}

// The writer's commits swap searchers under threads that keep searching: every searcher they
// take is a whole commit (its count of "w" is a multiple of the batch), and the reader ends on
// the last commit.
TEST(IndexReaderTest, WriterCommitsRaceReloadsAndSearches) {
  testing::TempDir dir;
  auto index = create_index_in_dir(dir.path(), testing::reader_schema());
  ASSERT_TRUE(index) << index.error().display();
  auto reader = build_index_reader(*index);
  ASSERT_TRUE(reader);
  auto writer = create_index_writer(*index, 1, kIndexWriterMemoryBudget);
  ASSERT_TRUE(writer) << writer.error().display();
  set_merge_policy(*writer, std::make_shared<NoMergePolicy>());

  constexpr uint32_t kBatch = 3;
  constexpr uint32_t kCommits = 8;
  const TermQuery query(Term::from_field_text(0, "w"), RecordOption::Basic);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> searchers;
  for (int t = 0; t < 2; ++t) {
    searchers.emplace_back([&] {
      while (!done.load()) {
        auto searcher = reader->searcher();
        auto weight = query.weight(ScoringMode::disabled(searcher->schema()));
        if (!weight) continue;
        uint32_t total = 0;
        for (const auto& segment : searcher->segment_readers()) {
          auto counted = (*weight)->count(*segment);
          if (counted) total += *counted;
        }
        if (total % kBatch != 0) torn.fetch_add(1);
      }
    });
  }
  for (uint32_t c = 0; c < kCommits; ++c) {
    for (uint32_t i = 0; i < kBatch; ++i) {
      ASSERT_TRUE(add_document_to_writer(*writer, doc_of("w")));
    }
    ASSERT_TRUE(commit_index_writer(*writer));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  EXPECT_TRUE(eventually([&] {
    auto searcher = reader->searcher();
    auto total = searcher->total_num_docs();
    return total && *total == kBatch * kCommits;
  }));
  done = true;
  for (auto& thread : searchers) thread.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(wait_merging_threads(std::move(*writer)));
}

}  // namespace
}  // namespace vantrel
