// The segment merger's ".fast" merge: the schema's fast fields as required columns, the
// application's schema giving the empty columnar file with its footer in a real folder, and
// column store errors reaching the merger as I/O errors.
#include "engine/fastfield/merge_fast_fields.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/columnar/writer/columnar_writer.h"
#include "engine/directory/managed_directory.h"
#include "engine/directory/mmap_directory.h"
#include "engine/directory/test_temp_dir.h"
#include "engine/schema/test_schemas.h"

namespace vantrel {
namespace {

using Required = std::vector<std::pair<std::string, ColumnType>>;

// "path", a facet with default options, is required as a Str column. "title" and "slow" are not
// fast and give nothing. The fast JSON field "attrs" gives nothing either. The rest follow schema
// order.
TEST(RequiredFastColumns, OneColumnPerFastFieldInSchemaOrder) {
  SchemaBuilder b;
  NumericOptions fast_numeric;
  fast_numeric.fast = true;
  TextOptions fast_text;
  fast_text.fast = FastFieldTextOptions::is_enabled(true);
  TextOptions tokenized_text;
  tokenized_text.fast = FastFieldTextOptions::enabled_with_tokenizer("raw");
  DateOptions fast_date;
  fast_date.fast = true;
  BytesOptions fast_bytes;
  fast_bytes.fast = true;
  IpAddrOptions fast_ip;
  fast_ip.fast = true;
  JsonObjectOptions fast_json;
  fast_json.fast = FastFieldTextOptions::is_enabled(true);

  b.add_field({"title", FieldType::str(text_options_preset())});  // not fast
  b.add_field({"tag", FieldType::str(fast_text)});
  b.add_field({"label", FieldType::str(tokenized_text)});
  b.add_field({"count", FieldType::u64(fast_numeric)});
  b.add_field({"slow", FieldType::u64(NumericOptions{})});
  b.add_field({"delta", FieldType::i64(fast_numeric)});
  b.add_field({"ratio", FieldType::f64(fast_numeric)});
  b.add_field({"flag", FieldType::boolean(fast_numeric)});
  b.add_field({"when", FieldType::date(fast_date)});
  b.add_field({"path", FieldType::facet(FacetOptions{})});
  b.add_field({"blob", FieldType::bytes(fast_bytes)});
  b.add_field({"attrs", FieldType::json_object(fast_json)});
  b.add_field({"addr", FieldType::ip_addr(fast_ip)});
  const SchemaPtr schema = std::move(b).build();

  EXPECT_EQ(required_fast_columns(*schema), (Required{{"tag", ColumnType::Str},
                                                      {"label", ColumnType::Str},
                                                      {"count", ColumnType::U64},
                                                      {"delta", ColumnType::I64},
                                                      {"ratio", ColumnType::F64},
                                                      {"flag", ColumnType::Bool},
                                                      {"when", ColumnType::DateTime},
                                                      {"path", ColumnType::Str},
                                                      {"blob", ColumnType::Bytes},
                                                      {"addr", ColumnType::IpAddr}}));
  // The application schema has no fast fields, so the merge requires no column for it.
  EXPECT_TRUE(required_fast_columns(*testing::app_schema()).empty());
}

// Runs merges through a managed directory over an mmap directory in a temporary folder, so files
// get real footers.
class MergeFastFields : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = ManagedDirectory::wrap(MmapDirectory::open(tmp_.path())->clone_box());
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
  }

  // Writes a segment's columnar file through the directory and opens its body.
  std::shared_ptr<const ColumnarReader> segment(const std::string& name, ColumnarWriter& writer,
                                                uint32_t num_rows) {
    // The segment file is written and terminated through the directory; `open_slice` then gives
    // its body for `ColumnarReader::open`.
    auto handle = dir_->open_writer(name);
    EXPECT_TRUE(handle);
    EXPECT_TRUE(writer.serialize_columnar(num_rows, std::nullopt, *handle));
    EXPECT_TRUE(handle->terminate());
    auto body = dir_->open_slice(name);
    EXPECT_TRUE(body);
    auto reader = ColumnarReader::open(*body);
    EXPECT_TRUE(reader) << reader.error().display();
    return *reader;
  }

  // Takes raw pointers for the span; `inputs` keeps the readers alive for the whole merge.
  Result<void> merge(const Schema& schema,
                     const std::vector<std::shared_ptr<const ColumnarReader>>& inputs,
                     MergedRowOrder order) {
    std::vector<const ColumnarReader*> readers;
    for (const auto& r : inputs) readers.push_back(r.get());
    auto handle = dir_->open_writer("merged.fast");
    EXPECT_TRUE(handle);
    auto merged = merge_fast_fields(schema, readers, std::move(order), *handle);
    // The merge flushes; finishing the file is the merger's part.
    EXPECT_EQ(handle->buffered_len(), 0u);
    // Only a successful merge is terminated; a failed one leaves the file without its footer.
    if (merged) {
      EXPECT_TRUE(handle->terminate());
    }
    return merged;
  }

