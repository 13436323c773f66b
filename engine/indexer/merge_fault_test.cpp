// Fault suite of merges. Three merges are run through a fault-injecting directory: one of committed
// segments (its end saves "meta.json"), one of uncommitted segments that ends before the next
// commit, and one of uncommitted segments that a commit moves to the committed register while it
// runs (its end applies the deletes committed meanwhile, then saves "meta.json"). An undisturbed
// run of each counts the writes, syncs, renames and deletes the merge and its end make; then every
// one of them is failed in turn, from the same starting state.
//
// A merge's failure is reported to nobody, so the checks are on state: the index reopened from
// the folder holds exactly the committed documents and gives the same BM25 answers as a
// brute-force count over the documents its segments physically hold (body texts of at most 40
// tokens, so field lengths are stored exactly); the same writer then adds and commits; and once
// that commit's garbage collection (and any retried merge) is done, no file is left that
// "meta.json" does not name.
//
// A gate between the managed directory and the fault directory holds the merge at its first
// changing call, so the fault can be armed for that very call and the merge's calls are the only
// ones counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/thread.h"
#include "engine/directory/managed_directory.h"
#include "engine/directory/mmap_directory.h"
#include "engine/fieldnorm/fieldnorm_id.h"
#include "engine/indexer/index_writer.h"
#include "engine/indexer/index_writer_test_support.h"
#include "engine/indexer/merge_policy.h"
#include "engine/indexer/segment_updater.h"
#include "engine/query/term_query.h"
#include "engine/schema/test_schemas.h"
#include "tests/support/fault_directory.h"

namespace vantrel {
namespace {

using folioscan::testing::FaultDirectory;
using testing::ScratchDir;
using Call = FaultDirectory::LoggedCall;

constexpr Field kSweepFileName = 0;
constexpr Field kSweepFilePath = 1;
constexpr Field kSweepRoot = 2;
constexpr Field kSweepBody = 5;

// The words the query table asks for; "omega" is rare.
const char* const kQueryWords[] = {"alpha", "beta", "gamma", "delta", "omega"};

std::string key_of(int doc) { return "/d" + std::to_string(doc); }

// Between 3 and 40 words, so that every field length is stored exactly.
std::vector<std::string> body_words(int doc) {
  static const char* const vocabulary[] = {"alpha", "beta", "gamma", "delta", "alpha", "beta"};
  std::vector<std::string> words;
  const int length = 3 + (doc * 7) % 38;
  for (int j = 0; j < length; ++j) words.emplace_back(vocabulary[(doc * 5 + j * j) % 6]);
  if (doc % 4 == 1) words.emplace_back("omega");
  return words;
}

VantrelDocument make_doc(int doc) {
  std::string body;
  for (const auto& word : body_words(doc)) body += (body.empty() ? "" : " ") + word;
  VantrelDocument out;
  out.add_text(kSweepFileName, "d" + std::to_string(doc));
  out.add_text(kSweepFilePath, key_of(doc));
  out.add_text(kSweepRoot, "r");
  out.add_text(kSweepBody, body);
  return out;
}

// Holds a merge thread at its first call, a read (which comes before any file is written and
// outside the managed directory's lock), until opened. It sits between the managed directory and
// the fault directory, so nothing of the merge has been counted when it is let go.
class GateDirectory final : public Directory {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int held = 0;
  };

  GateDirectory(std::shared_ptr<Directory> inner, std::shared_ptr<State> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}

  std::unique_ptr<Directory> clone_box() const override {
    return std::make_unique<GateDirectory>(inner_, state_);
  }
  std::string debug() const override { return "GateDirectory(" + inner_->debug() + ")"; }
  tl::expected<std::shared_ptr<const ByteSource>, ReadOpenError> open_byte_source(
      std::string_view path) const override {
    pass();
    return inner_->open_byte_source(path);
  }
  tl::expected<FileSlice, ReadOpenError> open_slice(std::string_view path) const override {
    pass();
    return inner_->open_slice(path);
  }
  tl::expected<void, FileDeleteError> delete_file(std::string_view path) const override {
    pass();
    return inner_->delete_file(path);
  }
  tl::expected<bool, ReadOpenError> file_exists(std::string_view path) const override {
    pass();
    return inner_->file_exists(path);
  }
  tl::expected<WriteHandle, WriteOpenError> open_writer(std::string_view path) const override {
    pass();
    return inner_->open_writer(path);
  }
  tl::expected<std::vector<uint8_t>, ReadOpenError> read_all(std::string_view path) const override {
    pass();
    return inner_->read_all(path);
  }
  IoResult<void> write_atomically(std::string_view path,
                                  std::span<const uint8_t> data) const override {
    pass();
    return inner_->write_atomically(path, data);
  }
  IoResult<void> sync_dir() const override {
    pass();
    return inner_->sync_dir();
  }
  tl::expected<DirectoryLock, LockAcquireError> take_lock(
      const LockDescriptor& lock) const override {
    return inner_->take_lock(lock);
  }
  Result<WatchHandle> watch_changes(WatchCallback callback) const override {
    return inner_->watch_changes(std::move(callback));
  }

