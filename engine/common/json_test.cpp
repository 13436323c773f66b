/*
 * Tests the JSON parser, the typed readers built on parsed values, and the writer. Parse cases
 * check error messages with line and column, the nesting limit, which numeric kind each number
 * keeps, unescaping, and the start and end positions stored on values. Reader cases compare the
 * exact error texts from scalar, record, variant and array reads. Writer cases cover escaping,
 * shortest float text, compact and pretty layouts, round trips, and panics on misuse. Most cases
 * are tables compared as text through parse_ok and parse_err, so a mismatch prints both the input
 * and the message.
 */
#include "engine/common/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "engine/common/panic.h"

namespace vantrel {
namespace {

// Parses text and records a non-fatal failure with the error text if parsing fails. It then
// returns a default JsonValue so the calling test keeps running and reports its own mismatch.
JsonValue parse_ok(std::string_view text) {
  auto r = parse_json(text);
  // The ternary calls error() only when there is no value.
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().display());
  return r ? *r : JsonValue();
}

// Returns the displayed error, or "<parsed>" on success, so a case that wrongly parses fails as a
// plain string mismatch instead of reading error() from a success.
std::string parse_err(std::string_view text) {
  auto r = parse_json(text);
  if (r) return "<parsed>";
  return r.error().display();
}

TEST(JsonParse, SyntaxErrorsCarryMessageAndPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {":", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"falsy", "expected ident at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e309", "number out of range at line 1 column 8"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{}\n\n}", "trailing characters at line 3 column 1"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
  };
  // Each input is streamed with its failure so a mismatching case names itself.
  for (const auto& c : cases) EXPECT_EQ(parse_err(c.text), c.error) << "input: " << c.text;
}

// is_eof separates truncated input from malformed input. to_io_error maps the first to
// UnexpectedEof and the second to InvalidData, and keeps the same display text.
TEST(JsonParse, EofErrorsAreTold) {
  EXPECT_TRUE(parse_json("{\"a\":").error().is_eof());
  EXPECT_TRUE(parse_json("\"abc").error().is_eof());
  EXPECT_FALSE(parse_json("[1 2]").error().is_eof());
  EXPECT_EQ(parse_json("[1").error().to_io_error().kind(), IoErrorKind::UnexpectedEof);
  auto io = parse_json("[x]").error().to_io_error();
  EXPECT_EQ(io.kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(io.display(), "expected value at line 1 column 2");
}

// The default limit accepts 127 nested arrays and rejects the 128th opening bracket at column 128.
TEST(JsonParse, NestingLimit) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json(ok).has_value());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_err(deep), "recursion limit exceeded at line 1 column 128");
  // Each "{\"a\":" is five characters, so the 128th brace sits at column 127 * 5 + 1 = 636.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_err(objects), "recursion limit exceeded at line 1 column 636");
  // Far deeper input must fail cleanly, not exhaust the stack.
  EXPECT_EQ(parse_json(std::string(1'000'000, '[')).error().message(), "recursion limit exceeded");
  // max_depth overrides the default: three nested arrays pass and four fail.
  EXPECT_TRUE(parse_json("[[[1]]]", {.max_depth = 3}).has_value());
  EXPECT_FALSE(parse_json("[[[[1]]]]", {.max_depth = 3}).has_value());
}

