// Model-based test of the index writer: seeded scripts of adds (each document with a unique id),
// deletes by term (of a document not yet added, of one whose segment is still filling, of
// committed ones, by shared tag or body word), commits, teardowns and reopenings run against a
// real folder with a memory budget that cuts several segments per commit and the merge policy
// that never merges. After every commit or reopening the committed index, read back through the
// segment readers, must hold exactly the model's live documents, both as stored and as every
// term's postings list them. The opstamps follow their rules, and the operation log of a
// fault-injecting directory shows the durability order of a commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/directory/test_temp_dir.h"
#include "engine/indexer/index_writer.h"
#include "engine/indexer/index_writer_test_support.h"
#include "engine/indexer/segment_writer.h"
#include "tests/support/fault_directory.h"

namespace vantrel {
namespace {

using folioscan::testing::FaultDirectory;
using testing::CommittedIndex;
using testing::ScratchDir;

constexpr int kNumTags = 6;
constexpr int kNumWords = 16;
// The body's place in `model_schema`: the one field that is analysed into words.
constexpr Field kBodyField = 2;

struct WriterFields {
  Field id = 0;
  Field tag = 0;
  Field body = 0;
  // A fast number the index is sorted by, in the sorted runs only.
  std::optional<Field> num;
};

SchemaPtr model_schema(WriterFields& fields, bool with_num = false) {
  SchemaBuilder builder;
  fields.id = builder.add_text_field("id", stored_text_options(string_options_preset()));
  fields.tag = builder.add_text_field("tag", stored_text_options(string_options_preset()));
  fields.body = builder.add_text_field("body", stored_text_options(text_options_preset()));
  EXPECT_EQ(fields.body, kBodyField);
  if (with_num)
    fields.num = builder.add_field({"num", FieldType::u64({false, false, true, true, false})});
  return std::move(builder).build();
}

std::string word(int w) { return "w" + std::to_string(w); }
std::string tag_name(int t) { return "t" + std::to_string(t); }

// A budget that cuts a segment every few documents of the kind these tests add.
size_t small_budget(const SchemaPtr& schema) {
  WriterFields fields;
  model_schema(fields, schema->find_field("num").has_value());
  const size_t budget = testing::budget_for_small_segments(
      schema,
      [&](int i) {
        VantrelDocument doc;
        doc.add_text(fields.id, "d" + std::to_string(i));
        doc.add_text(fields.tag, tag_name(i % kNumTags));
        doc.add_text(fields.body, word(i % kNumWords) + " " + word((i + 5) % kNumWords));
        if (fields.num) doc.add_field_value(*fields.num, OwnedValue::u64(i % 10));
        return doc;
      },
      6);
  EXPECT_GT(budget, 0u);
  return budget;
}

// The model: the live documents by id, and what the last commit holds.
struct WriterModel {
  std::map<std::string, VantrelDocument> live;
};

class ScriptRun {
 public:
  // With a sort order the index is sorted by "num", so every segment's documents are written in
  // another order than they were added.
  explicit ScriptRun(uint64_t seed, std::optional<SortOrder> sort = std::nullopt) : rng_(seed) {
    schema_ = model_schema(fields_, sort.has_value());
    budget_ = small_budget(schema_);
    IndexCreationRequest request;
    request.schema = schema_;
    if (sort) request.settings.sort_by_field = IndexSortByField{"num", *sort};
    auto created = create_index_in_dir(tmp_.path(), std::move(request));
    EXPECT_TRUE(created) << created.error().display();
    open_writer();
  }

  void run(int steps) {
    for (int step = 0; step < steps && !::testing::Test::HasFatalFailure(); ++step) {
      const int r = std::uniform_int_distribution<int>(0, 99)(rng_);
      if (r < 50) {
        add(new_document());
      } else if (r < 56) {
        delete_id(pick_id());
      } else if (r < 62) {
        // A delete of a document added moments ago: its segment is most likely still filling.
        if (!recent_.empty()) delete_id(recent_[pick(recent_.size())]);
      } else if (r < 66) {
        // A delete issued before its document is added never reaches it.
        VantrelDocument doc = new_document();
        delete_id(testing::text_value(doc, fields_.id));
        add(std::move(doc));
      } else if (r < 70) {
        delete_term(fields_.tag, tag_name(pick(kNumTags)));
      } else if (r < 72) {
        delete_term(fields_.body, word(pick(kNumWords)));
      } else if (r < 80) {
        commit();
      } else if (r < 83) {
        teardown();
      } else if (r < 85) {
        finish_and_reopen();
      }
    }
    commit();
  }

