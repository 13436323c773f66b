// The one JSON module of engine and application: a reader into a `JsonValue` tree, helpers that
// read records out of that tree with exact error texts, and a writer (compact or two-space
// pretty) that keeps members in the order they are written.
//
// Why our own reader and writer rather than nlohmann-json: the files and answers of this system
// fix the reader's error texts, each with the line and column where reading stood ("missing field
// `name` at line 1 column 23", "duplicate field `x`", "unknown variant `{}`, expected one of ...",
// "invalid type: string \"abc\", expected a boolean"). nlohmann-json merges or overwrites repeated
// keys, keeps no positions of values and words its parse errors its own way, so the texts could
// not be produced from it. The writer is small enough that keeping it next to the reader (one
// escaping rule, one float form) costs less than adapting another library's output.
//
// Positions: lines count from 1; the column is the number of bytes read on that line, so it is
// the 1-based column of the last byte read (0 right after a line feed). Errors found while
// parsing stand where the parser stood. Errors found later, when a record is read out of the
// tree, stand where a streaming reader would have stood: after a scalar value, before an array
// or object that is of the wrong kind, after the closing bracket of an object or array whose
// content is incomplete, after the key of a repeated member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "engine/common/io_error.h"

namespace vantrel {

struct JsonPosition {
  uint64_t line = 0;  // 0 when the error has no position
  uint64_t column = 0;
  friend bool operator==(const JsonPosition&, const JsonPosition&) = default;
};

// What went wrong while reading JSON, and where.
class JsonError {
 public:
  enum class Category { Syntax, Eof, Data };

  JsonError(Category category, std::string message, JsonPosition position)
      : category_(category), message_(std::move(message)), position_(position) {}

  Category category() const { return category_; }
  // True when the text ended before the value was complete.
  bool is_eof() const { return category_ == Category::Eof; }
  // The message without position: "missing field `name`".
  const std::string& message() const { return message_; }
  const JsonPosition& position() const { return position_; }
  uint64_t line() const { return position_.line; }
  uint64_t column() const { return position_.column; }
  // "missing field `name` at line 1 column 23"; the message alone when there is no position.
  std::string display() const;
  // "Error(\"missing field `name`\", line: 1, column: 23)".
  std::string debug() const;
  // The same error standing at another place (a reader that learns of a fault only after a
  // whole record was read reports it where it stands).
  JsonError at(JsonPosition position) const;
  // As an I/O error: kind UnexpectedEof when the text ended early, InvalidData otherwise; the
  // message is `display()`.
  IoError to_io_error() const;

 private:
  Category category_;
  std::string message_;
  JsonPosition position_;
};

template <class T>
using JsonResult = tl::expected<T, JsonError>;

struct JsonMember;

// A parsed (or built) JSON value. Objects keep their members in text order, repeated keys
// included, so that readers can refuse them. Numbers keep the form they were read in: a
// non-negative integer is u64, a negative integer is i64, anything else (a fraction, an exponent,
// an integer too large for 64 bits) is f64.
class JsonValue {
 public:
  enum class Kind { Null, Bool, U64, I64, F64, String, Array, Object };

  JsonValue() = default;  // null
  static JsonValue null();
  static JsonValue boolean(bool b);
  static JsonValue u64(uint64_t n);
  static JsonValue i64(int64_t n);  // a non-negative value is kept as u64
  static JsonValue f64(double d);
  static JsonValue string(std::string s);
  static JsonValue array();
  static JsonValue object();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::U64 || kind_ == Kind::I64 || kind_ == Kind::F64; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // Accessors of the payload; calling one of the wrong kind panics.
  bool as_bool() const;
  uint64_t as_u64() const;
  int64_t as_i64() const;
  double as_f64() const;  // any number, converted
  const std::string& as_string() const;
  const std::vector<JsonValue>& elements() const;
  const std::vector<JsonMember>& members() const;

  // The first member with this key, or null when there is none (objects only; null otherwise).
  const JsonValue* find(std::string_view key) const;

  // Building (arrays and objects only; panics otherwise). `push_member` appends even when the key
  // is already there.
  JsonValue& push(JsonValue element);
  JsonValue& push_member(std::string key, JsonValue value);

  // Where the value started (its first byte) and ended (its last byte) in the parsed text;
  // zero for built values.
  const JsonPosition& start() const { return start_; }
  const JsonPosition& end() const { return end_; }
  // Where a streaming reader stands when it learns the value is of the wrong kind: after a
  // scalar, just before an array or object.
  JsonPosition type_error_position() const;