// Integers that fit u64 stay u64, and negative integers that fit i64 become i64. Anything larger,
// any fraction or exponent, and "-0" become f64. For example, UINT64_MAX + 1 turns into a double
// rather than an error. Underflow rounds to a zero of matching sign, while overflow such as 1e400
// fails.
TEST(JsonParse, NumbersKeepTheirFormUpToTheLimits) {
  struct Case {
    std::string text;
    JsonValue expected;
  };
  const Case cases[] = {
      {"0", JsonValue::u64(0)},
      {"18446744073709551615", JsonValue::u64(UINT64_MAX)},
      {"18446744073709551616", JsonValue::f64(18446744073709551616.0)},
      {"-1", JsonValue::i64(-1)},
      {"-9223372036854775808", JsonValue::i64(INT64_MIN)},
      {"-9223372036854775809", JsonValue::f64(-9223372036854775809.0)},
      {"-0", JsonValue::f64(-0.0)},
      {"1.5", JsonValue::f64(1.5)},
      {"1.0", JsonValue::f64(1.0)},
      {"1E2", JsonValue::f64(100.0)},
      {"2.5e-3", JsonValue::f64(0.0025)},
      {"1e-400", JsonValue::f64(0.0)},
      {"-1e-400", JsonValue::f64(-0.0)},
      {"0.000e999", JsonValue::f64(0.0)},
      {"1.7976931348623157e308", JsonValue::f64(std::numeric_limits<double>::max())},
      {"5e-324", JsonValue::f64(std::numeric_limits<double>::denorm_min())},
  };
  // Equality compares the numeric kind as well as the value, so u64(0) would not match f64(0.0).
  for (const auto& c : cases) EXPECT_EQ(parse_ok(c.text), c.expected) << c.text;
}

TEST(JsonParse, StringsAreUnescaped) {
  EXPECT_EQ(parse_ok(R"("a\"b\\c\/d\b\f\n\r\t")").as_string(), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(parse_ok(R"("\u0041\u00e9\u20AC\ud83d\ude00")").as_string(),
            "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(parse_ok("\"caf\xc3\xa9\"").as_string(), "caf\xc3\xa9");
  EXPECT_EQ(parse_ok(R"("\u0000")").as_string(), std::string(1, '\0'));
}

// Repeated keys are kept in document order rather than merged.
TEST(JsonParse, ObjectsKeepOrderRepeatsAndPositions) {
  const std::string text = "{\"b\": 1,\n \"a\": [true, {\"x\": null}],\n \"b\": \"s\"}";
  JsonValue v = parse_ok(text);
  ASSERT_TRUE(v.is_object());
  const auto& m = v.members();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].key, "b");
  EXPECT_EQ(m[1].key, "a");
  EXPECT_EQ(m[2].key, "b");
  // find scans in order and returns the first match, or nullptr when no key matches.
  EXPECT_EQ(v.find("b")->as_u64(), 1u);  // the first of the two
  EXPECT_EQ(v.find("zz"), nullptr);
  EXPECT_EQ(v.start(), (JsonPosition{1, 1}));
  EXPECT_EQ(v.end(), (JsonPosition{3, 10}));
  // key_end is the key's closing quote. A one-character number such as 1 has equal start and end.
  EXPECT_EQ(m[0].key_end, (JsonPosition{1, 4}));
  EXPECT_EQ(m[0].value.start(), (JsonPosition{1, 7}));
  EXPECT_EQ(m[0].value.end(), (JsonPosition{1, 7}));
  const JsonValue& arr = m[1].value;
  EXPECT_EQ(arr.start(), (JsonPosition{2, 7}));
  EXPECT_EQ(arr.end(), (JsonPosition{2, 25}));
  // For containers the type-error position is one column before the opening bracket (7 - 1 = 6).
  // Readers use it when they reject a sequence or map.
  EXPECT_EQ(arr.type_error_position(), (JsonPosition{2, 6}));
  EXPECT_EQ(arr.elements()[1].find("x")->end(), (JsonPosition{2, 23}));
  EXPECT_EQ(m[2].value.end(), (JsonPosition{3, 9}));
  EXPECT_EQ(m[2].key_end, (JsonPosition{3, 4}));
}

// Spaces, tabs, CR and LF are skipped before, between and after tokens, so trailing line feeds are
// not trailing characters.
TEST(JsonParse, WhitespaceAroundTokensAndTrailingLineFeeds) {
  EXPECT_EQ(parse_ok(" \t\r\n[ \"a\" ,\n\"b\" ] \n\n"),
            JsonValue::array().push(JsonValue::string("a")).push(JsonValue::string("b")));
  EXPECT_EQ(parse_ok("[]"), JsonValue::array());
  EXPECT_EQ(parse_ok("{ }"), JsonValue::object());
}

