// The segment updater on its own: its registers after creation, job scheduling on its thread,
// the killed flag, the meta it saves and the search for merges, over real segments in a real
// index folder.
#include "engine/indexer/segment_updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "engine/common/json.h"
#include "engine/common/thread.h"
#include "engine/directory/test_temp_dir.h"
#include "engine/index/index.h"
#include "engine/indexer/segment_test_support.h"
#include "engine/query/term_query.h"
#include "engine/schema/test_schemas.h"

namespace vantrel {
namespace {

using testing::TempDir;

// Enough for a few documents; a smaller table keeps these tests quick.
constexpr size_t kSmallBudget = 4'000'000;

// A policy that records what it is offered and proposes one fixed candidate (or none).
class RecordingPolicy final : public MergePolicy {
 public:
  // A default-constructed policy has no answer, so it only records what it is offered and never
  // proposes a merge.
  explicit RecordingPolicy(std::vector<MergeCandidate> answer = {}) : answer_(std::move(answer)) {}
  std::string fmt_debug() const override { return "RecordingPolicy"; }
  // Each call appends the ids of the offered segments, in the order given, as one entry of
  // offered_; the fixed answer is returned only when the offer is non-empty, so an empty register
  // never gets a candidate.
  std::vector<MergeCandidate> merge_candidates(
      const std::vector<SegmentMeta>& segments) const override {
    // The same mutex guards offered(), so a copy taken by the test never sees an entry half
    // appended.
    std::lock_guard lock(mutex_);
    std::vector<SegmentId> ids;
    for (const auto& meta : segments) ids.push_back(meta.id());
    offered_.push_back(std::move(ids));
    return segments.empty() ? std::vector<MergeCandidate>{} : answer_;
  }
  // Returns a copy, one inner list per call in call order, so the caller can inspect it without
  // holding the lock.
  std::vector<std::vector<SegmentId>> offered() const {
    std::lock_guard lock(mutex_);
    return offered_;
  }

 private:
  std::vector<MergeCandidate> answer_;
  // Mutable because merge_candidates is a const override yet must record each call.
  mutable std::mutex mutex_;
  mutable std::vector<std::vector<SegmentId>> offered_;
};

// Field 0 gets the name and field 1 the name behind a slash, so "d1" is found by a term query for
// "/d1" on field 1, as the deletes test does.
VantrelDocument doc_named(const std::string& name) {
  VantrelDocument doc;
  doc.add_text(0, name);  // file_name
  doc.add_text(1, "/" + name);
  return doc;
}

class SegmentUpdaterTest : public ::testing::Test {
 protected:
  // Every test gets a new index in its own temporary folder; if creation fails, the ASSERT ends
  // the test with index_ still empty.
  void SetUp() override {
    auto index = create_index_in_dir(tmp_.path(), testing::app_schema());
    ASSERT_TRUE(index) << index.error().display();
    index_.emplace(std::move(*index));
  }

  // A finished segment of `n` documents, not listed anywhere yet.
  SegmentMeta segment_of_size(size_t n) {
    std::vector<VantrelDocument> docs;
    for (size_t i = 0; i < n; ++i) docs.push_back(doc_named("d" + std::to_string(i)));
    // Only the meta is kept: the segment's files stay in the folder, but no register and no
    // meta.json names the segment until a test adds it.
    return testing::build_segment(*index_, docs, kSmallBudget).segment.meta;
  }

  // Rewrites "meta.json" to list `segments` under `opstamp`.
  void commit_by_hand(const std::vector<SegmentMeta>& segments, Opstamp opstamp) {
    // Reuses the index's own settings and schema; only the segment list and the opstamp come from
    // the caller, and the trailing optional is left empty.
    IndexMeta meta{index_->settings(), segments, index_->schema(), opstamp, std::nullopt};
    ASSERT_TRUE(write_meta_file(meta, index_->directory()));
  }

  // Each call makes a new stamper starting at `start` and keeps it in stamper_ so tests can read
  // its position; the delete cursor comes from queue_, so deletes pushed there later reach this
  // updater. On failure the EXPECT records it and nullptr comes back, which callers catch with
  // ASSERT_TRUE.
  SharedSegmentUpdater make_updater(Opstamp start = 0) {
    stamper_ = std::make_shared<Stamper>(start);
    auto updater = create_segment_updater(*index_, stamper_, queue_.open_delete_cursor());
    EXPECT_TRUE(updater) << updater.error().display();
    return updater ? *updater : nullptr;
  }

