/*
 * Tests of the schema module: field lookup by name and by id on the six-field schema from
 * testing::app_schema, panics for a repeated name and an out-of-range id, option defaults with the
 * indexed and fieldnorms rules per field type, the debug text, and the split of a dotted full name
 * into a field and a JSON path. The expected values pin observable behaviour, so a change to field
 * order, presets or debug spelling must be matched here.
 */
#include "engine/schema/schema.h"

#include <gtest/gtest.h>

#include "engine/common/panic.h"
#include "engine/schema/test_schemas.h"

namespace vantrel {
namespace {

TEST(SchemaTest, AppSchemaHandlesAndLookups) {
  SchemaPtr schema = testing::app_schema();
  const char* names[] = {"file_name", "file_path", "root", "has_quote", "file_stamp", "body"};
  ASSERT_EQ(schema->num_fields(), 6u);
  // Field ids are insertion positions 0 to 5, so each name must resolve to its own index, and
  // every field of this schema is indexed.
  for (Field f = 0; f < 6; ++f) {
    auto found = lookup_field_by_name(*schema, names[f]);
    ASSERT_TRUE(found.has_value()) << names[f];
    EXPECT_EQ(*found, f);
    EXPECT_EQ(schema_field_entry(*schema, f).name, names[f]);
    EXPECT_TRUE(field_type_is_indexed(schema->get_field_entry(f)));
  }
  EXPECT_TRUE(schema->get_field_entry(0).is_stored());
  EXPECT_FALSE(schema->get_field_entry(3).is_stored());
  EXPECT_EQ(schema->get_field_entry(1).field_type.text_options()->indexing->tokenizer, "raw");

  // Lookup is case-sensitive: "Body" differs from the stored "body", and the error keeps the
  // requested name as its text.
  auto missing = lookup_field_by_name(*schema, "Body");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), VantrelError::Kind::FieldNotFound);
  EXPECT_EQ(missing.error().text(), "Body");
  EXPECT_EQ(missing.error().display(), "The field does not exist: 'Body'");

  SchemaPtr empty = SchemaBuilder().build();
  EXPECT_FALSE(lookup_field_by_name(*empty, "body").has_value());
  EXPECT_EQ(empty->num_fields(), 0u);
}

TEST(SchemaTest, BuilderAndEntryFaultsPanic) {
  SchemaBuilder b;
  b.add_text_field("body", text_options_preset());
  // A second field with an existing name panics even when its options differ, and the message ends
  // with that name.
  try {
    b.add_text_field("body", string_options_preset());
    FAIL() << "a repeated name must panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "Field already exists in schema body");
  }
  SchemaPtr schema = std::move(b).build();
  // Only id 0 exists after the failed add, so id 1 is out of range and get_field_entry panics
  // instead of returning an entry.
  EXPECT_THROW(schema->get_field_entry(1), Panic);
}

TEST(SchemaTest, OptionsDefaultsPresetsAndIndexedRule) {
  TextFieldIndexing defaults;
  EXPECT_EQ(defaults.record, RecordOption::Basic);
  EXPECT_TRUE(defaults.fieldnorms);
  EXPECT_EQ(defaults.tokenizer, "default");

  TextOptions preset = string_options_preset();
  TextOptions stored = stored_text_options(preset);
  EXPECT_FALSE(preset.stored);
  EXPECT_TRUE(stored.stored);
  EXPECT_EQ(stored.indexing->tokenizer, "raw");

  struct Case {
    FieldType type;
    bool indexed;
    bool fieldnorms;
  };
  IpAddrOptions fast_only{.fast = true};
  IpAddrOptions indexed_ip{.indexed = true, .fieldnorms = true};
  // Each row gives a field type with its expected indexed flag and has_fieldnorms result.
  // Fieldnorms count only on an indexed field: the date row asks for fieldnorms but is not indexed
  // and yields false. A facet is indexed without fieldnorms. A JSON field with default
  // TextFieldIndexing is indexed yet has no fieldnorms, although that indexing's own fieldnorms
  // defaults to true.
  const Case cases[] = {
      {FieldType::facet({}), true, false},
      {FieldType::str({}), false, false},
      {FieldType::str(text_options_preset()), true, true},
      {FieldType::ip_addr(fast_only), false, false},
      {FieldType::ip_addr(indexed_ip), true, true},
      {FieldType::u64({.indexed = true}), true, false},
      {FieldType::date({.indexed = false, .fieldnorms = true}), false, false},
      {FieldType::bytes({.indexed = true, .fieldnorms = true}), true, true},
      {FieldType::json_object({}), false, false},
      {FieldType::json_object({.indexing = TextFieldIndexing{}}), true, false},
  };
  for (const Case& c : cases) {
    FieldEntry entry{"f", c.type};
    EXPECT_EQ(field_type_is_indexed(entry), c.indexed) << c.type.debug();
    EXPECT_EQ(entry.has_fieldnorms(), c.fieldnorms) << c.type.debug();
  }
  // A facet field is fast with no options set; a string field is fast when its fast option names a
  // tokenizer.
  EXPECT_TRUE(FieldType::facet({}).is_fast());
  EXPECT_TRUE(
      FieldType::str({.fast = FastFieldTextOptions::enabled_with_tokenizer("raw")}).is_fast());
  // index_record_option is Basic for an indexed numeric field and comes from the text indexing for
  // strings. It is empty when a string has no indexing.
  EXPECT_EQ(FieldType::u64({.indexed = true}).index_record_option(), RecordOption::Basic);
  EXPECT_EQ(FieldType::str(text_options_preset()).index_record_option(),
            RecordOption::WithFreqsAndPositions);
  EXPECT_EQ(FieldType::str({}).index_record_option(), std::nullopt);
}