  // Structural equality (kinds, payloads, member order); positions are ignored.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  friend class JsonParser;
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  uint64_t u64_ = 0;
  int64_t i64_ = 0;
  double f64_ = 0;
  std::string string_;
  std::vector<JsonValue> elements_;
  std::vector<JsonMember> members_;
  JsonPosition start_;
  JsonPosition end_;
};

struct JsonMember {
  std::string key;
  JsonPosition key_end;  // after the key's closing quote
  JsonValue value;
};

inline JsonValue JsonValue::null() { return JsonValue(); }

struct JsonParseOptions {
  // Arrays and objects nested deeper than this are refused ("recursion limit exceeded").
  size_t max_depth = 127;
};

// Parses one JSON value; only white space (space, tab, line feed, carriage return) may follow it.
// Strings must be valid UTF-8 after unescaping.
JsonResult<JsonValue> parse_json(std::string_view text, JsonParseOptions options = {});

// ---- Reading records out of a tree -------------------------------------------------------------
//
// Every helper returns the exact text for its case, positioned as described at the top.

// The description of a value in "invalid type" texts: "null", "boolean `true`", "integer `5`",
// "integer `-5`", "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe_json_value(const JsonValue& value);

// "invalid type: <description>, expected <expecting>" at the value's type-error position.
JsonError json_invalid_type(const JsonValue& found, std::string_view expecting);
// "invalid value: <description>, expected <expecting>"; arrays and objects stand at their end.
JsonError json_invalid_value(const JsonValue& found, std::string_view expecting);
// "invalid length <n>, expected <expecting>" at the end of `array`.
JsonError json_invalid_length(size_t n, const JsonValue& array, std::string_view expecting);
// "missing field `<name>`" at the end of `object`.
JsonError json_missing_field(std::string_view name, const JsonValue& object);
// "duplicate field `<name>`" after the repeated key.
JsonError json_duplicate_field(const JsonMember& member);
// "unknown variant `<name>`, expected <`a` | `a` or `b` | one of `a`, `b`, `c`>".
JsonError json_unknown_variant(std::string_view name, std::span<const std::string_view> allowed,
                               JsonPosition position);
// Any other message at a position of the caller's choice.
JsonError json_custom_error(std::string message, JsonPosition position);

// Flags and texts: "a boolean" and "a string" are the expectations when `expecting` is empty.
JsonResult<bool> read_json_bool(const JsonValue& value, std::string_view expecting = {});
JsonResult<std::string> read_json_string(const JsonValue& value, std::string_view expecting = {});

// Unsigned integers of a width: negative integers and integers too large for the width give
// "invalid value: integer `..`, expected <type_name>"; fractions, strings etc. "invalid type".
// `type_name` is "u64", "u32", "usize" ...
JsonResult<uint64_t> read_json_unsigned(const JsonValue& value, uint64_t max,
                                        std::string_view type_name);
JsonResult<uint64_t> read_json_u64(const JsonValue& value);  // "u64"
JsonResult<uint32_t> read_json_u32(const JsonValue& value);  // "u32"
JsonResult<int64_t> read_json_i64(const JsonValue& value);   // "i64"
JsonResult<double> read_json_f64(const JsonValue& value);    // "f64"; any number

// The elements of an array, or "invalid type" with `expecting` ("a sequence", "struct X").
JsonResult<std::span<const JsonValue>> read_json_array(const JsonValue& value,
                                                       std::string_view expecting);

// Walks an object's members in text order. A member whose key is one of `keys` is handed to
// `on_member` with the index of its key; a key met a second time gives "duplicate field"; other
// members are skipped. Stops at the first error (of `on_member` or a duplicate). A value that is
// not an object gives "invalid type" with `expecting`. Required members are the caller's to
// check afterwards, with `json_missing_field`.
JsonResult<void> read_json_object(
    const JsonValue& value, std::span<const std::string_view> keys, std::string_view expecting,
    const std::function<JsonResult<void>(size_t key_index, const JsonValue& member_value)>&
        on_member);
JsonResult<void> read_json_object(
    const JsonValue& value, std::initializer_list<std::string_view> keys,
    std::string_view expecting,
    const std::function<JsonResult<void>(size_t key_index, const JsonValue& member_value)>&
        on_member);

// A record that may be given as an object or as an array of its values by position (the
// positions are the keys' order). `object_required` and `array_required` (one flag per key) say
// which members each form must give; in the array form the positions not required may be left
// off the end. Formats disagree on an array longer than the record: `extra` picks the text.
struct JsonRecordForm {
  enum class Extra {
    // "invalid length <n>, expected <keys> element(s) in sequence" at the end of the array.
    InvalidLength,
    // "trailing characters" where the first element past the record starts.
    TrailingCharacters,
  };
  std::span<const std::string_view> keys;
  // The record's expectation, "struct Footer": "invalid type" texts of the object form, and the
  // array form's "invalid length <i>, expected struct Footer with 2 elements".
  std::string_view expecting;
  std::span<const bool> object_required;
  std::span<const bool> array_required;
  Extra extra = Extra::TrailingCharacters;
};

// Reads a record in either form, handing each value given to `on_member` with its key's index:
// the object form as `read_json_object` does, then "missing field" for the first required key
// not given; the array form element by element in order, then the length checks. A value that
// is neither gives "invalid type" with the expectation.
JsonResult<void> read_json_record(
    const JsonValue& value, const JsonRecordForm& form,
    const std::function<JsonResult<void>(size_t key_index, const JsonValue& member_value)>&
        on_member);

// Reads the name of an enumeration: a string, or an object with exactly one member whose key is
// the name and whose value is null or an empty object. Returns the index of the name in
// `allowed`. Errors: "unknown variant" for a name not allowed; "invalid value: map, expected map
// with a single key" for an object with no or several members; "invalid type: .., expected unit"
// for a member value other than null or {}; "invalid type: .., expected string or map" for
// other kinds of values.
JsonResult<size_t> read_json_variant(const JsonValue& value,
                                     std::span<const std::string_view> allowed);
JsonResult<size_t> read_json_variant(const JsonValue& value,
                                     std::initializer_list<std::string_view> allowed);

// ---- Writing -----------------------------------------------------------------------------------

// The JSON string form of a text: quoted; the quotation mark and the backslash escaped with a
// backslash; backspace, tab, line feed, form feed and carriage return as \b \t \n \f \r; the other
// bytes below 0x20 as \u00 and two lower-case hexadecimal digits; every other byte unchanged.
void append_json_string(std::string& out, std::string_view text);
std::string json_quote(std::string_view text);

// The shortest text that reads back as the same double: "1.0", "0.1", "1e20", "1.5e-7"; non-finite
// values are written as null.
void append_json_f64(std::string& out, double value);

// Writes JSON into a string, compact or pretty. Pretty output has one member or element per line,
// two spaces of indentation per level, ": " between key and value, the closing bracket on its own
// line at the level that opened it, and "[]" / "{}" for empty containers. No line feed is added
// after the last bracket. Members come out in the order they are written.
//
//   JsonWriter w(out, JsonWriter::Style::Pretty);
//   w.begin_object(); w.key("opstamp"); w.value_u64(0); w.end_object();
//
// Misuse (a value where a key is due, unbalanced brackets) panics.
class JsonWriter {
 public:
  enum class Style { Compact, Pretty };

