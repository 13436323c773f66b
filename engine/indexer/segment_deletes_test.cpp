/*
 * Exercises the segment deletes functions against a real index in a temporary folder. The fixture
 * builds segments whose document d has path "/p<d>", pushes term deletes on that path onto one
 * shared queue, and wraps segments in entries whose cursors are opened on that queue. The tests
 * then check the deletes file's bytes and name, the meta the entry ends up with, what a fresh
 * reader sees as deleted, where the cursor stops, and which error kind each failure gives. A final
 * fault-injecting directory checks the order of the write and sync calls.
 */
#include "engine/indexer/segment_deletes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/common/endian.h"
#include "engine/common/panic.h"
#include "engine/directory/footer.h"
#include "engine/directory/mmap_directory.h"
#include "engine/directory/test_temp_dir.h"
#include "engine/indexer/segment_test_support.h"
#include "engine/query/term_query.h"
#include "engine/schema/test_schemas.h"
#include "tests/support/fault_directory.h"

namespace vantrel {
namespace {

using folioscan::testing::FaultDirectory;
using testing::TempDir;

// Field 1 holds the path; each delete is a term query on it, so it matches exactly the documents
// whose path equals the given text.
constexpr Field kPath = 1;

// Fills schema fields 0 to 5; only the kPath field is matched by deletes, and the other fields are
// fixed text or built from the path.
VantrelDocument doc_at(const std::string& path) {
  VantrelDocument doc;
  doc.add_text(0, "name.txt");
  doc.add_text(kPath, path);
  doc.add_text(2, "/root");
  doc.add_text(3, "0");
  doc.add_text(4, path + std::string(1, '\0') + "1 2 3");
  doc.add_text(5, "some words of " + path);
  return doc;
}

// In a segment from build(max_doc), document d gets this path, so deleting path_of(1) removes
// exactly document 1.
std::string path_of(uint32_t doc) { return "/p" + std::to_string(doc); }

// An index in a temporary folder, segments of documents "/p0", "/p1", ... (or given paths), and
// deletes by path on one queue.
class SegmentDeletesTest : public ::testing::Test {
 protected:
  // Every test gets its own empty index; a failed ASSERT here stops the test before its body runs.
  void SetUp() override {
    auto index = create_index_in_dir(dir_.path(), testing::app_schema());
    ASSERT_TRUE(index) << index.error().display();
    index_.emplace(std::move(*index));
  }

  // Documents keep the order of `paths`; callers check built.reader before use.
  testing::BuiltSegment build(const std::vector<std::string>& paths) {
    std::vector<VantrelDocument> docs;
    for (const std::string& p : paths) docs.push_back(doc_at(p));
    return testing::build_segment(*index_, docs);
  }
  testing::BuiltSegment build(uint32_t max_doc) {
    std::vector<std::string> paths;
    for (uint32_t d = 0; d < max_doc; ++d) paths.push_back(path_of(d));
    return build(paths);
  }

  // Scoring is disabled because a delete only needs the matching ids. The operation goes onto
  // queue_, so any cursor already opened on queue_ sees it. The ASSERT only returns from this
  // helper.
  void push_delete(Opstamp opstamp, const std::string& path) {
    auto weight = TermQuery(Term::from_field_text(kPath, path), RecordOption::Basic)
                      .weight(ScoringMode::disabled(*index_->schema()));
    ASSERT_TRUE(weight) << weight.error().display();
    queue_.push(DeleteOperation{opstamp, std::move(*weight)});
  }

  // The entry starts with no in-memory set and a cursor opened now, so it sees only deletes pushed
  // after this call.
  SegmentEntry entry_of(const Segment& segment) {
    return SegmentEntry{segment.meta, std::nullopt, queue_.open_delete_cursor()};
  }

