// Merges run through a real index writer over a real folder: the commit that makes the eighth
// small segment committed merges them under the default policy; deletes committed while a merge
// runs reach the merged segment; a merge of uncommitted segments that ends after a commit swaps
// into the committed register; segments in a running merge are offered to no other merge; merges
// of segments without live documents; a teardown while a merge runs; a new writer's first
// delete, which carries the last commit's opstamp, staying uncommitted through a merge of committed
// segments; a merge that counts as running until its job lets go of the segment it wrote, and a
// refused job that lets go of its records before its operation; and an indexing worker that holds
// no record of the segment it registered. A gate on the fault directory's call hook holds a merge
// on its thread at its first file creation.
#include "engine/indexer/merge_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/thread.h"
#include "engine/directory/mmap_directory.h"
#include "engine/directory/test_temp_dir.h"
#include "engine/indexer/index_writer.h"
#include "engine/indexer/index_writer_test_support.h"
#include "engine/indexer/indexing_worker.h"
#include "engine/indexer/segment_test_support.h"
#include "engine/indexer/segment_updater.h"
#include "engine/schema/test_schemas.h"
#include "tests/support/fault_directory.h"

namespace vantrel {
namespace {

using folioscan::testing::FaultDirectory;
using testing::TempDir;

constexpr Field kJobFileName = 0;
constexpr Field kJobFilePath = 1;
constexpr Field kJobRoot = 2;
constexpr Field kJobBody = 5;

VantrelDocument job_file_doc(const std::string& path) {
  VantrelDocument doc;
  doc.add_text(kJobFileName, path);
  doc.add_text(kJobFilePath, path);
  doc.add_text(kJobRoot, "r");
  doc.add_text(kJobBody, "common words of " + path);
  return doc;
}

// Segment ids with files in the folder (files named "<32 hex digits>.<...>").
std::set<std::string> segment_ids_on_disk(const std::filesystem::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 33 && name[32] == '.') out.insert(name.substr(0, 32));
  }
  return out;
}

std::set<std::string> ids_of(const std::vector<SegmentMeta>& metas) {
  std::set<std::string> out;
  for (const auto& meta : metas) out.insert(meta.id().short_uuid_string());
  return out;
}

// Holds every merge at its first file creation until opened.
class MergeGate {
 public:
  explicit MergeGate(FaultDirectory& directory) : directory_(directory) {
    directory_.set_call_hook([this](uint64_t, const FaultDirectory::LoggedCall& call) {
      if (call.kind != FaultDirectory::LoggedCall::Kind::OpenWrite) return;
      if (current_thread_name().rfind("merge_thread_", 0) != 0) return;
      std::unique_lock lock(mutex_);
      ++held_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    });
  }
  ~MergeGate() {
    open();
    directory_.set_call_hook({});
  }
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(3), [&] { return held_ > 0; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

  // Declared after the writer: a failed assertion must not leave the teardown waiting for a held
  // merge.
  struct OpenOnExit {
    MergeGate& gate;
    ~OpenOnExit() { gate.open(); }
  };

 private:
  FaultDirectory& directory_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool open_ = false;
};

// The default policy, recording the segments it is offered.
class RecordingLogPolicy final : public MergePolicy {
 public:
  std::string fmt_debug() const override { return "RecordingLogPolicy"; }
  std::vector<MergeCandidate> merge_candidates(
      const std::vector<SegmentMeta>& segments) const override {
    {
      std::lock_guard lock(mutex_);
      offered_.push_back(ids_of(segments));
    }
    return log_.merge_candidates(segments);
  }
  std::vector<std::set<std::string>> offered() const {
    std::lock_guard lock(mutex_);
    return offered_;
  }