  size_t max_segments_seen() const { return max_segments_; }

  // Adds `n` documents and commits once: the commit must hold several segments.
  void add_batch_and_commit(int n) {
    for (int i = 0; i < n; ++i) add(new_document());
    commit();
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  VantrelDocument new_document() {
    VantrelDocument doc;
    doc.add_text(fields_.id, "d" + std::to_string(next_id_++));
    doc.add_text(fields_.tag, tag_name(pick(kNumTags)));
    std::string body;
    const size_t n = 1 + pick(6);
    for (size_t i = 0; i < n; ++i) body += (i ? " " : "") + word(pick(kNumWords));
    doc.add_text(fields_.body, body);
    if (fields_.num) doc.add_field_value(*fields_.num, OwnedValue::u64(pick(10)));
    return doc;
  }

  std::string pick_id() {
    if (next_id_ == 0) return "d0";
    return "d" + std::to_string(pick(next_id_));
  }

  void open_writer() {
    auto index = open_index_in_dir(tmp_.path());
    ASSERT_TRUE(index) << index.error().display();
    index_.emplace(std::move(*index));
    auto writer = create_index_writer(*index_, 1, budget_);
    ASSERT_TRUE(writer) << writer.error().display();
    writer_.emplace(std::move(*writer));
    set_merge_policy(*writer_, std::make_shared<NoMergePolicy>());
    auto meta = load_full_index_meta(*index_);
    ASSERT_TRUE(meta);
    // A new writer's first operation takes the opstamp of the last commit.
    expected_next_ = meta->opstamp;
    exact_ = true;
    last_stamp_ = meta->opstamp;
    EXPECT_EQ(writer_->committed_opstamp(), meta->opstamp);
  }

  void add(VantrelDocument doc) {
    const std::string id = testing::text_value(doc, fields_.id);
    VantrelDocument copy = doc;
    auto stamp = add_document_to_writer(*writer_, std::move(doc));
    ASSERT_TRUE(stamp) << stamp.error().display();
    // Until the first add after a creation or a commit, no segment is registered, so nothing
    // else takes a stamp; later the updater's merge search takes stamps of its own.
    if (exact_) {
      EXPECT_EQ(*stamp, expected_next_);
    } else {
      EXPECT_GT(*stamp, last_stamp_);
    }
    exact_ = false;
    last_stamp_ = *stamp;
    model_.live[id] = std::move(copy);
    ids_.insert(id);
    recent_.push_back(id);
    if (recent_.size() > 5) recent_.erase(recent_.begin());
  }

  void delete_id(const std::string& id) {
    delete_documents_by_term(*writer_, Term::from_field_text(fields_.id, id));
    if (exact_) ++expected_next_;
    model_.live.erase(id);
  }

  void delete_term(Field field, const std::string& text) {
    delete_documents_by_term(*writer_, Term::from_field_text(field, text));
    if (exact_) ++expected_next_;
    for (auto it = model_.live.begin(); it != model_.live.end();) {
      if (holds(it->second, field, text)) {
        it = model_.live.erase(it);
      } else {
        ++it;
      }
    }
  }

  static bool holds(const VantrelDocument& doc, Field field, const std::string& text) {
    const std::string value = testing::text_value(doc, field);
    if (field == kBodyField) {
      // The body is analysed into lower-case words split at spaces.
      size_t start = 0;
      while (start <= value.size()) {
        size_t end = value.find(' ', start);
        if (end == std::string::npos) end = value.size();
        if (value.substr(start, end - start) == text) return true;
        start = end + 1;
      }
      return false;
    }
    return value == text;
  }

  void commit() {
    auto opstamp = commit_index_writer(*writer_);
    ASSERT_TRUE(opstamp) << opstamp.error().display();
    if (exact_) {
      // Nothing was added since the writer's creation or the last commit: no segment was
      // registered, so the commit takes the very next stamp (after a creation, the last commit's
      // own opstamp).
      EXPECT_EQ(*opstamp, expected_next_);
    } else {
      EXPECT_GT(*opstamp, last_stamp_);
    }
    EXPECT_EQ(writer_->committed_opstamp(), *opstamp);
    committed_ = model_;
    verify(*opstamp);
    // The commit job's merge search took one stamp after the commit's own.
    expected_next_ = *opstamp + 2;
    exact_ = true;
    last_stamp_ = *opstamp + 1;
  }

  // The writer goes without finishing: everything since the last commit is lost.
  void teardown() {
    writer_.reset();
    model_ = committed_;
    recent_.clear();
    open_writer();
    verify(std::nullopt);
  }

  void finish_and_reopen() {
    auto finished = wait_merging_threads(std::move(*writer_));
    ASSERT_TRUE(finished) << finished.error();
    writer_.reset();
    committed_ = model_;
    recent_.clear();
    const Opstamp before = exact_ ? expected_next_ : last_stamp_ + 1;
    open_writer();
    EXPECT_GE(expected_next_, before);
    verify(std::nullopt);
  }

  // The committed index read from disk through a fresh handle equals the committed model.
  void verify(std::optional<Opstamp> opstamp) {
    auto index = open_index_in_dir(tmp_.path());
    ASSERT_TRUE(index) << index.error().display();
    auto committed = testing::read_committed_index(*index);
    ASSERT_TRUE(committed) << committed.error().display();
    if (opstamp) {
      EXPECT_EQ(committed->meta.opstamp, *opstamp);
    }
    max_segments_ = std::max(max_segments_, committed->meta.segments.size());
    for (const SegmentMeta& meta : committed->meta.segments) {
      EXPECT_GT(meta.num_docs(), 0u) << "a segment without live documents stays listed";
    }

    const auto stored = testing::live_documents_by(*committed, fields_.id);
    ASSERT_EQ(stored.size(), committed_.live.size());
    for (const auto& [id, doc] : committed_.live) {
      ASSERT_EQ(stored.count(id), 1u) << id;
      EXPECT_EQ(stored.find(id)->second, doc) << id;
    }

    auto expect_term = [&](Field field, const std::string& text) {
      auto keys =
          testing::live_keys_with_term(*committed, Term::from_field_text(field, text), fields_.id);
      ASSERT_TRUE(keys) << keys.error().display();
      std::multiset<std::string> want;
      for (const auto& [id, doc] : committed_.live) {
        if (holds(doc, field, text)) want.insert(id);
      }
      EXPECT_EQ(*keys, want) << "field " << field << " term " << text;
    };
    for (const std::string& id : ids_) expect_term(fields_.id, id);
    for (int t = 0; t < kNumTags; ++t) expect_term(fields_.tag, tag_name(t));
    for (int w = 0; w < kNumWords; ++w) expect_term(fields_.body, word(w));
  }

  ScratchDir tmp_;
  WriterFields fields_;
  SchemaPtr schema_;
  size_t budget_ = 0;
  std::mt19937_64 rng_;
  std::optional<Index> index_;
  std::optional<IndexWriter> writer_;
  WriterModel model_;
  WriterModel committed_;
  uint64_t next_id_ = 0;
  std::set<std::string> ids_;
  std::vector<std::string> recent_;
  Opstamp expected_next_ = 0;
  Opstamp last_stamp_ = 0;
  bool exact_ = true;
  size_t max_segments_ = 0;
};

class IndexWriterModelTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(IndexWriterModelTest, CommittedIndexEqualsTheModel) {
  const uint64_t seed = GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed));
  ScriptRun run(seed);
  // A first batch large enough that its commit cuts several segments.
  run.add_batch_and_commit(40);
  EXPECT_GE(run.max_segments_seen(), 3u);
  run.run(160);
}

INSTANTIATE_TEST_SUITE_P(Seeds, IndexWriterModelTest, ::testing::Values(1, 2, 20261214));

// The same scripts over an index sorted by a number: deletes issued while a segment fills must
// reach the documents added before them wherever the sort puts those documents.
class IndexWriterSortedModelTest
    : public ::testing::TestWithParam<std::tuple<uint64_t, SortOrder>> {};

TEST_P(IndexWriterSortedModelTest, CommittedIndexEqualsTheModel) {
  const auto [seed, order] = GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed) + (order == SortOrder::Desc ? " desc" : " asc"));
  ScriptRun run(seed, order);
  run.add_batch_and_commit(40);
  EXPECT_GE(run.max_segments_seen(), 3u);
  run.run(160);
}