TEST(SchemaTest, DiagnosticTextForm) {
  SchemaPtr schema = testing::app_schema();
  EXPECT_EQ(schema->get_field_entry(5).debug(),
            "FieldEntry { name: \"body\", field_type: Str(TextOptions { indexing: "
            "Some(TextFieldIndexing { record: WithFreqsAndPositions, fieldnorms: true, tokenizer: "
            "TokenizerName(\"default\") }), stored: true, fast: IsEnabled(false), coerce: false "
            "}) }");
  EXPECT_EQ(FieldType::str({.fast = FastFieldTextOptions::enabled_with_tokenizer("raw")}).debug(),
            "Str(TextOptions { indexing: None, stored: false, fast: EnabledWithTokenizer { "
            "with_tokenizer: TokenizerName(\"raw\") }, coerce: false })");
  EXPECT_EQ(FieldType::date({.precision = DatePrecision::Nanoseconds}).debug(),
            "Date(DateOptions { indexed: false, fieldnorms: false, fast: false, stored: false, "
            "precision: Nanoseconds })");
  EXPECT_EQ(
      FieldType::ip_addr({.fast = true}).debug(),
      "IpAddr(IpAddrOptions { fast: true, stored: false, indexed: false, fieldnorms: false })");
  EXPECT_EQ(FieldType::json_object({.stored = true, .expand_dots_enabled = true}).debug(),
            "JsonObject(JsonObjectOptions { stored: true, indexing: None, fast: IsEnabled(false), "
            "expand_dots_enabled: true })");
  // A quote inside the field name is escaped with a backslash in the debug text.
  EXPECT_EQ((FieldEntry{"a\"b", FieldType::facet({})}).debug(),
            "FieldEntry { name: \"a\\\"b\", field_type: Facet(FacetOptions { stored: false }) }");
}

TEST(SchemaTest, FindFieldAndPath) {
  SchemaBuilder b;
  Field body = b.add_text_field("body", {});
  Field attrs = b.add_field({"attrs", FieldType::json_object({})});
  Field dotted = b.add_field({"a.b", FieldType::json_object({})});
  SchemaPtr schema = std::move(b).build();

  struct Case {
    const char* full_name;
    std::optional<std::pair<Field, std::string>> expected;
  };
  // Each row maps a full name to its field and remaining JSON path, or to no match. An unescaped
  // dot splits the name, and a field whose own name holds a dot ("a.b") is found whether that dot
  // is written plain or escaped. An escaped dot inside the path stays escaped ("k\\.x"), while
  // "attrs\\.color" matches nothing because its dot is escaped.
  const Case cases[] = {
      {"body", std::pair{body, std::string()}},
      {"attrs.color", std::pair{attrs, std::string("color")}},
      {"attrs.color.dark", std::pair{attrs, std::string("color.dark")}},
      {"attrs.k\\.x", std::pair{attrs, std::string("k\\.x")}},
      {"a.b", std::pair{dotted, std::string()}},
      {"a\\.b.c", std::pair{dotted, std::string("c")}},
      {"a.b.c", std::pair{dotted, std::string("c")}},
      {"missing.x", std::nullopt},
      {"attrs\\.color", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_field_and_path(*schema, c.full_name), c.expected) << c.full_name;
  }
}

}  // namespace
}  // namespace vantrel