  testing::TempDir tmp_;
  std::optional<ManagedDirectory> dir_;
};

// Both segments come from the same empty writer, with 4 and 3 rows. The bytes match the golden
// list, which changes only at the row count.
TEST_F(MergeFastFields, ApplicationSchemaGivesTheEmptyBodyWithItsRowCount) {
  ColumnarWriter none;
  const auto a = segment("a.fast", none, 4);
  const auto b = segment("b.fast", none, 3);
  // A bit set over rows 0 to 3 of segment 0, with rows 1 and 3 marked alive.
  BitSet alive = BitSet::with_max_value(4);
  alive.insert(1);
  alive.insert(3);
  // Segment 0's alive rows 1 and 3 followed by all three rows of segment 1, which has no alive
  // set: 2 + 3 = 5 merged rows.
  const std::vector<RowAddress> rows = {{0, 1}, {0, 3}, {1, 0}, {1, 1}, {1, 2}};
  struct Case {
    const char* what;
    MergedRowOrder order;
    uint8_t num_rows;
  };
  const std::vector<Case> cases = {
      {"stacked", MergedRowOrder::stack(std::vector<uint32_t>{4, 3}), 7},
      {"deleted rows",
       MergedRowOrder::shuffled(rows, {ReadOnlyBitSet::from_bitset(alive), std::nullopt}), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(merge(*testing::app_schema(), {a, b}, c.order));
    auto body = dir_->open_slice("merged.fast");  // the footer checks out
    ASSERT_TRUE(body);
    auto bytes = body->read_bytes();
    ASSERT_TRUE(bytes);
    // Byte 40 is the only byte that depends on the case: the merged row count.
    const std::vector<uint8_t> golden = {0, 0,          0, 0, 0, 0, 0,  0, 0, 0, 0,    0,    4,
                                         0, 0,          0, 0, 0, 0, 0,  0, 0, 0, 0,    0,    0,
                                         0, 0,          3, 0, 0, 0, 32, 0, 0, 0, 0,    0,    0,
                                         0, c.num_rows, 0, 0, 0, 1, 0,  0, 0, 2, 0x71, 0x77, 0x42};
    EXPECT_EQ(std::vector<uint8_t>(bytes->span().begin(), bytes->span().end()), golden);
    // Removed so the next case writes "merged.fast" afresh.
    ASSERT_TRUE(dir_->delete_file("merged.fast"));
  }
}

// "count" is required by the schema but absent from both inputs, and it still gets a column.
// "other" exists only in segment c and is carried over. The row count is 2 + 2 = 4.
TEST_F(MergeFastFields, FastFieldsAbsentFromEveryInputAreWritten) {
  SchemaBuilder b;
  NumericOptions fast;
  fast.fast = true;
  b.add_field({"count", FieldType::u64(fast)});
  const SchemaPtr schema = std::move(b).build();
  ColumnarWriter none;
  ColumnarWriter one;
  // Row 1 of segment c gets the i64 -2 under "other".
  ASSERT_TRUE(one.record_numerical(1, "other", NumericalValue::i64(-2)));
  const auto a = segment("a.fast", none, 2);
  const auto c = segment("c.fast", one, 2);
  ASSERT_TRUE(merge(*schema, {a, c}, MergedRowOrder::stack(std::vector<uint32_t>{2, 2})));
  auto body = dir_->open_slice("merged.fast");
  ASSERT_TRUE(body);
  auto reader = ColumnarReader::open(*body);
  ASSERT_TRUE(reader);
  EXPECT_EQ((*reader)->num_rows(), 4u);
  auto all = (*reader)->all_columns();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(0).name, "count");
  EXPECT_EQ(all->at(0).handle.column_type, ColumnType::U64);
  EXPECT_EQ(all->at(1).name, "other");
  EXPECT_EQ(all->at(1).handle.column_type, ColumnType::I64);
}

// A column-store failure during the merge reaches the caller as an Io error.
TEST_F(MergeFastFields, ColumnStoreErrorsAreIoErrors) {
  ColumnarWriter writer;
  for (RowId r = 0; r < 3; ++r)
    ASSERT_TRUE(writer.record_numerical(r, "n", NumericalValue::u64(r)));
  const auto a = segment("a.fast", writer, 3);
  // The merger names a row the file does not have.
  auto merged =
      merge(*testing::app_schema(), {a}, MergedRowOrder::shuffled({{0, 3}}, {std::nullopt}));
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().kind(), VantrelError::Kind::Io);
}

}  // namespace
}  // namespace vantrel
