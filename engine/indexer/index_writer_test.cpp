// The index writer's life: the writer lock, opstamps, commits and what they write, worker
// failures and the writer's refusal after a failed commit, teardown, thread names, and every
// thread joined once writer and index handle are gone. Real folders throughout; the fault
// directory makes the meta write fail.
#include "engine/indexer/index_writer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/directory/mmap_directory.h"
#include "engine/directory/test_temp_dir.h"
#include "engine/indexer/index_writer_test_support.h"
#include "engine/indexer/segment_updater.h"
#include "engine/indexer/segment_writer.h"
#include "engine/schema/test_schemas.h"
#include "tests/support/fault_directory.h"

namespace vantrel {
namespace {

using folioscan::testing::FaultDirectory;
using testing::TempDir;

// The application's field handles in `testing::app_schema`.
constexpr Field kFileName = 0;
constexpr Field kFilePath = 1;
constexpr Field kRoot = 2;
constexpr Field kBody = 5;

VantrelDocument file_doc(const std::string& path, const std::string& root = "r") {
  VantrelDocument doc;
  doc.add_text(kFileName, path);
  doc.add_text(kFilePath, path);
  doc.add_text(kRoot, root);
  doc.add_text(kBody, "words of " + path);
  return doc;
}

// Files of the folder that belong to segments (named "<32 hex digits>.<...>").
std::set<std::string> segment_files(const std::filesystem::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 33 && name[32] == '.') out.insert(name);
  }
  return out;
}

// A budget whose flush threshold lies a little above what a fresh segment writer accounts for,
// so that a segment is cut after a few documents.
size_t small_budget(const Index& index) {
  size_t budget = 12'000'000;
  for (int round = 0; round < 3; ++round) {
    auto writer = new_segment_writer(budget, new_segment(index));
    if (!writer) return kIndexWriterMemoryBudget;
    budget = writer->mem_usage() + 1'000'000 + 2'000;
  }
  return budget;
}

class IndexWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto index = create_index_in_dir(tmp_.path(), testing::app_schema());
    ASSERT_TRUE(index) << index.error().display();
    index_.emplace(std::move(*index));
  }

  IndexWriter open_writer(size_t budget = kIndexWriterMemoryBudget) {
    auto writer = create_index_writer(*index_, kIndexWriterThreads, budget);
    EXPECT_TRUE(writer) << writer.error().display();
    if (!writer) std::abort();
    set_merge_policy(*writer, std::make_shared<NoMergePolicy>());
    return std::move(*writer);
  }

  size_t num_alive() {
    auto committed = testing::read_committed_index(*index_);
    EXPECT_TRUE(committed) << committed.error().display();
    return committed ? committed->num_alive() : 0;
  }

  TempDir tmp_;
  std::optional<Index> index_;
};

TEST_F(IndexWriterTest, ASecondWriterIsRefusedUntilTheFirstIsFinished) {
  const std::string expected =
      std::string("Failed to acquire Lockfile: LockBusy. Some(\"") + kWriterLockExplanation + "\")";
  {
    IndexWriter first = open_writer();
    auto second = create_index_writer(*index_, 1, kIndexWriterMemoryBudget);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), VantrelError::Kind::LockFailure);
    EXPECT_EQ(second.error().display(), expected);

    // Another process sees the same lock. The child only tries the lock and exits.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto other = open_index_in_dir(tmp_.path());
      if (!other) _exit(2);
      auto refused = create_index_writer(*other, 1, kIndexWriterMemoryBudget);
      _exit(!refused && refused.error().display() == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child was not refused with the lock text";

    ASSERT_TRUE(wait_merging_threads(std::move(first)));
  }
  auto again = create_index_writer(*index_, 1, kIndexWriterMemoryBudget);
  EXPECT_TRUE(again) << again.error().display();
}