 private:
  void pass() const {
    if (current_thread_name().rfind("merge_thread_", 0) != 0) return;
    std::unique_lock lock(state_->mutex);
    if (state_->open) return;
    ++state_->held;
    state_->changed.notify_all();
    state_->changed.wait(lock, [&] { return state_->open; });
  }

  std::shared_ptr<Directory> inner_;
  std::shared_ptr<State> state_;
};

// The searcher view the query table runs on: the segments of the last commit.
class CommittedView final : public SearcherView {
 public:
  explicit CommittedView(const testing::CommittedIndex& committed) : committed_(committed) {}
  const Schema& schema() const override { return *committed_.meta.schema; }
  std::span<const std::shared_ptr<SegmentReader>> segment_readers() const override {
    return committed_.readers;
  }

 private:
  const testing::CommittedIndex& committed_;
};

using Answers = std::map<std::string, std::map<std::string, float>>;

// The query table's answers: per word, the score of every live document by its key.
Answers run_query_table(const testing::CommittedIndex& committed) {
  CommittedView view(committed);
  Answers out;
  for (const char* word : kQueryWords) {
    auto& answers = out[word];
    TermQuery query(Term::from_field_text(kSweepBody, word), RecordOption::WithFreqs);
    auto weight = query.weight(ScoringMode::enabled(view));
    EXPECT_TRUE(weight) << weight.error().display();
    if (!weight) continue;
    for (size_t s = 0; s < committed.readers.size(); ++s) {
      // Scorers list deleted documents too; searches skip them, as here.
      auto done = (*weight)->for_each_scored(*committed.readers[s], [&](DocId doc, Score score) {
        auto it = committed.alive[s].find(doc);
        if (it == committed.alive[s].end()) return;
        EXPECT_TRUE(answers.emplace(testing::text_value(it->second, kSweepFilePath), score).second);
      });
      EXPECT_TRUE(done) << done.error().display();
    }
  }
  return out;
}

// BM25 counted from the body texts of the documents the segments hold (`physical`, deleted ones
// included, as the statistics count them), in the scorer's f32 order; only `live` ones answer.
Answers brute_force_answers(const std::set<int>& physical, const std::set<int>& live) {
  Answers out;
  uint64_t total_tokens = 0;
  for (int doc : physical) total_tokens += body_words(doc).size();
  const auto total_docs = static_cast<uint64_t>(physical.size());
  for (const char* word : kQueryWords) {
    auto& answers = out[word];
    uint64_t doc_freq = 0;
    for (int doc : physical) {
      const auto words = body_words(doc);
      if (std::count(words.begin(), words.end(), word) > 0) ++doc_freq;
    }
    if (doc_freq == 0) continue;
    const float average = static_cast<float>(total_tokens) / static_cast<float>(total_docs);
    const float idf = std::log((static_cast<float>(total_docs - doc_freq) + 0.5f) /
                                   (0.5f + static_cast<float>(doc_freq)) +
                               1.0f);
    const float weight = 2.2f * idf;
    for (int doc : live) {
      const auto words = body_words(doc);
      const auto tf = static_cast<uint32_t>(std::count(words.begin(), words.end(), word));
      if (tf == 0) continue;
      const uint8_t id = fieldnorm_to_id(static_cast<uint32_t>(words.size()));
      const float norm =
          ((static_cast<float>(id_to_fieldnorm(id)) * 0.75f) / average + 0.25f) * 1.2f;
      const float t = static_cast<float>(tf);
      answers[key_of(doc)] = t / (norm + t) * weight;
    }
  }
  return out;
}

std::set<std::string> keys_of(const std::set<int>& docs) {
  std::set<std::string> out;
  for (int doc : docs) out.insert(key_of(doc));
  return out;
}

// Files in the folder that "meta.json" does not name, besides the ones every index folder has.
std::vector<std::string> unnamed_files(const std::filesystem::path& folder) {
  auto index = open_index_in_dir(folder);
  EXPECT_TRUE(index) << index.error().display();
  if (!index) return {"<cannot open>"};
  auto meta = load_full_index_meta(*index);
  EXPECT_TRUE(meta) << meta.error().display();
  if (!meta) return {"<cannot read meta.json>"};
  std::set<std::string> named = {"meta.json", kManagedFilePath, ".vantrel-writer.lock",
                                 ".vantrel-meta.lock"};
  for (const SegmentMeta& segment : meta->segments) {
    for (auto& file : segment.list_files()) named.insert(std::move(file));
  }
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (!named.contains(name)) out.push_back(name);
  }
  return out;
}

