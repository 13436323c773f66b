/*
 * Exercises the segment writer over real index folders: term-table sizing, creation failures,
 * memory accounting, value-kind refusal, what the built segment's postings, norms and store hold,
 * sorted-index finalization, and I/O faults injected through a FaultDirectory that fails the k-th
 * write or sync. Two tests read the fault directory's call log to see when the managed file list
 * is saved relative to the segment's files. A reader fixture builds one 70-document segment and
 * checks deletes, combined alive sets and missing or damaged files. Most tests build through
 * testing::build_segment, or new_segment_writer followed by finalize_segment.
 */
#include "engine/indexer/segment_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/directory/mmap_directory.h"
#include "engine/directory/test_temp_dir.h"
#include "engine/indexer/segment_test_support.h"
#include "engine/schema/stored_document.h"
#include "engine/schema/test_schemas.h"
#include "engine/store/store_reader.h"
#include "tests/support/fault_directory.h"

namespace vantrel {
namespace {

using folioscan::testing::FaultDirectory;
using testing::TempDir;

// Default settings unless given; the whole request is moved into create_index_in_dir.
Result<Index> make_index(const TempDir& dir, SchemaPtr schema, IndexSettings settings = {}) {
  IndexCreationRequest request;
  request.schema = std::move(schema);
  request.settings = std::move(settings);
  return create_index_in_dir(dir.path(), std::move(request));
}

// Fills the six text fields of the app schema; field 4 joins the path and "1 2 3" with a NUL byte,
// and field 5 holds the body that the reader tests search.
VantrelDocument app_doc(const std::string& body, const std::string& path) {
  VantrelDocument doc;
  doc.add_text(0, "name.txt");
  doc.add_text(1, path);
  doc.add_text(2, "/root");
  doc.add_text(3, "0");
  doc.add_text(4, path + std::string(1, '\0') + "1 2 3");
  doc.add_text(5, body);
  return doc;
}

TEST(SegmentWriterTest, TermTableSizeFollowsTheBudget) {
  struct Case {
    size_t budget;
    std::optional<size_t> slots;
  };
  // Traced: 24579/3 = 8193 and 8 × 1024 = 8192 < 8193, so 1024; 49155/3 = 16385 > 8 × 2048;
  // 12582914/3 = 4194304, equal to 8 × 2^19, so only 2^18; one more byte reaches 2^19, and larger
  // budgets stay capped there.
  for (const Case& c : std::vector<Case>{{24578, std::nullopt},
                                         {24579, 1024},
                                         {49155, 2048},
                                         {12582914, size_t{1} << 18},
                                         {12582915, size_t{1} << 19},
                                         {33554432, size_t{1} << 19},
                                         {size_t{1} << 40, size_t{1} << 19}}) {
    EXPECT_EQ(term_table_num_slots(c.budget), c.slots) << c.budget;
  }
  TempDir dir;
  auto index = make_index(dir, testing::app_schema());
  ASSERT_TRUE(index);
  // The same boundary through new_segment_writer: 24578 is refused with the invalid-argument text
  // below.
  auto refused = new_segment_writer(24578, new_segment(*index));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "An invalid argument was passed: 'per thread memory budget (=24578) is too small. "
            "Raise the memory budget or lower the number of threads.'");
  auto smallest = new_segment_writer(24579, new_segment(*index));
  ASSERT_TRUE(smallest);
  EXPECT_EQ(smallest->term_table_num_slots(), 1024u);
}

TEST(SegmentWriterTest, UnknownAnalyzerFailsCreation) {
  SchemaBuilder b;
  TextOptions text;
  // The field's indexing names a tokenizer the index does not have, so creation fails before any
  // writer exists.
  text.indexing = TextFieldIndexing{RecordOption::Basic, true, "no_such_analyzer"};
  b.add_text_field("title", text);
  TempDir dir;
  auto index = make_index(dir, std::move(b).build());
  ASSERT_TRUE(index);
  auto writer = new_segment_writer(33554432, new_segment(*index));
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().display(), "Schema error: 'Error getting tokenizer for field: title'");
}

