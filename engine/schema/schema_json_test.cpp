/*
 * Checks the schema JSON writer and reader against exact texts. One test pins the app schema's
 * pretty and compact output and its byte-exact round trip. Another builds every type with every
 * combination of its options and round-trips it in both styles. A third pins the members written
 * for defaults and shows what the reader fills in for omitted members, alternative forms and
 * positional arrays. The last pins each reader error message and requires that every error carries
 * a positive line.
 */
#include "engine/schema/schema_json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/schema/test_schemas.h"

namespace vantrel {
namespace {

// Builds one text entry in the Pretty layout: two spaces per level, with the entry itself nested
// one level inside the array. Doubled braces are fmt's escape for literal braces.
std::string entry(const char* name, const char* record, const char* tokenizer, bool stored) {
  return fmt::format(R"(  {{
    "name": "{}",
    "type": "text",
    "options": {{
      "indexing": {{
        "record": "{}",
        "fieldnorms": true,
        "tokenizer": "{}"
      }},
      "stored": {},
      "fast": false
    }}
  }})",
                     name, record, tokenizer, stored ? "true" : "false");
}

// Six entries joined by ",\n" inside "[\n" and "\n]" give the full expected pretty text.
TEST(SchemaJsonTest, AppSchemaWrittenAndReadBackByteForByte) {
  std::string expected = "[\n" + entry("file_name", "position", "default", true) + ",\n" +
                         entry("file_path", "basic", "raw", true) + ",\n" +
                         entry("root", "basic", "raw", true) + ",\n" +
                         entry("has_quote", "basic", "raw", false) + ",\n" +
                         entry("file_stamp", "basic", "raw", false) + ",\n" +
                         entry("body", "position", "default", true) + "\n]";
  SchemaPtr schema = testing::app_schema();
  std::string written = schema_to_json(*schema, JsonWriter::Style::Pretty);
  EXPECT_EQ(written, expected);

  // Reading the written text must give an equal schema, and writing that schema again must
  // reproduce the same bytes.
  auto back = parse_schema_json(written);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(**back, *schema);
  EXPECT_EQ(schema_to_json(**back, JsonWriter::Style::Pretty), written);
  // Only the first compact entry is spelled out. The remainder is taken from the same output
  // starting at file_path, so this pins the first entry and the comma that follows it.
  EXPECT_EQ(
      schema_to_json(*schema),
      "[{\"name\":\"file_name\",\"type\":\"text\",\"options\":{\"indexing\":{\"record\":"
      "\"position\",\"fieldnorms\":true,\"tokenizer\":\"default\"},\"stored\":true,"
      "\"fast\":false}}," +
          schema_to_json(*schema).substr(schema_to_json(*schema).find("{\"name\":\"file_path")));
}