INSTANTIATE_TEST_SUITE_P(Seeds, IndexWriterSortedModelTest,
                         ::testing::Combine(::testing::Values(1, 2, 20261214),
                                            ::testing::Values(SortOrder::Asc, SortOrder::Desc)),
                         [](const auto& info) {
                           return "seed" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) == SortOrder::Desc ? "Desc" : "Asc");
                         });

// ---------------------------------------------------------------------------------------------
// Opstamps.

TEST(IndexWriterOpstampTest, FirstOperationTakesTheCommittedOpstampAndEmptyCommitsDifferByTwo) {
  ScratchDir tmp;
  WriterFields fields;
  ASSERT_TRUE(create_index_in_dir(tmp.path(), model_schema(fields)));
  Opstamp second = 0;
  {
    auto index = open_index_in_dir(tmp.path());
    ASSERT_TRUE(index);
    auto writer = create_index_writer(*index, 1, kIndexWriterMemoryBudget);
    ASSERT_TRUE(writer) << writer.error().display();
    set_merge_policy(*writer, std::make_shared<NoMergePolicy>());
    auto first = commit_index_writer(*writer);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 0u);
    auto next = commit_index_writer(*writer);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, *first + 2);
    second = *next;
    VantrelDocument doc;
    doc.add_text(fields.id, "a");
    auto stamp = add_document_to_writer(*writer, std::move(doc));
    ASSERT_TRUE(stamp);
    EXPECT_EQ(*stamp, second + 2);
    // Torn down: the add is lost, "meta.json" keeps the second commit.
  }
  auto index = open_index_in_dir(tmp.path());
  ASSERT_TRUE(index);
  auto meta = load_full_index_meta(*index);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->opstamp, second);
  EXPECT_TRUE(meta->segments.empty());

  auto writer = create_index_writer(*index, 1, kIndexWriterMemoryBudget);
  ASSERT_TRUE(writer);
  // A delete takes the committed opstamp, the add after it the next one.
  delete_documents_by_term(*writer, Term::from_field_text(fields.id, "a"));
  VantrelDocument doc;
  doc.add_text(fields.id, "a");
  auto stamp = add_document_to_writer(*writer, std::move(doc));
  ASSERT_TRUE(stamp);
  EXPECT_EQ(*stamp, second + 1);
  auto commit = commit_index_writer(*writer);
  ASSERT_TRUE(commit);
  // The add's segment was registered inside the commit, and its merge search took a stamp.
  EXPECT_EQ(*commit, second + 3);
  auto committed = testing::read_committed_index(*index);
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(committed->num_alive(), 1u) << "the delete came before the add";
}