  // Every entry starts with no alive bitset and its own cursor on the fixture's delete queue.
  SegmentEntry entry_for(const SegmentMeta& meta) {
    return SegmentEntry{meta, std::nullopt, queue_.open_delete_cursor()};
  }

  // Declared first, so it is destroyed last, after the index and the rest that still use its
  // folder.
  TempDir tmp_;
  std::optional<Index> index_;
  DeleteQueue queue_;
  SharedStamper stamper_;
};

TEST_F(SegmentUpdaterTest, CreationLoadsTheCommittedSegments) {
  std::set<SegmentId> ids;
  {
    // Three segments of 1, 2 and 3 documents go into meta.json by hand under opstamp 5 before the
    // updater exists, so everything it knows must come from loading that file.
    std::vector<SegmentMeta> metas = {segment_of_size(1), segment_of_size(2), segment_of_size(3)};
    for (const auto& m : metas) ids.insert(m.id());
    commit_by_hand(metas, 5);
  }
  auto updater = make_updater(5);
  ASSERT_TRUE(updater);
  std::vector<SegmentEntry> entries = updater->segment_manager().segment_entries();
  ASSERT_EQ(entries.size(), 3u);
  std::set<SegmentId> got;
  for (const auto& entry : entries) {
    got.insert(entry.segment_id());
    EXPECT_FALSE(entry.alive_bitset);
  }
  EXPECT_EQ(got, ids);
  // All three loaded segments land in the committed register and none in the uncommitted one.
  MergeableSegments mergeable = updater->segment_manager().mergeable_segments({});
  EXPECT_EQ(mergeable.committed.size(), 3u);
  EXPECT_TRUE(mergeable.uncommitted.empty());
  EXPECT_EQ(updater->load_active_meta()->opstamp, 5u);
  // rfind with a start of 0 tests for a prefix: the default policy's debug text begins with
  // "LogMergePolicy {".
  EXPECT_EQ(updater->merge_policy()->fmt_debug().rfind("LogMergePolicy {", 0), 0u);
}

// Two entries share one id; the second carries a bitset of 4 with document 1 removed, so a length
// of 3 in the one remaining entry shows that the later add replaced the earlier.
TEST_F(SegmentUpdaterTest, AddingAnEntryWithAKnownIdReplacesIt) {
  auto updater = make_updater();
  ASSERT_TRUE(updater);
  SegmentMeta meta = segment_of_size(4);
  SegmentEntry first = entry_for(meta);
  SegmentEntry second = entry_for(meta);
  second.alive_bitset = BitSet::full(4);
  second.alive_bitset->remove(1);
  updater->segment_manager().add_segment(std::move(first));
  updater->segment_manager().add_segment(std::move(second));
  auto entries = updater->segment_manager().segment_entries();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].alive_bitset);
  EXPECT_EQ(entries[0].alive_bitset->len(), 3u);
}

// Two threads each queue 20 jobs: values 0 to 19 from this thread and 100 to 119 from the other.
TEST_F(SegmentUpdaterTest, JobsRunOneAtATimeOnTheUpdaterThreadInQueueOrder) {
  auto updater = make_updater();
  ASSERT_TRUE(updater);
  // fetch_add returns the count before the increment, so any non-zero value means another job was
  // still inside its body.
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::mutex order_mutex;
  std::vector<int> order;
  // Both threads push into futures, hence futures_mutex.
  std::vector<FutureResult<int>> futures;
  std::mutex futures_mutex;
  auto queue_jobs = [&](int base) {
    for (int i = 0; i < 20; ++i) {
      // value is captured by copy for each job and everything else by reference, which holds
      // because every future is waited on before these locals go.
      auto future = schedule_segment_update<int>(*updater, [&, value = base + i]() -> Result<int> {
        if (running.fetch_add(1) != 0) overlapped = true;
        EXPECT_EQ(current_thread_name(), "segment_updater");
        // The pause widens the window in which a second job could start if jobs were not run one
        // at a time.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        {
          std::lock_guard lock(order_mutex);
          order.push_back(value);
        }
        running.fetch_sub(1);
        return value;
      });
      std::lock_guard lock(futures_mutex);
      futures.push_back(std::move(future));
    }
  };
  std::thread other(queue_jobs, 100);
  queue_jobs(0);
  other.join();
  // Every job must finish before order is read, and each future must hold a value rather than an
  // error.
  for (auto& future : futures) EXPECT_TRUE(wait_future_result(std::move(future)));
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 40u);
  // Each thread's jobs keep their own order.
  std::vector<int> mine, theirs;
  // Values below 100 came from this thread; how the two threads interleave is free, and only each
  // thread's own order is checked.
  for (int v : order) (v < 100 ? mine : theirs).push_back(v);
  EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
  EXPECT_TRUE(std::is_sorted(theirs.begin(), theirs.end()));
}