TEST(SegmentWriterTest, MemoryUsageCountsCapacities) {
  TempDir dir;
  auto index = make_index(dir, testing::app_schema());
  ASSERT_TRUE(index);
  auto writer = new_segment_writer(33554432, new_segment(*index));
  ASSERT_TRUE(writer);
  // 2^19 slots of 8 bytes, the two arenas' first pages, the norm buffers of file_name and body,
  // and the fast-field writer's empty tables.
  const size_t fresh = writer->mem_usage();
  // 2^22 bytes for 2^19 slots of 8 bytes at a 32 MiB budget, plus the two arenas' first MiB each;
  // under 16 MiB overall.
  EXPECT_GE(fresh, (size_t{1} << 22) + 2 * (size_t{1} << 20) + 2000);
  EXPECT_LT(fresh, 16u << 20);
  std::string distinct;
  // 60000 distinct tokens "t0" to "t59999" in one body push the memory more than a MiB past the
  // fresh figure.
  for (int i = 0; i < 60000; ++i) distinct.append(1, 't').append(std::to_string(i)).append(1, ' ');
  ASSERT_TRUE(writer->add_document({1, app_doc(distinct, "/a")}));
  EXPECT_GT(writer->mem_usage(), fresh + (1u << 20));
}

TEST(SegmentWriterTest, WrongValueKindRefusesTheDocumentWithoutRecording) {
  SchemaBuilder b;
  // Field 0 is an indexed u64 "count", field 1 a stored text "title", field 2 a JSON field
  // "attrs".
  b.add_field({"count", FieldType::u64({true, true, false, true, false})});
  b.add_text_field("title", stored_text_options(text_options_preset()));
  JsonObjectOptions json;
  json.indexing = TextFieldIndexing{};
  b.add_field({"attrs", FieldType::json_object(json)});
  TempDir dir;
  auto index = make_index(dir, std::move(b).build());
  ASSERT_TRUE(index);
  auto writer = new_segment_writer(33554432, new_segment(*index));
  ASSERT_TRUE(writer);

  // The valid title is added first, yet the whole document is refused, since kinds are checked
  // before anything is recorded.
  VantrelDocument wrong_number;
  wrong_number.add_text(1, "kept out");
  wrong_number.add_text(0, "seven");
  auto refused = writer->add_document({1, wrong_number});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Schema error: 'Expected a U64 for field \"count\"'");

  VantrelDocument not_object;
  not_object.add_field_value(2, OwnedValue::u64(1));
  // A u64 where the JSON field expects an object is refused with its own text; max_doc stays 0
  // after both refusals.
  auto refused_json = writer->add_document({2, not_object});
  ASSERT_FALSE(refused_json);
  EXPECT_EQ(refused_json.error().display(), "Schema error: 'Expected a Json for field \"attrs\"'");
  EXPECT_EQ(writer->max_doc(), 0u);

  VantrelDocument good;
  good.add_field_value(0, OwnedValue::u64(7));
  // The number in the text field passes the check and is skipped when indexing.
  good.add_field_value(1, OwnedValue::u64(3));  // a number in a text field is skipped
  good.add_text(1, "accepted");
  ASSERT_TRUE(writer->add_document({3, good}));
  auto opstamps = finalize_segment(std::move(*writer));
  ASSERT_TRUE(opstamps);
  // Only the accepted document's opstamp 3 comes back.
  EXPECT_EQ(*opstamps, std::vector<Opstamp>{3});
}

