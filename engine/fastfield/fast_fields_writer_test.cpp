// The fast-field writer: which fields become columns, how each value kind is recorded, the JSON
// walk and its depth limit, the refusals, and the list of fields with field norms.
#include "engine/fastfield/fast_fields_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/columnar/reader/column_handle.h"
#include "engine/columnar/reader/columnar_test_support.h"
#include "engine/fastfield/fieldnorm_fields.h"
#include "engine/schema/test_schemas.h"

namespace vantrel {
namespace {

using testing_columnar::open_bytes;

// Serializes every row the writer has taken, with the row count taken from `num_rows`, into an
// in-memory buffer; any serialization error stops the test through `panic` instead of leaving an
// empty buffer.
std::vector<uint8_t> finish(FastFieldsWriter& writer) {
  std::vector<uint8_t> out;
  VecWriter sink(out);
  auto r = writer.serialize_columnar(writer.num_rows(), std::nullopt, sink);
  if (!r) panic(r.error().display());
  return out;
}

// Creating a writer can fail (the Refusals test shows a missing tokenizer and a zero byte in a
// fast field's name), so failure stops the test here.
FastFieldsWriter make_writer(const SchemaPtr& schema) {
  auto w = new_fast_fields_writer(*schema, default_tokenizer_manager());
  if (!w) panic(w.error().display());
  return std::move(*w);
}

// Only `fast` is set; `indexed` and `fieldnorms` keep their defaults.
NumericOptions fast_numeric() {
  NumericOptions o;
  o.fast = true;
  return o;
}

// Every row of the named column (the single column of that name) as typed values.
AnyColumn column_named(const std::vector<uint8_t>& bytes, std::string_view name) {
  auto reader = open_bytes(bytes);
  if (!reader) panic(reader.error().display());
  auto handles = (*reader)->columns_named(name);
  // Exactly one handle is required, so a name that matches no column, or more than one, stops the
  // test.
  if (!handles || handles->size() != 1) panic("expected one column named " + std::string(name));
  auto any = open_handle(handles->front());
  if (!any) panic(any.error().display());
  return std::move(*any);
}

// Turns each row's ordinals into term bytes through the column's dictionary; `std::get` throws if
// the column is not a `StrColumn`.
std::vector<std::vector<std::string>> text_rows(const AnyColumn& any, uint32_t num_rows) {
  const auto& c = std::get<StrColumn>(any);
  auto terms = c.terms();
  std::vector<std::vector<std::string>> rows;
  for (uint32_t r = 0; r < num_rows; ++r) {
    rows.emplace_back();
    // Terms come out in the order the ordinals are stored for the row, which is what lets the
    // facet check below see the stored sort order.
    for (uint64_t ord : c.ords.values_for_row(r)) {
      rows.back().emplace_back(terms->at(ord).begin(), terms->at(ord).end());
    }
  }
  return rows;
}

// The application schema has no fast fields, so five documents with text values still give only
// the empty columnar body and a row count.
TEST(FastFieldsWriter, SchemaWithoutFastFieldsWritesTheEmptyBody) {
  const SchemaPtr schema = testing::app_schema();
  FastFieldsWriter writer = make_writer(schema);
  for (int i = 0; i < 5; ++i) {
    VantrelDocument doc;
    doc.add_text(0, "name.pdf");
    doc.add_text(5, "body text");
    ASSERT_TRUE(writer.add_document_fast_values(doc));
  }
  const auto bytes = finish(writer);
  ASSERT_EQ(bytes.size(), 52u);
  // The row count, 5 here, sits at byte 40 of the 52-byte empty body; the merge test's golden
  // bytes carry the row count at the same offset.
  EXPECT_EQ(bytes[40], 5);
  auto reader = open_bytes(bytes);
  ASSERT_TRUE(reader);
  EXPECT_EQ((*reader)->num_rows(), 5u);
  // Fields 0 to 5 keep norms even though none of them is fast, because fast-ness plays no part in
  // the norm list.
  EXPECT_EQ(fieldnorm_fields(*schema), (std::vector<Field>{0, 1, 2, 3, 4, 5}));
}

// A document without the field still takes a row, and that gap is what makes the column Optional.
TEST(FastFieldsWriter, OptionalU64Column) {
  SchemaBuilder b;
  const Field n = b.add_field({"n", FieldType::u64(fast_numeric())});
  const SchemaPtr schema = std::move(b).build();
  FastFieldsWriter writer = make_writer(schema);
  VantrelDocument with;
  with.add_field_value(n, OwnedValue::u64(4));
  ASSERT_TRUE(writer.add_document_fast_values(with));
  // The empty document becomes row 1 with no values.
  ASSERT_TRUE(writer.add_document_fast_values(VantrelDocument()));
  ASSERT_TRUE(writer.add_document_fast_values(with));
  const auto any = column_named(finish(writer), "n");
  const auto& c = std::get<Column<uint64_t>>(any);
  EXPECT_EQ(c.cardinality(), Cardinality::Optional);
  EXPECT_EQ(c.values_for_row(0), (std::vector<uint64_t>{4}));
  EXPECT_TRUE(c.values_for_row(1).empty());
  EXPECT_EQ(c.values_for_row(2), (std::vector<uint64_t>{4}));
}

// Seconds precision with truncation toward zero: 1,500,000,000 ns becomes 1,000,000,000, and
// -1,500,000,000 becomes -1,000,000,000 rather than the floor, -2,000,000,000.
TEST(FastFieldsWriter, DatesAreTruncatedTowardZeroToTheFieldPrecision) {
  SchemaBuilder b;
  DateOptions o;
  o.fast = true;
  o.precision = DatePrecision::Seconds;
  const Field d = b.add_field({"d", FieldType::date(o)});
  FastFieldsWriter writer = make_writer(std::move(b).build());
  for (int64_t nanos : {1'500'000'000LL, -1'500'000'000LL}) {
    VantrelDocument doc;
    doc.add_field_value(d, OwnedValue::date(DateTime{nanos}));
    ASSERT_TRUE(writer.add_document_fast_values(doc));
  }
  const auto any = column_named(finish(writer), "d");
  const auto& c = std::get<Column<DateTime>>(any);
  EXPECT_EQ(c.values_for_row(0), (std::vector<DateTime>{DateTime{1'000'000'000}}));
  EXPECT_EQ(c.values_for_row(1), (std::vector<DateTime>{DateTime{-1'000'000'000}}));
}

// Three text shapes are checked. A tokenized fast field keeps one term per token occurrence,
// duplicates included. A fast field without a tokenizer keeps the whole string as one term. Facet
// segments are joined with a 0 byte.
TEST(FastFieldsWriter, TokenizedTextFacetsAndPlainText) {
  SchemaBuilder b;
  TextOptions tokenized;
  // The "whitespace" tokenizer splits "a b a" into a, b, a; the row keeps all three in document
  // order.
  tokenized.fast = FastFieldTextOptions::enabled_with_tokenizer("whitespace");
  const Field t = b.add_text_field("t", tokenized);
  TextOptions whole;
  // Without a tokenizer the value "a b a" is stored as one term.
  whole.fast = FastFieldTextOptions::is_enabled(true);
  const Field w = b.add_text_field("w", whole);
  const Field f = b.add_field({"f", FieldType::facet(FacetOptions{})});
  FastFieldsWriter writer = make_writer(std::move(b).build());
  VantrelDocument doc;
  doc.add_text(t, "a b a");
  doc.add_text(w, "a b a");
  doc.add_field_value(f, OwnedValue::facet(Facet::from_segments({"b"})));
  doc.add_field_value(f, OwnedValue::facet(Facet::from_segments({"a", "x"})));
  ASSERT_TRUE(writer.add_document_fast_values(doc));
  const auto bytes = finish(writer);
  EXPECT_EQ(text_rows(column_named(bytes, "t"), 1),
            (std::vector<std::vector<std::string>>{{"a", "b", "a"}}));
  EXPECT_EQ(text_rows(column_named(bytes, "w"), 1),
            (std::vector<std::vector<std::string>>{{"a b a"}}));
  // Facet ordinals of a row are stored sorted, whatever the document's order.
  EXPECT_EQ(text_rows(column_named(bytes, "f"), 1),
            (std::vector<std::vector<std::string>>{{std::string("a\0x", 3), "b"}}));
}

// Wraps the leaf `depth` times under the single key "k". For example, depth 2 gives {"k": {"k":
// leaf}}, and depth 0 returns the leaf unchanged.
OwnedValue nested(int depth, OwnedValue leaf) {
  // `depth` levels of objects below the field's own object: the leaf sits at level depth + 1.
  for (int i = 0; i < depth; ++i) {
    OwnedValue::Object o;
    o.emplace("k", std::move(leaf));
    leaf = OwnedValue::object(std::move(o));
  }
  return leaf;
}

// Each JSON leaf becomes a column whose name is the field name and the key path, joined with 0x01.
// A leaf at level 20 is kept and one at level 21 leaves no column. A key containing a 0 byte and
// an IP address value leave no column either.
TEST(FastFieldsWriter, JsonLeavesBecomeColumnsByPath) {
  SchemaBuilder b;
  JsonObjectOptions o;
  o.fast = FastFieldTextOptions::is_enabled(true);
  const Field j = b.add_field({"j", FieldType::json_object(o)});
  FastFieldsWriter writer = make_writer(std::move(b).build());

  OwnedValue::Object obj;
  obj.emplace("k", OwnedValue::i64(1));
  obj.emplace("t", OwnedValue::str("x"));
  // u64 7 at level 20 is still recorded, and the expected list shows it in an I64 column.
  obj.emplace("deep19", nested(19, OwnedValue::u64(7)));  // level 20
  obj.emplace("deep20", nested(20, OwnedValue::u64(7)));  // level 21
  // A key with an embedded 0 byte: its value gives no column.
  obj.emplace(std::string("z\0", 2), OwnedValue::str("dropped"));
  obj.emplace("ip", OwnedValue::ip_addr(Ipv6Addr{}));  // not a JSON fast value
  VantrelDocument doc;
  doc.add_field_value(j, OwnedValue::object(std::move(obj)));
  ASSERT_TRUE(writer.add_document_fast_values(doc));
  const auto bytes = finish(writer);

  auto reader = open_bytes(bytes);
  ASSERT_TRUE(reader);
  auto all = (*reader)->all_columns();
  ASSERT_TRUE(all);
  std::vector<std::pair<std::string, ColumnType>> columns;
  for (const auto& c : *all) columns.emplace_back(c.name, c.handle.column_type);
  // The literal is split so that `\x01` does not swallow the hex digits "de" of "deep19" into one
  // escape.
  std::string deep =
      "j\x01"
      "deep19";
  // 19 more levels of "k", each preceded by the 0x01 separator, reach the level-20 leaf.
  for (int i = 0; i < 19; ++i) deep += "\x01k";
  const std::vector<std::pair<std::string, ColumnType>> expected = {
      {deep, ColumnType::I64},
      {"j\x01k", ColumnType::I64},
      {"j\x01t", ColumnType::Str},
  };
  // The columns are compared as an ordered list of name and type, which here is name order.
  EXPECT_EQ(columns, expected);
  const AnyColumn k_any = column_named(bytes, "j\x01k");
  const auto& k = std::get<Column<int64_t>>(k_any);
  EXPECT_EQ(k.values_for_row(0), (std::vector<int64_t>{1}));
}

// Only field 3, the text field with default indexing options, is listed. The facet and the JSON
// field are never listed, even with indexing. The u64 field has `fieldnorms` set but is not
// indexed.
TEST(FastFieldsWriter, FieldnormFieldsFollowIndexingOptionsOnly) {
  SchemaBuilder b;
  b.add_field({"facet", FieldType::facet(FacetOptions{})});
  JsonObjectOptions json;
  json.indexing = TextFieldIndexing{};
  b.add_field({"json", FieldType::json_object(json)});
  NumericOptions not_indexed;
  not_indexed.fieldnorms = true;
  b.add_field({"u", FieldType::u64(not_indexed)});
  TextOptions text;
  text.indexing = TextFieldIndexing{};
  b.add_text_field("text", text);
  EXPECT_EQ(fieldnorm_fields(*std::move(b).build()), (std::vector<Field>{3}));
}

// The first two cases are refused when the writer is created; the third is refused when a document
// is added to a working writer.
TEST(FastFieldsWriter, Refusals) {
  struct Case {
    const char* what;
    std::function<Result<void>()> run;
    VantrelError::Kind kind;
    std::string text;
  };
  SchemaBuilder b;
  const Field u = b.add_field({"u", FieldType::u64(fast_numeric())});
  const SchemaPtr schema = std::move(b).build();
  auto writer = std::make_shared<FastFieldsWriter>(make_writer(schema));

  // Builds a one-field schema and keeps only whether writer creation succeeded; the writer itself
  // is discarded.
  auto create = [](FieldEntry entry) -> Result<void> {
    SchemaBuilder sb;
    sb.add_field(std::move(entry));
    auto w = new_fast_fields_writer(*std::move(sb).build(), default_tokenizer_manager());
    if (!w) return Error(w.error());
    return {};
  };
  TextOptions missing;
  missing.fast = FastFieldTextOptions::enabled_with_tokenizer("nope");
  const std::vector<Case> cases = {
      {"missing tokenizer",
       [&] {
         return create({"t", FieldType::str(missing)});
       },
       VantrelError::Kind::InvalidArgument, "Tokenizer nope not found"},
      {"zero byte in a fast field name",
       [&] {
         return create({std::string("a\0b", 3), FieldType::u64(fast_numeric())});
       },
       VantrelError::Kind::InvalidArgument, "key may not contain the 0 byte"},
      {"wrong numerical kind",
       [&] {
         VantrelDocument doc;
         doc.add_field_value(u, OwnedValue::u64(1));
         // A second value of the wrong numerical kind makes the whole document fail, not just that
         // value.
         doc.add_field_value(u, OwnedValue::i64(2));
         return writer->add_document_fast_values(doc);
       },
       VantrelError::Kind::SchemaError, "Expected a U64 for field \"u\""},
  };
  for (const Case& c : cases) {
    auto r = c.run();
    // Each assertion carries the case's label so a failure names the case.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    EXPECT_EQ(r.error().text(), c.text) << c.what;
  }
  // The refused document recorded nothing and took no row.
  EXPECT_EQ(writer->num_rows(), 0u);
  // The fast field "u" still has its column after the refused document, holding no values at all,
  // not even the u64 1 that came before the bad value.
  const auto any = column_named(finish(*writer), "u");
  EXPECT_EQ(std::get<Column<uint64_t>>(any).values->num_values(), 0u);
}

}  // namespace
}  // namespace vantrel