  // The deletes files in the folder, sorted by name.
  std::vector<std::string> del_files() const {
    // Sorting by name gives a stable order to compare, e.g. "<id>.4.del" before "<id>.8.del".
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename();
      if (name.ends_with(".del")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The body of a deletes file (its footer checked and cut off by the directory).
  std::vector<uint8_t> del_body(const SegmentMeta& meta) const {
    // An empty vector is returned on failure, so the caller's comparison of bodies also fails.
    auto slice = index_->directory().open_slice(meta.relative_path(SegmentComponent::Delete));
    EXPECT_TRUE(slice);
    if (!slice) return {};
    auto bytes = slice->read_bytes();
    EXPECT_TRUE(bytes);
    if (!bytes) return {};
    return std::vector<uint8_t>(bytes->data(), bytes->data() + bytes->len());
  }

  // Which documents a fresh reader of the entry's meta sees as deleted.
  std::vector<uint32_t> deleted_docs(const SegmentMeta& meta) const {
    // Opens a fresh reader instead of using entry.reader, so the result reflects the deletes file
    // that `meta` names.
    auto reader = open_segment_reader(segment_of(*index_, meta));
    EXPECT_TRUE(reader) << reader.error().display();
    std::vector<uint32_t> deleted;
    if (!reader) return deleted;
    for (uint32_t d = 0; d < (*reader)->max_doc(); ++d) {
      if ((*reader)->is_deleted(d)) deleted.push_back(d);
    }
    return deleted;
  }

  TempDir dir_;
  std::optional<Index> index_;
  DeleteQueue queue_;
};

// Lets the cases write expected bytes as integer literals.
std::vector<uint8_t> hex_bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Worked bodies with document 1 deleted. For max_doc 3 the body is u32 3, then one word with bits
// 0 and 2 set, which is 0x05. For 64 it is 0x40, then a full word whose low byte is 0xfd. For 65 a
// second word holds only document 64 as bit 0 (0x01).
TEST_F(SegmentDeletesTest, DeletesFileBodyHoldsTheCompleteAliveSet) {
  struct Case {
    uint32_t max_doc;
    std::vector<uint8_t> body;  // document 1 deleted
  };
  const std::vector<Case> cases = {
      {3, hex_bytes({0x03, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0})},
      // One word exactly.
      {64, hex_bytes({0x40, 0, 0, 0, 0xfd, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      // A second word with only its lowest bit used.
      {65, hex_bytes({0x41, 0,    0,    0, 0xfd, 0xff, 0xff, 0xff, 0xff, 0xff,
                      0xff, 0xff, 0x01, 0, 0,    0,    0,    0,    0,    0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_doc);
    auto built = build(c.max_doc);
    ASSERT_TRUE(built.reader);
    SegmentEntry entry = entry_of(built.segment);
    const Opstamp stamp = c.max_doc + 1;  // issued after every add
    push_delete(stamp, path_of(1));

    // No in-memory set and one pending delete reached at `stamp`, so the segment is opened and a
    // first file named with `stamp` is written.
    auto advanced = advance_segment_deletes(built.segment, entry, stamp);
    ASSERT_TRUE(advanced) << advanced.error().display();
    ASSERT_TRUE(entry.meta.deletes());
    EXPECT_EQ(*entry.meta.deletes(), (DeleteMeta{1, stamp}));
    EXPECT_EQ(entry.meta.max_doc(), c.max_doc);
    // The renewed meta keeps the temp-store flag that the fresh segment's meta carried.
    EXPECT_TRUE(entry.meta.temp_store_in_use());
    EXPECT_EQ(entry.meta.relative_path(SegmentComponent::Delete),
              built.segment.id().short_uuid_string() + "." + std::to_string(stamp) + ".del");
    EXPECT_EQ(del_body(entry.meta), c.body);

    // The file on disk is the body followed by the managed directory's footer.
    const std::string raw = dir_.read(entry.meta.relative_path(SegmentComponent::Delete));
    // The raw file must be longer than the body by more than 8 bytes because the managed directory
    // appends its footer. Its last 4 bytes are the footer magic number.
    ASSERT_GT(raw.size(), c.body.size() + 8);
    EXPECT_EQ(raw.substr(0, c.body.size()), std::string(c.body.begin(), c.body.end()));
    EXPECT_EQ(read_le<uint32_t>(reinterpret_cast<const uint8_t*>(raw.data()) + raw.size() - 4),
              kFooterMagicNumber);

    EXPECT_EQ(deleted_docs(entry.meta), std::vector<uint32_t>{1});
    // The one operation was applied, so nothing remains on the cursor.
    EXPECT_FALSE(entry.delete_cursor.peek());
  }
}

// Document opstamps {1, 3, 4} make the newest document's stamp, 4, the limit. Tracing "the later
// add survives": the delete at 2 of "/x" kills document 0 (1 < 2) and spares document 2 (4 >= 2),
// leaving {1, 2}. In "at the newest document's opstamp", both deletes at 4 kill documents 1 and 0
// but spare document 2, leaving {2}. In "stops above", the delete at 5 exceeds 4, so the cursor
// stays on it.
TEST_F(SegmentDeletesTest, NewSegmentKeepsDocumentsAddedAtOrAfterAMatchingDelete) {
  // The application deletes a path and adds it again: "/x" is added at 1 and 4, deleted at 2.
  auto built = build(std::vector<std::string>{"/x", "/y", "/x"});
  ASSERT_TRUE(built.reader);
  const std::vector<Opstamp> stamps = {1, 3, 4};

  struct Case {
    std::string name;
    std::vector<std::pair<Opstamp, std::string>> deletes;
    std::optional<std::vector<uint32_t>> alive;  // none: nothing deleted
    std::optional<Opstamp> left_on;              // the cursor's operation afterwards
  };
  const std::vector<Case> cases = {
      {"the later add survives", {{2, "/x"}}, std::vector<uint32_t>{1, 2}, std::nullopt},
      {"same opstamp as the add survives", {{3, "/y"}}, std::nullopt, std::nullopt},
      {"matching nothing", {{2, "/zzz"}}, std::nullopt, std::nullopt},
      {"stops above the newest document",
       {{2, "/x"}, {5, "/y"}, {6, "/x"}},
       std::vector<uint32_t>{1, 2},
       5},
      {"only above the newest document", {{5, "/y"}}, std::nullopt, 5},
      {"issued before every add", {{0, "/x"}, {0, "/y"}}, std::nullopt, std::nullopt},
      {"at the newest document's opstamp",
       {{4, "/y"}, {4, "/x"}},
       std::vector<uint32_t>{2},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh queue assigned to queue_. The cases rely on push_delete's pushes
    // reaching the cursor opened from `queue`.
    DeleteQueue queue;
    queue_ = queue;
    DeleteCursor cursor = queue.open_delete_cursor();
    for (const auto& [stamp, path] : c.deletes) push_delete(stamp, path);

    // The same built segment serves every case; only the in-memory result differs, and nothing is
    // written.
    auto alive = apply_deletes_to_segment(built.segment, cursor, stamps);
    ASSERT_TRUE(alive) << alive.error().display();
    ASSERT_EQ(alive->has_value(), c.alive.has_value());
    if (c.alive) {
      std::vector<uint32_t> members;
      for (uint32_t d = 0; d < 3; ++d) {
        if ((*alive)->contains(d)) members.push_back(d);
      }
      EXPECT_EQ(members, *c.alive);
      EXPECT_EQ((*alive)->len(), c.alive->size());
      EXPECT_EQ((*alive)->max_value(), 3u);
    }
    const DeleteOperation* left = cursor.current();
    ASSERT_EQ(left != nullptr, c.left_on.has_value());
    if (left) {
      EXPECT_EQ(left->opstamp, *c.left_on);
    }
  }
}

// Document 0 dies in memory. The advance to 7 then writes the file even though the cursor is
// already drained, because an entry with an in-memory set is always opened.
TEST_F(SegmentDeletesTest, InMemoryDeletesOfANewSegmentReachItsFirstDeletesFile) {
  auto built = build(std::vector<std::string>{"/x", "/y", "/x"});
  ASSERT_TRUE(built.reader);
  DeleteCursor cursor = queue_.open_delete_cursor();
  push_delete(2, "/x");
  const std::vector<Opstamp> stamps = {1, 3, 4};
  auto alive = apply_deletes_to_segment(built.segment, cursor, stamps);
  ASSERT_TRUE(alive && *alive);

  // The cursor was already moved past the delete at 2 by apply_deletes_to_segment, so
  // advance_segment_deletes applies nothing again; its file comes from the in-memory set alone.
  SegmentEntry entry{built.segment.meta, std::move(**alive), cursor};
  EXPECT_TRUE(del_files().empty());
  ASSERT_TRUE(advance_segment_deletes(built.segment, entry, 7));
  ASSERT_TRUE(entry.meta.deletes());
  EXPECT_EQ(*entry.meta.deletes(), (DeleteMeta{1, 7}));
  EXPECT_EQ(deleted_docs(entry.meta), std::vector<uint32_t>{0});
  EXPECT_EQ(del_files().size(), 1u);
}

// Any attempt to open `unwritten` fails, so a success here proves the segment was never opened.
TEST_F(SegmentDeletesTest, NothingPendingOpensNoSegmentAndWritesNoFile) {
  // A segment whose files were never written: opening it would fail.
  Segment unwritten = new_segment(*index_);
  segment_with_max_doc(unwritten, 3);
  const std::vector<Opstamp> stamps = {1, 2, 3};

  DeleteCursor cursor = queue_.open_delete_cursor();
  // The cursor has nothing pending, so the result is none before the segment is opened.
  auto none = apply_deletes_to_segment(unwritten, cursor, stamps);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);

  SegmentEntry entry = entry_of(unwritten);
  const SegmentMeta before = entry.meta;
  // No in-memory set and nothing reaches 10, so the early return leaves the meta record untouched.
  ASSERT_TRUE(advance_segment_deletes(unwritten, entry, 10));
  EXPECT_TRUE(entry.meta.same_record(before));
  EXPECT_FALSE(entry.meta.deletes());

  // Operations newer than the newest document or than the target do not open it either.
  push_delete(11, "/p0");
  // Opstamp 11 is above the newest document stamp 3, so the result is none and the cursor stays on
  // 11.
  auto later = apply_deletes_to_segment(unwritten, cursor, stamps);
  ASSERT_TRUE(later) << later.error().display();
  EXPECT_FALSE(*later);
  ASSERT_TRUE(advance_segment_deletes(unwritten, entry, 10));
  EXPECT_TRUE(entry.meta.same_record(before));
  ASSERT_NE(entry.delete_cursor.current(), nullptr);
  EXPECT_EQ(entry.delete_cursor.current()->opstamp, 11u);

  // Once something is to be applied, the segment is opened and its absence reported.
  auto failed = advance_segment_deletes(unwritten, entry, 11);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), VantrelError::Kind::ReadOpen);
  EXPECT_TRUE(entry.meta.same_record(before));
  EXPECT_TRUE(del_files().empty());
}

// Tracks one entry through three commits; each call passes a segment rebuilt from the entry's
// current meta, as the header requires.
TEST_F(SegmentDeletesTest, LaterCommitsWriteAFileOnlyWhenMoreDocumentsDied) {
  auto built = build(3);
  ASSERT_TRUE(built.reader);
  SegmentEntry entry = entry_of(built.segment);
  const std::string id = built.segment.id().short_uuid_string();

  push_delete(4, path_of(1));
  ASSERT_TRUE(advance_segment_deletes(built.segment, entry, 4));
  EXPECT_EQ(del_files(), std::vector<std::string>{id + ".4.del"});
  const SegmentMeta first = entry.meta;

  // Reaching the same target again changes nothing.
  ASSERT_TRUE(advance_segment_deletes(segment_of(*index_, entry.meta), entry, 4));
  EXPECT_TRUE(entry.meta.same_record(first));

  // A delete of a document that is already gone: no new file, the meta stays.
  push_delete(5, path_of(1));
  // Document 1 dies again; after intersecting with the .4.del words, 1 is deleted against 1
  // recorded. Because 1 <= 1, the meta is reset to the segment's meta and no file is written.
  ASSERT_TRUE(advance_segment_deletes(segment_of(*index_, entry.meta), entry, 6));
  EXPECT_TRUE(entry.meta.same_record(first));
  EXPECT_EQ(del_files(), std::vector<std::string>{id + ".4.del"});
  EXPECT_FALSE(entry.delete_cursor.peek());

  // One more document: a new file named with the new target holding every deletion so far.
  push_delete(7, path_of(2));
  // Documents 1 and 2 are now deleted, 2 > 1, so a new file is written. Its single word keeps only
  // document 0 (0x01), and the .4.del file stays on disk.
  ASSERT_TRUE(advance_segment_deletes(segment_of(*index_, entry.meta), entry, 8));
  ASSERT_TRUE(entry.meta.deletes());
  EXPECT_EQ(*entry.meta.deletes(), (DeleteMeta{2, 8}));
  EXPECT_EQ(del_files(), (std::vector<std::string>{id + ".4.del", id + ".8.del"}));
  EXPECT_EQ(del_body(entry.meta), hex_bytes({0x03, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(deleted_docs(entry.meta), (std::vector<uint32_t>{1, 2}));
}

TEST_F(SegmentDeletesTest, InMemorySetIsIntersectedWithTheDeletesFile) {
  // Two words, so the intersection runs over more than one.
  auto built = build(70);
  ASSERT_TRUE(built.reader);
  SegmentEntry entry = entry_of(built.segment);
  push_delete(71, path_of(1));
  ASSERT_TRUE(advance_segment_deletes(built.segment, entry, 71));
  ASSERT_EQ(entry.meta.num_deleted_docs(), 1u);

  // A copy that knows only of document 66 in memory (as a merge's entry copy may).
  BitSet in_memory = BitSet::full(70);
  in_memory.remove(66);
  // The copy's cursor opens after the delete at 71 was pushed, so only the in-memory set and the
  // file contribute.
  SegmentEntry copy{entry.meta, std::move(in_memory), queue_.open_delete_cursor()};
  // The in-memory set (66 dead) intersected with the .71.del words (1 dead) gives 2 deleted, which
  // exceeds the recorded 1, so a file for 72 is written.
  ASSERT_TRUE(advance_segment_deletes(segment_of(*index_, copy.meta), copy, 72));
  ASSERT_TRUE(copy.meta.deletes());
  EXPECT_EQ(*copy.meta.deletes(), (DeleteMeta{2, 72}));
  EXPECT_EQ(deleted_docs(copy.meta), (std::vector<uint32_t>{1, 66}));
  // The in-memory set is kept as it was; later calls combine it with the file again.
  ASSERT_TRUE(copy.alive_bitset);
  EXPECT_EQ(copy.alive_bitset->len(), 69u);
}

// The file's document count is 64 and holds one word, so when read for 70 documents the second
// word is zero. Documents 64 to 69 are dead after the intersection, and with document 0 removed in
// memory that makes 7 deletions.
TEST_F(SegmentDeletesTest, ShortDeletesFileNeverRevivesDocumentsReadersSawDeleted) {
  auto built = build(70);
  ASSERT_TRUE(built.reader);
  // A damaged deletes file that covers only the first word: readers see documents 64 to 69 as
  // deleted although the record counts one deletion.
  const SegmentMeta damaged = built.segment.meta.with_delete_meta(1, 50);
  {
    auto writer = index_->directory().open_writer(damaged.relative_path(SegmentComponent::Delete));
    ASSERT_TRUE(writer);
    std::vector<uint8_t> body;
    // The body holds 64 as the count and one word with every bit set, with nothing for documents
    // 64 to 69.
    append_le<uint32_t>(64, body);
    append_le<uint64_t>(~uint64_t{0}, body);
    ASSERT_TRUE(writer->write_all(body));
    ASSERT_TRUE(writer->terminate());
  }
  BitSet in_memory = BitSet::full(70);
  in_memory.remove(0);
  SegmentEntry entry{damaged, std::move(in_memory), queue_.open_delete_cursor()};
  ASSERT_TRUE(advance_segment_deletes(segment_of(*index_, damaged), entry, 51));
  ASSERT_TRUE(entry.meta.deletes());
  EXPECT_EQ(*entry.meta.deletes(), (DeleteMeta{7, 51}));
  EXPECT_EQ(deleted_docs(entry.meta), (std::vector<uint32_t>{0, 64, 65, 66, 67, 68, 69}));
}

// A file already named "<id>.4.del" makes opening the new deletes file fail. The meta is left
// alone and the old contents are not overwritten.
TEST_F(SegmentDeletesTest, ExistingDeletesFileFailsWithWriteOpen) {
  auto built = build(3);
  ASSERT_TRUE(built.reader);
  SegmentEntry entry = entry_of(built.segment);
  const SegmentMeta before = entry.meta;
  // Left by a commit that died after writing it.
  dir_.write(built.segment.id().short_uuid_string() + ".4.del", "stale");
  push_delete(4, path_of(0));

  auto failed = advance_segment_deletes(built.segment, entry, 4);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), VantrelError::Kind::WriteOpen) << failed.error().display();
  EXPECT_TRUE(entry.meta.same_record(before));
  EXPECT_EQ(dir_.read(built.segment.id().short_uuid_string() + ".4.del"), "stale");
}

// A fault directory sits between the managed directory and the mmap directory, so single calls can
// be made to fail and every call is logged.
TEST(SegmentDeletesFaultTest, FileIsSyncedBeforeReturningAndWriteFailuresAreIo) {
  TempDir dir;
  ASSERT_TRUE(create_index_in_dir(dir.path(), testing::app_schema()));
  auto mmap = MmapDirectory::open(dir.path());
  ASSERT_TRUE(mmap);
  auto fault = std::make_unique<FaultDirectory>(mmap->clone_box());
  FaultDirectory* faults = fault.get();
  auto managed = ManagedDirectory::wrap(std::move(fault));
  ASSERT_TRUE(managed);
  Index index(std::move(*managed), testing::app_schema(), IndexSettings{},
              Executor::single_thread(), default_tokenizer_manager(), default_tokenizer_manager(),
              SegmentInventory::create());
  auto built = testing::build_segment(index, {doc_at("/a"), doc_at("/b")});
  ASSERT_TRUE(built.reader);
  DeleteQueue queue;
  auto weight = TermQuery(Term::from_field_text(kPath, "/a"), RecordOption::Basic)
                    .weight(ScoringMode::disabled(*index.schema()));
  ASSERT_TRUE(weight);
  // The cursor is opened before the push and copied into each entry, so every attempt sees the
  // delete at 3 afresh.
  DeleteCursor start = queue.open_delete_cursor();
  queue.push(DeleteOperation{3, std::move(*weight)});

  Opstamp target = 3;
  // The target increases after each attempt, so each attempt names a new file and a file left by a
  // failed attempt cannot turn the next open into a WriteOpen failure.
  for (auto op : {FaultDirectory::Op::Write, FaultDirectory::Op::Sync}) {
    SCOPED_TRACE(static_cast<int>(op));
    SegmentEntry entry{built.segment.meta, std::nullopt, start};
    faults->fail_nth(op, 1);
    // Making the first write or sync fail must surface as an Io error and leave the entry's meta
    // without deletes.
    auto failed = advance_segment_deletes(built.segment, entry, target++);
    faults->clear_faults();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), VantrelError::Kind::Io) << failed.error().display();
    EXPECT_FALSE(entry.meta.deletes());
  }

  SegmentEntry entry{built.segment.meta, std::nullopt, start};
  faults->clear_log();
  ASSERT_TRUE(advance_segment_deletes(built.segment, entry, target));
  const std::string name = entry.meta.relative_path(SegmentComponent::Delete);
  using Kind = FaultDirectory::LoggedCall::Kind;
  const auto log = faults->log();
  // The logged calls must show the deletes file opened for writing, then written, and finally
  // synced.
  const auto opened =
      std::find(log.begin(), log.end(), FaultDirectory::LoggedCall{Kind::OpenWrite, name, false});
  ASSERT_NE(opened, log.end());
  EXPECT_NE(std::find(opened, log.end(), FaultDirectory::LoggedCall{Kind::Write, name, false}),
            log.end());
  // The last call before returning is the file's termination.
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.back() == (FaultDirectory::LoggedCall{Kind::Sync, name, false}))
      << static_cast<int>(log.back().kind) << " " << log.back().path;
}

// The temp-store flag is cleared first so the test shows segment_with_max_doc sets it. The id
// stays the same, and a second call panics because max_doc is no longer 0.
TEST_F(SegmentDeletesTest, SegmentWithMaxDocRenewsTheMetaOnce) {
  Segment segment = new_segment(*index_);
  const SegmentId id = segment.id();
  segment.meta.set_temp_store_in_use(false);
  segment_with_max_doc(segment, 5);
  EXPECT_EQ(segment.id(), id);
  EXPECT_EQ(segment.meta.max_doc(), 5u);
  EXPECT_FALSE(segment.meta.deletes());
  EXPECT_TRUE(segment.meta.temp_store_in_use());
  EXPECT_THROW(segment_with_max_doc(segment, 6), Panic);
}

}  // namespace
}  // namespace vantrel