enum class Scenario {
  // Three committed segments, one with a deletes file, merged when the third commit looks for
  // merges; the end of the merge saves "meta.json".
  Committed,
  // Three uncommitted segments (deletes in memory in the first) merged when the third is
  // registered; nothing is committed by the merge.
  Uncommitted,
  // As Uncommitted, but a delete and a commit happen while the merge runs: its end applies the
  // delete to the merged segment and saves "meta.json".
  CommittedWhileMerging,
};

const char* scenario_name(Scenario scenario) {
  switch (scenario) {
    case Scenario::Committed:
      return "committed";
    case Scenario::Uncommitted:
      return "uncommitted";
    case Scenario::CommittedWhileMerging:
      return "committed while merging";
  }
  return "?";
}

constexpr FaultDirectory::Op kSweepOps[] = {FaultDirectory::Op::Write, FaultDirectory::Op::Sync,
                                       FaultDirectory::Op::Rename, FaultDirectory::Op::Delete};
const char* sweep_op_name(FaultDirectory::Op op) {
  static const char* const names[] = {"write", "sync", "rename", "delete"};
  return names[static_cast<size_t>(op)];
}

// Each run costs a few writers and commits; sanitizer builds fail a spread share of the calls.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kSanitizerStride = 5;
#else
constexpr uint64_t kSanitizerStride = 1;
#endif

constexpr int kLateDoc = 1000;
// Documents of the commit before the uncommitted segments.
constexpr int kFirstCommitDocs = 2;

// The merge policy: the default one, full at three segments.
std::shared_ptr<const MergePolicy> merge_at_three() {
  auto policy = std::make_shared<LogMergePolicy>();
  policy->min_num_segments = 3;
  return policy;
}

// One run of a scenario, from an empty folder to a held merge, and what it must leave.
struct MergeRun {
  // Threads that made changing calls while the merge ran. Declared before the writer: its
  // teardown still calls the hook that records them.
  std::mutex threads_mutex;
  std::set<std::string> threads;
  bool recording = false;

  ScratchDir dir;
  FaultDirectory* faults = nullptr;
  std::shared_ptr<GateDirectory::State> gate = std::make_shared<GateDirectory::State>();
  std::optional<Index> index;
  std::optional<IndexWriter> writer;

  // Whether the merged segments are committed by the time the merge ends (its end then saves
  // "meta.json").
  bool ends_committed = false;
  // Segment ids of the merge under test.
  std::set<std::string> merging;
  // What the last commit holds, live.
  std::set<int> committed;
  // Deleted documents the merged segments still hold: gone from the segments when the merge lands.
  std::set<int> removed_by_merge;
  // Deleted documents the committed segments hold whether or not the merge lands.
  std::set<int> deleted_kept;
  // Every live document once the writer commits what it has.
  std::set<int> all_live;

  ~MergeRun() { open_gate(); }

  void open_gate() {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
    gate->changed.notify_all();
  }
  bool wait_until_held() {
    std::unique_lock lock(gate->mutex);
    return gate->changed.wait_for(lock, std::chrono::minutes(3), [&] { return gate->held > 0; });
  }
};