// Names are collected in a set, so a thread that ran two jobs would add one name and the set could
// never reach kMergeThreads; the four expected names tie the test to a pool of four.
TEST_F(SegmentUpdaterTest, MergeThreadsCarryTheirNames) {
  auto updater = make_updater();
  ASSERT_TRUE(updater);
  std::mutex mutex;
  std::condition_variable all_in;
  std::set<std::string> names;
  // Each job waits until all four run at once, so each runs on its own thread.
  for (size_t i = 0; i < kMergeThreads; ++i) {
    ASSERT_TRUE(updater->submit_merge([&] {
      std::unique_lock lock(mutex);
      names.insert(current_thread_name());
      all_in.notify_all();
      // The wait releases the mutex so the other jobs can insert; notify_all wakes both the
      // waiting jobs and the test thread below.
      all_in.wait(lock, [&] { return names.size() == kMergeThreads; });
    }));
  }
  std::unique_lock lock(mutex);
  // The timeout turns a pool that runs fewer jobs at once into a failure after 10 seconds instead
  // of a hang.
  ASSERT_TRUE(all_in.wait_for(lock, std::chrono::seconds(10),
                              [&] { return names.size() == kMergeThreads; }));
  EXPECT_EQ(names, (std::set<std::string>{"merge_thread_0", "merge_thread_1", "merge_thread_2",
                                          "merge_thread_3"}));
}

// One entry is committed before the kill, so the registers hold something a save could write.
TEST_F(SegmentUpdaterTest, AKilledUpdaterRefusesJobsAndWritesNoMeta) {
  auto updater = make_updater();
  ASSERT_TRUE(updater);
  // The file as created, compared at the end to show that the save changed nothing.
  const std::string before = tmp_.read("meta.json");
  updater->segment_manager().commit_registers({entry_for(segment_of_size(2))});
  updater->kill();

  // The job would move this entry out, but the test expects its body never to run.
  auto entry = std::make_shared<SegmentEntry>(entry_for(segment_of_size(3)));
  bool ran = false;
  auto refused = wait_future_result(schedule_segment_update<void>(*updater, [&]() -> Result<void> {
    ran = true;
    return add_segment_job(*updater, std::move(*entry));
  }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VantrelError::Kind::SystemError);
  // A killed updater refuses the job itself: the future holds a SystemError with this text and ran
  // stays false.
  EXPECT_EQ(refused.error().display(), "System error.'Segment updater killed'");
  EXPECT_FALSE(ran);

  // Starts true so the test proves that save_index_meta sets it to false rather than leaving it
  // alone.
  bool written = true;
  // The save still reports success; only the flag and the unchanged file show that nothing was
  // written.
  EXPECT_TRUE(save_index_meta(*updater, 9, std::nullopt, &written));
  EXPECT_FALSE(written);
  EXPECT_EQ(tmp_.read("meta.json"), before);
}

TEST_F(SegmentUpdaterTest, AJobThatDiesWithoutAnswerGivesTheFallbackText) {
  auto updater = make_updater();
  ASSERT_TRUE(updater);
  // The job's panic does not escape to this thread: the future resolves to a SystemError whose
  // text is kSegmentUpdaterFallback.
  auto result = wait_future_result(
      schedule_segment_update<int>(*updater, []() -> Result<int> { panic("the job stops here"); }));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), VantrelError::Kind::SystemError);
  EXPECT_EQ(result.error().text(), kSegmentUpdaterFallback);
}