  explicit JsonWriter(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view key);

  void value_null();
  void value_bool(bool b);
  void value_u64(uint64_t n);
  void value_i64(int64_t n);
  void value_f64(double d);
  void value_string(std::string_view s);
  void value(const JsonValue& v);  // a whole tree

  // Shorthands for a member: key then value.
  void member_null(std::string_view k) { key(k), value_null(); }
  void member_bool(std::string_view k, bool b) { key(k), value_bool(b); }
  void member_u64(std::string_view k, uint64_t n) { key(k), value_u64(n); }
  void member_i64(std::string_view k, int64_t n) { key(k), value_i64(n); }
  void member_f64(std::string_view k, double d) { key(k), value_f64(d); }
  void member_string(std::string_view k, std::string_view s) { key(k), value_string(s); }

  // True when every opened container is closed and one top-level value was written.
  bool complete() const { return stack_.empty() && wrote_top_; }

 private:
  struct Level {
    bool is_object;
    bool has_items = false;
    bool key_pending = false;  // objects: a key was written, its value is due
  };
  void before_value();
  void newline_indent(size_t depth);

  std::string& out_;
  Style style_;
  std::vector<Level> stack_;
  bool wrote_top_ = false;
};

// A whole tree as compact or pretty text (no trailing line feed).
std::string to_json_string(const JsonValue& value,
                           JsonWriter::Style style = JsonWriter::Style::Compact);

}  // namespace vantrel
