// Fast-field readers: the empty ".fast" file through a real managed directory (body + common
// footer), column lookup by field name and JSON path, and the errors of `open_fast_field_column`.
#include "engine/fastfield/fast_field_readers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/directory/managed_directory.h"
#include "engine/directory/mmap_directory.h"
#include "engine/directory/test_temp_dir.h"
#include "engine/fastfield/fast_fields_writer.h"
#include "engine/schema/test_schemas.h"

namespace vantrel {
namespace {

using vantrel::testing::TempDir;

// Serializes the writer's columns for its current row count, without a row remapping, into memory
// and opens them. It panics instead of returning an error, so tests can use the readers directly.
FastFieldReaders open_written(FastFieldsWriter& writer, const SchemaPtr& schema) {
  std::vector<uint8_t> out;
  VecWriter sink(out);
  if (!writer.serialize_columnar(writer.num_rows(), std::nullopt, sink)) panic("serialize");
  auto readers = open_columnar(FileSlice(SharedBytes::from_vector(std::move(out))), schema);
  if (!readers) panic(readers.error().display());
  return std::move(*readers);
}

TEST(FastFieldReaders, EmptyFileThroughAManagedDirectory) {
  TempDir tmp;
  auto mmap = MmapDirectory::open(tmp.path());
  ASSERT_TRUE(mmap);
  auto dir = ManagedDirectory::wrap(mmap->clone_box());
  ASSERT_TRUE(dir);
  const SchemaPtr schema = testing::app_schema();
  auto writer = new_fast_fields_writer(*schema, default_tokenizer_manager());
  ASSERT_TRUE(writer);
  {
    auto handle = dir->open_writer("seg.fast");
    ASSERT_TRUE(handle);
    ASSERT_TRUE(writer->serialize_columnar(7, std::nullopt, *handle));
    ASSERT_TRUE(handle->terminate());
  }
  const std::string file = tmp.read("seg.fast");
  // The fixed 52-byte body that a schema without fast values produces; only this prefix of the
  // file is compared.
  const std::string body(
      "\0\0\0\0\0\0\0\0\0\0\0\0\x04\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x03\0\0\0"
      "\x20\0\0\0\0\0\0\0\x07\0\0\0\x01\0\0\0\x02\x71\x77\x42",
      52);
  // The file on disk is longer than the body because the managed directory appends its footer when
  // the handle is terminated.
  ASSERT_GT(file.size(), 52u);
  EXPECT_EQ(file.substr(0, 52), body);

  // Opening through the managed directory strips the footer again, so the slice is exactly the
  // 52-byte body.
  auto slice = dir->open_slice("seg.fast");
  ASSERT_TRUE(slice);
  EXPECT_EQ(slice->len(), 52u);
  auto readers = open_columnar(*slice, schema);
  ASSERT_TRUE(readers) << readers.error().display();
  EXPECT_EQ(readers->num_rows(), 7u);
}

TEST(FastFieldReaders, OpenFastFieldColumnErrors) {
  SchemaBuilder b;
  NumericOptions fast;
  fast.fast = true;
  b.add_field({"n", FieldType::u64(fast)});
  // "plain" is a u64 field without the fast option, used to reach the InvalidArgument case.
  b.add_field({"plain", FieldType::u64(NumericOptions{})});
  const SchemaPtr schema = std::move(b).build();
  auto writer = new_fast_fields_writer(*schema, default_tokenizer_manager());
  ASSERT_TRUE(writer);
  // A file without columns, as a segment of another schema would have.
  ColumnarWriter empty;
  std::vector<uint8_t> out;
  VecWriter sink(out);
  ASSERT_TRUE(empty.serialize_columnar(2, std::nullopt, sink));
  auto readers = open_columnar(FileSlice(SharedBytes::from_vector(out)), schema);
  ASSERT_TRUE(readers);

  struct Case {
    const char* name;
    VantrelError::Kind kind;
    std::string display;
  };
  // Each case fails at a different stage of `open_fast_field_column`: "missing" at the schema
  // lookup, "plain" at the fast check during resolution, and "n" at the final column lookup.
  const std::vector<Case> cases = {
      {"missing", VantrelError::Kind::FieldNotFound, "The field does not exist: 'missing'"},
      {"plain", VantrelError::Kind::InvalidArgument,
       "An invalid argument was passed: 'Field \"plain\" is not configured as fast field'"},
      {"n", VantrelError::Kind::SchemaError, "Schema error: 'Fast field not available: '\"n\"''"},
  };
  for (const Case& c : cases) {
    auto r = open_fast_field_column(*readers, c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
  }
}

TEST(FastFieldReaders, SortColumnReadsTheFirstValueOfEachRow) {
  SchemaBuilder b;
  NumericOptions fast;
  fast.fast = true;
  const Field n = b.add_field({"n", FieldType::u64(fast)});
  const SchemaPtr schema = std::move(b).build();
  auto writer = new_fast_fields_writer(*schema, default_tokenizer_manager());
  ASSERT_TRUE(writer);
  // Three documents: two values, none, and one. The rows are 0, 1 and 2 in the order added.
  for (auto values : std::vector<std::vector<uint64_t>>{{5, 1}, {}, {9}}) {
    VantrelDocument doc;
    for (uint64_t v : values) doc.add_field_value(n, OwnedValue::u64(v));
    ASSERT_TRUE(writer->add_document_fast_values(doc));
  }
  const FastFieldReaders readers = open_written(*writer, schema);
  auto column = open_fast_field_column(readers, "n");
  ASSERT_TRUE(column) << column.error().display();
  EXPECT_EQ((*column)->num_values(), 3u);
  EXPECT_EQ((*column)->value_at(0), 5u);
  EXPECT_EQ((*column)->value_at(1), 0u);
  EXPECT_EQ((*column)->value_at(2), 9u);
  // The minimum is 1 although no row's first value is 1, and the 0 of the empty row is not
  // counted.
  EXPECT_EQ((*column)->min_value(), 1u);
  EXPECT_EQ((*column)->max_value(), 9u);

  // The same readers appear twice, so the second entry's ordinal is 1 because of its position.
  const FastFieldReaders* segments[] = {&readers, &readers};
  auto all = collect_sort_columns(segments, "n");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(1).first, 1u);
  // An unknown field fails the whole collection, not just one segment.
  EXPECT_FALSE(collect_sort_columns(segments, "nope"));
}

TEST(FastFieldReaders, JsonPathsResolveToColumnNames) {
  // Every case runs with dot expansion off and on; only the escaped-dot request depends on it.
  for (bool expand : {false, true}) {
    SchemaBuilder b;
    JsonObjectOptions json;
    json.fast = FastFieldTextOptions::is_enabled(true);
    json.expand_dots_enabled = expand;
    b.add_field({"attrs", FieldType::json_object(json)});
    TextOptions text;
    text.fast = FastFieldTextOptions::is_enabled(true);
    // A text field literally named "a.b" checks that a whole field name containing a dot is
    // matched as one field.
    b.add_text_field("a.b", text);
    const SchemaPtr schema = std::move(b).build();
    auto writer = new_fast_fields_writer(*schema, default_tokenizer_manager());
    ASSERT_TRUE(writer);
    const FastFieldReaders readers = open_written(*writer, schema);
    struct Case {
      const char* requested;
      std::optional<std::string> column;
    };
    // Expected column names join the field name and keys with the 0x01 byte. The writer has no
    // documents, since resolution only reads the schema.
    const std::vector<Case> cases = {
        {"attrs.a.b", std::string("attrs\x01"
                                  "a\x01"
                                  "b")},
        {"attrs.a\\.b", expand ? std::string("attrs\x01"
                                             "a\x01"
                                             "b")
                               : std::string("attrs\x01"
                                             "a.b")},
        {"attrs", std::nullopt},
        {"a.b", std::string("a.b")},
        {"a.b.c", std::nullopt},
        {"zzz", std::nullopt},
    };
    for (const Case& c : cases) {
      auto r = readers.resolve_column_name(c.requested);
      ASSERT_TRUE(r) << c.requested;
      EXPECT_EQ(*r, c.column) << c.requested << " expand " << expand;
    }
  }
}

}  // namespace
}  // namespace vantrel
