/*
 * Tests the binary form of stored values and documents: the exact bytes of each value kind,
 * lossless round trips, the exact error text and kind for damaged input, and the JSON and RFC 3339
 * readers that produce stored values. The helpers at the top do four jobs. They turn spaced hex
 * text into bytes and encode a value, expecting success. They decode from a span cursor while
 * reporting how many bytes stayed unread. They build objects from member lists. Each test stands
 * alone, and most run through case tables so a failure prints the input that caused it.
 */
#include "engine/schema/value_binary.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/schema/stored_document.h"

namespace vantrel {
namespace {

// Reads two hex digits at a time and skips single spaces between pairs, so "01 05" gives {0x01,
// 0x05} and an empty text gives no bytes.
std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// A serialization error is recorded as a non-fatal failure, and whatever was written to the buffer
// is still returned.
std::vector<uint8_t> encode(const OwnedValue& v) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(serialize_value_binary(out, v).has_value());
  return out;
}

// read_value moves the span past the bytes it consumed, so the remaining size tells whether one
// value used exactly all its input.
DeserializeResult<OwnedValue> decode(const std::vector<uint8_t>& bytes, size_t* left = nullptr) {
  std::span<const uint8_t> cursor(bytes);
  auto v = read_value(cursor);
  if (left) *left = cursor.size();
  return v;
}

// Members go through the Object container, so key order and duplicate handling are that
// container's.
OwnedValue obj(std::initializer_list<std::pair<const std::string, OwnedValue>> members) {
  return OwnedValue::object(OwnedValue::Object(members));
}

// Pins one value of each kind to its exact bytes, so any change of layout shows up here.
TEST(StoredValueTest, ExactBytesOfEachKind) {
  struct Case {
    OwnedValue value;
    const char* bytes;
  };
  // The object cases cover zero, one, two and three members, and the empty array covers an empty
  // container. The two-member case passes "b" before "a", so its bytes also pin the order in which
  // the container yields members.
  const Case cases[] = {
      {OwnedValue::u64(5), "01 05 00 00 00 00 00 00 00"},
      {OwnedValue::i64(-2), "02 FE FF FF FF FF FF FF FF"},
      {OwnedValue::date(DateTime{1'500'000'000}), "05 60 E3 16 00 00 00 00 00"},
      {OwnedValue::date(DateTime{-1500}), "05 FF FF FF FF FF FF FF FF"},
      {OwnedValue::f64(1.0), "06 00 00 00 00 00 00 F0 BF"},
      {OwnedValue::boolean(true), "09 01"},
      {OwnedValue::ip_addr(Ipv6Addr{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       "0A 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {OwnedValue::null(), "0B"},
      {OwnedValue::str("hi"), "00 82 68 69"},
      {OwnedValue::facet(Facet::from_segments({"a", "b"})), "03 83 61 00 62"},
      {OwnedValue::bytes({0xFF}), "04 81 FF"},
      {obj({{"a", OwnedValue::i64(1)}}), "0D 82 00 81 61 02 01 00 00 00 00 00 00 00"},
      {obj({{"b", OwnedValue::null()}, {"a", OwnedValue::null()}}),
       "0D 84 00 81 61 0B 00 81 62 0B"},
      {obj({}), "0D 80"},
      {OwnedValue::array({}), "0C 80"},
      {obj({{"x", OwnedValue::null()}, {"y", OwnedValue::null()}, {"z", OwnedValue::null()}}),
       "0D 86 00 81 78 0B 00 81 79 0B 00 81 7A 0B"},
  };
  // The byte text is streamed into the failure message to name the failing case.
  for (const Case& c : cases) EXPECT_EQ(encode(c.value), hex(c.bytes)) << c.bytes;

  // The whole JSON string is compared, so the key order of the text and of each token's five
  // fields is part of the expected output.
  std::string json = write_pre_tokenized_json({"ab", {{0, 2, 0, "ab", 1}}});
  EXPECT_EQ(json,
            "{\"text\":\"ab\",\"tokens\":[{\"offset_from\":0,\"offset_to\":2,\"position\":0,"
            "\"text\":\"ab\",\"position_length\":1}]}");
}

// Covers every kind and its extremes: the largest u64, the smallest i64, a NaN with a payload,
// both signed zeros, infinity, the root facet, an empty object key and nested arrays and objects.
// All of them are then stored in one document and read back.
TEST(StoredValueTest, EveryKindRoundTripsThroughADocument) {
  SchemaBuilder b;
  Field stored = b.add_text_field("stored", stored_text_options({}));
  Field hidden = b.add_text_field("hidden", {});
  SchemaPtr schema = std::move(b).build();

  // A NaN with a nonzero payload built from its bit pattern. The round trip below expects == to
  // hold for it, so OwnedValue equality cannot be a plain double comparison here.
  double nan = std::bit_cast<double>(0x7FF8000000000042ULL);
  std::vector<OwnedValue> values = {
      OwnedValue::null(),
      OwnedValue::str("héllo"),
      OwnedValue::str(""),
      OwnedValue::u64(std::numeric_limits<uint64_t>::max()),
      OwnedValue::i64(std::numeric_limits<int64_t>::min()),
      OwnedValue::f64(-0.0),
      OwnedValue::f64(0.0),
      OwnedValue::f64(nan),
      OwnedValue::f64(-std::numeric_limits<double>::infinity()),
      OwnedValue::boolean(false),
      OwnedValue::date(DateTime{1'500'000'000}),
      OwnedValue::facet(Facet::root()),
      OwnedValue::facet(Facet::from_segments({"top", "sub"})),
      OwnedValue::bytes({0, 1, 2, 255}),
      OwnedValue::ip_addr(Ipv6Addr{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}),
      OwnedValue::pre_tok_str({"a \"b\"", {{0, 1, 0, "a", 1}, {2, 5, 1, "\"b\"", 1}}}),
      OwnedValue::array({OwnedValue::i64(1), OwnedValue::array({OwnedValue::str("x")}), obj({})}),
      obj({{"k", obj({{"deep", OwnedValue::array({OwnedValue::boolean(true)})}})},
           {"", OwnedValue::u64(3)}}),
  };
  for (const OwnedValue& v : values) {
    std::vector<uint8_t> bytes = encode(v);
    // Starts nonzero, so a decode that never writes the count cannot pass the check that every
    // byte was used.
    size_t left = 99;
    auto back = decode(bytes, &left);
    // ASSERT ends the test at the first undecodable value, since back is dereferenced right after.
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_TRUE(*back == v) << owned_value_kind_name(v.kind());
    EXPECT_EQ(left, 0u);
  }
  // Equality tells -0.0 from 0.0, so these two checks show that the sign of zero survives
  // encoding.
  EXPECT_TRUE(*decode(encode(OwnedValue::f64(-0.0))) == OwnedValue::f64(-0.0));
  EXPECT_FALSE(*decode(encode(OwnedValue::f64(-0.0))) == OwnedValue::f64(0.0));

  // A document keeps the order of its stored entries and skips unstored fields.
  VantrelDocument doc;
  // Each stored value is followed by a value for the unstored field. The read-back length equal to
  // values.size() therefore shows every hidden entry was dropped while the stored ones kept their
  // order.
  for (const OwnedValue& v : values) {
    doc.add_field_value(stored, v);
    doc.add_text(hidden, "not stored");
  }
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(serialize_stored_document(doc, *schema, bytes).has_value());
  auto back = deserialize_stored_document(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  ASSERT_EQ(back->len(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(back->entries()[i].field, stored);
    // A pre-tokenized text is stored as its plain text.
    const OwnedValue& expected =
        values[i].as_pre_tok_str() ? OwnedValue::str(values[i].as_pre_tok_str()->text) : values[i];
    EXPECT_TRUE(back->entries()[i].value == expected) << i;
  }
  EXPECT_EQ(back->get_all(stored).size(), values.size());
  // get_first gives null for a field that has no stored entry.
  EXPECT_EQ(back->get_first(hidden), nullptr);
}

// Dates keep microsecond precision: -1500 ns comes back as -1000 and 1'500'000'999 as
// 1'500'000'000, so the extra nanoseconds are dropped toward zero on both sides of the epoch.
TEST(StoredValueTest, DatesKeepMicroseconds) {
  EXPECT_EQ(decode(encode(OwnedValue::date(DateTime{-1500})))->as_date()->nanos, -1000);
  EXPECT_EQ(decode(encode(OwnedValue::date(DateTime{1'500'000'999})))->as_date()->nanos,
            1'500'000'000);
}

// The example reads as one text entry "hi" for field 2, and the single-byte input "80" reads as an
// empty document.
TEST(StoredDocumentTest, ReadsTheDocumentExample) {
  auto doc = deserialize_stored_document(hex("81 02 00 00 00 00 82 68 69"));
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ(doc->len(), 1u);
  EXPECT_EQ(doc->entries()[0].field, 2u);
  EXPECT_EQ(*doc->entries()[0].value.as_str(), "hi");
  EXPECT_TRUE(deserialize_stored_document(hex("80"))->empty());
}

// A text whose declared length runs past the input keeps what is there: "hij" is read and nothing
// is left over. A byte string with the same shortfall fails with a short-read error instead.
TEST(StoredDocumentTest, TruncatedTextIsKeptButTruncatedBytesFail) {
  size_t left = 9;
  auto text = decode(hex("00 85 68 69 6A"), &left);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text->as_str(), "hij");
  EXPECT_EQ(left, 0u);
  auto bytes = decode(hex("04 85 68 69 6A"));
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().display(), "The value could not be read: failed to fill whole buffer");
}

// Every damaged input must fail with an exact message and kind. Among single values only the
// object with a non-string key gives TypeMismatch; every other case is IoError with the shared
// prefix.
TEST(StoredDocumentTest, DamagedInputGivesTheReadersErrors) {
  const std::string io = "The value could not be read: ";
  std::string deep_array;
  // Three hundred nested one-element arrays around a null, more than the 256 levels the expected
  // message names.
  for (int i = 0; i < 300; ++i) deep_array += "0C 81 ";
  deep_array += "0B";
  struct Case {
    std::string bytes;
    std::string display;
    DeserializeError::Kind kind;
  };
  using K = DeserializeError::Kind;
  // Covers unknown type codes, short reads inside fixed-size values, unfinished VInts, invalid
  // UTF-8 in text and facets, bad pre-tokenized JSON, a non-string key, an odd key/value count and
  // counts far larger than the input.
  const Case values[] = {
      {"", io + "failed to fill whole buffer", K::IoError},
      {"0E", io + "No field type is associated with code 14", K::IoError},
      {"FF", io + "No field type is associated with code 255", K::IoError},
      {"07 01", io + "No extended field type is associated with code 1", K::IoError},
      {"07", io + "failed to fill whole buffer", K::IoError},
      {"09 02", io + "invalid bool value on deserialization, data corrupted", K::IoError},
      {"09", io + "failed to fill whole buffer", K::IoError},
      {"01 05 00 00", io + "failed to fill whole buffer", K::IoError},
      {"05 05", io + "failed to fill whole buffer", K::IoError},
      {"0A 01 02", io + "failed to fill whole buffer", K::IoError},
      {"00 02", io + "Reach end of buffer while reading VInt", K::IoError},
      {"0C", io + "Reach end of buffer while reading VInt", K::IoError},
      {"00 82 C3 28", io + "stream did not contain valid UTF-8", K::IoError},
      {"03 81 FF", io + "stream did not contain valid UTF-8", K::IoError},
      {"07 00 82 7B 7D", io + "Failed to parse string data as PreTokenizedString.", K::IoError},
      {"0D 82 01 01 00 00 00 00 00 00 00 0B", "Type Mismatch: Expected String but found U64",
       K::TypeMismatch},
      {"0D 81 00 81 61", io + "object with an odd number 1 of keys and values, data corrupted",
       K::IoError},
      // A count far beyond the input must not reserve memory for it.
      {"0C 7F 7F 7F 7F 7F 7F 7F 8F", io + "failed to fill whole buffer", K::IoError},
      {"04 7F 7F 7F 7F 7F 7F 7F 8F", io + "failed to fill whole buffer", K::IoError},
      {deep_array, io + "arrays and objects nested deeper than 256 levels, data corrupted",
       K::IoError},
  };
  for (const Case& c : values) {
    auto v = decode(hex(c.bytes));
    ASSERT_FALSE(v.has_value()) << c.bytes;
    EXPECT_EQ(v.error().display(), c.display) << c.bytes;
    EXPECT_EQ(v.error().kind, c.kind) << c.bytes;
  }
  // An empty document fails while reading its leading VInt; the other inputs end early and report
  // a short read.
  const Case documents[] = {
      {"", io + "Reach end of buffer while reading VInt", K::IoError},
      {"81 02 00", io + "failed to fill whole buffer", K::IoError},
      {"82 02 00 00 00 0B", io + "failed to fill whole buffer", K::IoError},
      {"7F 7F 7F 7F 8F", io + "failed to fill whole buffer", K::IoError},
  };
  for (const Case& c : documents) {
    auto doc = deserialize_stored_document(hex(c.bytes));
    ASSERT_FALSE(doc.has_value()) << c.bytes;
    EXPECT_EQ(doc.error().display(), c.display) << c.bytes;
  }
  // Wrapped through the engine error.
  auto bad = decode(hex("09 02"));
  // deserialize_error adds its own prefix and keeps the inner message unchanged.
  EXPECT_EQ(VantrelError::deserialize_error(bad.error()).display(),
            "Deserialize error: " + io + "invalid bool value on deserialization, data corrupted");
}

// Accepted forms are an object with text and tokens in any order, where extra keys are ignored, or
// a two-element array. Missing or repeated keys, other array lengths, incomplete tokens, a
// negative token field and trailing text are all rejected.
TEST(StoredDocumentTest, PreTokenizedJsonForms) {
  PreTokenizedString x{"x", {}};
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {"{\"tokens\":[],\"text\":\"x\",\"other\":{\"a\":[1]}}", true},
      {" [\"x\", []] ", true},
      {"{\"text\":\"x\"}", false},
      {"{\"tokens\":[]}", false},
      {"{\"text\":\"x\",\"tokens\":[],\"text\":\"y\"}", false},
      {"[\"x\"]", false},
      {"[\"x\", [], 1]", false},
      {"{\"text\":\"x\",\"tokens\":[{\"offset_from\":0}]}", false},
      {"{\"text\":\"x\",\"tokens\":[[0,1,0,\"x\",-1]]}", false},
      {"{\"text\":\"x\",\"tokens\":[]} x", false},
  };
  for (const Case& c : cases) {
    auto v = read_pre_tokenized_json(c.json);
    EXPECT_EQ(v.has_value(), c.ok) << c.json;
    // The parsed value is compared only for accepted cases, since a rejected one has none.
    if (v && c.ok) {
      EXPECT_EQ(*v, x) << c.json;
    }
  }
  auto tokens = read_pre_tokenized_json(
      "{\"text\":\"ab\",\"tokens\":[[0,2,0,\"ab\",1],{\"position_length\":2,\"text\":\"b\","
      "\"position\":1,\"offset_to\":2,\"offset_from\":1,\"extra\":null}]}");
  ASSERT_TRUE(tokens.has_value());
  // The array form lists a token's fields in the same order as the Token initializer. The object
  // form may give them in any order and with extra keys, and both forms build equal tokens.
  EXPECT_EQ(tokens->tokens, (std::vector<Token>{{0, 2, 0, "ab", 1}, {1, 2, 1, "b", 2}}));
}

// Integers stay i64 up to its maximum and become u64 one above it, and a number with a fraction is
// f64. A string becomes a date only as a full RFC 3339 date-time, so a bare date stays text. For a
// repeated object key the last value wins.
TEST(StoredDocumentTest, ValuesFromJson) {
  struct Case {
    const char* json;
    OwnedValue expected;
  };
  const Case cases[] = {
      {"9223372036854775807", OwnedValue::i64(std::numeric_limits<int64_t>::max())},
      {"9223372036854775808", OwnedValue::u64(9223372036854775808ULL)},
      {"-1", OwnedValue::i64(-1)},
      {"1.0", OwnedValue::f64(1.0)},
      {"null", OwnedValue::null()},
      {"true", OwnedValue::boolean(true)},
      {"\"2024-01-02T03:04:05Z\"", OwnedValue::date(DateTime::from_timestamp_secs(1704164645))},
      {"\"2024-01-02\"", OwnedValue::str("2024-01-02")},
      {"[1, \"a\"]", OwnedValue::array({OwnedValue::i64(1), OwnedValue::str("a")})},
      {"{\"b\": 1, \"a\": 2, \"b\": 3}",
       obj({{"a", OwnedValue::i64(2)}, {"b", OwnedValue::i64(3)}})},
  };
  for (const Case& c : cases) {
    auto parsed = parse_json(c.json);
    ASSERT_TRUE(parsed.has_value()) << c.json;
    EXPECT_TRUE(owned_value_from_json(*parsed) == c.expected) << c.json;
  }
}

// Accepted: lower-case t and z, a space separator, numeric offsets, fractions of any length with
// digits past the ninth dropped, and second 60 read as 59.999999999 seconds. Rejected: impossible
// dates and times, a missing or hour-only offset, an empty fraction, trailing text, a non-ASCII
// separator and instants outside 64-bit nanoseconds.
TEST(StoredDocumentTest, Rfc3339DateTimes) {
  struct Case {
    const char* text;
    std::optional<int64_t> nanos;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:01Z", 1'000'000'000},
      {"1970-01-01t00:00:01z", 1'000'000'000},
      {"1970-01-01 01:00:00+01:00", 0},
      {"1969-12-31T23:00:00-01:00", 0},
      {"1970-01-01T00:00:00.123456789123Z", 123'456'789},
      {"1970-01-01T00:00:00.5Z", 500'000'000},
      {"1970-01-01T00:00:60Z", 60'999'999'999 - 1'000'000'000},
      {"2024-02-29T00:00:00Z", 1709164800'000'000'000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-01-00T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:60:00Z", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00+24:00", std::nullopt},
      {"2024-01-01T00:00:00+01", std::nullopt},
      {"2024-01-01T00:00:00Z ", std::nullopt},
      {"2024-01-01\xC3\xA9"
       "00:00:00Z",
       std::nullopt},
      // Outside what 64-bit nanoseconds hold: kept as text rather than wrapped.
      {"1000-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    if (c.nanos) {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed->nanos, *c.nanos) << c.text;
    } else {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    }
  }
}

TEST(StoredDocumentTest, JsonObjectCode) {
  // Code 8: JSON text with no length; the next value starts right after the closing brace.
  std::string json = " {\"x\": \"1970-01-01T00:00:01Z\", \"s\": \"}\\\"{\", \"n\": [1, 2.5]}";
  std::vector<uint8_t> bytes = {0x82, 0, 0, 0, 0, 8};
  bytes.insert(bytes.end(), json.begin(), json.end());
  // The next entry follows the closing brace with no gap, so the reader must end the object
  // exactly there. The braces and the escaped quote inside the "s" string must not end it early.
  for (uint8_t b : hex("01 00 00 00 09 01")) bytes.push_back(b);
  auto doc = deserialize_stored_document(bytes);
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  ASSERT_EQ(doc->len(), 2u);
  // Members come back in key order, the RFC 3339 string becomes a date, and 2.5 becomes f64 while
  // 1 stays i64.
  EXPECT_TRUE(doc->entries()[0].value ==
              obj({{"n", OwnedValue::array({OwnedValue::i64(1), OwnedValue::f64(2.5)})},
                   {"s", OwnedValue::str("}\"{")},
                   {"x", OwnedValue::date(DateTime{1'000'000'000})}}));
  EXPECT_TRUE(doc->entries()[1].value == OwnedValue::boolean(true));

  // Non-object JSON, a cut-off object, a missing colon and empty input all fail with kind Custom
  // rather than IoError.
  for (const char* bad : {"[1]", "5", "{\"a\":", "{\"a\" 1}", ""}) {
    std::vector<uint8_t> b = {8};
    b.insert(b.end(), bad, bad + std::strlen(bad));
    auto v = decode(b);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_EQ(v.error().kind, DeserializeError::Kind::Custom) << bad;
  }
  std::vector<uint8_t> array = {8, '[', ']'};
  // rfind from position 0 checks only that the message starts with this text.
  EXPECT_EQ(
      decode(array).error().display().rfind("invalid type: sequence, expected a map at line 1", 0),
      0u);
}

}  // namespace
}  // namespace vantrel