class MergeFaultTest : public ::testing::Test {
 protected:
  // A per-thread budget under which the worker cuts segments of a few documents, and the number
  // of documents after the first commit that fill exactly three such segments: the worker is idle
  // once it has registered the third.
  void SetUp() override {
    small_budget_ = testing::budget_for_small_segments(
        testing::app_schema(), [](int i) { return make_doc(kFirstCommitDocs + i); }, 4);
    ASSERT_GT(small_budget_, 0u);
    // The writer's table of terms grows with its budget: a small one keeps each run cheap.
    commit_budget_ = testing::budget_for_small_segments(
        testing::app_schema(), [](int i) { return make_doc(i); }, 12);
    ASSERT_GT(commit_budget_, 0u);
    ScratchDir dir;
    ASSERT_TRUE(create_index_in_dir(dir.path(), testing::app_schema()));
    auto index = open_index_in_dir(dir.path());
    ASSERT_TRUE(index);
    auto writer = create_index_writer(*index, kIndexWriterThreads, small_budget_);
    ASSERT_TRUE(writer) << writer.error().display();
    set_merge_policy(*writer, std::make_shared<NoMergePolicy>());
    for (int i = 0; i < kFirstCommitDocs; ++i) add(*writer, i);
    ASSERT_TRUE(commit_index_writer(*writer));
    for (int i = kFirstCommitDocs; i < kFirstCommitDocs + 40; ++i) add(*writer, i);
    ASSERT_TRUE(wait_merging_threads(std::move(*writer)));
    auto committed = testing::read_committed_index(*index);
    ASSERT_TRUE(committed) << committed.error().display();
    // Segments in the order they were cut: by their first document.
    std::vector<std::pair<int, int>> segments;  // first document, document count
    for (const auto& docs : committed->alive) {
      int first = 1 << 30;
      for (const auto& [d, doc] : docs) {
        first = std::min(first, std::stoi(testing::text_value(doc, kSweepFilePath).substr(2)));
      }
      segments.emplace_back(first, static_cast<int>(docs.size()));
    }
    std::sort(segments.begin(), segments.end());
    ASSERT_GE(segments.size(), 5u);
    ASSERT_EQ(segments[0], std::make_pair(0, kFirstCommitDocs));
    for (size_t s = 1; s <= 3; ++s) {
      ASSERT_GE(segments[s].second, 2) << "segments too small for the deletes in them";
      segment_starts_.push_back(segments[s].first);
    }
    segment_starts_.push_back(segments[4].first);
  }

  static void add(IndexWriter& writer, int doc) {
    auto stamp = add_document_to_writer(writer, make_doc(doc));
    ASSERT_TRUE(stamp) << stamp.error().display();
  }

  // Builds the scenario up to its merge, held at its first changing call.
  std::unique_ptr<MergeRun> start(Scenario scenario) {
    auto run = std::make_unique<MergeRun>();
    EXPECT_TRUE(create_index_in_dir(run->dir.path(), testing::app_schema()));
    auto mmap = MmapDirectory::open(run->dir.path());
    EXPECT_TRUE(mmap);
    if (!mmap) return run;
    auto fault = std::make_unique<FaultDirectory>(mmap->clone_box());
    run->faults = fault.get();
    MergeRun* raw = run.get();
    run->faults->set_call_hook([raw](uint64_t, const Call&) {
      std::lock_guard lock(raw->threads_mutex);
      if (raw->recording) raw->threads.insert(current_thread_name());
    });
    auto index = testing::open_index_over(
        std::make_unique<GateDirectory>(std::shared_ptr<Directory>(std::move(fault)), run->gate));
    EXPECT_TRUE(index) << index.error().display();
    if (!index) return run;
    run->index.emplace(std::move(*index));

    const bool small = scenario != Scenario::Committed;
    auto writer = create_index_writer(*run->index, kIndexWriterThreads,
                                      small ? small_budget_ : commit_budget_);
    EXPECT_TRUE(writer) << writer.error().display();
    if (!writer) return run;
    run->writer.emplace(std::move(*writer));
    IndexWriter& w = *run->writer;
    set_merge_policy(w, merge_at_three());
    auto remove = [&](int doc) {
      delete_documents_by_term(w, Term::from_field_text(kSweepFilePath, key_of(doc)));
      run->all_live.erase(doc);
    };
    auto add_docs = [&](int from, int to) {
      for (int doc = from; doc < to; ++doc) {
        add(w, doc);
        run->all_live.insert(doc);
      }
    };

    if (scenario == Scenario::Committed) {
      // One segment per commit; the first gets a deletes file at the second commit.
      add_docs(0, 5);
      EXPECT_TRUE(commit_index_writer(w));
      add_docs(5, 10);
      remove(1);
      EXPECT_TRUE(commit_index_writer(w));
      add_docs(10, 15);
      EXPECT_TRUE(commit_index_writer(w));
      run->removed_by_merge = {1};
      run->committed = run->all_live;
      run->ends_committed = true;
    } else {
      add_docs(0, kFirstCommitDocs);
      EXPECT_TRUE(commit_index_writer(w));
      run->committed = run->all_live;
      // The first uncommitted segment's first document is deleted while it fills.
      const int first = segment_starts_[0];
      add_docs(first, first + 2);
      remove(first);
      add_docs(first + 2, segment_starts_[3]);
      run->removed_by_merge = {first};
    }
    EXPECT_TRUE(run->wait_until_held()) << "no merge started";
    for (const auto& operation : w.segment_updater()->merge_operations().list()) {
      for (const auto& id : operation->segment_ids) run->merging.insert(id.short_uuid_string());
    }
    EXPECT_EQ(run->merging.size(), 3u);

    if (scenario == Scenario::CommittedWhileMerging) {
      // A delete in the second merged segment, committed while the merge runs.
      const int victim = segment_starts_[1];
      remove(victim);
      EXPECT_TRUE(commit_index_writer(w));
      run->committed = run->all_live;
      run->deleted_kept = {victim};
      run->ends_committed = true;
    }
    return run;
  }

