/*
 * Checks the meta file's write and read paths from end to end. A new index must write a file equal
 * to a stored golden copy, and every member must round-trip in an exact pretty layout. Lenient
 * input (defaults left out, unknown members, array forms, upper-case ids) must parse and come back
 * normalised on the next write, while malformed input must fail as data corruption that carries
 * the reader's message. Further tests check that segments are registered only after a whole parse
 * succeeds and in file order, and that write_meta_file leaves the old file in place when a sync or
 * the rename fails.
 */
#include "engine/index/index_meta.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/directory/managed_directory.h"
#include "engine/directory/mmap_directory.h"
#include "engine/directory/test_temp_dir.h"
#include "engine/index/index.h"
#include "engine/schema/test_schemas.h"
#include "tests/support/fault_directory.h"

namespace vantrel {
namespace {

using folioscan::testing::FaultDirectory;
using testing::app_schema;
using testing::TempDir;

// Finds the testdata folder beside this source file through __FILE__ and reads it in binary mode,
// so line feeds are compared byte for byte. A missing file fails the test but still returns an
// empty string.
std::string golden(const char* name) {
  auto path = std::filesystem::path(__FILE__).parent_path() / "testdata" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A meta file holding `members` (text placed after the schema member) around the test schema.
std::string meta_with(std::string_view before_schema, std::string_view after_schema = "") {
  // Places the first text before the schema and opstamp members and the second after them, so
  // callers supply their own separators; for example `"segments": [], ` gives {"segments": [],
  // "schema": [], "opstamp": 3}.
  return "{" + std::string(before_schema) + "\"schema\": [], \"opstamp\": 3" +
         std::string(after_schema) + "}";
}

// Uses a fresh inventory on each call, so the records one case registers never count in another.
Result<IndexMeta> parse(std::string_view text) {
  return parse_index_meta(text, SegmentInventory::create());
}

// Builds an id from 16 bytes that all equal `fill`; 0xab is written as
// abababab-abab-abab-abab-abababababab.
SegmentId id_of(uint8_t fill) {
  std::array<uint8_t, 16> b{};
  b.fill(fill);
  return SegmentId(b);
}

TEST(IndexMetaFile, NewIndexWritesTheGoldenFileAndReadsItBack) {
  TempDir tmp;
  auto index = create_index_in_dir(tmp.path(), app_schema());
  ASSERT_TRUE(index) << index.error().display();
  // The managed list of a new index names only the meta file and ends with one line feed.
  EXPECT_EQ(tmp.read("meta.json"), golden("new_index_meta.json"));
  EXPECT_EQ(tmp.read(".managed.json"), "[\"meta.json\"]\n");

  auto opened = open_index_in_dir(tmp.path());
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(*opened->schema(), *app_schema());
  EXPECT_EQ(opened->settings(), IndexSettings{});
  // A new index has no segments, an opstamp of 0 and no payload member.
  auto meta = load_full_index_meta(*opened);
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->segments.empty());
  EXPECT_EQ(meta->opstamp, 0u);
  EXPECT_FALSE(meta->payload);
}

TEST(IndexMetaFile, EveryMemberRoundTripsInItsWrittenLayout) {
  auto inventory = SegmentInventory::create();
  IndexMeta meta;
  // Every setting differs from its default, so a reader that fell back to defaults would show up
  // in the comparison.
  meta.index_settings.sort_by_field = IndexSortByField{"file_stamp", SortOrder::Desc};
  meta.index_settings.docstore_compression = Compressor::None;
  meta.index_settings.docstore_compress_dedicated_thread = false;
  meta.index_settings.docstore_blocksize = 100;
  // The second segment carries the largest u32 max_doc and the largest u64 delete opstamp, so both
  // extremes must survive the text form exactly.
  meta.segments.push_back(track_segment_meta(inventory, id_of(0xab), 7, std::nullopt, true));
  meta.segments.push_back(track_segment_meta(inventory, id_of(0x01), 4294967295u,
                                             DeleteMeta{2, 18446744073709551615u}, false));
  SchemaBuilder empty;
  meta.schema = std::move(empty).build();
  meta.opstamp = 42;
  meta.payload = "a \"payload\"\n\x01 é";

  const std::string text = index_meta_file_content(meta);
  // Members appear in declaration order with a two-space indent, an absent deletes is written as
  // an explicit null, and the file ends with one line feed.
  EXPECT_EQ(text, R"({
  "index_settings": {
    "sort_by_field": {
      "field": "file_stamp",
      "order": "Desc"
    },
    "docstore_compression": "none",
    "docstore_compress_dedicated_thread": false,
    "docstore_blocksize": 100
  },
  "segments": [
    {
      "segment_id": "abababab-abab-abab-abab-abababababab",
      "max_doc": 7,
      "deletes": null
    },
    {
      "segment_id": "01010101-0101-0101-0101-010101010101",
      "max_doc": 4294967295,
      "deletes": {
        "num_deleted_docs": 2,
        "opstamp": 18446744073709551615
      }
    }
  ],
  "schema": [],
  "opstamp": 42,
  "payload": "a \"payload\"\n\u0001 é"
}
)");
  auto back = parse(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->index_settings, meta.index_settings);
  ASSERT_EQ(back->segments.size(), 2u);
  EXPECT_EQ(back->segments[1].id(), id_of(0x01));
  EXPECT_EQ(back->segments[1].deletes(), (DeleteMeta{2, 18446744073709551615u}));
  // The text above has no member for this flag, so the true that was written cannot come back.
  EXPECT_FALSE(back->segments[0].temp_store_in_use());  // cleared in metas read from the file
  EXPECT_EQ(back->payload, meta.payload);
  // Writing the parsed record again reproduces the text byte for byte.
  EXPECT_EQ(index_meta_file_content(*back), text);
}

TEST(IndexMetaFile, LenientReadingNormalisesOnTheNextWrite) {
  struct Case {
    std::string text;
    std::string rewritten_contains;  // a piece the next write holds
  };
  // An upper-case id without dashes, which the rewrite turns into the lower-case dashed form.
  const std::string seg = "\"segment_id\": \"ABABABABABABABABABABABABABABABAB\", \"max_doc\": 1";
  // Cases in order: absent settings take their defaults; a partial settings object has compression
  // filled in and an absent sort_by_field left out; an entry without deletes gains deletes null;
  // unknown members anywhere, and a null payload, are dropped; a segment given as [id, max_doc,
  // [deleted, opstamp]] becomes an object; the whole record may be a five-element array whose
  // settings array may be short; trailing whitespace, including \r and \t, is accepted;
  // sort_by_field may be a [field, order] array.
  const std::vector<Case> cases = {
      {meta_with("\"segments\": [], "),
       "\"docstore_compression\": \"lz4\",\n    "
       "\"docstore_blocksize\": 16384\n"},
      {meta_with("\"index_settings\": {\"docstore_compress_dedicated_thread\": true}, "
                 "\"segments\": [], "),
       "\"index_settings\": {\n    \"docstore_compression\": \"lz4\",\n"},
      {meta_with("\"segments\": [{" + seg + "}], "),
       "\"segment_id\": \"abababab-abab-abab-abab-abababababab\",\n      \"max_doc\": 1,\n      "
       "\"deletes\": null\n"},
      {meta_with("\"segments\": [{\"deletes\": null, \"x\": {\"y\": [1]}, " + seg + "}], ",
                 ", \"payload\": null, \"extra\": 1"),
       "\"opstamp\": 3\n}\n"},
      {meta_with("\"segments\": [[\"abababab-abab-abab-abab-abababababab\", 1, [3, 9]]], "),
       "\"deletes\": {\n        \"num_deleted_docs\": 3,\n        \"opstamp\": 9\n      }"},
      {"[[], [null], [], 3, null]", "\"segments\": [],"},
      {"[[], [null, \"none\"], [], 3, \"p\"]\n\n \t\r\n", "\"payload\": \"p\""},
      {meta_with("\"segments\": [], \"index_settings\": {\"sort_by_field\": [\"f\", \"Asc\"]}, "),
       "\"sort_by_field\": {\n      \"field\": \"f\",\n      \"order\": \"Asc\"\n    },"},
  };
  for (const auto& c : cases) {
    auto meta = parse(c.text);
    ASSERT_TRUE(meta) << c.text << "\n" << meta.error().display();
    const std::string rewritten = index_meta_file_content(*meta);
    EXPECT_NE(rewritten.find(c.rewritten_contains), std::string::npos) << c.text << "\n"
                                                                       << rewritten;
    // Unknown members are dropped rather than carried through to the next write.
    EXPECT_EQ(rewritten.find("extra"), std::string::npos);
    // The dedicated-thread flag is written only when false, as the round trip above shows, so a
    // true read in never reappears.
    EXPECT_EQ(rewritten.find("dedicated_thread\": true"), std::string::npos);
  }
}

TEST(IndexMetaFile, UnreadableFilesGiveTheReadersMessage) {
  struct Case {
    std::string text;
    std::string message;  // the reader's message inside the comment
  };
  // A well-formed id, so each case fails only on the member it names.
  const std::string seg = "\"segment_id\": \"abababab-abab-abab-abab-abababababab\"";
  // index_settings may be absent, but segments, schema and opstamp may not. max_doc above the u32
  // range, a negative or floating-point opstamp, text after the object, a top-level array of the
  // wrong length, an empty settings array and a malformed id are all refused.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value"},
      {"{\"schema\": [], \"opstamp\": 3}", "missing field `segments`"},
      {"{\"segments\": [], \"opstamp\": 3}", "missing field `schema`"},
      {"{\"segments\": [], \"schema\": []}", "missing field `opstamp`"},
      {meta_with("\"segments\": [], \"segments\": [], "), "duplicate field `segments`"},
      {meta_with("\"segments\": [], \"index_settings\": {\"docstore_compression\": \"zstd\"}, "),
       "unsupported variant `zstd`, please enable Vantrel's `zstd-compression` feature"},
      {meta_with("\"segments\": [], \"index_settings\": {\"docstore_compression\": \"gzip\"}, "),
       "unknown variant `gzip`, expected `none` or `lz4`"},
      {meta_with("\"segments\": [], \"index_settings\": {\"sort_by_field\": {\"field\": \"f\", "
                 "\"order\": \"Up\"}}, "),
       "unknown variant `Up`, expected `Asc` or `Desc`"},
      {meta_with("\"segments\": [], \"index_settings\": {\"sort_by_field\": {\"field\": \"f\"}}, "),
       "missing field `order`"},
      {meta_with("\"segments\": [], \"index_settings\": 5, "),
       "invalid type: integer `5`, expected struct IndexSettings"},
      {"\"x\"", "invalid type: string \\\"x\\\", expected struct UntrackedIndexMeta"},
      {meta_with("\"segments\": [{" + seg + "}], "), "missing field `max_doc`"},
      {meta_with("\"segments\": [{" + seg + ", \"max_doc\": 4294967296}], "),
       "invalid value: integer `4294967296`, expected u32"},
      {meta_with("\"segments\": [{" + seg + ", \"max_doc\": 1, \"deletes\": {\"opstamp\": 1}}], "),
       "missing field `num_deleted_docs`"},
      {"{\"segments\": [], \"schema\": [], \"opstamp\": -1}",
       "invalid value: integer `-1`, expected u64"},
      {"{\"segments\": [], \"schema\": [], \"opstamp\": 1.0}",
       "invalid type: floating point `1.0`, expected u64"},
      {"{\"segments\": [], \"schema\": [], \"opstamp\": 1} x", "trailing characters"},
      {"[[], [null]]", "invalid length 2, expected struct UntrackedIndexMeta with 5 elements"},
      {"[[], [null], [], 3]",
       "invalid length 4, expected struct UntrackedIndexMeta with 5 elements"},
      {"[[], [], [], 3, null]", "invalid length 0, expected struct IndexSettings with 4 elements"},
      {"[[], [null], [], 3, null, 1]", "trailing characters"},
      {meta_with("\"segments\": [{\"segment_id\": \"not-a-uuid\", \"max_doc\": 1}], "),
       "invalid length"},
  };
  for (const auto& c : cases) {
    auto meta = parse(c.text);
    ASSERT_FALSE(meta) << c.text;
    const std::string text = meta.error().display();
    // rfind with a start of 0 matches only at position 0, so this checks that the message begins
    // with the corruption prefix.
    EXPECT_EQ(text.rfind("Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file "
                         "cannot be deserialized. Error(\"",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << c.text << "\n" << text;
  }

  // One message in full: position and the quoted content.
  EXPECT_EQ(parse("{\"segments\": [],\n\"schema\": []}\n").error().display(),
            "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file cannot be "
            "deserialized. Error(\"missing field `opstamp`\", line: 2, column: 13). Content: "
            "\"{\\\"segments\\\": [],\\n\\\"schema\\\": []}\\n\".'");
}

// The segment entry is valid and only the schema repeats a field, so the zero count below shows
// that registration waits for the whole parse.
TEST(IndexMetaFile, RepeatedSchemaFieldIsCorruptionAndRegistersNothing) {
  auto inventory = SegmentInventory::create();
  const std::string field = R"({"name": "a", "type": "text", "options": {"stored": true}})";
  auto meta = parse_index_meta(
      "{\"segments\": [{\"segment_id\": \"abababab-abab-abab-abab-abababababab\", \"max_doc\": 1}],"
      " \"schema\": [" +
          field + ", " + field + "], \"opstamp\": 1}",
      inventory);
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().kind(), VantrelError::Kind::DataCorrupted);
  EXPECT_EQ(inventory->live_count(), 0u);
}

TEST(IndexMetaFile, ReadFailuresNameTheirCause) {
  TempDir tmp;
  auto dir = MmapDirectory::open(tmp.path());
  // A missing file is reported as an open failure, not as corruption.
  auto missing = read_meta_file(*dir, SegmentInventory::create());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "Failed to open file for read: 'FileDoesNotExist(\"meta.json\")'");