TEST_F(SegmentUpdaterTest, SavedMetaListsLargestFirstDropsEmptiedSegmentsAndHasNoPayloadKey) {
  auto updater = make_updater();
  ASSERT_TRUE(updater);
  SegmentMeta small = segment_of_size(10);
  SegmentMeta big_a = segment_of_size(500);
  SegmentMeta big_b = segment_of_size(500);
  // with_delete_meta(3, 4) marks all 3 documents deleted at opstamp 4, so this segment holds no
  // live document.
  SegmentMeta emptied = segment_of_size(3).with_delete_meta(3, 4);
  updater->segment_manager().commit_registers(
      {entry_for(small), entry_for(big_a), entry_for(emptied), entry_for(big_b)});

  bool written = false;
  // Saving under opstamp 12 writes the file, sets the active meta's opstamp to 12 and drops the
  // emptied entry from the register.
  ASSERT_TRUE(save_index_meta(*updater, 12, std::nullopt, &written));
  EXPECT_TRUE(written);
  EXPECT_EQ(updater->load_active_meta()->opstamp, 12u);
  // The emptied segment left the register as well as the file.
  EXPECT_EQ(updater->segment_manager().segment_entries().size(), 3u);

  const std::string text = tmp_.read("meta.json");
  auto json = parse_json(text);
  ASSERT_TRUE(json) << text;
  // With an empty optional passed to the save, the file has no "payload" key.
  EXPECT_EQ(json->find("payload"), nullptr) << text;
  ASSERT_NE(json->find("opstamp"), nullptr);
  EXPECT_EQ(json->find("opstamp")->as_u64(), 12u);
  const JsonValue* segments = json->find("segments");
  ASSERT_TRUE(segments && segments->is_array());
  std::vector<uint64_t> max_docs;
  std::set<std::string> ids;
  for (const JsonValue& segment : segments->elements()) {
    max_docs.push_back(segment.find("max_doc")->as_u64());
    ids.insert(segment.find("segment_id")->as_string());
  }
  // Segments are listed by max_doc, largest first; the two 500-document ones may come in either
  // order, as only the sizes are compared.
  EXPECT_EQ(max_docs, (std::vector<uint64_t>{500, 500, 10}));
  EXPECT_EQ(ids.size(), 3u);
  // Three distinct ids, none of them the emptied segment's.
  EXPECT_FALSE(ids.contains(emptied.id().uuid_string()));
}

// A commit that writes a segment's deletes file hands the entry a reader of that file at once, so
// the next commit neither reopens the segment nor loses the deletes already on disk.
TEST_F(SegmentUpdaterTest, ACommitThatWritesADeletesFileLeavesAReaderOfIt) {
  // The stamper starts at 10, so the deletes and commits below use opstamps 11 to 15 above it.
  auto updater = make_updater(10);
  ASSERT_TRUE(updater);
  SegmentMeta segment = segment_of_size(4);  // paths "/d0" to "/d3"
  updater->segment_manager().commit_registers({entry_for(segment)});
  auto push_delete = [&](Opstamp opstamp, const std::string& path) {
    // Scoring is disabled: the weight only has to find matching documents, here the one document
    // whose path equals `path`.
    auto weight = TermQuery(Term::from_field_text(1, path), RecordOption::Basic)
                      .weight(ScoringMode::disabled(*index_->schema()));
    ASSERT_TRUE(weight) << weight.error().display();
    queue_.push(DeleteOperation{opstamp, std::move(*weight)});
  };
  struct Step {
    Opstamp delete_opstamp;
    std::string path;
    Opstamp commit_opstamp;
    std::vector<DocId> deleted;
  };
  // First step: delete "/d1" at 11, commit at 12, document 1 deleted. Second: delete "/d2" at 14,
  // commit at 15, documents 1 and 2 deleted, which shows the deletes written by the first commit
  // were kept.
  for (const Step& step : {Step{11, "/d1", 12, {1}}, Step{14, "/d2", 15, {1, 2}}}) {
    push_delete(step.delete_opstamp, step.path);
    auto committed = commit_job(*updater, step.commit_opstamp, std::nullopt);
    ASSERT_TRUE(committed) << committed.error().display();
    auto entries = updater->segment_manager().segment_entries();
    ASSERT_EQ(entries.size(), 1u);
    const SegmentEntry& entry = entries[0];
    ASSERT_TRUE(entry.meta.deletes());
    // The deletes record takes the commit's opstamp, not the delete's: 12, then 15.
    EXPECT_EQ(entry.meta.deletes()->opstamp, step.commit_opstamp);
    EXPECT_EQ(entry.meta.num_deleted_docs(), step.deleted.size());
    // The entry already holds a reader whose delete opstamp matches the new file, so the next
    // commit can start from it.
    ASSERT_NE(entry.reader, nullptr);
    EXPECT_EQ(entry.reader->delete_opstamp(), step.commit_opstamp);
    std::vector<DocId> deleted;
    // Every one of the 4 documents is probed, so an extra deletion would show as well.
    for (DocId doc = 0; doc < 4; ++doc) {
      if (entry.reader->is_deleted(doc)) deleted.push_back(doc);
    }
    EXPECT_EQ(deleted, step.deleted);
  }
}