// A process killed while it replaced "meta.json" or ".managed.json" leaves the replacement's
// temporary file behind. The next writer deletes such files when it takes the writer lock; a
// writer refused the lock deletes nothing, and no other file goes, whatever its name.
TEST_F(IndexWriterTest, TakingTheWriterLockDeletesStaleReplacementTemporariesOnly) {
  const std::vector<std::string> others = {
      "notes.txt",   ".tmp-12345", ".tmpAb_DeF",  ".tmpAb3De",
      ".tmpAb3DeF9", ".TMPAb3DeF", "x.tmpAb3DeF", ".tmpAb3DeF.json",
  };
  for (const std::string& name : others) tmp_.write(name, "not ours");
  tmp_.write(".tmpQ7xZ0a", "{\"half\": a meta");
  tmp_.write(".tmp000000", "[\"a half list\"");
  std::filesystem::create_directory(tmp_.path() / ".tmpFoLdEr");
  {
    IndexWriter writer = open_writer();
    EXPECT_FALSE(std::filesystem::exists(tmp_.path() / ".tmpQ7xZ0a"));
    EXPECT_FALSE(std::filesystem::exists(tmp_.path() / ".tmp000000"));
    for (const std::string& name : others) EXPECT_TRUE(tmp_.exists(name)) << name;
    EXPECT_TRUE(std::filesystem::is_directory(tmp_.path() / ".tmpFoLdEr"));

    // Only the holder of the lock deletes: a replacement may be under way in its name.
    tmp_.write(".tmpWhIlE1", "in use");
    auto refused = create_index_writer(*index_, 1, kIndexWriterMemoryBudget);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(tmp_.exists(".tmpWhIlE1"));
    ASSERT_TRUE(commit_index_writer(writer));
    ASSERT_TRUE(wait_merging_threads(std::move(writer)));
  }
  auto index = open_index_in_dir(tmp_.path());
  ASSERT_TRUE(index) << index.error().display();
}

TEST_F(IndexWriterTest, OpstampsContinueFromTheCommitAndEveryRegisterChangeTakesOne) {
  IndexMeta meta{index_->settings(), {}, index_->schema(), 7, std::nullopt};
  ASSERT_TRUE(write_meta_file(meta, index_->directory()));
  IndexWriter writer = open_writer();
  EXPECT_EQ(writer.committed_opstamp(), 7u);
  auto added = add_document_to_writer(writer, file_doc("a"));
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 7u);
  delete_documents_by_term(writer, Term::from_field_text(kFilePath, "zzz"));  // takes 8
  // The segment's registration searches for merges (9), then the commit (10) and its own merge
  // search (11).
  auto first = commit_index_writer(writer);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 10u);
  EXPECT_EQ(writer.committed_opstamp(), 10u);
  auto second = commit_index_writer(writer);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first + 2);
  // A delete on a field that is not indexed (has_quote is, the stamp field too; the
  // application's stored-only fields are none) still takes a stamp.
  auto next = add_document_to_writer(writer, file_doc("b"));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, *second + 2);
}

TEST_F(IndexWriterTest, ACommitWithNothingSentWritesNoSegment) {
  IndexWriter writer = open_writer();
  auto opstamp = commit_index_writer(writer);
  ASSERT_TRUE(opstamp);
  EXPECT_EQ(*opstamp, 0u);
  auto meta = load_full_index_meta(*index_);
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->segments.empty());
  EXPECT_EQ(meta->opstamp, 0u);
  EXPECT_TRUE(segment_files(tmp_.path()).empty());
}

TEST_F(IndexWriterTest, ASmallBudgetCutsSeveralSegmentsAndEveryDocumentIsCommitted) {
  IndexWriter writer = open_writer(small_budget(*index_));
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(add_document_to_writer(writer, file_doc("/f" + std::to_string(i))));
  }
  ASSERT_TRUE(commit_index_writer(writer));
  auto committed = testing::read_committed_index(*index_);
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_GE(committed->meta.segments.size(), 2u);
  EXPECT_EQ(committed->num_alive(), 40u);
  // Largest first.
  for (size_t i = 1; i < committed->meta.segments.size(); ++i) {
    EXPECT_GE(committed->meta.segments[i - 1].max_doc(), committed->meta.segments[i].max_doc());
  }
  auto paths = testing::live_documents_by(*committed, kFilePath);
  EXPECT_EQ(paths.count("/f0"), 1u);
  EXPECT_EQ(paths.count("/f39"), 1u);
}