// ---- Reading records ----------------------------------------------------------------------------

// The value of member `key` in the parsed `text` (the text is kept alive by the caller's copy).
struct Doc {
  // Keeps the parsed value for the test's lifetime.
  explicit Doc(std::string text) : value(parse_ok(text)) {}
  // at() dereferences find without a check, so the key must exist in the text.
  const JsonValue& at(std::string_view key) const { return *value.find(key); }
  JsonValue value;
};

// A wrong JSON kind yields "invalid type", while the right kind out of range yields "invalid
// value". The found value is quoted with JSON escapes. Scalars are located at their last character
// and containers one column before their opening bracket. 1.0 counts as floating point, so it is a
// type error for u64 even though it is whole.
TEST(JsonRead, ScalarErrorTexts) {
  struct Case {
    std::string text;  // an object whose member "v" is read
    std::string kind;  // what it is read as
    std::string error;
  };
  const Case cases[] = {
      {R"({"v": "abc"})", "bool",
       "invalid type: string \"abc\", expected a boolean at line 1 column 11"},
      {R"({"v": null})", "bool", "invalid type: null, expected a boolean at line 1 column 10"},
      {R"({"v": [1]})", "bool", "invalid type: sequence, expected a boolean at line 1 column 6"},
      {R"({"v":{}})", "bool", "invalid type: map, expected a boolean at line 1 column 5"},
      {R"({"v": 1})", "bool", "invalid type: integer `1`, expected a boolean at line 1 column 7"},
      {R"({"v": true})", "string",
       "invalid type: boolean `true`, expected a string at line 1 column 10"},
      {R"({"v": "a\"\n"})", "bool",
       "invalid type: string \"a\\\"\\n\", expected a boolean at line 1 column 13"},
      {R"({"v": 4294967296})", "u32",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 16"},
      {R"({"v": -1})", "u64", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"v": 1.0})", "u64",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 9"},
      {R"({"v": 1e20})", "u32",
       "invalid type: floating point `1e20`, expected u32 at line 1 column 10"},
      {R"({"v": "7"})", "u32", "invalid type: string \"7\", expected u32 at line 1 column 9"},
      {R"({"v": 9223372036854775808})", "i64",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
      {R"({"v": false})", "f64", "invalid type: boolean `false`, expected f64 at line 1 column 11"},
  };
  // Exactly one branch matches each case. An unknown kind would leave got empty and fail the
  // comparison.
  for (const auto& c : cases) {
    Doc d(c.text);
    const JsonValue& v = d.at("v");
    std::string got;
    if (c.kind == "bool") got = read_json_bool(v).error().display();
    if (c.kind == "string") got = read_json_string(v).error().display();
    if (c.kind == "u32") got = read_json_u32(v).error().display();
    if (c.kind == "u64") got = read_json_u64(v).error().display();
    if (c.kind == "i64") got = read_json_i64(v).error().display();
    if (c.kind == "f64") got = read_json_f64(v).error().display();
    EXPECT_EQ(got, c.error) << c.text;
  }
}