 private:
  LogMergePolicy log_;
  mutable std::mutex mutex_;
  mutable std::vector<std::set<std::string>> offered_;
};

// Proposes every segment offered, once, the first time at least `min` are offered.
class MergeAllOncePolicy final : public MergePolicy {
 public:
  explicit MergeAllOncePolicy(size_t min) : min_(min) {}
  std::string fmt_debug() const override { return "MergeAllOncePolicy"; }
  std::vector<MergeCandidate> merge_candidates(
      const std::vector<SegmentMeta>& segments) const override {
    if (segments.size() < min_ || fired_.exchange(true)) return {};
    MergeCandidate candidate;
    for (const auto& meta : segments) candidate.segment_ids.push_back(meta.id());
    std::lock_guard lock(mutex_);
    proposed_ = ids_of(segments);
    return {candidate};
  }
  std::set<std::string> proposed() const {
    std::lock_guard lock(mutex_);
    return proposed_;
  }

 private:
  size_t min_;
  mutable std::atomic<bool> fired_{false};
  mutable std::mutex mutex_;
  mutable std::set<std::string> proposed_;
};

class MergeJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(create_index_in_dir(tmp_.path(), testing::app_schema()));
    auto mmap = MmapDirectory::open(tmp_.path());
    ASSERT_TRUE(mmap);
    auto fault = std::make_unique<FaultDirectory>(mmap->clone_box());
    faults_ = fault.get();
    auto index = testing::open_index_over(std::move(fault));
    ASSERT_TRUE(index) << index.error().display();
    index_.emplace(std::move(*index));
  }

  IndexWriter open_writer(std::shared_ptr<const MergePolicy> policy,
                          size_t budget = kIndexWriterMemoryBudget) {
    auto writer = create_index_writer(*index_, kIndexWriterThreads, budget);
    EXPECT_TRUE(writer) << writer.error().display();
    if (!writer) std::abort();
    if (policy) set_merge_policy(*writer, std::move(policy));
    return std::move(*writer);
  }

  void add(IndexWriter& writer, const std::string& path) {
    ASSERT_TRUE(add_document_to_writer(writer, job_file_doc(path)));
    model_.insert(path);
  }
  void remove(IndexWriter& writer, const std::string& path) {
    delete_documents_by_term(writer, Term::from_field_text(kJobFilePath, path));
    model_.erase(path);
  }
  // Eight commits of five documents each (one segment per commit), a few deletes among them.
  // Returns the last commit's opstamp.
  Opstamp eight_commits(IndexWriter& writer) {
    Opstamp last = 0;
    for (int c = 0; c < 8; ++c) {
      for (int i = 0; i < 5; ++i) add(writer, "/c" + std::to_string(c) + "d" + std::to_string(i));
      if (c == 2 || c == 5) remove(writer, "/c" + std::to_string(c - 1) + "d0");
      auto committed = commit_index_writer(writer);
      EXPECT_TRUE(committed) << committed.error().display();
      last = committed ? *committed : 0;
    }
    return last;
  }

  IndexMeta meta_on_disk() {
    auto meta = load_full_index_meta(*index_);
    EXPECT_TRUE(meta) << meta.error().display();
    return meta ? std::move(*meta) : IndexMeta{};
  }

  // The committed index's live documents equal the model, and every one is found by its path and
  // by a word all share.
  void expect_committed_equals_model() {
    auto committed = testing::read_committed_index(*index_);
    ASSERT_TRUE(committed) << committed.error().display();
    std::set<std::string> live;
    for (const auto& [path, doc] : testing::live_documents_by(*committed, kJobFilePath)) {
      EXPECT_EQ(testing::text_value(doc, kJobBody), "common words of " + path);
      live.insert(path);
    }
    EXPECT_EQ(live, model_);
    auto common = testing::live_keys_with_term(
        *committed, Term::from_field_text(kJobBody, "common"), kJobFilePath);
    ASSERT_TRUE(common);
    EXPECT_EQ(std::set<std::string>(common->begin(), common->end()), model_);
    for (const std::string& path : model_) {
      auto found = testing::live_keys_with_term(
          *committed, Term::from_field_text(kJobFilePath, path), kJobFilePath);
      ASSERT_TRUE(found);
      EXPECT_EQ(found->size(), 1u) << path;
    }
  }

  TempDir tmp_;
  FaultDirectory* faults_ = nullptr;
  std::optional<Index> index_;
  std::set<std::string> model_;
};