TEST_F(IndexWriterTest, DeletesReachCommittedAndFillingSegmentsButNotLaterAdds) {
  IndexWriter writer = open_writer();
  ASSERT_TRUE(add_document_to_writer(writer, file_doc("/old")));
  ASSERT_TRUE(add_document_to_writer(writer, file_doc("/kept")));
  ASSERT_TRUE(commit_index_writer(writer));
  // In a committed segment; in the segment now filling; and before the add it names.
  delete_documents_by_term(writer, Term::from_field_text(kFilePath, "/old"));
  ASSERT_TRUE(add_document_to_writer(writer, file_doc("/filling")));
  delete_documents_by_term(writer, Term::from_field_text(kFilePath, "/filling"));
  delete_documents_by_term(writer, Term::from_field_text(kFilePath, "/later"));
  ASSERT_TRUE(add_document_to_writer(writer, file_doc("/later")));
  ASSERT_TRUE(commit_index_writer(writer));
  auto committed = testing::read_committed_index(*index_);
  ASSERT_TRUE(committed) << committed.error().display();
  auto paths = testing::live_documents_by(*committed, kFilePath);
  std::set<std::string> names;
  for (const auto& [path, doc] : paths) names.insert(path);
  EXPECT_EQ(names, (std::set<std::string>{"/kept", "/later"}));
}

// A sorted index writes a segment's documents in the order of the sort field, not the order they
// were added; a delete issued while the segment filled must still reach exactly the documents
// added before it.
TEST(IndexWriterSortedTest, DeletesWhileASegmentFillsHitTheDocumentsAddedBeforeThem) {
  struct Step {
    enum Kind { Add, Delete } kind;
    std::string name;
    uint64_t num = 0;
  };
  struct Case {
    std::vector<Step> steps;
    std::set<std::string> alive;
  };
  const std::vector<Case> cases = {
      // The delete precedes the add that sorts first.
      {{{Step::Add, "a", 1}, {Step::Delete, "a"}, {Step::Add, "b", 5}}, {"b"}},
      // A delete issued before its document is added never reaches it.
      {{{Step::Add, "x", 1}, {Step::Delete, "y"}, {Step::Add, "y", 5}}, {"x", "y"}},
  };
  for (SortOrder order : {SortOrder::Desc, SortOrder::Asc}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << (order == SortOrder::Desc ? "desc " : "asc ") << c.steps.front().name);
      TempDir tmp;
      SchemaBuilder builder;
      const Field name =
          builder.add_text_field("name", stored_text_options(string_options_preset()));
      const Field num =
          builder.add_field({"num", FieldType::u64({false, false, true, true, false})});
      IndexCreationRequest request;
      request.schema = std::move(builder).build();
      request.settings.sort_by_field = IndexSortByField{"num", order};
      auto index = create_index_in_dir(tmp.path(), std::move(request));
      ASSERT_TRUE(index) << index.error().display();
      // One thread: every document goes to the one segment that fills until the commit.
      auto writer = create_index_writer(*index, 1, kIndexWriterMemoryBudget);
      ASSERT_TRUE(writer) << writer.error().display();
      for (const Step& step : c.steps) {
        if (step.kind == Step::Delete) {
          delete_documents_by_term(*writer, Term::from_field_text(name, step.name));
          continue;
        }
        VantrelDocument doc;
        doc.add_text(name, step.name);
        // Either way the document added last sorts first.
        doc.add_field_value(num,
                            OwnedValue::u64(order == SortOrder::Desc ? step.num : 6 - step.num));
        ASSERT_TRUE(add_document_to_writer(*writer, std::move(doc)));
      }
      ASSERT_TRUE(commit_index_writer(*writer));
      auto committed = testing::read_committed_index(*index);
      ASSERT_TRUE(committed) << committed.error().display();
      ASSERT_EQ(committed->meta.segments.size(), 1u);
      std::set<std::string> alive;
      for (const auto& [key, doc] : testing::live_documents_by(*committed, name)) alive.insert(key);
      EXPECT_EQ(alive, c.alive);
    }
  }
}

TEST_F(IndexWriterTest, AWhollyDeletedSegmentLeavesTheMetaAndItsFilesAreCollected) {
  IndexWriter writer = open_writer();
  std::string gone_prefix;  // "<segment id>." as the file names spell it
  ASSERT_TRUE(add_document_to_writer(writer, file_doc("/a", "gone")));
  ASSERT_TRUE(add_document_to_writer(writer, file_doc("/b", "gone")));
  ASSERT_TRUE(commit_index_writer(writer));
  {
    auto meta = load_full_index_meta(*index_);
    ASSERT_TRUE(meta);
    ASSERT_EQ(meta->segments.size(), 1u);
    const std::string postings = meta->segments[0].relative_path(SegmentComponent::Postings);
    gone_prefix = postings.substr(0, postings.find('.') + 1);
    ASSERT_TRUE(tmp_.exists(postings));
  }  // the test holds no record of the segment any more
  ASSERT_TRUE(add_document_to_writer(writer, file_doc("/c", "stays")));
  delete_documents_by_term(writer, Term::from_field_text(kRoot, "gone"));
  ASSERT_TRUE(commit_index_writer(writer));

  auto meta = load_full_index_meta(*index_);
  ASSERT_TRUE(meta);
  ASSERT_EQ(meta->segments.size(), 1u);
  for (const std::string& name : segment_files(tmp_.path())) {
    EXPECT_FALSE(name.starts_with(gone_prefix)) << name << " was not collected";
  }
  EXPECT_EQ(num_alive(), 1u);
}

