// Fault suite of the index writer's commit. A reference commit (new documents, a delete while
// their segment fills, a delete in a committed segment that already has a deletes file, every
// document of another committed segment deleted) is run once through a fault-injecting directory
// to count its writes, syncs, renames and deletes. Then, for every one of them, the same commit is
// run from the same starting index with exactly that call failing: the commit fails (unless the
// call belongs to the garbage collection after the meta file is saved), the writer refuses all
// further work, the index reopened from disk is the previous commit (or the new one once the meta
// file was renamed), and a new writer redoes the work and commits.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/indexer/index_writer.h"
#include "engine/indexer/index_writer_test_support.h"
#include "tests/support/fault_directory.h"

namespace vantrel {
namespace {

using folioscan::testing::FaultDirectory;
using testing::ScratchDir;
using Call = FaultDirectory::LoggedCall;
using Live = std::map<std::string, VantrelDocument>;

struct Fields {
  Field id = 0;
  Field tag = 0;
  Field body = 0;
};

SchemaPtr fault_schema(Fields& fields) {
  SchemaBuilder builder;
  fields.id = builder.add_text_field("id", stored_text_options(string_options_preset()));
  fields.tag = builder.add_text_field("tag", stored_text_options(string_options_preset()));
  fields.body = builder.add_text_field("body", stored_text_options(text_options_preset()));
  return std::move(builder).build();
}

VantrelDocument make_doc(const Fields& f, const std::string& id, const std::string& tag) {
  VantrelDocument doc;
  doc.add_text(f.id, id);
  doc.add_text(f.tag, tag);
  doc.add_text(f.body, "text of " + id + " filed under " + tag);
  return doc;
}

Live live_of(const Index& index, Field id) {
  auto committed = testing::read_committed_index(index);
  EXPECT_TRUE(committed) << committed.error().display();
  if (!committed) return {};
  Live out;
  for (auto& [key, doc] : testing::live_documents_by(*committed, id)) {
    EXPECT_TRUE(out.emplace(key, doc).second) << "id " << key << " is live twice";
  }
  return out;
}

void copy_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
  for (const auto& entry : std::filesystem::directory_iterator(from)) {
    std::filesystem::copy_file(entry.path(), to / entry.path().filename());
  }
}

class IndexWriterFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    schema_ = fault_schema(f_);
    ASSERT_TRUE(create_index_in_dir(start_.path(), schema_));
    auto index = open_index_in_dir(start_.path());
    ASSERT_TRUE(index);
    auto writer = create_index_writer(*index, 1, kIndexWriterMemoryBudget);
    ASSERT_TRUE(writer) << writer.error().display();
    set_merge_policy(*writer, std::make_shared<NoMergePolicy>());
    // Segment A (a0..a9) with a deletes file, segment B (b0..b7).
    for (int i = 0; i < 10; ++i) add(*writer, make_doc(f_, "a" + std::to_string(i), "ta"));
    ASSERT_TRUE(commit_index_writer(*writer));
    for (int i = 0; i < 8; ++i) add(*writer, make_doc(f_, "b" + std::to_string(i), "tb"));
    ASSERT_TRUE(commit_index_writer(*writer));
    delete_documents_by_term(*writer, Term::from_field_text(f_.id, "a0"));
    ASSERT_TRUE(commit_index_writer(*writer));
    ASSERT_TRUE(wait_merging_threads(std::move(*writer)));

    before_ = live_of(*index, f_.id);
    ASSERT_EQ(before_.size(), 17u);
    after_ = before_;
    after_.erase("a1");
    for (int i = 0; i < 8; ++i) after_.erase("b" + std::to_string(i));
    for (int i = 0; i < 12; ++i) {
      if (i != 4) after_["n" + std::to_string(i)] = make_doc(f_, "n" + std::to_string(i), "tn");
    }
  }

  static void add(IndexWriter& writer, VantrelDocument doc) {
    auto stamp = add_document_to_writer(writer, std::move(doc));
    ASSERT_TRUE(stamp) << stamp.error().display();
  }

  // The work of the commit under test. Adds may be refused once a fault killed the worker.
  void work(IndexWriter& writer) const {
    for (int i = 0; i < 12; ++i) {
      auto stamp = add_document_to_writer(writer, make_doc(f_, "n" + std::to_string(i), "tn"));
      if (!stamp) {
        EXPECT_EQ(stamp.error().kind(), VantrelError::Kind::ErrorInThread);
        EXPECT_EQ(stamp.error().text(), kWriterKilledText);
      }
      if (i == 5) delete_documents_by_term(writer, Term::from_field_text(f_.id, "n4"));
    }
    delete_documents_by_term(writer, Term::from_field_text(f_.id, "a1"));
    delete_documents_by_term(writer, Term::from_field_text(f_.tag, "tb"));
  }

  // A copy of the starting index opened through a fault directory.
  struct Opened {
    ScratchDir dir;
    FaultDirectory* faults = nullptr;
    std::optional<Index> index;
  };
  std::unique_ptr<Opened> open_copy() const {
    auto opened = std::make_unique<Opened>();
    copy_folder(start_.path(), opened->dir.path());
    auto mmap = MmapDirectory::open(opened->dir.path());
    EXPECT_TRUE(mmap);
    auto fault = std::make_unique<FaultDirectory>(mmap->clone_box());
    opened->faults = fault.get();
    auto index = testing::open_index_over(std::move(fault));
    EXPECT_TRUE(index) << index.error().display();
    if (index) opened->index.emplace(std::move(*index));
    return opened;
  }

  Fields f_;
  SchemaPtr schema_;
  ScratchDir start_;
  Live before_;
  Live after_;
};