TEST(JsonRead, ScalarsInRange) {
  // Each reader accepts the full range of its type, including both i64 extremes, and read_json_f64
  // accepts the integer 3.
  EXPECT_EQ(*read_json_u32(parse_ok("4294967295")), UINT32_MAX);
  EXPECT_EQ(*read_json_u64(parse_ok("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(*read_json_i64(parse_ok("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(*read_json_i64(parse_ok("9223372036854775807")), INT64_MAX);
  EXPECT_EQ(*read_json_f64(parse_ok("3")), 3.0);
  // read_json_unsigned takes the upper bound and the name used in messages: 256 exceeds 255 and is
  // reported as "expected u8".
  EXPECT_EQ(*read_json_unsigned(parse_ok("16384"), UINT64_MAX, "usize"), 16384u);
  EXPECT_EQ(read_json_unsigned(parse_ok("256"), 255, "u8").error().message(),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(*read_json_string(parse_ok("\"x\"")), "x");
  // The optional second argument replaces "a string" in the expected-type text.
  EXPECT_EQ(read_json_string(parse_ok("1"), "path string").error().message(),
            "invalid type: integer `1`, expected path string");
  EXPECT_TRUE(*read_json_bool(parse_ok("true")));
}

// A small record with a required and an optional member, read the way engine readers do.
struct Rec {
  std::string name;
  // Stays false when "flag" is absent, since only "name" is checked afterwards.
  bool flag = false;
};

// read_json_object calls the callback with the index of each listed key it meets, in document
// order. The cases below show that it skips unlisted keys and reports a repeated listed key as a
// duplicate. A callback error is passed through unchanged, and the required "name" is checked only
// after all members are read.
JsonResult<Rec> read_rec(const JsonValue& v) {
  Rec rec;
  bool has_name = false;
  auto r = read_json_object(v, {"name", "flag"}, "struct Rec",
                            [&](size_t key, const JsonValue& member) -> JsonResult<void> {
                              if (key == 0) {
                                auto s = read_json_string(member);
                                if (!s) return tl::unexpected(s.error());
                                rec.name = *s;
                                has_name = true;
                              } else {
                                auto b = read_json_bool(member);
                                if (!b) return tl::unexpected(b.error());
                                rec.flag = *b;
                              }
                              return {};
                            });
  if (!r) return tl::unexpected(r.error());
  // json_missing_field places the error at the object's end, meaning its closing brace.
  if (!has_name) return tl::unexpected(json_missing_field("name", v));
  return rec;
}

// A duplicate is reported at the second key's closing quote: column 18 in {"name":"a","name":"b"}.
// Members are handled in order, so in {"flag":1,"flag":true} the bad first value fails before the
// repeat is seen. Reading a non-object yields "expected struct Rec" at the type-error position.
TEST(JsonRead, RecordErrorTexts) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"flag": true, "name": "n", "other": [1, {}]})", ""},
      {R"({"flag":true,"comment":"no name here"})", "missing field `name` at line 1 column 38"},
      {"{\n  \"flag\": true\n}", "missing field `name` at line 3 column 1"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"flag":1,"flag":true})",
       "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {R"({"name":"a","flag":true,"flag":1})", "duplicate field `flag` at line 1 column 30"},
      {R"(["a", true])", "invalid type: sequence, expected struct Rec at line 1 column 0"},
      {R"("text")", "invalid type: string \"text\", expected struct Rec at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto r = read_rec(parse_ok(c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().display(), c.error);
      // Reader errors belong to the Data category.
      EXPECT_EQ(r.error().category(), JsonError::Category::Data);
    }
  }
  auto ok = read_rec(parse_ok(R"({"flag": true, "name": "n"})"));
  EXPECT_EQ(ok->name, "n");
  EXPECT_TRUE(ok->flag);
}