TEST_F(IndexWriterTest, AFailedWorkerKillsTheWriterAndTheFailedCommitMakesItRefuseAllWork) {
  SchemaBuilder builder;
  const Field name = builder.add_text_field("name", stored_text_options(string_options_preset()));
  NumericOptions indexed;
  indexed.indexed = true;
  const Field number = builder.add_field({"number", FieldType::u64(indexed)});
  TempDir tmp;
  auto index = create_index_in_dir(tmp.path(), std::move(builder).build());
  ASSERT_TRUE(index);
  auto writer = create_index_writer(*index, 1, kIndexWriterMemoryBudget);
  ASSERT_TRUE(writer);

  VantrelDocument good;
  good.add_text(name, "fine");
  ASSERT_TRUE(add_document_to_writer(*writer, good));
  VantrelDocument bad;
  bad.add_text(number, "not a number");  // refused by the segment writer: the worker fails
  ASSERT_TRUE(add_document_to_writer(*writer, std::move(bad)));

  // The worker fails on its own thread; the adds after it see the killed status.
  Result<Opstamp> refused;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);  // a hang only
  do {
    refused = add_document_to_writer(*writer, good);
    if (refused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (refused && std::chrono::steady_clock::now() < deadline);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VantrelError::Kind::ErrorInThread);
  EXPECT_EQ(refused.error().text(),
            "An index writer was killed.. A worker thread encountered an error (io::Error most "
            "likely) or panicked.");

  // The commit reports the worker's own error...
  auto commit = commit_index_writer(*writer);
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().kind(), VantrelError::Kind::SchemaError);
  // ... and from then on the writer refuses everything.
  const std::string refusal =
      "System error.'The index writer failed to commit and accepts no more work; open a new "
      "index writer.'";
  auto add = add_document_to_writer(*writer, good);
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().display(), refusal);
  delete_documents_by_term(*writer, Term::from_field_text(name, "fine"));  // dropped
  auto again = commit_index_writer(*writer);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), refusal);
  auto finished = wait_merging_threads(std::move(*writer));
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), refusal);

  // Nothing was committed; a new writer works.
  auto meta = load_full_index_meta(*index);
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->segments.empty());
  auto fresh = create_index_writer(*index, 1, kIndexWriterMemoryBudget);
  ASSERT_TRUE(fresh) << fresh.error().display();
  ASSERT_TRUE(add_document_to_writer(*fresh, good));
  EXPECT_TRUE(wait_merging_threads(std::move(*fresh)));
}

TEST_F(IndexWriterTest, AFailedMetaWriteFailsTheCommitAndTheWriterRefusesFromThen) {
  auto mmap = MmapDirectory::open(tmp_.path());
  ASSERT_TRUE(mmap);
  auto fault = std::make_unique<FaultDirectory>(mmap->clone_box());
  FaultDirectory* faults = fault.get();
  auto index = testing::open_index_over(std::move(fault));
  ASSERT_TRUE(index) << index.error().display();
  {
    auto writer = create_index_writer(*index, 1, kIndexWriterMemoryBudget);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(add_document_to_writer(*writer, file_doc("/x")));
    faults->fail_nth(FaultDirectory::Op::Rename, 1);
    auto commit = commit_index_writer(*writer);
    ASSERT_FALSE(commit);
    faults->clear_faults();
    auto add = add_document_to_writer(*writer, file_doc("/y"));
    ASSERT_FALSE(add);
    EXPECT_EQ(add.error().text(), kWriterFailedCommitText);
  }  // torn down

  // The previous commit stands; a new writer redoes the work.
  auto meta = load_full_index_meta(*index);
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->segments.empty());
  auto redo = create_index_writer(*index, 1, kIndexWriterMemoryBudget);
  ASSERT_TRUE(redo) << redo.error().display();
  ASSERT_TRUE(add_document_to_writer(*redo, file_doc("/x")));
  ASSERT_TRUE(commit_index_writer(*redo));
  auto committed = testing::read_committed_index(*index);
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(committed->num_alive(), 1u);
}