  // Lets the held merge go with the fault armed (none when `op` is empty) and waits until it has
  // ended. Returns the calls the merge made.
  std::vector<Call> finish_merge(MergeRun& run, std::optional<FaultDirectory::Op> op, uint64_t k) {
    run.faults->clear_log();
    if (op) run.faults->fail_nth(*op, k);
    {
      std::lock_guard lock(run.threads_mutex);
      run.recording = true;
    }
    run.open_gate();
    wait_until_no_merge(*run.writer->segment_updater());
    {
      std::lock_guard lock(run.threads_mutex);
      run.recording = false;
    }
    run.faults->clear_faults();
    return run.faults->log();
  }

  // What every merge must leave, failed or not. Returns whether "meta.json" names the merged
  // segment in place of the merged ones (never, for a merge that ends uncommitted).
  bool check_after_merge(MergeRun& run) {
    bool landed = false;
    // Only the merge and its end made changing calls (the store writer's compressor thread writes
    // the merged store).
    for (const auto& name : run.threads) {
      EXPECT_TRUE(name.rfind("merge_thread_", 0) == 0 || name == "segment_updater" ||
                  name.rfind("docstore-", 0) == 0)
          << "a call from thread " << name;
    }

    // The folder as a new process finds it: the committed documents, and the answers of the
    // query table for the documents the segments hold.
    {
      auto index = open_index_in_dir(run.dir.path());
      EXPECT_TRUE(index) << index.error().display();
      if (!index) return landed;
      auto committed = testing::read_committed_index(*index);
      EXPECT_TRUE(committed) << committed.error().display();
      if (!committed) return landed;
      std::set<std::string> live;
      for (const auto& [key, doc] : testing::live_documents_by(*committed, kSweepFilePath)) {
        EXPECT_TRUE(live.insert(key).second) << key << " is live twice";
      }
      EXPECT_EQ(live, keys_of(run.committed));

      size_t merged_present = 0;
      for (const auto& segment : committed->meta.segments) {
        if (run.merging.contains(segment.id().short_uuid_string())) ++merged_present;
      }
      std::set<int> physical = run.committed;
      physical.insert(run.deleted_kept.begin(), run.deleted_kept.end());
      if (run.ends_committed) {
        // "meta.json" names the merged segments all (the merge did not land) or none.
        landed = merged_present == 0;
        if (merged_present != 0) {
          EXPECT_EQ(merged_present, run.merging.size());
          physical.insert(run.removed_by_merge.begin(), run.removed_by_merge.end());
        }
      } else {
        EXPECT_EQ(merged_present, 0u);
      }
      EXPECT_EQ(run_query_table(*committed), brute_force_answers(physical, run.committed))
          << "merged segments in meta.json: " << merged_present;
    }

    // The writer goes on: a further document is committed and visible.
    IndexWriter& w = *run.writer;
    add(w, kLateDoc);
    auto committed = commit_index_writer(w);
    EXPECT_TRUE(committed) << committed.error().display();
    if (!committed) return landed;
    std::set<int> expected = run.all_live;
    expected.insert(kLateDoc);
    // The commit may have started the merge again; its end collects files, which a reader that
    // does not take the meta lock must not race.
    wait_until_no_merge(*w.segment_updater());
    {
      auto index = open_index_in_dir(run.dir.path());
      EXPECT_TRUE(index) << index.error().display();
      if (!index) return landed;
      auto read = testing::read_committed_index(*index);
      EXPECT_TRUE(read) << read.error().display();
      if (!read) return landed;
      std::set<std::string> live;
      for (const auto& [key, doc] : testing::live_documents_by(*read, kSweepFilePath)) {
        live.insert(key);
      }
      EXPECT_EQ(live, keys_of(expected));
    }

    // That commit's collection (and that of a merge it may have started again) removed the
    // failed merge's files.
    EXPECT_EQ(unnamed_files(run.dir.path()), std::vector<std::string>{});
    auto finished = wait_merging_threads(std::move(*run.writer));
    run.writer.reset();
    EXPECT_TRUE(finished) << finished.error();
    EXPECT_EQ(unnamed_files(run.dir.path()), std::vector<std::string>{});
    return landed;
  }