TEST_F(MergeJobTest, TheCommitOfTheEighthSmallSegmentMergesThemUnderTheDefaultPolicy) {
  IndexWriter writer = open_writer(nullptr);
  ASSERT_EQ(writer.segment_updater()->merge_policy()->fmt_debug().rfind("LogMergePolicy {", 0), 0u);
  std::set<std::string> before_last;
  Opstamp last = 0;
  {
    // Seven commits leave seven segments.
    for (int c = 0; c < 7; ++c) {
      for (int i = 0; i < 5; ++i) add(writer, "/c" + std::to_string(c) + "d" + std::to_string(i));
      if (c == 2 || c == 5) remove(writer, "/c" + std::to_string(c - 1) + "d0");
      ASSERT_TRUE(commit_index_writer(writer));
    }
    EXPECT_EQ(meta_on_disk().segments.size(), 7u);
    before_last = segment_ids_on_disk(tmp_.path());
    for (int i = 0; i < 5; ++i) add(writer, "/c7d" + std::to_string(i));
    auto committed = commit_index_writer(writer);
    ASSERT_TRUE(committed);
    last = *committed;
  }
  wait_until_no_merge(*writer.segment_updater());

  IndexMeta meta = meta_on_disk();
  EXPECT_EQ(meta.opstamp, last);
  ASSERT_EQ(meta.segments.size(), 1u);
  EXPECT_EQ(meta.segments[0].max_doc(), model_.size());
  EXPECT_FALSE(meta.segments[0].deletes());
  // Only the merged segment's files are left.
  EXPECT_EQ(segment_ids_on_disk(tmp_.path()), ids_of(meta.segments));
  EXPECT_FALSE(before_last.contains(meta.segments[0].id().short_uuid_string()));
  expect_committed_equals_model();

  // The writer goes on over the merged segment.
  add(writer, "/after");
  remove(writer, "/c3d3");
  ASSERT_TRUE(wait_merging_threads(std::move(writer)));
  expect_committed_equals_model();
}

TEST_F(MergeJobTest, DeletesCommittedWhileAMergeRunsReachTheMergedSegment) {
  MergeGate gate(*faults_);
  auto policy = std::make_shared<RecordingLogPolicy>();
  IndexWriter writer = open_writer(policy);
  MergeGate::OpenOnExit release{gate};
  eight_commits(writer);
  ASSERT_TRUE(gate.wait_until_held());
  const std::set<std::string> merging = ids_of(meta_on_disk().segments);
  ASSERT_EQ(merging.size(), 8u);
  EXPECT_EQ(writer.segment_updater()->merge_operations().count(), 1u);

  remove(writer, "/c0d1");
  remove(writer, "/c7d4");
  add(writer, "/late");
  const size_t offers_before = policy->offered().size();
  auto committed = commit_index_writer(writer);
  ASSERT_TRUE(committed);
  // The searches for merges since (the new segment's registration, the commit's) never offered
  // the eight segments of the running merge; the commit offered the new segment alone.
  auto offered = policy->offered();
  ASSERT_GE(offered.size(), offers_before + 2);
  for (size_t i = offers_before; i < offered.size(); ++i) {
    for (const auto& id : offered[i]) EXPECT_FALSE(merging.contains(id)) << id;
  }
  EXPECT_EQ(offered.back().size(), 1u);

  gate.open();
  wait_until_no_merge(*writer.segment_updater());
  IndexMeta meta = meta_on_disk();
  EXPECT_EQ(meta.opstamp, *committed);
  ASSERT_EQ(meta.segments.size(), 2u);
  const SegmentMeta& merged = meta.segments[0];  // the larger comes first
  EXPECT_FALSE(merging.contains(merged.id().short_uuid_string()));
  EXPECT_EQ(merged.max_doc(), 38u);
  ASSERT_TRUE(merged.deletes());
  EXPECT_EQ(*merged.deletes(), (DeleteMeta{2, *committed}));
  expect_committed_equals_model();
  ASSERT_TRUE(wait_merging_threads(std::move(writer)));
  expect_committed_equals_model();
}