// A killed updater's commit writes no meta, so it must also leave unreferenced files alone; a live
// updater's commit at the same opstamp writes meta.json and then removes them.
TEST_F(SegmentUpdaterTest, GarbageIsCollectedOnlyAfterAMetaWasWritten) {
  std::string orphan;
  {
    // A finished segment nothing refers to any more, as an interrupted commit leaves one.
    orphan = segment_of_size(2).relative_path(SegmentComponent::Postings);
  }
  // The postings file of a segment that was built but never listed must exist before either
  // commit.
  ASSERT_TRUE(tmp_.exists(orphan));
  {
    auto updater = make_updater();
    ASSERT_TRUE(updater);
    updater->kill();
    // The commit itself succeeds even though the updater was killed.
    auto opstamp = commit_job(*updater, 4, std::nullopt);
    ASSERT_TRUE(opstamp);
    EXPECT_TRUE(tmp_.exists(orphan)) << "collected without a new meta on disk";
  }
  // A new updater over the same folder, whose commit writes a meta and collects the orphan.
  auto updater = make_updater();
  ASSERT_TRUE(updater);
  ASSERT_TRUE(commit_job(*updater, 4, std::nullopt));
  EXPECT_FALSE(tmp_.exists(orphan));
  EXPECT_EQ(updater->load_active_meta()->opstamp, 4u);
}

TEST_F(SegmentUpdaterTest, NoMergePolicyStartsNothingButEachSearchTakesAStamp) {
  // Starting at 3 lets the stamper's position after 9 adds be checked exactly.
  auto updater = make_updater(3);
  ASSERT_TRUE(updater);
  updater->set_merge_policy(std::make_shared<NoMergePolicy>());
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(add_segment_job(*updater, entry_for(segment_of_size(1))));
  }
  // 3 + 9 = 12: each add_segment_job advanced the stamper once, though the policy proposed
  // nothing.
  EXPECT_EQ(stamper_->peek(), 3u + 9u);
  EXPECT_EQ(updater->merge_operations().count(), 0u);
  EXPECT_EQ(updater->segment_manager().segment_entries().size(), 9u);
  // With no operation tracked, the wait has nothing to wait for.
  wait_until_no_merge(*updater);  // returns at once
}

// committed_a and committed_b sit in the committed register, uncommitted alone in the other.
TEST_F(SegmentUpdaterTest, MergeSearchOffersEachRegisterApartAndSkipsSegmentsInAMerge) {
  auto updater = make_updater();
  ASSERT_TRUE(updater);
  SegmentMeta committed_a = segment_of_size(1);
  SegmentMeta committed_b = segment_of_size(1);
  SegmentMeta uncommitted = segment_of_size(1);
  updater->segment_manager().commit_registers({entry_for(committed_a), entry_for(committed_b)});
  updater->segment_manager().add_segment(entry_for(uncommitted));

  auto policy = std::make_shared<RecordingPolicy>();
  updater->set_merge_policy(policy);
  // A merge in progress holds one committed segment: it is offered to no one.
  auto running = updater->merge_operations().track(MergeOperation{0, {committed_a.id()}});
  // The tracked operation holds committed_a while the merge search runs; its handle keeps it
  // counted until reset.
  consider_merges(*updater);
  auto offered = policy->offered();
  // Two calls, uncommitted register first: [uncommitted], then [committed_b], with committed_a
  // left out because the tracked operation holds it.
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0], std::vector<SegmentId>{uncommitted.id()});
  EXPECT_EQ(offered[1], std::vector<SegmentId>{committed_b.id()});
  // Releasing the handle lets the wait below return.
  running.reset();
  wait_until_no_merge(*updater);
}