TEST(SchemaJsonTest, EveryTypeAndOptionCombinationRoundTrips) {
  SchemaBuilder b;
  int n = 0;
  // Yields distinct names f0, f1, ... so no field trips the reader's duplicate-name check.
  auto name = [&] { return fmt::format("f{}", n++); };
  // Covers absent indexing, defaults, and two non-default records, so every RecordOption and both
  // fieldnorms values appear.
  const std::optional<TextFieldIndexing> indexings[] = {
      std::nullopt, TextFieldIndexing{},
      TextFieldIndexing{RecordOption::WithFreqs, false, "en_stem"},
      TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "whitespace"}};
  // Covers both bool values and the tokenizer object form that write_fast_text and read_fast_text
  // handle separately.
  const FastFieldTextOptions fasts[] = {FastFieldTextOptions::is_enabled(false),
                                        FastFieldTextOptions::is_enabled(true),
                                        FastFieldTextOptions::enabled_with_tokenizer("raw")};
  for (const auto& indexing : indexings) {
    for (const auto& fast : fasts) {
      // Bits 0 and 1 drive the third and fourth option booleans (stored and coerce for text,
      // stored and expand_dots_enabled for JSON objects). This gives 4 × 3 × 4 × 2 = 96 fields.
      for (int flags = 0; flags < 4; ++flags) {
        b.add_text_field(name(), {indexing, (flags & 1) != 0, fast, (flags & 2) != 0});
        b.add_field(
            {name(), FieldType::json_object({(flags & 1) != 0, indexing, fast, (flags & 2) != 0})});
      }
    }
  }
  // 32 values cover all five numeric booleans, including cases where fieldnorms differs from
  // indexed. These survive only because the writer always writes fieldnorms explicitly.
  for (int flags = 0; flags < 32; ++flags) {
    auto bit = [&](int i) { return (flags >> i & 1) != 0; };
    NumericOptions numeric{bit(0), bit(1), bit(2), bit(3), bit(4)};
    b.add_field({name(), FieldType::u64(numeric)});
    b.add_field({name(), FieldType::i64(numeric)});
    b.add_field({name(), FieldType::f64(numeric)});
    b.add_field({name(), FieldType::boolean(numeric)});
    // Date, bytes and IP options have four booleans, so 16 values suffice. flags % 4 cycles
    // through all four precisions.
    if (flags < 16) {
      b.add_field({name(), FieldType::date({bit(0), bit(1), bit(2), bit(3),
                                            static_cast<DatePrecision>(flags % 4)})});
      b.add_field({name(), FieldType::bytes({bit(0), bit(1), bit(2), bit(3)})});
      b.add_field({name(), FieldType::ip_addr({bit(0), bit(1), bit(2), bit(3)})});
    }
  }
  b.add_field({name(), FieldType::facet({true})});
  b.add_field({name(), FieldType::facet({false})});
  SchemaPtr schema = std::move(b).build();
  // Both styles must read back equal, so layout whitespace must not affect the reader.
  for (auto style : {JsonWriter::Style::Compact, JsonWriter::Style::Pretty}) {
    auto back = parse_schema_json(schema_to_json(*schema, style));
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(**back, *schema);
  }
}

// The first part pins what is written for defaults: json_object writes "indexing":null, text with
// no indexing omits indexing and coerce, and u64 writes coerce last, only because it is true.
TEST(SchemaJsonTest, WrittenMembersAndDefaults) {
  SchemaBuilder b;
  b.add_field({"j", FieldType::json_object({})});
  b.add_field({"d", FieldType::date({})});
  b.add_field({"n", FieldType::u64({.coerce = true})});
  b.add_text_field("t", {});
  EXPECT_EQ(schema_to_json(*std::move(b).build()),
            R"([{"name":"j","type":"json_object","options":{"stored":false,"indexing":null,)"
            R"("fast":false,"expand_dots_enabled":false}},)"
            R"({"name":"d","type":"date","options":{"indexed":false,"fieldnorms":false,)"
            R"("fast":false,"stored":false,"precision":"seconds"}},)"
            R"({"name":"n","type":"u64","options":{"indexed":false,"fieldnorms":false,)"
            R"("fast":false,"stored":false,"coerce":true}},)"
            R"({"name":"t","type":"text","options":{"stored":false,"fast":false}}])");

  struct Case {
    const char* json;
    FieldType expected;
  };
  // Each case shows what the reader fills in. A u64 without fieldnorms takes it from indexed.
  // Precision is also accepted as a one-key map. Extra keys beside with_tokenizer are ignored. The
  // type may be a one-key map holding null or {}. Keys may come in any order, with unknown ones
  // skipped. In array forms, null fieldnorms follows indexed, indexing may be a nested array, and
  // trailing optional members such as coerce may be left off.
  const Case cases[] = {
      {R"({"name":"a","type":"text","options":{}})", FieldType::str({})},
      {R"({"name":"a","type":"u64","options":{"indexed":true,"stored":false}})",
       FieldType::u64({.indexed = true, .fieldnorms = true})},
      {R"({"name":"a","type":"u64","options":{"indexed":false,"stored":true}})",
       FieldType::u64({.stored = true})},
      {R"({"name":"a","type":"i64","options":{"indexed":true,"fieldnorms":null,"stored":true}})",
       FieldType::i64({.indexed = true, .fieldnorms = true, .stored = true})},
      {R"({"name":"a","type":"date","options":{"indexed":true,"fieldnorms":false,"stored":true}})",
       FieldType::date({.indexed = true, .stored = true})},
      {R"({"name":"a","type":"date","options":{"indexed":true,"fieldnorms":false,"stored":true,"precision":{"milliseconds":{}}}})",
       FieldType::date(
           {.indexed = true, .stored = true, .precision = DatePrecision::Milliseconds})},
      {R"({"name":"a","type":"bytes","options":{"indexed":true,"fast":false,"stored":true}})",
       FieldType::bytes({.indexed = true, .fieldnorms = true, .stored = true})},
      {R"({"name":"a","type":"json_object","options":{"stored":true,"fast":false}})",
       FieldType::json_object({.stored = true})},
      {R"({"name":"a","type":"text","options":{"fast":{"with_tokenizer":"raw","other":1}}})",
       FieldType::str({.fast = FastFieldTextOptions::enabled_with_tokenizer("raw")})},
      {R"({"name":"a","type":{"text":null},"options":{}})", FieldType::str({})},
      {R"({"options":{},"comment":"x","type":{"text":{}},"name":"a"})", FieldType::str({})},
      {R"({"name":"a","type":"text","options":{"indexing":{}}})",
       FieldType::str({.indexing = TextFieldIndexing{}})},
      {R"({"name":"a","type":"text","options":{"indexing":{"record":"freq"},"coerce":true}})",
       FieldType::str({.indexing = TextFieldIndexing{RecordOption::WithFreqs, true, "default"},
                       .coerce = true})},
      // Array forms: values by position.
      {R"({"name":"a","type":"bool","options":[true,null,false,false]})",
       FieldType::boolean({.indexed = true, .fieldnorms = true})},
      {R"({"name":"a","type":"text","options":[["position",false,"raw"],true]})",
       FieldType::str(
           {.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, false, "raw"},
            .stored = true})},
      {R"({"name":"a","type":"text","options":[]})", FieldType::str({})},
      {R"({"name":"a","type":"json_object","options":[true,null,true]})",
       FieldType::json_object({.stored = true, .fast = FastFieldTextOptions::is_enabled(true)})},
      {R"({"name":"a","type":"facet","options":[true]})", FieldType::facet({true})},
      {R"({"name":"a","type":"ip_addr","options":[true,false,true,false]})",
       FieldType::ip_addr({.fast = true, .indexed = true})},
  };
  // Each case is wrapped in a one-element array, and only field 0's type is compared.
  for (const Case& c : cases) {
    auto schema = parse_schema_json(std::string("[") + c.json + "]");
    ASSERT_TRUE(schema.has_value()) << c.json << ": " << schema.error().display();
    EXPECT_EQ((*schema)->get_field_entry(0).field_type, c.expected) << c.json;
  }
}