TEST_F(MergeJobTest, AnUncommittedMergeEndingAfterACommitReplacesTheCommittedSegments) {
  MergeGate gate(*faults_);
  auto policy = std::make_shared<MergeAllOncePolicy>(3);
  const size_t budget = testing::budget_for_small_segments(
      index_->schema(), [](int i) { return job_file_doc("/u" + std::to_string(i)); }, 4);
  ASSERT_GT(budget, 0u);
  IndexWriter writer = open_writer(policy, budget);
  MergeGate::OpenOnExit release{gate};
  for (int i = 0; i < 40; ++i) add(writer, "/u" + std::to_string(i));
  ASSERT_TRUE(gate.wait_until_held());
  const std::set<std::string> merging = policy->proposed();
  ASSERT_EQ(merging.size(), 3u);

  remove(writer, "/u1");
  auto committed = commit_index_writer(writer);
  ASSERT_TRUE(committed);
  const std::set<std::string> at_commit = ids_of(meta_on_disk().segments);
  for (const auto& id : merging) EXPECT_TRUE(at_commit.contains(id)) << id;

  gate.open();
  wait_until_no_merge(*writer.segment_updater());
  IndexMeta meta = meta_on_disk();
  EXPECT_EQ(meta.opstamp, *committed);
  const std::set<std::string> now = ids_of(meta.segments);
  EXPECT_EQ(now.size(), at_commit.size() - 2);
  for (const auto& id : merging) EXPECT_FALSE(now.contains(id)) << id;
  std::set<std::string> added;
  for (const auto& id : now) {
    if (!at_commit.contains(id)) added.insert(id);
  }
  EXPECT_EQ(added.size(), 1u);
  EXPECT_EQ(segment_ids_on_disk(tmp_.path()), now);
  expect_committed_equals_model();
  ASSERT_TRUE(wait_merging_threads(std::move(writer)));
  expect_committed_equals_model();
}