TEST_F(SegmentUpdaterTest, ACandidateSpanningBothRegistersIsDroppedLikeAFailedStart) {
  auto updater = make_updater();
  ASSERT_TRUE(updater);
  std::vector<SegmentEntry> entries;
  for (int i = 0; i < 2; ++i) entries.push_back(entry_for(segment_of_size(1)));
  updater->segment_manager().commit_registers(entries);
  SegmentMeta fresh = segment_of_size(1);
  updater->segment_manager().add_segment(entry_for(fresh));

  // fresh is uncommitted and entries[0] committed, so no one register holds both ids.
  auto spanning =
      updater->segment_manager().start_merge_entries({fresh.id(), entries[0].segment_id()});
  ASSERT_FALSE(spanning);
  EXPECT_EQ(spanning.error().display(),
            "An invalid argument was passed: 'Merge operation sent for segments that are not all "
            "uncommitted or committed.'");
  // Both ids are in the committed register: accepted, and the entries come back in the order
  // asked, entries[1] first.
  auto from_committed = updater->segment_manager().start_merge_entries(
      {entries[1].segment_id(), entries[0].segment_id()});
  ASSERT_TRUE(from_committed);
  ASSERT_EQ(from_committed->size(), 2u);
  EXPECT_EQ((*from_committed)[0].segment_id(), entries[1].segment_id());

  // A policy proposing that mix: nothing starts, the operation is released at once and the
  // registers stay as they were.
  updater->set_merge_policy(std::make_shared<RecordingPolicy>(
      std::vector<MergeCandidate>{MergeCandidate{{fresh.id(), entries[0].segment_id()}}}));
  // The policy's mixed candidate fails to start, so no operation stays tracked and all 3 entries
  // remain.
  consider_merges(*updater);
  EXPECT_EQ(updater->merge_operations().count(), 0u);
  EXPECT_EQ(updater->segment_manager().segment_entries().size(), 3u);
}

TEST_F(SegmentUpdaterTest, EndOfMergeSwapsTheMergedEntryIntoTheRegisterHoldingAllIds) {
  auto updater = make_updater();
  ASSERT_TRUE(updater);
  // a and b will be committed and c uncommitted; merged is built apart and named as the result of
  // merging a and b.
  SegmentMeta a = segment_of_size(1), b = segment_of_size(1), c = segment_of_size(2);
  SegmentMeta merged = segment_of_size(2);
  updater->segment_manager().commit_registers({entry_for(a), entry_for(b)});
  updater->segment_manager().add_segment(entry_for(c));

  // a is committed and c uncommitted, so no register holds both and the call fails with
  // kMergedSegmentsMissingText.
  auto missing = updater->segment_manager().end_merge_registers({a.id(), c.id()}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), kMergedSegmentsMissingText);

  // Both ids are in the committed register, so the merged entry replaces them there and the call
  // reports Committed.
  auto kind = updater->segment_manager().end_merge_registers({a.id(), b.id()}, entry_for(merged));
  ASSERT_TRUE(kind);
  EXPECT_EQ(*kind, RegisterKind::Committed);
  MergeableSegments now = updater->segment_manager().mergeable_segments({});
  ASSERT_EQ(now.committed.size(), 1u);
  EXPECT_EQ(now.committed[0].id(), merged.id());
  // c stays alone in the uncommitted register.
  ASSERT_EQ(now.uncommitted.size(), 1u);
}

TEST_F(SegmentUpdaterTest, WaitUntilNoMergeReturnsWhenTheLastOperationGoes) {
  auto updater = make_updater();
  ASSERT_TRUE(updater);
  // The tracked handle keeps one operation counted until it is reset.
  auto operation = updater->merge_operations().track(MergeOperation{1, {segment_of_size(1).id()}});
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    wait_until_no_merge(*updater);
    returned = true;
  });
  // 20 ms gives the waiter time to reach its wait; returned still false shows it did not pass
  // while the operation existed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned);
  // Dropping the last handle is what lets the waiter return; without it the join would block.
  operation.reset();
  waiter.join();
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace vantrel