// ---------------------------------------------------------------------------------------------
// Durability order, read from the fault directory's operation log.

using Call = FaultDirectory::LoggedCall;

// Index in `log` of the last call of `kind` on `path` before `end`, or -1.
long last_before(const std::vector<Call>& log, Call::Kind kind, const std::string& path,
                 size_t end) {
  for (size_t i = std::min(end, log.size()); i-- > 0;) {
    if (log[i].kind == kind && log[i].path == path) return static_cast<long>(i);
  }
  return -1;
}

TEST(IndexWriterDurabilityTest, FilesAreSyncedBeforeTheMetaFileNamesThemAndDeletedAfter) {
  ScratchDir tmp;
  WriterFields fields;
  const SchemaPtr schema = model_schema(fields);
  ASSERT_TRUE(create_index_in_dir(tmp.path(), schema));
  auto mmap = MmapDirectory::open(tmp.path());
  ASSERT_TRUE(mmap);
  auto fault = std::make_unique<FaultDirectory>(mmap->clone_box());
  FaultDirectory* faults = fault.get();
  auto index = testing::open_index_over(std::move(fault));
  ASSERT_TRUE(index) << index.error().display();
  const size_t budget = small_budget(schema);

  auto writer = create_index_writer(*index, 1, budget);
  ASSERT_TRUE(writer) << writer.error().display();
  set_merge_policy(*writer, std::make_shared<NoMergePolicy>());
  auto add = [&](int i, int tag) {
    VantrelDocument doc;
    doc.add_text(fields.id, "d" + std::to_string(i));
    doc.add_text(fields.tag, tag_name(tag));
    doc.add_text(fields.body, word(i % kNumWords) + " " + word((i + 3) % kNumWords));
    ASSERT_TRUE(add_document_to_writer(*writer, std::move(doc)));
  };
  // Commit 1: several segments. Commit 2: a deletes file in the first. Commit 3 (the one whose
  // log is read): a second deletes file there (the first one is collected), every document of the
  // second segment deleted (its files are collected), and new segments.
  for (int i = 0; i < 40; ++i) add(i, 0);
  ASSERT_TRUE(commit_index_writer(*writer));
  std::vector<std::string> first_ids, second_ids;
  std::string emptied_store;
  size_t first_segments = 0;
  {
    // Read in a scope: segment records alive in the process keep their files from collection.
    auto first = testing::read_committed_index(*index);
    ASSERT_TRUE(first) << first.error().display();
    first_segments = first->readers.size();
    ASSERT_GE(first_segments, 2u);
    for (const auto& [d, doc] : first->alive[0]) first_ids.push_back(testing::text_value(doc, 0));
    for (const auto& [d, doc] : first->alive[1]) second_ids.push_back(testing::text_value(doc, 0));
    emptied_store = segment_component_path(first->meta.segments[1], SegmentComponent::Store);
  }
  const std::string old_deletes = [&] {
    delete_documents_by_term(*writer, Term::from_field_text(fields.id, first_ids[0]));
    EXPECT_TRUE(commit_index_writer(*writer));
    auto metas = load_index_meta(*index);
    for (const SegmentMeta& meta : *metas) {
      if (meta.deletes()) return segment_component_path(meta, SegmentComponent::Delete);
    }
    return std::string();
  }();
  ASSERT_FALSE(old_deletes.empty());

  faults->clear_log();
  delete_documents_by_term(*writer, Term::from_field_text(fields.id, first_ids[1]));
  for (const std::string& id : second_ids) {
    delete_documents_by_term(*writer, Term::from_field_text(fields.id, id));
  }
  for (int i = 40; i < 60; ++i) add(i, 2);
  ASSERT_TRUE(commit_index_writer(*writer));
  auto second = load_full_index_meta(*index);
  ASSERT_TRUE(second);
  ASSERT_GE(second->segments.size(), first_segments - 1 + 2);

  const std::vector<Call> log = faults->log();
  long meta_rename = -1;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].kind == Call::Kind::AtomicWrite && log[i].path == "meta.json") {
      meta_rename = static_cast<long>(i);
    }
  }
  ASSERT_GE(meta_rename, 0);
  const size_t rename_at = static_cast<size_t>(meta_rename);

  // Every file the new meta names was written completely and synced before the rename, and the
  // folder was synced after its creation and before the rename.
  bool saw_deletes_file = false;
  for (const SegmentMeta& segment : second->segments) {
    for (const std::string& file : segment.list_files()) {
      if (file.ends_with(".del")) {
        if (!segment.deletes()) continue;
        saw_deletes_file = true;
      }
      const long opened = last_before(log, Call::Kind::OpenWrite, file, rename_at);
      if (opened < 0) continue;  // written before this commit's log began
      const long synced = last_before(log, Call::Kind::Sync, file, rename_at);
      EXPECT_GT(synced, opened) << file << " is not synced before the meta file names it";
      const long last_write = last_before(log, Call::Kind::Write, file, log.size());
      EXPECT_LT(last_write, synced) << file << " is written after its sync";
      const long folder_synced = last_before(log, Call::Kind::Sync, "", rename_at);
      EXPECT_GT(folder_synced, opened) << "the folder entry of " << file << " is not synced";
    }
  }
  EXPECT_TRUE(saw_deletes_file);

  // The rename itself is made durable before anything is deleted, and deletions happen only
  // after the rename.
  long folder_after = -1;
  for (size_t i = rename_at + 1; i < log.size(); ++i) {
    if (log[i].kind == Call::Kind::Sync && log[i].path.empty()) {
      folder_after = static_cast<long>(i);
      break;
    }
  }
  ASSERT_GT(folder_after, meta_rename);
  std::set<std::string> deleted;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].kind != Call::Kind::Delete) continue;
    deleted.insert(log[i].path);
    EXPECT_GT(static_cast<long>(i), folder_after) << log[i].path << " deleted before the rename";
  }
  EXPECT_TRUE(deleted.contains(old_deletes)) << "the replaced deletes file is collected";
  EXPECT_TRUE(deleted.contains(emptied_store)) << "the emptied segment's files are collected";
  for (const auto& segment : second->segments) {
    for (const std::string& file : segment.list_files()) {
      if (file.ends_with(".del") && !segment.deletes()) continue;
      EXPECT_TRUE(std::filesystem::exists(tmp / file)) << file;
    }
  }
}

}  // namespace
}  // namespace vantrel