TEST_F(MergeJobTest, TeardownWhileAMergeRunsDiscardsItAndJoinsEveryThread) {
  const size_t threads_before = testing::count_threads();
  std::set<std::string> committed_ids;
  {
    MergeGate gate(*faults_);
    IndexWriter writer = open_writer(nullptr);
    MergeGate::OpenOnExit release{gate};
    eight_commits(writer);
    ASSERT_TRUE(gate.wait_until_held());
    committed_ids = ids_of(meta_on_disk().segments);
    // The gate opens once the teardown has killed the updater.
    SharedSegmentUpdater updater = writer.segment_updater();
    std::thread opener([&] {
      while (!updater->is_killed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      gate.open();
    });
    { IndexWriter gone = std::move(writer); }
    opener.join();
    EXPECT_EQ(updater->merge_operations().count(), 0u);
  }
  EXPECT_EQ(testing::count_threads(), threads_before);
  // The merge's work was discarded: the last commit stands, and the next writer collects the
  // merged segment's files.
  EXPECT_EQ(ids_of(meta_on_disk().segments), committed_ids);
  expect_committed_equals_model();
  IndexWriter next = open_writer(std::make_shared<NoMergePolicy>());
  EXPECT_EQ(segment_ids_on_disk(tmp_.path()), committed_ids);
}

TEST_F(MergeJobTest, ANewWritersFirstDeleteStaysUncommittedThroughAMergeOfCommittedSegments) {
  {
    IndexWriter first = open_writer(std::make_shared<NoMergePolicy>());
    for (int c = 0; c < 3; ++c) {
      for (int i = 0; i < 3; ++i) add(first, "/c" + std::to_string(c) + "d" + std::to_string(i));
      ASSERT_TRUE(commit_index_writer(first));
    }
    ASSERT_TRUE(wait_merging_threads(std::move(first)));
  }
  const std::set<std::string> all = model_;
  IndexWriter writer = open_writer(std::make_shared<MergeAllOncePolicy>(2));
  const Opstamp last_commit = writer.committed_opstamp();
  SegmentUpdater& updater = *writer.segment_updater();
  // The first operation carries the last commit's opstamp, the target of merges of committed
  // segments.
  EXPECT_EQ(updater.stamper().peek(), last_commit);
  remove(writer, "/c0d1");
  ASSERT_TRUE(wait_future_result(schedule_segment_update<void>(updater, [&]() -> Result<void> {
    consider_merges(updater);
    return {};
  })));
  wait_until_no_merge(updater);

  // The merge saved "meta.json" under the last commit's opstamp, without the uncommitted delete.
  IndexMeta meta = meta_on_disk();
  EXPECT_EQ(meta.opstamp, last_commit);
  ASSERT_EQ(meta.segments.size(), 1u);
  EXPECT_EQ(meta.segments[0].max_doc(), 9u);
  EXPECT_FALSE(meta.segments[0].deletes());
  auto before_commit = testing::read_committed_index(*index_);
  ASSERT_TRUE(before_commit);
  EXPECT_EQ(before_commit->num_alive(), all.size());

  // The commit applies it to the merged segment.
  ASSERT_TRUE(commit_index_writer(writer));
  expect_committed_equals_model();
  ASSERT_TRUE(wait_merging_threads(std::move(writer)));
  expect_committed_equals_model();
}

TEST_F(MergeJobTest, AMergeWhoseDeletesLeaveNoDocumentRegistersAnEmptySegmentTheCommitDrops) {
  auto policy = std::make_shared<MergeAllOncePolicy>(2);
  const size_t budget = testing::budget_for_small_segments(
      index_->schema(), [](int i) { return job_file_doc("/e" + std::to_string(i)); }, 3);
  ASSERT_GT(budget, 0u);
  IndexWriter writer = open_writer(std::make_shared<NoMergePolicy>(), budget);
  SegmentUpdater& updater = *writer.segment_updater();
  for (int i = 0; i < 20; ++i) add(writer, "/e" + std::to_string(i));
  for (int tries = 0; updater.segment_manager().segment_entries().size() < 2 && tries < 3000;
       ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(updater.segment_manager().segment_entries().size(), 2u);
  delete_documents_by_term(writer, Term::from_field_text(kJobRoot, "r"));
  model_.clear();
  set_merge_policy(writer, policy);
  ASSERT_TRUE(wait_future_result(schedule_segment_update<void>(updater, [&]() -> Result<void> {
    consider_merges(updater);
    return {};
  })));
  wait_until_no_merge(updater);
  bool empty_registered = false;
  for (const auto& entry : updater.segment_manager().segment_entries()) {
    if (entry.meta.max_doc() == 0) empty_registered = true;
  }
  EXPECT_TRUE(empty_registered);

  ASSERT_TRUE(commit_index_writer(writer));
  EXPECT_TRUE(meta_on_disk().segments.empty());
  EXPECT_TRUE(segment_ids_on_disk(tmp_.path()).empty());
  ASSERT_TRUE(wait_merging_threads(std::move(writer)));
  expect_committed_equals_model();
}

TEST(MergeJobUpdaterTest, SegmentsWithoutLiveDocumentsMergeIntoNothing) {
  TempDir tmp;
  auto index = create_index_in_dir(tmp.path(), testing::app_schema());
  ASSERT_TRUE(index);
  DeleteQueue queue;
  auto stamper = std::make_shared<Stamper>(0);
  auto updater = create_segment_updater(*index, stamper, queue.open_delete_cursor());
  ASSERT_TRUE(updater);
  {
    std::vector<SegmentEntry> entries;
    for (int n : {2, 3}) {
      std::vector<VantrelDocument> docs;
      for (int i = 0; i < n; ++i) docs.push_back(job_file_doc("/z" + std::to_string(i)));
      SegmentMeta meta = testing::build_segment(*index, docs).segment.meta;
      entries.push_back(
          SegmentEntry{meta.with_delete_meta(n, 0), std::nullopt, queue.open_delete_cursor()});
    }
    (*updater)->segment_manager().commit_registers(entries);
  }
  (*updater)->set_merge_policy(std::make_shared<MergeAllOncePolicy>(2));
  ASSERT_TRUE(wait_future_result(schedule_segment_update<void>(**updater, [&]() -> Result<void> {
    consider_merges(**updater);
    return {};
  })));
  wait_until_no_merge(**updater);
  EXPECT_TRUE((*updater)->segment_manager().segment_entries().empty());
  auto meta = load_full_index_meta(*index);
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->segments.empty());
  // No segment was written, and the merged ones are collected.
  EXPECT_TRUE(segment_ids_on_disk(tmp.path()).empty());
}

// Two segments in a real index folder, registered and then dropped from the registers once a
// merge job's copies of their entries are taken: the job holds the only records of them. The job's
// operation is tracked in the merge inventory, and its last reference collects garbage before it
// lets the merge go: what is left on disk then tells whether the job still held a record.
class MergeJobRecords {
 public:
  MergeJobRecords() {
    auto index = create_index_in_dir(tmp_.path(), testing::app_schema());
    EXPECT_TRUE(index) << index.error().display();
    if (!index) std::abort();
    index_.emplace(std::move(*index));
    auto updater =
        create_segment_updater(*index_, std::make_shared<Stamper>(0), queue_.open_delete_cursor());
    EXPECT_TRUE(updater) << updater.error().display();
    if (!updater) std::abort();
    updater_ = std::move(*updater);
  }

  SegmentUpdater& updater() { return *updater_; }

  MergeJob job() {
    SegmentManager& registers = updater_->segment_manager();
    std::vector<SegmentId> ids;
    {
      std::vector<SegmentEntry> entries;
      for (int n : {2, 3}) {
        std::vector<VantrelDocument> docs;
        for (int i = 0; i < n; ++i) {
          docs.push_back(job_file_doc("/s" + std::to_string(n * 10 + i)));
        }
        SegmentMeta meta = testing::build_segment(*index_, docs).segment.meta;
        ids.push_back(meta.id());
        entries.push_back(SegmentEntry{std::move(meta), std::nullopt, queue_.open_delete_cursor()});
      }
      registers.commit_registers(std::move(entries));
    }
    auto copies = registers.start_merge_entries(ids);
    EXPECT_TRUE(copies) << copies.error().display();
    if (!copies) std::abort();
    registers.commit_registers({});

    auto tracked = updater_->merge_operations().track(MergeOperation{0, ids});
    // The operation as the job sees it; its last reference collects before it lets the merge go.
    std::shared_ptr<MergeOperation> operation(
        tracked.get(), [this, tracked](MergeOperation*) mutable {
          on_disk_at_release = segment_ids_on_disk(tmp_.path());
          auto collected = garbage_collect_files(*index_);
          EXPECT_TRUE(collected) << collected.error().display();
          left_at_release = segment_ids_on_disk(tmp_.path());
          tracked.reset();
        });
    tracked.reset();
    // Nobody waits for the outcome, as for a merge the updater starts.
    auto pending = FutureResult<MergeResult>::pending(kMergeFallback);
    FutureSender<MergeResult> sender = std::move(pending.first);
    { auto dropped = std::move(pending.second); }
    return MergeJob{std::move(operation), std::move(*copies), updater_.get(), std::move(sender)};
  }

  std::set<std::string> on_disk_at_release;
  std::set<std::string> left_at_release;

 private:
  TempDir tmp_;
  std::optional<Index> index_;
  DeleteQueue queue_;
  SharedSegmentUpdater updater_;
};

// The merge job hands its segment to the end of the merge on the updater thread, which lets go of
// its copy of the operation before the job wakes; the job still holds the merged segment's record
// until it returns. Here the registers lose the merged segments once the job has its copies, so
// the end fails and nothing else names the segment the job wrote: a collection made the moment
// the merge stops counting as running (when the operation's last reference goes, which is what
// wakes `wait_until_no_merge`) must remove every segment file.
TEST(MergeJobUpdaterTest, AMergeRunsUntilItsJobHoldsNoRecordOfTheSegmentItWrote) {
  MergeJobRecords records;
  merge_segments_job(records.job());
  // The two merged segments and the one the merge wrote.
  EXPECT_EQ(records.on_disk_at_release.size(), 3u);
  EXPECT_EQ(records.left_at_release, std::set<std::string>{});
  EXPECT_EQ(records.updater().merge_operations().count(), 0u);
}

// A job the merge pool refuses (its pools are joined) is destroyed without running, as the
// updater's own merge start drops it: its records must go before its operation, which is what
// wakes `wait_until_no_merge`.
TEST(MergeJobUpdaterTest, AJobTheMergePoolRefusesLetsGoOfItsRecordsBeforeItsOperation) {
  MergeJobRecords records;
  records.updater().join_pools();
  auto job = std::make_shared<MergeJob>(records.job());
  EXPECT_FALSE(records.updater().submit_merge(
      [job = std::move(job)]() { merge_segments_job(std::move(*job)); }));
  // Nothing was written: the two segments the job would have merged, both collected.
  EXPECT_EQ(records.on_disk_at_release.size(), 2u);
  EXPECT_EQ(records.left_at_release, std::set<std::string>{});
  EXPECT_EQ(records.updater().merge_operations().count(), 0u);
}

// Stands in for the end of a merge of a newly registered segment that runs before the worker that
// registered it is back from the registration: on its first call (inside the registration, on the
// updater thread, while the worker waits for it) it removes the segment from the registers, as
// the end of a merge does, and collects garbage.
class EndMergeInRegistrationPolicy final : public MergePolicy {
 public:
  EndMergeInRegistrationPolicy(SegmentUpdater& updater, SegmentId segment,
                               std::filesystem::path folder)
      : updater_(updater), segment_(segment), folder_(std::move(folder)) {}
  std::string fmt_debug() const override { return "EndMergeInRegistrationPolicy"; }
  std::vector<MergeCandidate> merge_candidates(const std::vector<SegmentMeta>&) const override {
    if (ended_) return {};
    ended_ = true;
    auto removed = updater_.segment_manager().end_merge_registers({segment_}, std::nullopt);
    EXPECT_TRUE(removed) << removed.error().display();
    on_disk_before = segment_ids_on_disk(folder_);
    auto collected = garbage_collect_files(updater_.index());
    EXPECT_TRUE(collected) << collected.error().display();
    left = segment_ids_on_disk(folder_);
    return {};
  }

  // Only the updater thread writes these, before the registration's waiter wakes.
  mutable std::set<std::string> on_disk_before;
  mutable std::set<std::string> left;

 private:
  SegmentUpdater& updater_;
  SegmentId segment_;
  std::filesystem::path folder_;
  mutable bool ended_ = false;
};

// The indexing worker hands its segment's record to the registers: once the segment is
// registered, an end of a merge that drops it from the registers and collects must remove its
// files even while the worker is still waiting on its registration. The segment counts as in a
// merge from the start, so the policy is offered no copy of it.
TEST(IndexingWorkerRecordTest, AWorkerHoldsNoRecordOfTheSegmentItRegistered) {
  TempDir tmp;
  auto index = create_index_in_dir(tmp.path(), testing::app_schema());
  ASSERT_TRUE(index);
  DeleteQueue queue;
  auto updater =
      create_segment_updater(*index, std::make_shared<Stamper>(0), queue.open_delete_cursor());
  ASSERT_TRUE(updater);

  Segment segment = new_segment(*index);
  const SegmentId id = segment.meta.id();
  auto in_merge = (*updater)->merge_operations().track(MergeOperation{0, {id}});
  auto policy = std::make_shared<EndMergeInRegistrationPolicy>(**updater, id, tmp.path());
  (*updater)->set_merge_policy(policy);

  auto [sender, receiver] = bounded_channel<OperationBatch>(1);
  ASSERT_TRUE(sender.send(OperationBatch{AddOperation{1, job_file_doc("/w0")}}));
  sender.release();
  BatchStream batches(std::move(receiver));
  auto written = write_segment(kIndexWriterMemoryBudget, std::move(segment), batches, **updater,
                               queue.open_delete_cursor());
  ASSERT_TRUE(written) << written.error().display();

  EXPECT_EQ(policy->on_disk_before, std::set<std::string>{id.short_uuid_string()});
  EXPECT_EQ(policy->left, std::set<std::string>{});
}

}  // namespace
}  // namespace vantrel