// A record of three members in both forms: "name" required everywhere, "flag" required in
// objects only, "count" required in neither; both texts for an over-long array.
TEST(JsonRead, RecordsAsObjectsOrArrays) {
  // The key names and both required tables are indexed alike, so entry i of each refers to the
  // same member.
  static constexpr std::string_view kKeys[] = {"name", "flag", "count"};
  static constexpr bool kObjectRequired[] = {true, true, false};
  static constexpr bool kArrayRequired[] = {true, false, false};
  // Builds a form per call and reads text with it. The callback only checks that member 0 is a
  // string and records each index it is given. The result is "read " plus those indices, or the
  // error text.
  auto read = [](std::string_view text, JsonRecordForm::Extra extra) {
    const JsonRecordForm form{kKeys, "struct Rec", kObjectRequired, kArrayRequired, extra};
    std::string seen;
    auto r = read_json_record(parse_ok(text), form,
                              [&](size_t i, const JsonValue& v) -> JsonResult<void> {
                                if (i == 0) {
                                  auto s = read_json_string(v);
                                  if (!s) return tl::unexpected(s.error());
                                }
                                seen += std::to_string(i);
                                return {};
                              });
    return r ? "read " + seen : r.error().display();
  };
  using Extra = JsonRecordForm::Extra;
  struct Case {
    std::string text;
    Extra extra;
    std::string result;
  };
  // Object members arrive in document order and unknown keys are skipped, so count, name, flag
  // gives "read 201". An array needs only its required prefix, so ["n"] gives "read 0". An
  // over-long array fails as trailing characters at the extra element's end (column 16), or with
  // InvalidLength at the array's end (column 17) with the actual count 4.
  const Case cases[] = {
      {R"({"count":1,"x":0,"name":"n","flag":true})", Extra::TrailingCharacters, "read 201"},
      {R"({"name":"n"})", Extra::TrailingCharacters, "missing field `flag` at line 1 column 12"},
      {R"(["n"])", Extra::TrailingCharacters, "read 0"},
      {R"(["n", true, 3])", Extra::TrailingCharacters, "read 012"},
      {R"([])", Extra::InvalidLength,
       "invalid length 0, expected struct Rec with 3 elements at line 1 column 2"},
      // Elements are read in order before the length is judged.
      {R"([1, true, 3, 4])", Extra::TrailingCharacters,
       "invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"(["n", true, 3, 4])", Extra::TrailingCharacters,
       "trailing characters at line 1 column 16"},
      {R"(["n", true, 3, 4])", Extra::InvalidLength,
       "invalid length 4, expected 3 elements in sequence at line 1 column 17"},
      {R"("n")", Extra::InvalidLength,
       "invalid type: string \"n\", expected struct Rec at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text, c.extra), c.result) << c.text;
}

// A variant is either a bare string or a map with one key whose value must be null. The read
// returns the index of the matched name in the list.
TEST(JsonRead, VariantForms) {
  const std::initializer_list<std::string_view> kTypes = {"text", "u64", "i64"};
  const std::initializer_list<std::string_view> kTwo = {"none", "lz4"};
  struct Case {
    std::string text;
    bool two;
    std::string result;  // index as text, or the error
  };
  // Unknown names are located at the string's end, or at the key's closing quote inside a map. A
  // map with zero or two keys is located at its closing brace. Two names are listed as "`a` or
  // `b`" and longer lists as "one of".
  const Case cases[] = {
      {R"("u64")", false, "1"},
      {R"({"i64": null})", false, "2"},
      {R"({"text": {}})", false, "0"},
      {R"("string")", false,
       "unknown variant `string`, expected one of `text`, `u64`, `i64` at line 1 column 8"},
      {R"("zstd")", true, "unknown variant `zstd`, expected `none` or `lz4` at line 1 column 6"},
      {R"({"texx": null})", false,
       "unknown variant `texx`, expected one of `text`, `u64`, `i64` at line 1 column 7"},
      {R"({})", false, "invalid value: map, expected map with a single key at line 1 column 2"},
      {R"({"text": null, "u64": null})", false,
       "invalid value: map, expected map with a single key at line 1 column 27"},
      {R"({"text": 1})", false, "invalid type: integer `1`, expected unit at line 1 column 10"},
      {R"({"text": {"a": 1}})", false, "invalid type: map, expected unit at line 1 column 9"},
      {R"(5)", false, "invalid type: integer `5`, expected string or map at line 1 column 1"},
      {R"(null)", false, "invalid type: null, expected string or map at line 1 column 4"},
  };
  for (const auto& c : cases) {
    // The two-name list is used only where a case sets two, so both message forms are exercised.
    auto r = read_json_variant(parse_ok(c.text), c.two ? kTwo : kTypes);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().display(), c.result) << c.text;
  }
  const std::string_view one[] = {"only"};
  // A single name is listed alone, and an empty position leaves off the location suffix.
  EXPECT_EQ(json_unknown_variant("x", one, {}).display(), "unknown variant `x`, expected `only`");
}

TEST(JsonRead, LengthsArraysAndRepositioning) {
  JsonValue arr = parse_ok("[true]");
  // The error is placed at the array's end, column 6 of "[true]".
  EXPECT_EQ(
      json_invalid_length(1, arr, "struct NumericOptionsDeser with 5 elements").display(),
      "invalid length 1, expected struct NumericOptionsDeser with 5 elements at line 1 column 6");
  EXPECT_EQ(read_json_array(arr, "a sequence")->size(), 1u);
  EXPECT_EQ(read_json_array(parse_ok("{}"), "a sequence").error().display(),
            "invalid type: map, expected a sequence at line 1 column 0");
  // An error built with an empty position has no suffix. at() returns a copy placed at the given
  // line and column.
  JsonError e = json_custom_error("something", {});
  EXPECT_EQ(e.display(), "something");
  EXPECT_EQ(e.at({4, 2}).display(), "something at line 4 column 2");
  EXPECT_EQ(json_missing_field("x", parse_ok("{}")).debug(),
            "Error(\"missing field `x`\", line: 1, column: 2)");
}

// ---- Writing ------------------------------------------------------------------------------------

TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain/path", R"("plain/path")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_quote(c.text), c.written);
    // Parsing the written form must give back the original bytes.
    EXPECT_EQ(parse_ok(c.written).as_string(), c.text);
  }
}