  // 0xff never occurs in UTF-8, so the file fails before any JSON parsing.
  tmp.write("meta.json", "\xff");
  auto not_utf8 = read_meta_file(*dir, SegmentInventory::create());
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().display(),
            "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file does not "
            "contain valid utf8 file..'");
}

// Each load builds new records, so two loads of the same file hold separate records.
TEST(IndexMetaFile, LoadingRegistersFreshRecordsInFileOrder) {
  TempDir tmp;
  auto index = create_index_in_dir(tmp.path(), app_schema());
  ASSERT_TRUE(index);
  IndexMeta meta;
  meta.schema = index->schema();
  meta.opstamp = 5;
  {
    // The scratch inventory and its records die at the end of the block, so only records from the
    // loads below are counted.
    auto scratch = SegmentInventory::create();
    // Ids are written as 3, 1, 2, so a load that sorted them would fail the order checks.
    for (uint8_t fill : {3, 1, 2}) {
      meta.segments.push_back(track_segment_meta(scratch, id_of(fill), fill, std::nullopt, false));
    }
    ASSERT_TRUE(write_meta_file(meta, index->directory()));
  }
  auto first = load_index_meta(*index);
  auto second = load_index_meta(*index);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[0].id(), id_of(3));
  EXPECT_EQ((*first)[1].id(), id_of(1));
  EXPECT_EQ((*first)[2].id(), id_of(2));
  // Three records from each of the two loads.
  EXPECT_EQ(index->inventory()->live_count(), 6u);
  // Same id, but a different record.
  EXPECT_FALSE((*first)[0].same_record((*second)[0]));
  // Dropping one load's records releases exactly its three.
  first->clear();
  EXPECT_EQ(index->inventory()->live_count(), 3u);
}