// Postings of one term in a small segment, as (doc, term frequency, positions).
struct Posting {
  DocId doc;
  uint32_t tf;
  std::vector<uint32_t> positions;
  friend bool operator==(const Posting&, const Posting&) = default;
};
// Returns an empty list after recording a failure, and also when the term has no postings.
std::vector<Posting> read_all(const SegmentReader& reader, const Term& term) {
  std::vector<Posting> out;
  auto inverted = reader.inverted_index(term.field());
  EXPECT_TRUE(inverted);
  if (!inverted) return out;
  auto postings = (*inverted)->read_postings(term, RecordOption::WithFreqsAndPositions);
  EXPECT_TRUE(postings);
  if (!postings || !*postings) return out;
  // Walks the doc set until DOCSET_END, copying each document's frequency and positions.
  for (DocId d = (*postings)->doc(); d != DOCSET_END; d = (*postings)->advance()) {
    Posting p{d, (*postings)->term_freq(), {}};
    (*postings)->positions(p.positions);
    out.push_back(p);
  }
  return out;
}

TEST(SegmentWriterTest, ValuesAreIndexedByFieldAndStoredInDocumentOrder) {
  SchemaBuilder b;
  // Field 0 is stored text, field 1 a date indexed at seconds, field 2 a u64 that is stored but
  // not indexed.
  b.add_text_field("a", stored_text_options(text_options_preset()));  // 0
  b.add_field({"when", FieldType::date({true, false, false, true, DatePrecision::Seconds})});
  b.add_field({"hidden", FieldType::u64({false, false, false, true, false})});  // 2
  TempDir dir;
  auto index = make_index(dir, std::move(b).build());
  ASSERT_TRUE(index);

  // Values of fields 0, 1, 0 and 2 interleave: indexing groups them by field, while the store
  // keeps them as added.
  VantrelDocument doc;
  doc.add_text(0, "x y");
  doc.add_field_value(1, OwnedValue::date(DateTime{1'900'000'000}));
  doc.add_text(0, "y z");
  doc.add_field_value(2, OwnedValue::u64(99));
  VantrelDocument negative;
  negative.add_field_value(1, OwnedValue::date(DateTime{-1'900'000'000}));
  // Three documents: doc, negative with only a date, and an empty one.
  auto built = testing::build_segment(*index, {doc, negative, VantrelDocument()});
  ASSERT_TRUE(built.reader);
  const SegmentReader& reader = *built.reader;

  // The second value continues one position past the first's end.
  EXPECT_EQ(read_all(reader, Term::from_field_text(0, "y")),
            (std::vector<Posting>{{0, 2, {1, 3}}}));
  EXPECT_EQ(read_all(reader, Term::from_field_text(0, "z")), (std::vector<Posting>{{0, 1, {4}}}));
  auto norms = reader.get_fieldnorms_reader(0);
  ASSERT_TRUE(norms);
  EXPECT_EQ(norms->fieldnorm(0), 4u);
  // Document 1 has no field-0 value, so its norm is 0.
  EXPECT_EQ(norms->fieldnorm(1), 0u);

  // Dates are indexed at whole seconds, truncated toward zero.
  EXPECT_EQ(read_all(reader, Term::from_field_date(1, DateTime{1'000'000'000})).size(), 1u);
  // 1.9 s and -1.9 s are found under 1 s and -1 s.
  EXPECT_EQ(read_all(reader, Term::from_field_date(1, DateTime{-1'000'000'000})).size(), 1u);

  // A stored field that is not indexed has no terms and no norms.
  auto hidden = reader.inverted_index(2);
  ASSERT_TRUE(hidden);
  EXPECT_EQ((*hidden)->terms().num_terms(), 0u);
  EXPECT_FALSE(reader.get_fieldnorms_reader(2));

  // Reads document 0 back from the store to check the entry order.
  auto store = StoreReader::open(reader.store_file(), 0);
  ASSERT_TRUE(store);
  auto bytes = store->read_stored_doc_bytes(0);
  ASSERT_TRUE(bytes);
  auto stored = deserialize_stored_document(bytes->span());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->len(), 4u);
  EXPECT_EQ(stored->entries()[0].field, 0u);
  EXPECT_EQ(stored->entries()[1].field, 1u);
  EXPECT_EQ(stored->entries()[2].field, 0u);
  EXPECT_EQ(stored->entries()[3].value, OwnedValue::u64(99));
}

TEST(SegmentWriterTest, SegmentWithoutTermsHasEmptyInvertedIndexFiles) {
  SchemaBuilder b;
  b.add_text_field("a", stored_text_options(text_options_preset()));
  TempDir dir;
  auto index = make_index(dir, std::move(b).build());
  ASSERT_TRUE(index);
  VantrelDocument doc;
  // An empty string yields no tokens, so no field gets a term dictionary, postings or positions
  // section; the norms still cover both documents.
  doc.add_text(0, "");
  auto built = testing::build_segment(*index, {doc, doc});
  ASSERT_TRUE(built.reader);
  EXPECT_EQ(built.reader->termdict_composite().num_sections(), 0u);
  EXPECT_EQ(built.reader->postings_composite().num_sections(), 0u);
  EXPECT_EQ(built.reader->positions_composite().num_sections(), 0u);
  auto norms = built.reader->get_fieldnorms_reader(0);
  ASSERT_TRUE(norms);
  EXPECT_EQ(norms->num_docs(), 2u);
}

TEST(SegmentWriterTest, SortFieldMissingFromTheSchemaFailsFinalization) {
  SchemaBuilder b;
  b.add_field({"rank", FieldType::u64({true, false, true, true, false})});
  auto schema = std::move(b).build();
  TempDir dir;
  auto created = make_index(dir, schema);
  ASSERT_TRUE(created);
  // The sort field "gone" is not in the schema; the Index below is built directly from the created
  // directory with these settings.
  IndexSettings settings;
  settings.sort_by_field = IndexSortByField{"gone", SortOrder::Asc};
  Index index(created->directory(), schema, settings, Executor::single_thread(),
              default_tokenizer_manager(), default_tokenizer_manager(), created->inventory());
  Segment segment = new_segment(index);
  auto writer = new_segment_writer(33554432, segment);
  ASSERT_TRUE(writer);
  // A sorted index's fresh segment writes a temporary store first; the final store file is not
  // there yet.
  EXPECT_TRUE(std::filesystem::exists(dir / segment.relative_path(SegmentComponent::TempStore)));
  EXPECT_FALSE(std::filesystem::exists(dir / segment.relative_path(SegmentComponent::Store)));
  VantrelDocument doc;
  doc.add_field_value(0, OwnedValue::u64(1));
  ASSERT_TRUE(writer->add_document({1, doc}));
  auto finalized = finalize_segment(std::move(*writer));
  // The missing sort field is found only at finalization, as an invalid-argument error.
  ASSERT_FALSE(finalized);
  EXPECT_EQ(finalized.error().display(),
            "An invalid argument was passed: 'field to sort index by not found: \"gone\"'");

  // A merge output of a sorted index writes ".store" directly.
  Segment merged = new_segment(index);
  // true marks a merge output, which for a sorted index opens ".store" and no temporary store.
  auto serializer = open_segment_serializer(merged, true);
  ASSERT_TRUE(serializer);
  EXPECT_TRUE(std::filesystem::exists(dir / merged.relative_path(SegmentComponent::Store)));
  EXPECT_FALSE(std::filesystem::exists(dir / merged.relative_path(SegmentComponent::TempStore)));
}

// Every write or sync that fails while a segment is finalized makes finalization fail with an
// error; once the faults stop, the same documents give a readable segment.
TEST(SegmentWriterTest, FaultsDuringFinalizationAreReported) {
  TempDir dir;
  {
    // The block drops the created index before the folder is reopened through the fault directory.
    auto created = make_index(dir, testing::app_schema());
    ASSERT_TRUE(created);
  }
  auto mmap = MmapDirectory::open(dir.path());
  ASSERT_TRUE(mmap);
  auto fault = std::make_unique<FaultDirectory>(mmap->clone_box());
  // A raw pointer is kept for counting and arming faults after ownership moves into the managed
  // directory.
  FaultDirectory* faults = fault.get();
  auto managed = ManagedDirectory::wrap(std::move(fault));
  ASSERT_TRUE(managed);
  Index index(std::move(*managed), testing::app_schema(), IndexSettings{},
              Executor::single_thread(), default_tokenizer_manager(), default_tokenizer_manager(),
              SegmentInventory::create());
  std::vector<VantrelDocument> docs;
  for (int i = 0; i < 150; ++i) {
    // 150 documents with varied bodies and paths, so finalization writes and syncs several times.
    docs.push_back(app_doc(
        "alpha beta gamma " + std::to_string(i % 17) + " delta " + std::string(30, 'e' + i % 5),
        "/p" + std::to_string(i)));
  }
  auto fill = [&]() -> std::optional<SegmentWriter> {
    // 1 << 20 bytes: a third is 349525, so the table has 2^15 slots, since 8 × 2^16 = 524288 is
    // too many.
    auto writer = new_segment_writer(1 << 20, new_segment(index));
    if (!writer) return std::nullopt;
    for (size_t i = 0; i < docs.size(); ++i) {
      // Opstamps 1 to 150 in order; any refusal makes fill return nothing.
      if (!writer->add_document({i + 1, docs[i]})) return std::nullopt;
    }
    return std::move(*writer);
  };

  for (auto op : {FaultDirectory::Op::Write, FaultDirectory::Op::Sync}) {
    // Count the calls one finalization makes.
    auto writer = fill();
    ASSERT_TRUE(writer);
    // A clean run counts this op's calls; k then fails each of them in turn, first to last.
    const uint64_t before = faults->count(op);
    ASSERT_TRUE(finalize_segment(std::move(*writer)));
    const uint64_t calls = faults->count(op) - before;
    ASSERT_GT(calls, 0u);
    for (uint64_t k = 1; k <= calls; ++k) {
      auto w = fill();
      ASSERT_TRUE(w);
      // Only the k-th call of this op fails; clear_faults right after keeps the next fill clean.
      faults->fail_nth(op, k);
      auto r = finalize_segment(std::move(*w));
      faults->clear_faults();
      EXPECT_FALSE(r) << "call " << k << " of " << calls;
      if (!r) {
        // Each failure must come back as an Io error rather than a success.
        EXPECT_EQ(r.error().kind(), VantrelError::Kind::Io) << r.error().display();
      }
    }
  }
  // With the faults cleared, the same documents build a readable 150-document segment.
  auto built = testing::build_segment(index, docs);
  ASSERT_TRUE(built.reader);
  EXPECT_EQ(built.reader->num_docs(), docs.size());
}

// An index over `dir` whose directory calls go through a fault directory, for op-log checks.
struct LoggedIndex {
  FaultDirectory* faults = nullptr;
  std::optional<Index> index;
};

// Any failure leaves faults null or index empty, and callers check index.
LoggedIndex logged_index(const TempDir& dir, SchemaPtr schema, IndexSettings settings = {}) {
  LoggedIndex logged;
  {
    // The created index is dropped at the end of the block; the reopened one goes through the
    // fault directory with a new inventory.
    auto created = make_index(dir, schema, settings);
    if (!created) return logged;
  }
  auto mmap = MmapDirectory::open(dir.path());
  if (!mmap) return logged;
  auto fault = std::make_unique<FaultDirectory>(mmap->clone_box());
  logged.faults = fault.get();
  auto managed = ManagedDirectory::wrap(std::move(fault));
  if (!managed) return logged;
  logged.index.emplace(std::move(*managed), std::move(schema), std::move(settings),
                       Executor::single_thread(), default_tokenizer_manager(),
                       default_tokenizer_manager(), SegmentInventory::create());
  return logged;
}

// A segment's files are all listed in ".managed.json" by one save, made before the first of them
// is created; finalization (which writes a sorted segment's final store) saves nothing more.
TEST(SegmentWriterTest, CreatingASegmentSavesTheManagedListOnce) {
  SchemaBuilder b;
  b.add_field({"rank", FieldType::u64({true, false, true, true, false})});
  b.add_text_field("body", stored_text_options(text_options_preset()));
  auto schema = std::move(b).build();
  IndexSettings sorted;
  sorted.sort_by_field = IndexSortByField{"rank", SortOrder::Desc};
  struct Case {
    const char* name;
    IndexSettings settings;
    size_t files;
  };
  // The unsorted segment opens 6 files, the sorted one 7, its temporary store added.
  for (const Case& c : {Case{"unsorted", IndexSettings{}, 6}, Case{"sorted", sorted, 7}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto logged = logged_index(dir, schema, c.settings);
    ASSERT_TRUE(logged.index);
    // Clears the creation's calls so the log holds only this segment's.
    logged.faults->clear_log();
    Segment segment = new_segment(*logged.index);
    auto writer = new_segment_writer(1 << 20, segment);
    ASSERT_TRUE(writer);
    for (uint64_t i = 0; i < 40; ++i) {
      VantrelDocument doc;
      // i * 7 % 11 scatters the sort values so the sorted case has an order to apply.
      doc.add_field_value(0, OwnedValue::u64(i * 7 % 11));
      doc.add_text(1, "word" + std::to_string(i % 5));
      ASSERT_TRUE(writer->add_document({i + 1, doc}));
    }
    ASSERT_TRUE(finalize_segment(std::move(*writer)));

    using Call = FaultDirectory::LoggedCall;
    const auto log = logged.faults->log();
    std::vector<size_t> saves;
    std::vector<std::string> opened;
    size_t first_open = log.size();
    for (size_t i = 0; i < log.size(); ++i) {
      // Records each atomic write of the managed list, each file opened for writing and the
      // earliest such open.
      if (log[i].kind == Call::Kind::AtomicWrite && log[i].path == kManagedFilePath) {
        saves.push_back(i);
      }
      if (log[i].kind == Call::Kind::OpenWrite) {
        opened.push_back(log[i].path);
        first_open = std::min(first_open, i);
      }
    }
    ASSERT_EQ(saves.size(), 1u);
    // The single save precedes the first open, so each created file is already listed when it
    // appears.
    EXPECT_LT(saves[0], first_open);
    EXPECT_EQ(opened.size(), c.files);
    const auto listed = logged.index->directory().managed_paths();
    for (const auto& path : opened) {
      // binary_search needs managed_paths in ascending order.
      EXPECT_TRUE(std::binary_search(listed.begin(), listed.end(), path)) << path;
    }
    // A second segment of the same index lists its own names: one more save.
    logged.faults->clear_log();
    // The log was cleared just before, so it holds only this writer's calls.
    auto second = new_segment_writer(1 << 20, new_segment(*logged.index));
    ASSERT_TRUE(second);
    size_t second_saves = 0;
    for (const auto& call : logged.faults->log()) {
      second_saves += call.kind == Call::Kind::AtomicWrite && call.path == kManagedFilePath;
    }
    EXPECT_EQ(second_saves, 1u);
  }
}

// A stop after the list was saved but before any of the segment's files exists leaves an index
// that opens; collection passes over the missing files and drops their names from the list.
TEST(SegmentWriterTest, StopAfterListingTheSegmentLeavesCollectableNames) {
  TempDir dir;
  auto logged = logged_index(dir, testing::app_schema());
  ASSERT_TRUE(logged.index);
  struct Stop {};
  // The hook throws on the first OpenWrite, which comes after the managed list was saved.
  logged.faults->set_call_hook([](uint64_t, const FaultDirectory::LoggedCall& call) {
    if (call.kind == FaultDirectory::LoggedCall::Kind::OpenWrite) throw Stop{};
  });
  Segment segment = new_segment(*logged.index);
  // The exception unwinds out of new_segment_writer; the hook is then removed and the index
  // dropped.
  EXPECT_THROW((void)new_segment_writer(1 << 20, segment), Stop);
  logged.faults->set_call_hook({});
  logged.index.reset();

  // The six components whose names the save listed; none of them was created.
  const std::vector<SegmentComponent> components = {
      SegmentComponent::Store, SegmentComponent::FastFields, SegmentComponent::FieldNorms,
      SegmentComponent::Terms, SegmentComponent::Postings,   SegmentComponent::Positions};
  auto reopened = open_index_in_dir(dir.path());
  ASSERT_TRUE(reopened) << reopened.error().display();
  const auto listed = reopened->directory().managed_paths();
  for (SegmentComponent component : components) {
    const std::string path = segment.relative_path(component);
    EXPECT_TRUE(std::binary_search(listed.begin(), listed.end(), path)) << path;
    EXPECT_FALSE(std::filesystem::exists(dir / path)) << path;
  }
  // Collection removes all six listed names without a failure even though no file exists.
  auto report = garbage_collect_files(*reopened);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_TRUE(report->failed_paths.empty());
  EXPECT_EQ(report->deleted_paths.size(), components.size());

  auto again = open_index_in_dir(dir.path());
  ASSERT_TRUE(again);
  for (const auto& path : again->directory().managed_paths()) {
    // After collection no managed name carries the segment's short id.
    EXPECT_EQ(path.find(segment.id().short_uuid_string()), std::string::npos) << path;
  }
}

// The segment reader: deletes, custom alive sets and a missing positions file.
class SegmentReaderTest : public ::testing::Test {
 protected:
  // 70 documents with bodies "word0", "word1" and "word2" in turn, all sharing the path "/p".
  void SetUp() override {
    auto index = make_index(dir_, testing::app_schema());
    ASSERT_TRUE(index);
    index_.emplace(std::move(*index));
    std::vector<VantrelDocument> docs;
    for (int i = 0; i < 70; ++i) docs.push_back(app_doc("word" + std::to_string(i % 3), "/p"));
    built_opt_.emplace(testing::build_segment(*index_, docs));
    ASSERT_TRUE(built().reader);
  }

  // The built segment as seen by a freshly opened index (no file mapped yet).
  Segment reopened() {
    // A freshly opened index, so the segment's files are read from disk anew.
    auto index = open_index_in_dir(dir_.path());
    EXPECT_TRUE(index);
    return segment_of(*index, built().segment.meta);
  }

  // The segment with deletes at `opstamp` whose file holds `alive`.
  Segment with_deletes(const AliveBitSet& alive, uint32_t num_deleted, uint64_t opstamp) {
    // The meta records num_deleted and opstamp; the file holds the serialized alive set, finished
    // with terminate.
    Segment s = segment_of(*index_, built().segment.meta.with_delete_meta(num_deleted, opstamp));
    auto out = s.open_write(SegmentComponent::Delete);
    EXPECT_TRUE(out);
    const auto bytes = alive.serialize();
    EXPECT_TRUE(out->write_all(bytes));
    EXPECT_TRUE(out->terminate());
    return s;
  }

  TempDir dir_;
  std::optional<Index> index_;
  std::optional<testing::BuiltSegment> built_opt_;
  testing::BuiltSegment& built() { return *built_opt_; }
};

TEST_F(SegmentReaderTest, SegmentWithoutDeletesHasEveryDocumentAlive) {
  EXPECT_EQ(built().reader->max_doc(), 70u);
  EXPECT_EQ(built().reader->num_docs(), 70u);
  EXPECT_FALSE(built().reader->alive_bitset());
  EXPECT_FALSE(built().reader->is_deleted(69));
  EXPECT_FALSE(built().reader->delete_opstamp());
}

TEST_F(SegmentReaderTest, OwnAndCustomAliveSetsCombine) {
  // Own deletes 1 and 2 at opstamp 9: 70 − 2 = 68 live.
  BitSet own = BitSet::full(70);
  own.remove(1);
  own.remove(2);
  Segment s = with_deletes(AliveBitSet::from_bitset(own), 2, 9);
  auto reader = open_segment_reader(s);
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_EQ((*reader)->num_docs(), 68u);
  EXPECT_TRUE((*reader)->is_deleted(1));
  EXPECT_EQ((*reader)->delete_opstamp(), std::optional<uint64_t>(9));

  BitSet custom = BitSet::full(70);
  custom.remove(2);
  custom.remove(69);
  // The custom set removes 2 and 69; combined with the own set, 1, 2 and 69 are deleted, so 67
  // live.
  auto combined = open_segment_reader(s, AliveBitSet::from_bitset(custom));
  ASSERT_TRUE(combined);
  EXPECT_EQ((*combined)->num_docs(), 67u);
  for (uint32_t d : {1u, 2u, 69u}) EXPECT_TRUE((*combined)->is_deleted(d)) << d;
  EXPECT_FALSE((*combined)->is_deleted(0));

  // On the segment without deletes only the custom set applies: 68 live.
  auto custom_only = open_segment_reader(built().segment, AliveBitSet::from_bitset(custom));
  ASSERT_TRUE(custom_only);
  EXPECT_EQ((*custom_only)->num_docs(), 68u);
}

TEST_F(SegmentReaderTest, DeleteRecordWithoutDeletedDocumentsOpensNoFile) {
  // No ".del" file exists at all: a record of 0 deleted documents must not look for one.
  Segment s = segment_of(*index_, built().segment.meta.with_delete_meta(0, 4));
  auto reader = open_segment_reader(s);
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_FALSE((*reader)->alive_bitset());
  EXPECT_EQ((*reader)->num_docs(), 70u);
}

TEST_F(SegmentReaderTest, DamagedDeletesFileFailsTheOpen) {
  Segment s = segment_of(*index_, built().segment.meta.with_delete_meta(1, 5));
  auto out = s.open_write(SegmentComponent::Delete);
  ASSERT_TRUE(out);
  // A short byte sequence that the reader rejects as corrupted.
  const std::vector<uint8_t> bytes = {70, 0, 0, 0, 0xFF, 0xFF};
  ASSERT_TRUE(out->write_all(bytes));
  ASSERT_TRUE(out->terminate());
  auto reader = open_segment_reader(s);
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().kind(), VantrelError::Kind::DataCorrupted);
}

TEST_F(SegmentReaderTest, MissingPositionsFileOpensWithoutPositionSections) {
  // With the positions file removed the reader still opens with no positions sections, but asking
  // for field 5's inverted index then fails with DataCorrupted.
  std::filesystem::remove(dir_ / built().segment.relative_path(SegmentComponent::Positions));
  auto reader = open_segment_reader(reopened());
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_EQ((*reader)->positions_composite().num_sections(), 0u);
  auto body = (*reader)->inverted_index(5);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), VantrelError::Kind::DataCorrupted);
}

TEST_F(SegmentReaderTest, MissingRequiredFileFailsTheOpen) {
  // Each required file is renamed away, the open must fail with ReadOpen, and then the file is
  // restored.
  for (auto component :
       {SegmentComponent::Terms, SegmentComponent::Store, SegmentComponent::Postings,
        SegmentComponent::FastFields, SegmentComponent::FieldNorms}) {
    const auto path = dir_ / built().segment.relative_path(component);
    const auto saved = path.string() + ".saved";
    std::filesystem::rename(path, saved);
    auto reader = open_segment_reader(reopened());
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind(), VantrelError::Kind::ReadOpen);
    std::filesystem::rename(saved, path);
  }
  // The final open shows every file was put back.
  EXPECT_TRUE(open_segment_reader(reopened()));
}

TEST_F(SegmentReaderTest, InvertedIndexReadersAreCachedPerField) {
  auto first = built().reader->inverted_index(5);
  auto second = built().reader->inverted_index(5);
  ASSERT_TRUE(first && second);
  // The same pointer from both calls shows the per-field cache.
  EXPECT_EQ(first->get(), second->get());
  // i % 3 == 1 for i = 1, 4, ..., 67: 23 documents hold "word1".
  EXPECT_EQ(read_all(*built().reader, Term::from_field_text(5, "word1")).size(), 23u);
}

}  // namespace
}  // namespace vantrel