  size_t small_budget_ = 0;
  // One segment per commit of five documents.
  size_t commit_budget_ = 0;
  // The first documents of the first four segments cut after the first commit.
  std::vector<int> segment_starts_;
};

class MergeFaultScenarioTest : public MergeFaultTest,
                               public ::testing::WithParamInterface<Scenario> {};

TEST_P(MergeFaultScenarioTest, EveryFailedCallOfAMergeLeavesTheCommittedIndexAndAWorkingWriter) {
  const Scenario scenario = GetParam();
  // The undisturbed run: the merge lands, and its calls are counted.
  std::map<FaultDirectory::Op, uint64_t> reference;
  {
    auto run = start(scenario);
    ASSERT_TRUE(run->writer);
    ASSERT_FALSE(HasFailure());
    const std::vector<Call> calls = finish_merge(*run, std::nullopt, 0);
    for (const Call& call : calls) {
      switch (call.kind) {
        case Call::Kind::Write:
          ++reference[FaultDirectory::Op::Write];
          break;
        case Call::Kind::Sync:
          ++reference[FaultDirectory::Op::Sync];
          break;
        case Call::Kind::AtomicWrite:
          ++reference[FaultDirectory::Op::Rename];
          break;
        case Call::Kind::Delete:
          ++reference[FaultDirectory::Op::Delete];
          break;
        case Call::Kind::OpenWrite:
          break;
      }
    }
    if (scenario != Scenario::Uncommitted) {
      auto meta = load_full_index_meta(*run->index);
      ASSERT_TRUE(meta);
      for (const auto& segment : meta->segments) {
        EXPECT_FALSE(run->merging.contains(segment.id().short_uuid_string()));
      }
    }
    check_after_merge(*run);
  }
  for (auto op : kSweepOps) {
    EXPECT_GT(reference[op], 0u) << sweep_op_name(op);
    RecordProperty(std::string("reference_") + sweep_op_name(op) + "s",
                   std::to_string(reference[op]));
  }

  // Every call failed in turn (every few calls, the last always, in a sanitizer build). The runs
  // are independent (a folder and a writer each), so a few run at once.
  std::vector<std::pair<FaultDirectory::Op, uint64_t>> cases;
  for (auto op : kSweepOps) {
    for (uint64_t k = 1; k <= reference[op]; ++k) {
      if ((k - 1) % kSanitizerStride == 0 || k == reference[op]) cases.emplace_back(op, k);
    }
  }
  std::atomic<size_t> next{0};
  std::atomic<size_t> landed{0};
  std::atomic<size_t> dropped{0};
  std::vector<std::thread> pool;
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < cases.size() && !HasFailure();) {
        const auto [op, k] = cases[i];
        SCOPED_TRACE(std::string(scenario_name(scenario)) + ": failing " + sweep_op_name(op) + " " +
                     std::to_string(k) + " of " + std::to_string(reference[op]));
        auto run = start(scenario);
        if (!run->writer || HasFailure()) return;
        const std::vector<Call> calls = finish_merge(*run, op, k);
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const Call& c) {
          return c.injected;
        })) << "the fault was never reached";
        ++(check_after_merge(*run) ? landed : dropped);
      }
    });
  }
  for (auto& thread : pool) thread.join();
  // Faults before "meta.json" names the merged segment drop the merge; faults in the collection
  // after it do not undo it.
  if (scenario != Scenario::Uncommitted && !HasFailure()) {
    EXPECT_GT(dropped.load(), 0u);
    EXPECT_GT(landed.load(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Merges, MergeFaultScenarioTest,
                         ::testing::Values(Scenario::Committed, Scenario::Uncommitted,
                                           Scenario::CommittedWhileMerging),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           switch (info.param) {
                             case Scenario::Committed:
                               return std::string("Committed");
                             case Scenario::Uncommitted:
                               return std::string("Uncommitted");
                             case Scenario::CommittedWhileMerging:
                               return std::string("CommittedWhileMerging");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
}  // namespace vantrel