TEST(SchemaJsonTest, ReaderErrorTexts) {
  // Lists the type names in kTypeNames order, which is the order unknown-variant errors quote.
  const std::string kTypes =
      "one of `text`, `u64`, `i64`, `f64`, `bool`, `date`, `facet`, `bytes`, `json_object`, "
      "`ip_addr`";
  struct Case {
    std::string json;
    std::string message;
  };
  // Builds a single-field schema from raw type and options JSON, so each case varies only those
  // two pieces.
  auto field = [](const std::string& type, const std::string& options) {
    return R"([{"name":"a","type":)" + type + R"(,"options":)" + options + "}]";
  };
  // The short-array cases pair each array with the position of the first array-required member it
  // lacks. For example, bool's [true] reports 3 because stored sits at position 3. Arrays longer
  // than the table instead report their own length. Errors inside the type or options surface
  // unchanged through the entry and schema readers.
  const Case cases[] = {
      {R"({"a":1})", "invalid type: map, expected struct Schema"},
      {"[1]", "invalid type: integer `1`, expected struct FieldEntry"},
      {"[[]]", "invalid type: sequence, expected struct FieldEntry"},
      {R"([{"type":"text","options":{}}])", "missing field `name`"},
      {R"([{"name":"a","options":{}}])", "missing field `type`"},
      {R"([{"name":"a","type":"text"}])", "missing field `options`"},
      {R"([{}])", "missing field `name`"},
      {R"([{"name":"a","name":"b","type":"text","options":{}}])", "duplicate field `name`"},
      {R"([{"name":"a","type":"text","type":"text","options":{}}])", "duplicate field `type`"},
      {R"([{"name":"a","type":"text","options":{},"options":{}}])", "duplicate field `options`"},
      {R"([{"name":5,"type":"text","options":{}}])",
       "invalid type: integer `5`, expected a string"},
      {field(R"("string")", "{}"), "unknown variant `string`, expected " + kTypes},
      {field("{}", "{}"), "invalid value: map, expected map with a single key"},
      {field(R"({"text":null,"u64":null})", "{}"),
       "invalid value: map, expected map with a single key"},
      {field(R"({"text":1})", "{}"), "invalid type: integer `1`, expected unit"},
      {field("1", "{}"), "invalid type: integer `1`, expected string or map"},
      {field(R"("text")", "1"), "invalid type: integer `1`, expected struct TextOptions"},
      {field(R"("text")", R"({"stored":1})"), "invalid type: integer `1`, expected a boolean"},
      {field(R"("text")", R"({"stored":true,"stored":true})"), "duplicate field `stored`"},
      {field(R"("text")", R"({"fast":"raw"})"),
       "data did not match any variant of untagged enum FastFieldTextOptions"},
      {field(R"("text")", R"({"fast":{}})"),
       "data did not match any variant of untagged enum FastFieldTextOptions"},
      {field(R"("text")", R"({"fast":{"with_tokenizer":1}})"),
       "data did not match any variant of untagged enum FastFieldTextOptions"},
      {field(R"("text")", R"({"fast":null})"),
       "data did not match any variant of untagged enum FastFieldTextOptions"},
      {field(R"("text")", R"({"indexing":{"record":"positions"}})"),
       "unknown variant `positions`, expected one of `basic`, `freq`, `position`"},
      {field(R"("text")", R"({"indexing":{"tokenizer":1}})"),
       "invalid type: integer `1`, expected a string"},
      {field(R"("text")", R"({"indexing":1})"),
       "invalid type: integer `1`, expected struct TextFieldIndexing"},
      {field(R"("u64")", R"({"indexed":true})"), "missing field `stored`"},
      {field(R"("u64")", "{}"), "missing field `indexed`"},
      {field(R"("u64")", R"("x")"),
       "invalid type: string \"x\", expected struct NumericOptionsDeser"},
      {field(R"("date")", R"({"indexed":true,"stored":true})"), "missing field `fieldnorms`"},
      {field(R"("date")", R"({"indexed":true,"fieldnorms":true,"stored":true,"precision":"days"})"),
       "unknown variant `days`, expected one of `seconds`, `milliseconds`, `microseconds`, "
       "`nanoseconds`"},
      {field(R"("facet")", "{}"), "missing field `stored`"},
      {field(R"("bytes")", R"({"indexed":true,"stored":true})"), "missing field `fast`"},
      {field(R"("json_object")", R"({"stored":true})"), "missing field `fast`"},
      {field(R"("json_object")", R"({"fast":true})"), "missing field `stored`"},
      {field(R"("ip_addr")", R"({"fast":true,"stored":true,"indexed":true})"),
       "missing field `fieldnorms`"},
      {field(R"("bool")", "[true]"),
       "invalid length 3, expected struct NumericOptionsDeser with 5 elements"},
      {field(R"("bool")", "[true,true,true,true,true,true]"),
       "invalid length 6, expected 5 elements in sequence"},
      {field(R"("date")", "[true]"),
       "invalid length 1, expected struct DateOptions with 5 elements"},
      {field(R"("facet")", "[]"), "invalid length 0, expected struct FacetOptions with 1 element"},
      {field(R"("facet")", "[true,false]"), "invalid length 2, expected 1 element in sequence"},
      {field(R"("bytes")", "[true,null]"),
       "invalid length 2, expected struct BytesOptionsDeser with 4 elements"},
      {field(R"("json_object")", "[true]"),
       "invalid length 1, expected struct JsonObjectOptions with 4 elements"},
      {field(R"("ip_addr")", "[true,true,true]"),
       "invalid length 3, expected struct IpAddrOptions with 4 elements"},
      {field(R"("text")", "[null,false,false,false,1]"),
       "invalid length 5, expected 4 elements in sequence"},
      {R"([{"name":"a","type":"text","options":{}},{"name":"a","type":"u64","options":{"indexed":true,"stored":true}}])",
       "duplicate field name `a` in schema"},
  };
  // Messages are compared exactly, and the positive line check requires every failure to carry a
  // position.
  for (const Case& c : cases) {
    auto schema = parse_schema_json(c.json);
    ASSERT_FALSE(schema.has_value()) << c.json;
    EXPECT_EQ(schema.error().message(), c.message) << c.json;
    EXPECT_GT(schema.error().line(), 0u) << c.json;
  }
}

}  // namespace
}  // namespace vantrel