TEST(IndexMetaFile, WriteSyncsBeforeAndAfterTheRename) {
  TempDir tmp;
  // The raw pointer is kept so that faults can still be armed after ownership moves into the
  // managed directory.
  auto fault = std::make_unique<FaultDirectory>(MmapDirectory::open(tmp.path())->clone_box());
  auto* faults = fault.get();
  auto managed = ManagedDirectory::wrap(std::move(fault));
  ASSERT_TRUE(managed);
  IndexMeta meta;
  meta.schema = app_schema();
  ASSERT_TRUE(write_meta_file(meta, *managed));
  const std::string before = tmp.read("meta.json");

  // The sync before the rename fails: nothing is written.
  meta.opstamp = 1;
  // The first sync of the next write fails, and the error is reported as Io.
  faults->fail_nth(FaultDirectory::Op::Sync, 1);
  auto r = write_meta_file(meta, *managed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VantrelError::Kind::Io);
  EXPECT_EQ(tmp.read("meta.json"), before);

  // The replacement fails: the old file stays.
  faults->fail_nth(FaultDirectory::Op::Rename, 1);
  // The rename fails, so the earlier file is still the one on disk.
  EXPECT_FALSE(write_meta_file(meta, *managed));
  EXPECT_EQ(tmp.read("meta.json"), before);

  // The sync after the rename fails: the commit is not reported done.
  const auto syncs = faults->count(FaultDirectory::Op::Sync);
  // The second sync, the one after the rename, fails. The count rising by two shows that both
  // syncs were attempted before the write reported failure.
  faults->fail_nth(FaultDirectory::Op::Sync, 2);
  EXPECT_FALSE(write_meta_file(meta, *managed));
  EXPECT_EQ(faults->count(FaultDirectory::Op::Sync), syncs + 2);

  faults->clear_faults();
  // With faults cleared the write succeeds and the new opstamp is on disk.
  ASSERT_TRUE(write_meta_file(meta, *managed));
  EXPECT_NE(tmp.read("meta.json").find("\"opstamp\": 1\n"), std::string::npos);
}

}  // namespace
}  // namespace vantrel