constexpr FaultDirectory::Op kOps[] = {FaultDirectory::Op::Write, FaultDirectory::Op::Sync,
                                       FaultDirectory::Op::Rename, FaultDirectory::Op::Delete};
const char* op_name(FaultDirectory::Op op) {
  static const char* const names[] = {"write", "sync", "rename", "delete"};
  return names[static_cast<size_t>(op)];
}

TEST_F(IndexWriterFaultTest, EveryFailedCallOfACommitLeavesACommitThatANewWriterCompletes) {
  // The reference run counts the calls of the work and its commit.
  std::map<FaultDirectory::Op, uint64_t> reference;
  {
    auto opened = open_copy();
    ASSERT_TRUE(opened->index);
    auto writer = create_index_writer(*opened->index, 1, kIndexWriterMemoryBudget);
    ASSERT_TRUE(writer) << writer.error().display();
    set_merge_policy(*writer, std::make_shared<NoMergePolicy>());
    std::map<FaultDirectory::Op, uint64_t> start;
    for (auto op : kOps) start[op] = opened->faults->count(op);
    work(*writer);
    auto committed = commit_index_writer(*writer);
    ASSERT_TRUE(committed) << committed.error().display();
    for (auto op : kOps) reference[op] = opened->faults->count(op) - start[op];
    EXPECT_EQ(live_of(*opened->index, f_.id), after_);
  }
  for (auto op : kOps) {
    EXPECT_GT(reference[op], 0u) << op_name(op);
    RecordProperty(std::string("reference_") + op_name(op) + "s", std::to_string(reference[op]));
  }

  size_t failed_commits = 0, collection_faults = 0, after_rename = 0;
  for (auto op : kOps) {
    for (uint64_t k = 1; k <= reference[op]; ++k) {
      SCOPED_TRACE(std::string("failing ") + op_name(op) + " " + std::to_string(k));
      auto opened = open_copy();
      ASSERT_TRUE(opened->index);
      std::optional<Live> reopened;
      bool renamed = false;
      {
        auto writer = create_index_writer(*opened->index, 1, kIndexWriterMemoryBudget);
        ASSERT_TRUE(writer) << writer.error().display();
        set_merge_policy(*writer, std::make_shared<NoMergePolicy>());
        opened->faults->clear_log();
        opened->faults->fail_nth(op, k);
        work(*writer);
        auto committed = commit_index_writer(*writer);
        opened->faults->clear_faults();

        // Where the failed call stands: before the meta file's rename, between the rename and the
        // folder sync that makes it durable, or in the garbage collection after that.
        const std::vector<Call> log = opened->faults->log();
        long injected = -1, rename = -1, durable = -1;
        for (size_t i = 0; i < log.size(); ++i) {
          if (log[i].injected && injected < 0) injected = static_cast<long>(i);
          if (log[i].kind == Call::Kind::AtomicWrite && log[i].path == "meta.json" &&
              !log[i].injected) {
            rename = static_cast<long>(i);
          }
          if (rename >= 0 && durable < 0 && static_cast<long>(i) > rename &&
              log[i].kind == Call::Kind::Sync && log[i].path.empty()) {
            durable = static_cast<long>(i);
          }
        }
        ASSERT_GE(injected, 0) << "the fault was never reached";
        renamed = rename >= 0;
        const bool in_collection = durable >= 0 && injected > durable;
        if (in_collection) {
          ++collection_faults;
          EXPECT_TRUE(committed) << "a failed deletion fails the commit: "
                                 << committed.error().display();
        } else {
          EXPECT_FALSE(committed) << log[injected].path << " failed, yet the commit succeeded";
        }
        if (renamed) ++after_rename;

        if (!committed) {
          ++failed_commits;
          auto refused = add_document_to_writer(*writer, make_doc(f_, "late", "tn"));
          ASSERT_FALSE(refused);
          EXPECT_EQ(refused.error().display(),
                    std::string("System error.'") + kWriterFailedCommitText + "'");
          auto again = commit_index_writer(*writer);
          ASSERT_FALSE(again);
          EXPECT_EQ(again.error().display(),
                    std::string("System error.'") + kWriterFailedCommitText + "'");
          delete_documents_by_term(*writer, Term::from_field_text(f_.id, "a2"));
          auto finished = wait_merging_threads(std::move(*writer));
          ASSERT_FALSE(finished);
          EXPECT_EQ(finished.error(),
                    std::string("System error.'") + kWriterFailedCommitText + "'");
        }
      }
      // The folder as a new process finds it.
      auto index = open_index_in_dir(opened->dir.path());
      ASSERT_TRUE(index) << index.error().display();
      reopened = live_of(*index, f_.id);
      EXPECT_EQ(*reopened, renamed ? after_ : before_) << "meta renamed: " << renamed;

      // A new writer redoes what is missing and commits.
      {
        auto writer = create_index_writer(*index, 1, kIndexWriterMemoryBudget);
        ASSERT_TRUE(writer) << writer.error().display();
        set_merge_policy(*writer, std::make_shared<NoMergePolicy>());
        if (!renamed) work(*writer);
        auto committed = commit_index_writer(*writer);
        ASSERT_TRUE(committed) << committed.error().display();
        ASSERT_TRUE(wait_merging_threads(std::move(*writer)));
      }
      auto redone = open_index_in_dir(opened->dir.path());
      ASSERT_TRUE(redone);
      EXPECT_EQ(live_of(*redone, f_.id), after_);
    }
  }
  EXPECT_GT(failed_commits, 0u);
  EXPECT_GT(collection_faults, 0u) << "no fault fell into the garbage collection";
  EXPECT_GT(after_rename, 0u);
}

}  // namespace
}  // namespace vantrel