// The output uses the shortest digits that read back to the same double. A whole number gets ".0"
// so it re-parses as f64 rather than an integer. In these cases, values from 1e-5 to 1e15 are
// written plainly and ones beyond use an exponent with no plus sign or leading zeros. NaN and
// infinity become null.
TEST(JsonWrite, FloatsInShortestForm) {
  struct Case {
    double value;
    std::string written;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_f64(out, c.value);
    EXPECT_EQ(out, c.written);
  }
}

// Random 64-bit patterns cover every exponent range, including subnormals. Non-finite patterns are
// skipped because they are written as null. The fixed seed makes runs repeatable, and ASSERT stops
// at the first failure.
TEST(JsonWrite, RandomDoublesAndIntegersRoundTrip) {
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 20000; ++i) {
    double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    std::string out;
    append_json_f64(out, d);
    JsonValue back = parse_ok(out);
    ASSERT_EQ(back, JsonValue::f64(d)) << out;
  }
  for (int i = 0; i < 2000; ++i) {
    // A random shift spreads values across all bit widths. -(u >> 1) - 1 is always negative and
    // reaches INT64_MIN when u is UINT64_MAX.
    uint64_t u = rng() >> (rng() % 64);
    ASSERT_EQ(parse_ok(to_json_string(JsonValue::u64(u))), JsonValue::u64(u));
    int64_t s = -static_cast<int64_t>(u >> 1) - 1;
    ASSERT_EQ(parse_ok(to_json_string(JsonValue::i64(s))), JsonValue::i64(s));
  }
}

