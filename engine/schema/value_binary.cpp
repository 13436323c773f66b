/*
 * Encodes `OwnedValue`s into the stored value form, decodes them back from a byte cursor, and
 * reads and writes the JSON form of pre-tokenized text. Writers append a type code and a payload
 * to a growing buffer, recursing for arrays and objects. Readers take a span by reference and
 * advance it past each byte they consume, so a caller reads successive values by passing the same
 * span again. Decoding runs `read_value_at` to `read_value_type_code` to `deserialize_at`, which
 * recurses through arrays and objects with a depth counter checked against `kMaxStoredValueDepth`.
 * JSON-object payloads (code 8) are parsed, re-encoded to the binary form and decoded again, so
 * they come out like stored objects.
 */
#include "engine/schema/value_binary.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "engine/common/endian.h"
#include "engine/common/utf8.h"
#include "engine/common/vint.h"
#include "engine/schema/term.h"

namespace vantrel {

namespace {

using namespace type_codes;

// The error that every read past the end of the cursor reports.
IoError eof_error() {
  return IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
}
// Lifts an I/O error into the decoder's error type, ready to return from a `DeserializeResult`
// function.
tl::unexpected<DeserializeError> fail(IoError e) {
  return tl::unexpected(wrap_io_error(std::move(e)));
}

// Writes a VInt byte length, then the raw bytes. It is used for text, facets, object keys and
// pre-tokenized JSON; e.g. "ab" becomes a VInt for 2 followed by 'a' and 'b'.
void append_length_prefixed(std::vector<uint8_t>& out, std::string_view bytes) {
  append_vint(bytes.size(), out);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Splits off the first `n` bytes and advances the cursor past them. On a short cursor it fails and
// leaves the cursor untouched, so a length read from corrupt data never reads past the end.
IoResult<std::span<const uint8_t>> take(std::span<const uint8_t>& cursor, size_t n) {
  if (cursor.size() < n) return IoFail(eof_error());
  auto head = cursor.first(n);
  cursor = cursor.subspan(n);
  return head;
}

// The fixed 8-byte little-endian word shared by the U64, I64, F64 and date payloads; each caller
// reinterprets the bits itself.
IoResult<uint64_t> take_u64(std::span<const uint8_t>& cursor) {
  auto bytes = take(cursor, 8);
  if (!bytes) return IoFail(bytes.error());
  return read_le<uint64_t>(bytes->data());
}

IoError too_deep() {
  return IoError::invalid_data(fmt::format("arrays and objects nested deeper than {} levels, data corrupted",
                                  kMaxStoredValueDepth));
}

DeserializeResult<OwnedValue> read_value_at(std::span<const uint8_t>& cursor, size_t depth);
DeserializeResult<OwnedValue> deserialize_at(std::span<const uint8_t>& cursor, ValueType type,
                                             size_t depth);

// Reads an object payload after its code: a VInt that counts keys and values together, then that
// many items as key/value pairs. Each key must carry the text code. A repeated key keeps the last
// value, because `insert_or_assign` overwrites.
DeserializeResult<OwnedValue> read_object_body(std::span<const uint8_t>& cursor, size_t depth) {
  auto count = read_vint(cursor);
  if (!count) return fail(count.error());
  // Keys and values are counted separately, so a sound count is even.
  if (*count % 2 != 0) {
    return fail(IoError::invalid_data(
        fmt::format("object with an odd number {} of keys and values, data corrupted", *count)));
  }
  OwnedValue::Object object;
  // Steps by 2 because each pass consumes one key and one value; e.g. a count of 4 gives two
  // members.
  for (uint64_t read = 0; read < *count; read += 2) {
    auto key_type = read_value_type_code(cursor);
    if (!key_type) return tl::unexpected(key_type.error());
    if (*key_type != ValueType::String) {
      return tl::unexpected(DeserializeError::type_mismatch(ValueType::String, *key_type));
    }
    auto key = read_vint_string(cursor);
    if (!key) return fail(key.error());
    // Members go through the full code-plus-payload path at depth + 1, so the depth bound also
    // covers them.
    auto value = read_value_at(cursor, depth + 1);
    if (!value) return value;
    object.insert_or_assign(std::move(*key), std::move(*value));
  }
  return OwnedValue::object(std::move(object));
}

// The length of the JSON value at the front of `text` (leading white space included), found by
// matching brackets outside strings; the JSON reader then checks the value itself.
size_t json_value_extent(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  // If the text holds only white space, the whole text is handed to the parser.
  if (i == n) return n;
  char first = text[i];
  // Objects, arrays and strings end at their closing bracket or quote, and anything inside strings
  // is skipped, escaped quotes included. E.g. for {"a":"}"} ,x the } inside the string is ignored
  // and the extent is 9.
  if (first == '{' || first == '[' || first == '"') {
    size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (; i < n; ++i) {
      char c = text[i];
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
          // A top-level string ends at its closing quote; inside a container the depth is at least
          // 1, so this does not fire there.
          if (depth == 0) return i + 1;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // Closing the outermost bracket ends the value. Both kinds of bracket share one depth
        // counter, so mismatched pairs are not detected here.
        if (depth <= 1) return i + 1;
        --depth;
      }
    }
    // An unclosed value runs to the end of the text.
    return n;
  }
  // Scalars such as numbers, true, false and null end at the first comma, closing bracket or white
  // space.
  while (i < n && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != ' ' &&
         text[i] != '\t' && text[i] != '\n' && text[i] != '\r') {
    ++i;
  }
  return i;
}

// Reads a code-8 payload: JSON text with no length prefix, so its end has to be found by scanning.
// The cursor moves past the scanned extent even when parsing then fails.
DeserializeResult<OwnedValue> read_json_object_value(std::span<const uint8_t>& cursor,
                                                     size_t depth) {
  std::string_view text(reinterpret_cast<const char*>(cursor.data()), cursor.size());
  size_t extent = json_value_extent(text);
  auto parsed = parse_json(text.substr(0, extent));
  cursor = cursor.subspan(extent);
  if (!parsed) return tl::unexpected(DeserializeError::custom(parsed.error().display()));
  if (!parsed->is_object()) {
    return tl::unexpected(DeserializeError::custom(json_invalid_type(*parsed, "a map").display()));
  }
  // Converted through the stored object form, so the values read exactly as stored ones would.
  OwnedValue object = owned_value_from_json(*parsed);
  std::vector<uint8_t> buffer;
  // Re-encoding and decoding again applies the same decoding and depth check as any stored object,
  // with the depth of this value's own slot.
  if (auto written = serialize_value_binary(buffer, object); !written) return fail(written.error());
  std::span<const uint8_t> body(buffer);
  return read_value_at(body, depth);
}

DeserializeResult<OwnedValue> deserialize_at(std::span<const uint8_t>& cursor, ValueType type,
                                             size_t depth) {
  // The check runs before any payload is read, so a value at depth 257 is refused instead of
  // growing the call stack; the top value is depth 0.
  if (depth > kMaxStoredValueDepth) return fail(too_deep());
  switch (type) {
    case ValueType::Null:
      return OwnedValue::null();
    case ValueType::String: {
      auto text = read_vint_string(cursor);
      if (!text) return fail(text.error());
      return OwnedValue::str(std::move(*text));
    }
    case ValueType::U64: {
      auto v = take_u64(cursor);
      if (!v) return fail(v.error());
      return OwnedValue::u64(*v);
    }
    case ValueType::I64: {
      auto v = take_u64(cursor);
      if (!v) return fail(v.error());
      // I64 payloads hold the two's-complement bits of the signed value, so all-ones bits read
      // back as -1.
      return OwnedValue::i64(static_cast<int64_t>(*v));
    }
    case ValueType::F64: {
      auto v = take_u64(cursor);
      if (!v) return fail(v.error());
      // `u64_to_f64` undoes the order-preserving image that the writer stores with `f64_to_u64`.
      return OwnedValue::f64(u64_to_f64(*v));
    }
    case ValueType::DateTime: {
      auto v = take_u64(cursor);
      if (!v) return fail(v.error());
      // Dates are stored as a signed microsecond timestamp, cast the same way as I64.
      return OwnedValue::date(DateTime::from_timestamp_micros(static_cast<int64_t>(*v)));
    }
    case ValueType::Facet: {
      auto text = read_vint_string(cursor);
      if (!text) return fail(text.error());
      return OwnedValue::facet(Facet::from_encoded(std::move(*text)));
    }
    case ValueType::Bytes: {
      auto len = read_vint(cursor);
      if (!len) return fail(len.error());
      // `take` checks the length against the remaining bytes before anything is copied, so an
      // oversized length fails with EOF instead of allocating.
      auto bytes = take(cursor, *len);
      if (!bytes) return fail(bytes.error());
      return OwnedValue::bytes(OwnedValue::Bytes(bytes->begin(), bytes->end()));
    }
    case ValueType::IpAddr: {
      auto bytes = take(cursor, 16);
      if (!bytes) return fail(bytes.error());
      Ipv6Addr addr;
      // Stored octets are reversed, so this flips them back into network order; the writer
      // reverses them the same way.
      std::reverse_copy(bytes->begin(), bytes->end(), addr.begin());
      return OwnedValue::ip_addr(addr);
    }
    case ValueType::Bool: {
      auto byte = take(cursor, 1);
      if (!byte) return fail(byte.error());
      // Only 0 and 1 are valid; any other byte is reported as corruption.
      if ((*byte)[0] > 1) {
        return fail(IoError::invalid_data("invalid bool value on deserialization, data corrupted"));
      }
      return OwnedValue::boolean((*byte)[0] == 1);
    }
    case ValueType::PreTokStr: {
      auto text = read_vint_string(cursor);
      if (!text) return fail(text.error());
      // The text is JSON in the form written by `write_pre_tokenized_json`. Any parse error is
      // reported with one fixed message, and the JSON error's detail is dropped.
      auto value = read_pre_tokenized_json(*text);
      if (!value) {
        return fail(IoError::custom(IoErrorKind::Other,
                                    "Failed to parse string data as PreTokenizedString."));
      }
      return OwnedValue::pre_tok_str(std::move(*value));
    }
    case ValueType::Array: {
      auto count = read_vint(cursor);
      if (!count) return fail(count.error());
      OwnedValue::Array elements;
      // Every element takes at least one byte, so the count cannot honestly exceed them.
      elements.reserve(static_cast<size_t>(std::min<uint64_t>(*count, cursor.size())));
      for (uint64_t i = 0; i < *count; ++i) {
        auto element = read_value_at(cursor, depth + 1);
        if (!element) return element;
        elements.push_back(std::move(*element));
      }
      return OwnedValue::array(std::move(elements));
    }
    case ValueType::Object:
      // The depth of this object was already checked above; its members are read at depth + 1.
      return read_object_body(cursor, depth);
    case ValueType::JSONObject:
      return read_json_object_value(cursor, depth);
  }
  // Reached only for a `ValueType` outside the cases above.
  return tl::unexpected(DeserializeError::unsupported_type(type));
}

DeserializeResult<OwnedValue> read_value_at(std::span<const uint8_t>& cursor, size_t depth) {
  auto type = read_value_type_code(cursor);
  if (!type) return tl::unexpected(type.error());
  return deserialize_at(cursor, *type, depth);
}

// The member order here fixes the key order of the written JSON.
void write_token_json(JsonWriter& w, const Token& t) {
  w.begin_object();
  w.member_u64("offset_from", t.offset_from);
  w.member_u64("offset_to", t.offset_to);
  w.member_u64("position", t.position);
  w.member_string("text", t.text);
  w.member_u64("position_length", t.position_length);
  w.end_object();
}

// Token fields are size_t, so the JSON reader refuses values above its maximum.
JsonResult<size_t> read_usize(const JsonValue& v) {
  auto n = read_json_unsigned(v, std::numeric_limits<size_t>::max(), "usize");
  if (!n) return tl::unexpected(n.error());
  return static_cast<size_t>(*n);
}

// Accepts a token as an object with all five named members, or as a five-element array in the key
// order of `kKeys`.
JsonResult<Token> read_token_json(const JsonValue& v) {
  Token token;
  constexpr std::string_view kExpect = "struct Token";
  // Shared setter: index 3 is the text member, and every other index is an unsigned count written
  // through the slot table, whose null entry at index 3 is never reached.
  auto set = [&](size_t index, const JsonValue& member) -> JsonResult<void> {
    if (index == 3) {
      auto text = read_json_string(member);
      if (!text) return tl::unexpected(text.error());
      token.text = std::move(*text);
      return {};
    }
    auto n = read_usize(member);
    if (!n) return tl::unexpected(n.error());
    size_t* slots[] = {&token.offset_from, &token.offset_to, &token.position, nullptr,
                       &token.position_length};
    *slots[index] = *n;
    return {};
  };
  static constexpr std::string_view kKeys[] = {"offset_from", "offset_to", "position", "text",
                                               "position_length"};
  if (v.is_array()) {
    const auto& elements = v.elements();
    // Elements are read before excess length is checked, so a bad element is reported ahead of an
    // overlong array; a valid six-element array fails with length 6.
    for (size_t i = 0; i < 5; ++i) {
      if (i >= elements.size()) {
        return tl::unexpected(json_invalid_length(i, v, "struct Token with 5 elements"));
      }
      if (auto r = set(i, elements[i]); !r) return tl::unexpected(r.error());
    }
    if (elements.size() > 5) {
      return tl::unexpected(json_invalid_length(elements.size(), v, "5 elements in sequence"));
    }
    return token;
  }
  // Every key must have been seen; the first absent one in `kKeys` order is reported.
  bool seen[5] = {};
  auto r = read_json_object(v, kKeys, kExpect, [&](size_t index, const JsonValue& member) {
    seen[index] = true;
    return set(index, member);
  });
  if (!r) return tl::unexpected(r.error());
  for (size_t i = 0; i < 5; ++i) {
    if (!seen[i]) return tl::unexpected(json_missing_field(kKeys[i], v));
  }
  return token;
}

// Reads a JSON array of tokens; the first token that fails stops the read.
JsonResult<std::vector<Token>> read_tokens_json(const JsonValue& v) {
  auto elements = read_json_array(v, "a sequence");
  if (!elements) return tl::unexpected(elements.error());
  std::vector<Token> tokens;
  tokens.reserve(elements->size());
  for (const JsonValue& e : *elements) {
    auto token = read_token_json(e);
    if (!token) return tl::unexpected(token.error());
    tokens.push_back(std::move(*token));
  }
  return tokens;
}

}  // namespace

DeserializeError wrap_io_error(IoError error) { return DeserializeError::io(std::move(error)); }

// Compares the count announced in a sequence's prefix with the number of items actually written.
IoResult<void> check_entry_count(uint64_t expected, uint64_t written) {
  if (expected == written) return {};
  return IoFail(IoError::custom(
      IoErrorKind::Other,
      fmt::format("Unexpected number of entries written to serializer, expected {} entries, got "
                  "{} entries",
                  expected, written)));
}

// Appends the code, then the payload. For arrays and objects the count is written before the items
// so that readers know how many to expect. A failing nested write returns at once and leaves the
// bytes appended so far in `out`.
IoResult<void> serialize_value_binary(std::vector<uint8_t>& out, const OwnedValue& value) {
  switch (value.kind()) {
    case OwnedValue::Kind::Null:
      out.push_back(kNull);
      return {};
    case OwnedValue::Kind::Str:
      out.push_back(kText);
      append_length_prefixed(out, *value.as_str());
      return {};
    case OwnedValue::Kind::PreTokStr: {
      // Pre-tokenized text takes two code bytes, 7 and then sub-code 0, followed by its JSON as
      // length-prefixed text.
      out.push_back(kExtended);
      out.push_back(kTokenizedText);
      append_length_prefixed(out, write_pre_tokenized_json(*value.as_pre_tok_str()));
      return {};
    }
    case OwnedValue::Kind::U64:
      out.push_back(kU64);
      append_le<uint64_t>(*value.as_u64(), out);
      return {};
    case OwnedValue::Kind::I64:
      out.push_back(kI64);
      // Signed values are stored as their two's-complement bits.
      append_le<uint64_t>(static_cast<uint64_t>(*value.as_i64()), out);
      return {};
    case OwnedValue::Kind::F64:
      out.push_back(kF64);
      // Stored through the order-preserving image, not the raw IEEE bits.
      append_le<uint64_t>(f64_to_u64(*value.as_f64()), out);
      return {};
    case OwnedValue::Kind::Bool:
      out.push_back(kBool);
      out.push_back(*value.as_bool() ? 1 : 0);
      return {};
    case OwnedValue::Kind::Date:
      out.push_back(kDate);
      append_le<uint64_t>(static_cast<uint64_t>(value.as_date()->into_timestamp_micros()), out);
      return {};
    case OwnedValue::Kind::Facet:
      out.push_back(kHierarchicalFacet);
      append_length_prefixed(out, value.as_facet()->encoded_str());
      return {};
    case OwnedValue::Kind::Bytes: {
      const auto& bytes = *value.as_bytes();
      out.push_back(kBytes);
      append_vint(bytes.size(), out);
      out.insert(out.end(), bytes.begin(), bytes.end());
      return {};
    }
    case OwnedValue::Kind::IpAddr: {
      const auto& addr = *value.as_ip_addr();
      out.push_back(kIpAddr);
      // Octets are written in reverse, last first; the reader reverses them back.
      out.insert(out.end(), addr.rbegin(), addr.rend());
      return {};
    }
    case OwnedValue::Kind::Array: {
      const auto& elements = *value.as_array();
      out.push_back(kArray);
      append_vint(elements.size(), out);
      uint64_t written = 0;
      for (const auto& element : elements) {
        if (auto r = serialize_value_binary(out, element); !r) return r;
        ++written;
      }
      return check_entry_count(elements.size(), written);
    }
    case OwnedValue::Kind::Object: {
      const auto& members = *value.as_object();
      out.push_back(kObject);
      // Keys and values are counted separately, so an object with 3 members writes 6.
      append_vint(2 * members.size(), out);
      uint64_t written = 0;
      // `std::map` iterates keys in ascending byte order, so equal objects produce identical
      // bytes.
      for (const auto& [key, member] : members) {
        // Keys carry the text code, so the reader can check them like any other value.
        out.push_back(kText);
        append_length_prefixed(out, key);
        if (auto r = serialize_value_binary(out, member); !r) return r;
        written += 2;
      }
      return check_entry_count(2 * members.size(), written);
    }
  }
  return {};
}

// Maps a code byte to its `ValueType`. Code 7 consumes a second byte, which must be sub-code 0,
// and unknown codes are reported as invalid data naming the byte.
DeserializeResult<ValueType> read_value_type_code(std::span<const uint8_t>& cursor) {
  auto code = take(cursor, 1);
  if (!code) return fail(code.error());
  switch ((*code)[0]) {
    case kText:
      return ValueType::String;
    case kU64:
      return ValueType::U64;
    case kI64:
      return ValueType::I64;
    case kHierarchicalFacet:
      return ValueType::Facet;
    case kBytes:
      return ValueType::Bytes;
    case kDate:
      return ValueType::DateTime;
    case kF64:
      return ValueType::F64;
    case kExtended: {
      auto sub = take(cursor, 1);
      if (!sub) return fail(sub.error());
      if ((*sub)[0] != kTokenizedText) {
        return fail(IoError::invalid_data(
            fmt::format("No extended field type is associated with code {}", (*sub)[0])));
      }
      return ValueType::PreTokStr;
    }
    case kJsonObject:
      return ValueType::JSONObject;
    case kBool:
      return ValueType::Bool;
    case kIpAddr:
      return ValueType::IpAddr;
    case kNull:
      return ValueType::Null;
    case kArray:
      return ValueType::Array;
    case kObject:
      return ValueType::Object;
    default:
      return fail(
          IoError::invalid_data(fmt::format("No field type is associated with code {}", (*code)[0])));
  }
}

DeserializeResult<OwnedValue> deserialize_value_binary(std::span<const uint8_t>& cursor,
                                                       ValueType type) {
  // Top-level entry point, where the nesting depth starts at 0.
  return deserialize_at(cursor, type, 0);
}

DeserializeResult<OwnedValue> read_value(std::span<const uint8_t>& cursor) {
  return read_value_at(cursor, 0);
}

// Reads at most the bytes that remain: a length of 10 with 4 bytes left yields those 4 bytes and
// an empty cursor, and the UTF-8 check then runs on what was kept.
IoResult<std::string> read_vint_string(std::span<const uint8_t>& cursor) {
  auto len = read_vint(cursor);
  if (!len) return IoFail(len.error());
  size_t n = static_cast<size_t>(std::min<uint64_t>(*len, cursor.size()));
  std::string text(reinterpret_cast<const char*>(cursor.data()), n);
  cursor = cursor.subspan(n);
  // Invalid UTF-8 fails after the cursor has already moved past the bytes.
  if (!utf8::is_valid(text)) return IoFail(IoError::invalid_data("stream did not contain valid UTF-8"));
  return text;
}

// Writes the text first, then the tokens in their order.
std::string write_pre_tokenized_json(const PreTokenizedString& value) {
  std::string out;
  out.reserve(128);
  JsonWriter w(out);
  w.begin_object();
  w.member_string("text", value.text);
  w.key("tokens");
  w.begin_array();
  for (const Token& t : value.tokens) write_token_json(w, t);
  w.end_array();
  w.end_object();
  return out;
}

// Accepts the object form with both `text` and `tokens` members, or an array of exactly two
// elements: the text, then the tokens.
JsonResult<PreTokenizedString> read_pre_tokenized_json(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return tl::unexpected(parsed.error());
  const JsonValue& v = *parsed;
  PreTokenizedString result;
  if (v.is_array()) {
    const auto& elements = v.elements();
    if (elements.size() != 2) {
      return tl::unexpected(
          json_invalid_length(elements.size(), v, "struct PreTokenizedString with 2 elements"));
    }
    auto t = read_json_string(elements[0]);
    if (!t) return tl::unexpected(t.error());
    auto tokens = read_tokens_json(elements[1]);
    if (!tokens) return tl::unexpected(tokens.error());
    return PreTokenizedString{std::move(*t), std::move(*tokens)};
  }
  bool seen[2] = {};
  auto r = read_json_object(v, {"text", "tokens"}, "struct PreTokenizedString",
                            [&](size_t index, const JsonValue& member) -> JsonResult<void> {
                              seen[index] = true;
                              if (index == 0) {
                                auto t = read_json_string(member);
                                if (!t) return tl::unexpected(t.error());
                                result.text = std::move(*t);
                              } else {
                                auto tokens = read_tokens_json(member);
                                if (!tokens) return tl::unexpected(tokens.error());
                                result.tokens = std::move(*tokens);
                              }
                              return {};
                            });
  if (!r) return tl::unexpected(r.error());
  if (!seen[0]) return tl::unexpected(json_missing_field("text", v));
  if (!seen[1]) return tl::unexpected(json_missing_field("tokens", v));
  return result;
}

// Converts parsed JSON into document values recursively. Strings that parse as RFC 3339 become
// dates, so a string that looks like a date does not come back as text.
OwnedValue owned_value_from_json(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      return OwnedValue::null();
    case JsonValue::Kind::Bool:
      return OwnedValue::boolean(value.as_bool());
    case JsonValue::Kind::U64: {
      uint64_t n = value.as_u64();
      // Non-negative integers up to 2^63-1 become I64; e.g. 5 is I64, while 2^63 stays U64.
      if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return OwnedValue::i64(static_cast<int64_t>(n));
      }
      return OwnedValue::u64(n);
    }
    case JsonValue::Kind::I64:
      return OwnedValue::i64(value.as_i64());
    case JsonValue::Kind::F64:
      return OwnedValue::f64(value.as_f64());
    case JsonValue::Kind::String:
      if (auto date = parse_rfc3339(value.as_string())) return OwnedValue::date(*date);
      return OwnedValue::str(value.as_string());
    case JsonValue::Kind::Array: {
      OwnedValue::Array elements;
      elements.reserve(value.elements().size());
      for (const auto& e : value.elements()) elements.push_back(owned_value_from_json(e));
      return OwnedValue::array(std::move(elements));
    }
    case JsonValue::Kind::Object: {
      OwnedValue::Object members;
      for (const auto& m : value.members()) {
        // If the parsed members repeat a key, the last value is kept.
        members.insert_or_assign(m.key, owned_value_from_json(m.value));
      }
      return OwnedValue::object(std::move(members));
    }
  }
  // Reached only for a kind outside the cases above.
  return OwnedValue::null();
}

}  // namespace vantrel