TEST_F(IndexWriterTest, TeardownWhileASegmentFillsLosesItQuietlyAndTheNextWriterCollectsIt) {
  {
    IndexWriter writer = open_writer();
    ASSERT_TRUE(add_document_to_writer(writer, file_doc("/committed")));
    ASSERT_TRUE(commit_index_writer(writer));
    const std::set<std::string> after_commit = segment_files(tmp_.path());
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(add_document_to_writer(writer, file_doc("/lost" + std::to_string(i))));
    }
    // Wait until the worker started the segment, so that its files exist when the writer goes.
    // The limit only stops a wait that would never end.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    bool started = false;
    while (!started && std::chrono::steady_clock::now() < limit) {
      for (const std::string& name : segment_files(tmp_.path())) {
        started = started || !after_commit.contains(name);
      }
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(started) << "the worker never started a segment";
  }
  EXPECT_EQ(num_alive(), 1u);
  std::set<std::string> committed_files;
  {
    auto meta = load_full_index_meta(*index_);
    ASSERT_TRUE(meta);
    for (const auto& segment : meta->segments) {
      for (const std::string& file : segment.list_files()) committed_files.insert(file);
    }
  }
  // The abandoned segment's files are gone once a new writer exists.
  IndexWriter next = open_writer();
  for (const std::string& name : segment_files(tmp_.path())) {
    EXPECT_TRUE(committed_files.contains(name)) << name << " was left behind";
  }
}

TEST_F(IndexWriterTest, AKilledUpdaterFailsTheCommit) {
  IndexWriter writer = open_writer();
  writer.segment_updater()->kill();
  auto commit = commit_index_writer(writer);
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().display(), "System error.'Segment updater killed'");
}

TEST_F(IndexWriterTest, NoMergePolicyIsAskedButNeverStartsAMerge) {
  class CountingPolicy final : public MergePolicy {
   public:
    std::string fmt_debug() const override { return "CountingPolicy"; }
    std::vector<MergeCandidate> merge_candidates(const std::vector<SegmentMeta>&) const override {
      ++calls;
      return {};
    }
    mutable std::atomic<int> calls{0};
  };
  IndexWriter writer = open_writer(small_budget(*index_));
  auto policy = std::make_shared<CountingPolicy>();
  set_merge_policy(writer, policy);
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(add_document_to_writer(writer, file_doc(std::to_string(i))));
  ASSERT_TRUE(commit_index_writer(writer));
  // Asked twice per register change; never a merge operation.
  EXPECT_GE(policy->calls.load(), 4);
  EXPECT_EQ(policy->calls.load() % 2, 0);
  EXPECT_EQ(writer.segment_updater()->merge_operations().count(), 0u);
  EXPECT_TRUE(wait_merging_threads(std::move(writer)));
}

TEST_F(IndexWriterTest, ThreadsAreNamedAndAllJoinedOnceWriterAndIndexAreGone) {
  const size_t before = testing::count_threads();
  {
    TempDir tmp;
    auto index = create_index_in_dir(tmp.path(), testing::app_schema());
    ASSERT_TRUE(index);
    auto writer = create_index_writer(*index, 1, kIndexWriterMemoryBudget);
    ASSERT_TRUE(writer);
    // The updater's pool and the first worker.
    auto updater_name = wait_future_result(schedule_segment_update<std::string>(
        *writer->segment_updater(), []() -> Result<std::string> { return current_thread_name(); }));
    ASSERT_TRUE(updater_name);
    EXPECT_EQ(*updater_name, "segment_updater");
    EXPECT_EQ(writer->worker_thread_names(), std::vector<std::string>{"thrd-vantrel-index0"});
    ASSERT_TRUE(add_document_to_writer(*writer, file_doc("/t")));
    ASSERT_TRUE(commit_index_writer(*writer));
    EXPECT_EQ(writer->worker_thread_names(), std::vector<std::string>{"thrd-vantrel-index1"});
    ASSERT_TRUE(commit_index_writer(*writer));
    EXPECT_EQ(writer->worker_thread_names(), std::vector<std::string>{"thrd-vantrel-index2"});
    ASSERT_TRUE(add_document_to_writer(*writer, file_doc("/u")));
  }  // torn down while the worker may hold a document
  EXPECT_EQ(testing::count_threads(), before);
}

}  // namespace
}  // namespace vantrel