// Compact output has no spaces at all. complete() reports that the single top-level value has been
// closed.
TEST(JsonWrite, CompactAndPrettyLayouts) {
  {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("folders");
    w.begin_array();
    w.end_array();
    w.member_bool("needs_reindex", false);
    w.end_object();
    EXPECT_TRUE(w.complete());
    EXPECT_EQ(out, R"({"folders":[],"needs_reindex":false})");
  }
  {
    std::string out;
    // Pretty output indents two spaces per level and writes ": " after keys. Empty containers stay
    // on one line as {} or [].
    JsonWriter w(out, JsonWriter::Style::Pretty);
    w.begin_object();
    w.key("index_settings");
    w.begin_object();
    w.member_string("docstore_compression", "lz4");
    w.member_u64("docstore_blocksize", 16384);
    w.end_object();
    w.key("segments");
    w.begin_array();
    w.end_array();
    w.key("schema");
    w.begin_array();
    w.begin_object();
    w.member_string("name", "body");
    w.key("options");
    w.begin_object();
    w.end_object();
    w.member_null("indexing");
    w.end_object();
    w.end_array();
    w.member_i64("delta", -3);
    w.member_f64("ratio", 0.5);
    w.member_u64("opstamp", 0);
    w.end_object();
    EXPECT_EQ(out,
              "{\n"
              "  \"index_settings\": {\n"
              "    \"docstore_compression\": \"lz4\",\n"
              "    \"docstore_blocksize\": 16384\n"
              "  },\n"
              "  \"segments\": [],\n"
              "  \"schema\": [\n"
              "    {\n"
              "      \"name\": \"body\",\n"
              "      \"options\": {},\n"
              "      \"indexing\": null\n"
              "    }\n"
              "  ],\n"
              "  \"delta\": -3,\n"
              "  \"ratio\": 0.5,\n"
              "  \"opstamp\": 0\n"
              "}");
  }
  // to_json_string writes a whole tree, and push returns the array so calls can be chained. An
  // empty array prints as [] even in pretty style.
  JsonValue folders = JsonValue::array();
  EXPECT_EQ(to_json_string(folders, JsonWriter::Style::Pretty), "[]");
  folders.push(JsonValue::string("/home/a \"b\"")).push(JsonValue::string("C:\\x\ty"));
  EXPECT_EQ(to_json_string(folders, JsonWriter::Style::Pretty),
            "[\n  \"/home/a \\\"b\\\"\",\n  \"C:\\\\x\\ty\"\n]");
  EXPECT_EQ(to_json_string(folders), "[\"/home/a \\\"b\\\"\",\"C:\\\\x\\ty\"]");
}

// The compact writer reproduces the input exactly, including the duplicate "b", the integer
// extremes and 1e-7.
TEST(JsonWrite, TreesRoundTripInBothStyles) {
  const std::string compact =
      R"({"b":[1,-2,3.5,true,false,null,"x\n"],"a":{"z":{},"y":[[],[{}]]},"b":"dup",)"
      R"("big":18446744073709551615,"neg":-9223372036854775808,"f":1e-7})";
  JsonValue v = parse_ok(compact);
  EXPECT_EQ(to_json_string(v), compact);
  std::string pretty = to_json_string(v, JsonWriter::Style::Pretty);
  // Pretty output re-parses to an equal tree, uses LF only, and leaves no space before a line
  // break.
  EXPECT_EQ(parse_ok(pretty), v);
  EXPECT_EQ(pretty.find("\r"), std::string::npos);
  EXPECT_EQ(pretty.find(" \n"), std::string::npos);
  // A copy is deep and equal.
  JsonValue copy = v;
  EXPECT_EQ(copy, v);
  // Equality tells 0.0 from -0.0 and a u64 from an equal f64.
  EXPECT_NE(JsonValue::f64(0.0), JsonValue::f64(-0.0));
  EXPECT_NE(JsonValue::u64(1), JsonValue::f64(1.0));
}

// Each misuse throws Panic instead of writing malformed output: a key inside an array, closing the
// wrong kind of container, a second top-level value, or a value where a key is due. as_string on a
// non-string also throws Panic.
TEST(JsonWrite, MisuseIsABug) {
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  EXPECT_THROW(w.key("k"), Panic);
  EXPECT_THROW(w.end_object(), Panic);
  w.end_array();
  EXPECT_THROW(w.value_null(), Panic);  // a second top-level value
  std::string out2;
  JsonWriter w2(out2);
  w2.begin_object();
  EXPECT_THROW(w2.value_u64(1), Panic);  // a value where a key is due
  EXPECT_THROW(JsonValue::u64(1).as_string(), Panic);
}

}  // namespace
}  // namespace vantrel
