/*
 * Holds a JSON value model, a reader, record readers and a writer. parse_json runs a
 * recursive-descent JsonParser that fills JsonValue trees in place and stamps each value with
 * start and end positions. The read_json_* helpers check a parsed value against an expected shape
 * and build Data errors that point at those positions. JsonWriter emits compact or pretty text,
 * keeping a stack of open arrays and objects that enforces the order of keys and values, and
 * to_json_string drives it over a whole tree.
 */
#include "engine/common/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/common/panic.h"
#include "engine/common/texts.h"
#include "engine/common/utf8.h"

namespace vantrel {

// ---- JsonError ----------------------------------------------------------------------------------

std::string JsonError::display() const {
  if (position_.line == 0) return message_;
  return fmt::format("{} at line {} column {}", message_, position_.line, position_.column);
}

std::string JsonError::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", debug_quote(message_), position_.line,
                     position_.column);
}

JsonError JsonError::at(JsonPosition position) const {
  return JsonError(category_, message_, position);
}

IoError JsonError::to_io_error() const {
  // Eof errors become UnexpectedEof and every other category InvalidData; the text keeps the line
  // and column.
  return IoError::custom(is_eof() ? IoErrorKind::UnexpectedEof : IoErrorKind::InvalidData,
                         display());
}

// ---- JsonValue ----------------------------------------------------------------------------------

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

JsonValue JsonValue::u64(uint64_t n) {
  JsonValue v;
  v.kind_ = Kind::U64;
  v.u64_ = n;
  return v;
}

JsonValue JsonValue::i64(int64_t n) {
  // Non-negative values are stored as U64, so i64(5) equals u64(5) and only negative numbers are
  // I64.
  if (n >= 0) return u64(static_cast<uint64_t>(n));
  JsonValue v;
  v.kind_ = Kind::I64;
  v.i64_ = n;
  return v;
}

JsonValue JsonValue::f64(double d) {
  JsonValue v;
  v.kind_ = Kind::F64;
  v.f64_ = d;
  return v;
}

JsonValue JsonValue::string(std::string s) {
  JsonValue v;
  v.kind_ = Kind::String;
  v.string_ = std::move(s);
  return v;
}

JsonValue JsonValue::array() {
  JsonValue v;
  v.kind_ = Kind::Array;
  return v;
}

JsonValue JsonValue::object() {
  JsonValue v;
  v.kind_ = Kind::Object;
  return v;
}

bool JsonValue::as_bool() const {
  VANTREL_ASSERT(kind_ == Kind::Bool, "JSON value is not a boolean");
  return bool_;
}

uint64_t JsonValue::as_u64() const {
  VANTREL_ASSERT(kind_ == Kind::U64, "JSON value is not an unsigned integer");
  return u64_;
}

int64_t JsonValue::as_i64() const {
  // A U64 up to INT64_MAX also reads as signed, which keeps i64(5) readable through as_i64.
  VANTREL_ASSERT(kind_ == Kind::I64 || (kind_ == Kind::U64 && u64_ <= INT64_MAX),
                 "JSON value is not a signed integer");
  return kind_ == Kind::I64 ? i64_ : static_cast<int64_t>(u64_);
}

double JsonValue::as_f64() const {
  switch (kind_) {
    case Kind::U64:
      return static_cast<double>(u64_);
    case Kind::I64:
      return static_cast<double>(i64_);
    case Kind::F64:
      return f64_;
    default:
      panic("JSON value is not a number");
  }
}

const std::string& JsonValue::as_string() const {
  VANTREL_ASSERT(kind_ == Kind::String, "JSON value is not a string");
  return string_;
}

const std::vector<JsonValue>& JsonValue::elements() const {
  VANTREL_ASSERT(kind_ == Kind::Array, "JSON value is not an array");
  return elements_;
}

const std::vector<JsonMember>& JsonValue::members() const {
  VANTREL_ASSERT(kind_ == Kind::Object, "JSON value is not an object");
  return members_;
}

// A linear scan: with duplicate keys the first one wins, and a non-object gives nullptr rather
// than panicking.
const JsonValue* JsonValue::find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  for (const auto& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

JsonValue& JsonValue::push(JsonValue element) {
  VANTREL_ASSERT(kind_ == Kind::Array, "JSON value is not an array");
  elements_.push_back(std::move(element));
  return *this;
}

JsonValue& JsonValue::push_member(std::string key, JsonValue value) {
  VANTREL_ASSERT(kind_ == Kind::Object, "JSON value is not an object");
  // key_end stays default, since this member was not parsed.
  members_.push_back(JsonMember{std::move(key), {}, std::move(value)});
  return *this;
}

JsonPosition JsonValue::type_error_position() const {
  if ((kind_ == Kind::Array || kind_ == Kind::Object) && start_.column > 0) {
    return {start_.line, start_.column - 1};
  }
  if (kind_ == Kind::Array || kind_ == Kind::Object) return start_;
  return end_;
}

// Kinds must match, so the float 1.0 never equals the integer 1.
bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JsonValue::Kind::Null:
      return true;
    case JsonValue::Kind::Bool:
      return a.bool_ == b.bool_;
    case JsonValue::Kind::U64:
      return a.u64_ == b.u64_;
    case JsonValue::Kind::I64:
      return a.i64_ == b.i64_;
    case JsonValue::Kind::F64:
      // Bitwise, so that -0.0 and 0.0 differ and a NaN equals itself.
      return std::memcmp(&a.f64_, &b.f64_, sizeof(double)) == 0;
    case JsonValue::Kind::String:
      return a.string_ == b.string_;
    case JsonValue::Kind::Array:
      return a.elements_ == b.elements_;
    case JsonValue::Kind::Object:
      // Member order counts: the same keys in another order are not equal.
      if (a.members_.size() != b.members_.size()) return false;
      for (size_t i = 0; i < a.members_.size(); ++i) {
        if (a.members_[i].key != b.members_[i].key) return false;
        if (!(a.members_[i].value == b.members_[i].value)) return false;
      }
      return true;
  }
  return false;
}

// ---- Parser -------------------------------------------------------------------------------------

namespace {

// Only the four JSON whitespace bytes; form feed and vertical tab are not skipped and end in
// "expected value".
bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A recursive-descent reader. It stands on `pos_`; `position()` is where a reader stands after
// the bytes before `pos_`, `peek_position()` includes the byte at `pos_` (the one that made it
// stop). Errors use whichever of the two a streaming reader would report.
class JsonParser {
 public:
  JsonParser(std::string_view text, JsonParseOptions options) : text_(text), options_(options) {}

  JsonResult<JsonValue> parse_document() {
    JsonValue value;
    if (auto r = parse_value(value, 0); !r) return tl::unexpected(r.error());
    skip_whitespace();
    if (pos_ < text_.size()) return syntax("trailing characters", peek_position());
    return value;
  }

 private:
  using Status = JsonResult<void>;

  JsonPosition position() const { return {line_, pos_ - line_start_}; }
  JsonPosition peek_position() const {
    // A line feed counts as column 0 of the next line.
    if (pos_ < text_.size() && text_[pos_] == '\n') return {line_ + 1, 0};
    // At the end of text this equals position(), since the column cannot pass the last byte.
    size_t i = std::min(text_.size(), pos_ + 1);
    return {line_, i - line_start_};
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  // Every line feed must pass through here so that line_ and line_start_ stay right.
  void advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      line_start_ = pos_ + 1;
    }
    ++pos_;
  }
  void skip_whitespace() {
    while (!at_end() && is_json_whitespace(peek())) advance();
  }

  tl::unexpected<JsonError> syntax(const char* message, JsonPosition at) const {
    return tl::unexpected(JsonError(JsonError::Category::Syntax, message, at));
  }
  tl::unexpected<JsonError> eof(const char* message, JsonPosition at) const {
    return tl::unexpected(JsonError(JsonError::Category::Eof, message, at));
  }

  // depth counts the arrays and objects open around this value; parse_array and parse_object check
  // it through enter.
  Status parse_value(JsonValue& out, size_t depth) {
    skip_whitespace();
    if (at_end()) return eof("EOF while parsing a value", peek_position());
    // start_ includes the value's first byte.
    out.start_ = peek_position();
    Status r;
    switch (peek()) {
      case 'n':
        r = parse_literal("null");
        out.kind_ = JsonValue::Kind::Null;
        break;
      case 't':
        r = parse_literal("true");
        out.kind_ = JsonValue::Kind::Bool;
        out.bool_ = true;
        break;
      case 'f':
        r = parse_literal("false");
        out.kind_ = JsonValue::Kind::Bool;
        out.bool_ = false;
        break;
      case '"':
        advance();
        out.kind_ = JsonValue::Kind::String;
        r = parse_string(out.string_);
        break;
      case '[':
        r = parse_array(out, depth + 1);
        break;
      case '{':
        r = parse_object(out, depth + 1);
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          r = parse_number(out);
        } else {
          // Returns before end_ is set; the partly filled `out` is dropped along with the error.
          return syntax("expected value", peek_position());
        }
    }
    if (!r) return r;
    // end_ lies just past the value's last byte, where scalar type errors point.
    out.end_ = position();
    return {};
  }

  // The switch matched the first letter; each later byte is consumed before it is compared, so
  // "nulx" fails at column 4, past the x, and "nul" at the end of text is an EOF error.
  Status parse_literal(std::string_view word) {
    advance();
    for (size_t i = 1; i < word.size(); ++i) {
      if (at_end()) return eof("EOF while parsing a value", position());
      char c = peek();
      advance();
      if (c != word[i]) return syntax("expected ident", position());
    }
    return {};
  }

  Status parse_number(JsonValue& out) {
    size_t begin = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      advance();
    }
    // A lone "-" at the end of text.
    if (at_end()) return eof("EOF while parsing a value", position());
    char first = peek();
    advance();
    // Magnitude bookkeeping, used only to tell overflow from underflow of huge exponents.
    int64_t int_digits = 0;
    bool int_zero = true;
    // A leading zero must stand alone: "01" fails at the 1.
    if (first == '0') {
      if (!at_end() && peek() >= '0' && peek() <= '9') {
        return syntax("invalid number", peek_position());
      }
    } else if (first >= '1' && first <= '9') {
      int_zero = false;
      int_digits = 1;
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        advance();
        ++int_digits;
      }
    } else {
      // A "-" followed by a non-digit, e.g. "-x".
      return syntax("invalid number", position());
    }
    bool is_float = false;
    // Zeros between the point and the first nonzero digit: 3 in "0.00012".
    int64_t frac_leading_zeros = 0;
    bool frac_nonzero_seen = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      advance();
      bool digit = false;
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        if (peek() != '0') frac_nonzero_seen = true;
        if (!frac_nonzero_seen) ++frac_leading_zeros;
        digit = true;
        advance();
      }
      // "1." ends the text in an EOF error; "1.x" fails on the x.
      if (!digit) {
        if (at_end()) return eof("EOF while parsing a value", peek_position());
        return syntax("invalid number", peek_position());
      }
    }
    int64_t exponent = 0;
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      advance();
      bool exp_negative = false;
      if (!at_end() && (peek() == '+' || peek() == '-')) {
        exp_negative = peek() == '-';
        advance();
      }
      if (at_end()) return eof("EOF while parsing a value", position());
      char c = peek();
      advance();
      if (c < '0' || c > '9') return syntax("invalid number", position());
      exponent = c - '0';
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        // Past a billion, further digits are consumed but not added; the value only decides
        // overflow against underflow, and from_chars reads the exact text anyway.
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (peek() - '0');
        advance();
      }
      if (exp_negative) exponent = -exponent;
    }
    std::string_view lexeme = text_.substr(begin, pos_ - begin);
    if (!is_float) {
      // Integers: non-negatives become U64, "-0" becomes F64 -0.0 so the sign survives, and
      // negatives down to -2^63 become I64.
      std::string_view digits = negative ? lexeme.substr(1) : lexeme;
      uint64_t magnitude = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      (void)p;
      if (ec == std::errc()) {
        if (!negative) {
          out.kind_ = JsonValue::Kind::U64;
          out.u64_ = magnitude;
          return {};
        }
        if (magnitude == 0) {
          out.kind_ = JsonValue::Kind::F64;
          out.f64_ = -0.0;
          return {};
        }
        // 2^63 is allowed because -2^63 fits in int64; 0 - magnitude negates in unsigned
        // arithmetic, so magnitude 5 becomes -5.
        if (magnitude <= uint64_t{1} << 63) {
          out.kind_ = JsonValue::Kind::I64;
          out.i64_ = static_cast<int64_t>(0 - magnitude);
          return {};
        }
      }
      // Too large for 64 bits: read as a double.
    }
    double d = 0;
    auto [p, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
    (void)p;
    // from_chars reports both overflow and underflow this way; the digit counts tell them apart.
    // "1e400" gives 0 + 400 > 0 and fails, while "123.4e-400" gives 2 - 400 < 0 and becomes zero
    // with its sign kept.
    if (ec == std::errc::result_out_of_range) {
      // The decimal exponent of the first significant digit: 2 for "123.4", -4 for "0.00012"
      // (three leading zeros plus one).
      int64_t magnitude_exp = int_zero ? -(frac_leading_zeros + 1) : int_digits - 1;
      bool all_zero = int_zero && !frac_nonzero_seen;
      if (!all_zero && magnitude_exp + exponent > 0) {
        return syntax("number out of range", position());
      }
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || !std::isfinite(d)) {
      return syntax("number out of range", position());
    }
    out.kind_ = JsonValue::Kind::F64;
    out.f64_ = d;
    return {};
  }

  // Reads four hexadecimal digits of a \u escape.
  JsonResult<uint32_t> hex4() {
    // With fewer than four bytes left, the rest is consumed so that the EOF error points at the
    // end of text.
    if (text_.size() - pos_ < 4) {
      while (!at_end()) advance();
      return eof("EOF while parsing a string", position());
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_digit(peek());
      advance();
      // advance ran first, so the error points just past the bad digit.
      if (h < 0) return syntax("invalid escape", position());
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    return v;
  }

  // After the opening quote; stops after the closing quote.
  Status parse_string(std::string& out) {
    out.clear();
    for (;;) {
      // Plain bytes are copied in runs; pos_ moves without advance because every byte below 0x20,
      // the line feed among them, stops the run.
      size_t run = pos_;
      while (!at_end()) {
        auto c = static_cast<unsigned char>(peek());
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;  // never a line feed here
      }
      out.append(text_.substr(run, pos_ - run));
      if (at_end()) return eof("EOF while parsing a string", position());
      char c = peek();
      advance();
      if (c == '"') break;
      // A raw control byte below 0x20 cannot appear inside a string.
      if (c != '\\') {
        return syntax("control character (\\u0000-\\u001F) found while parsing a string",
                      position());
      }
      if (at_end()) return eof("EOF while parsing a string", position());
      char e = peek();
      advance();
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return tl::unexpected(cp.error());
          uint32_t code = *cp;
          // A code in DC00..DFFF cannot begin a pair.
          if (code >= 0xDC00 && code <= 0xDFFF) {
            return syntax("lone leading surrogate in hex escape", position());
          }
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              if (at_end()) return eof("EOF while parsing a string", position());
              return syntax("unexpected end of hex escape", position());
            }
            advance();
            advance();
            auto low = hex4();
            if (!low) return tl::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) {
              return syntax("lone leading surrogate in hex escape", position());
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          }
          utf8::append(code, out);
          break;
        }
        default:
          return syntax("invalid escape", position());
      }
    }
    // The raw runs were appended unchecked, so the decoded string is checked for valid UTF-8 once,
    // with the error just past the closing quote.
    if (!utf8::is_valid(out)) return syntax("invalid unicode code point", position());
    return {};
  }

  Status enter(size_t depth) {
    // With max_depth 2, "[[[" fails at the third "[", whose depth is 3.
    if (depth > options_.max_depth) return syntax("recursion limit exceeded", peek_position());
    return {};
  }

  Status parse_array(JsonValue& out, size_t depth) {
    if (auto r = enter(depth); !r) return r;
    out.kind_ = JsonValue::Kind::Array;
    advance();
    bool first = true;
    for (;;) {
      skip_whitespace();
      if (at_end()) return eof("EOF while parsing a list", peek_position());
      if (peek() == ']') {
        advance();
        return {};
      }
      if (!first) {
        if (peek() != ',') return syntax("expected `,` or `]`", peek_position());
        advance();
        skip_whitespace();
        // "[1,]" fails here, pointing at the "]".
        if (!at_end() && peek() == ']') return syntax("trailing comma", peek_position());
      }
      first = false;
      // The element is parsed in place in the slot just added.
      out.elements_.emplace_back();
      if (auto r = parse_value(out.elements_.back(), depth); !r) return r;
    }
  }

  Status parse_object(JsonValue& out, size_t depth) {
    if (auto r = enter(depth); !r) return r;
    out.kind_ = JsonValue::Kind::Object;
    advance();
    bool first = true;
    for (;;) {
      skip_whitespace();
      if (at_end()) return eof("EOF while parsing an object", peek_position());
      if (peek() == '}') {
        advance();
        return {};
      }
      if (!first) {
        if (peek() != ',') return syntax("expected `,` or `}`", peek_position());
        advance();
        skip_whitespace();
        // Unlike an array, an object that ends right after a comma reports EOF while parsing a
        // value.
        if (at_end()) return eof("EOF while parsing a value", peek_position());
        if (peek() == '}') return syntax("trailing comma", peek_position());
      }
      first = false;
      if (peek() != '"') return syntax("key must be a string", peek_position());
      advance();
      JsonMember member;
      if (auto r = parse_string(member.key); !r) return r;
      // key_end, just past the closing quote, is where duplicate-field and unknown-variant errors
      // point.
      member.key_end = position();
      skip_whitespace();
      if (at_end()) return eof("EOF while parsing an object", peek_position());
      if (peek() != ':') return syntax("expected `:`", peek_position());
      advance();
      // The member is added before its value is parsed, so the value is filled in place.
      out.members_.push_back(std::move(member));
      if (auto r = parse_value(out.members_.back().value, depth); !r) return r;
    }
  }

  std::string_view text_;
  JsonParseOptions options_;
  size_t pos_ = 0;
  uint64_t line_ = 1;
  size_t line_start_ = 0;
};

JsonResult<JsonValue> parse_json(std::string_view text, JsonParseOptions options) {
  return JsonParser(text, options).parse_document();
}

// ---- Record helpers -----------------------------------------------------------------------------

namespace {

JsonError data_error(std::string message, JsonPosition at) {
  return JsonError(JsonError::Category::Data, std::move(message), at);
}

std::string format_f64(double d) {
  std::string s;
  append_json_f64(s, d);
  return s;
}

}  // namespace

std::string describe_json_value(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Bool:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::U64:
      return fmt::format("integer `{}`", value.as_u64());
    case JsonValue::Kind::I64:
      return fmt::format("integer `{}`", value.as_i64());
    case JsonValue::Kind::F64:
      return fmt::format("floating point `{}`", format_f64(value.as_f64()));
    case JsonValue::Kind::String:
      return "string " + debug_quote(value.as_string());
    case JsonValue::Kind::Array:
      return "sequence";
    case JsonValue::Kind::Object:
      return "map";
  }
  return "value";
}

JsonError json_invalid_type(const JsonValue& found, std::string_view expecting) {
  // Goes through type_error_position, so a wrong array or object points at its opening bracket and
  // a scalar at its end.
  return data_error(
      fmt::format("invalid type: {}, expected {}", describe_json_value(found), expecting),
      found.type_error_position());
}

JsonError json_invalid_value(const JsonValue& found, std::string_view expecting) {
  return data_error(
      fmt::format("invalid value: {}, expected {}", describe_json_value(found), expecting),
      found.end());
}

// n is the count found, not the count expected; the error points at the array's end.
JsonError json_invalid_length(size_t n, const JsonValue& array, std::string_view expecting) {
  return data_error(fmt::format("invalid length {}, expected {}", n, expecting), array.end());
}

JsonError json_missing_field(std::string_view name, const JsonValue& object) {
  return data_error(fmt::format("missing field `{}`", name), object.end());
}

JsonError json_duplicate_field(const JsonMember& member) {
  return data_error(fmt::format("duplicate field `{}`", member.key), member.key_end);
}

JsonError json_unknown_variant(std::string_view name, std::span<const std::string_view> allowed,
                               JsonPosition position) {
  std::string expected;
  // With no variants the message has no "expected" part.
  if (allowed.empty()) {
    return data_error(fmt::format("unknown variant `{}`, there are no variants", name), position);
  } else if (allowed.size() == 1) {
    expected = fmt::format("`{}`", allowed[0]);
  } else if (allowed.size() == 2) {
    expected = fmt::format("`{}` or `{}`", allowed[0], allowed[1]);
  } else {
    // Three or more names read "one of `a`, `b`, `c`".
    expected = "one of ";
    for (size_t i = 0; i < allowed.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", allowed[i]);
    }
  }
  return data_error(fmt::format("unknown variant `{}`, expected {}", name, expected), position);
}

JsonError json_custom_error(std::string message, JsonPosition position) {
  return data_error(std::move(message), position);
}

JsonResult<bool> read_json_bool(const JsonValue& value, std::string_view expecting) {
  if (value.is_bool()) return value.as_bool();
  return tl::unexpected(json_invalid_type(value, expecting.empty() ? "a boolean" : expecting));
}

JsonResult<std::string> read_json_string(const JsonValue& value, std::string_view expecting) {
  if (value.is_string()) return value.as_string();
  return tl::unexpected(json_invalid_type(value, expecting.empty() ? "a string" : expecting));
}

JsonResult<uint64_t> read_json_unsigned(const JsonValue& value, uint64_t max,
                                        std::string_view type_name) {
  switch (value.kind()) {
    case JsonValue::Kind::U64:
      // A U64 above max and any negative I64 are wrong values; other kinds, 1.0 among them, are
      // wrong types.
      if (value.as_u64() <= max) return value.as_u64();
      return tl::unexpected(json_invalid_value(value, type_name));
    case JsonValue::Kind::I64:
      return tl::unexpected(json_invalid_value(value, type_name));
    default:
      return tl::unexpected(json_invalid_type(value, type_name));
  }
}

JsonResult<uint64_t> read_json_u64(const JsonValue& value) {
  return read_json_unsigned(value, std::numeric_limits<uint64_t>::max(), "u64");
}

JsonResult<uint32_t> read_json_u32(const JsonValue& value) {
  // The cast keeps every bit, since the value was checked against the u32 maximum.
  return read_json_unsigned(value, std::numeric_limits<uint32_t>::max(), "u32").map([](uint64_t n) {
    return static_cast<uint32_t>(n);
  });
}

JsonResult<int64_t> read_json_i64(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::U64:
      if (value.as_u64() <= static_cast<uint64_t>(INT64_MAX)) return value.as_i64();
      return tl::unexpected(json_invalid_value(value, "i64"));
    case JsonValue::Kind::I64:
      return value.as_i64();
    default:
      return tl::unexpected(json_invalid_type(value, "i64"));
  }
}

JsonResult<double> read_json_f64(const JsonValue& value) {
  // Any number kind converts; integers above 2^53 may round.
  if (value.is_number()) return value.as_f64();
  return tl::unexpected(json_invalid_type(value, "f64"));
}

JsonResult<std::span<const JsonValue>> read_json_array(const JsonValue& value,
                                                       std::string_view expecting) {
  if (!value.is_array()) return tl::unexpected(json_invalid_type(value, expecting));
  return std::span<const JsonValue>(value.elements());
}

JsonResult<void> read_json_object(
    const JsonValue& value, std::span<const std::string_view> keys, std::string_view expecting,
    const std::function<JsonResult<void>(size_t, const JsonValue&)>& on_member) {
  if (!value.is_object()) return tl::unexpected(json_invalid_type(value, expecting));
  std::vector<bool> seen(keys.size(), false);
  for (const auto& member : value.members()) {
    // index == keys.size() marks a key not in the list; such members are skipped without error.
    size_t index = keys.size();
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == member.key) {
        index = i;
        break;
      }
    }
    if (index == keys.size()) continue;
    // A listed key seen twice fails at the second one's key_end; repeats of unlisted keys are
    // ignored.
    if (seen[index]) return tl::unexpected(json_duplicate_field(member));
    seen[index] = true;
    if (auto r = on_member(index, member.value); !r) return r;
  }
  return {};
}

JsonResult<void> read_json_object(
    const JsonValue& value, std::initializer_list<std::string_view> keys,
    std::string_view expecting,
    const std::function<JsonResult<void>(size_t, const JsonValue&)>& on_member) {
  return read_json_object(value, std::span<const std::string_view>(keys.begin(), keys.size()),
                          expecting, on_member);
}

// A record may come as an array in key order or as an object keyed by name; on_member gets the
// key's index either way.
JsonResult<void> read_json_record(
    const JsonValue& value, const JsonRecordForm& form,
    const std::function<JsonResult<void>(size_t, const JsonValue&)>& on_member) {
  const size_t n = form.keys.size();
  if (value.is_array()) {
    const auto& elements = value.elements();
    for (size_t i = 0; i < n; ++i) {
      if (i < elements.size()) {
        if (auto r = on_member(i, elements[i]); !r) return r;
      } else if (form.array_required[i]) {
        return tl::unexpected(json_invalid_length(
            i, value, fmt::format("{} with {} element{}", form.expecting, n, n == 1 ? "" : "s")));
      }
    }
    // Extra elements fail either as "trailing characters" at the first extra element or as an
    // invalid length giving the actual count.
    if (elements.size() > n) {
      if (form.extra == JsonRecordForm::Extra::TrailingCharacters) {
        return tl::unexpected(json_custom_error("trailing characters", elements[n].start()));
      }
      return tl::unexpected(json_invalid_length(
          elements.size(), value, fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s")));
    }
    return {};
  }
  // The wrapper notes which keys appeared; missing required ones are reported afterwards, the
  // first in key order, at the object's end.
  std::vector<bool> seen(n, false);
  auto read = read_json_object(value, form.keys, form.expecting,
                               [&](size_t i, const JsonValue& member) -> JsonResult<void> {
                                 seen[i] = true;
                                 return on_member(i, member);
                               });
  if (!read) return read;
  for (size_t i = 0; i < n; ++i) {
    if (form.object_required[i] && !seen[i]) {
      return tl::unexpected(json_missing_field(form.keys[i], value));
    }
  }
  return {};
}

JsonResult<size_t> read_json_variant(const JsonValue& value,
                                     std::span<const std::string_view> allowed) {
  auto lookup = [&](const std::string& name, JsonPosition at) -> JsonResult<size_t> {
    for (size_t i = 0; i < allowed.size(); ++i) {
      if (allowed[i] == name) return i;
    }
    return tl::unexpected(json_unknown_variant(name, allowed, at));
  };
  // A bare string names a variant directly; an unknown name points at the string's end.
  if (value.is_string()) return lookup(value.as_string(), value.end());
  if (value.is_object()) {
    const auto& members = value.members();
    // In map form, exactly one member names the variant.
    if (members.size() != 1)
      return tl::unexpected(json_invalid_value(value, "map with a single key"));
    auto index = lookup(members[0].key, members[0].key_end);
    if (!index) return index;
    const JsonValue& payload = members[0].value;
    // The member's value must be null or {} to count as a unit variant.
    bool unit = payload.is_null() || (payload.is_object() && payload.members().empty());
    if (!unit) return tl::unexpected(json_invalid_type(payload, "unit"));
    return index;
  }
  return tl::unexpected(json_invalid_type(value, "string or map"));
}

JsonResult<size_t> read_json_variant(const JsonValue& value,
                                     std::initializer_list<std::string_view> allowed) {
  return read_json_variant(value,
                           std::span<const std::string_view>(allowed.begin(), allowed.size()));
}

// ---- Writing ------------------------------------------------------------------------------------

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Bytes at or above 0x20 other than the quote and backslash, UTF-8 bytes and DEL included, are
    // copied unescaped in runs.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

std::string json_quote(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

void append_json_f64(std::string& out, double value) {
  // Infinities and NaN have no JSON form and are written as null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits and their exponent, then laid out: plain decimals for exponents
  // from -5 to 15, scientific ("1e20", "1.5e-7") beyond.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  VANTREL_ASSERT(ec == std::errc(), "float formatting failed");
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  if (sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int length = static_cast<int>(digits.size());
  // For 123.5 the scientific text is "1.235e+02": digits 1235, exp10 2, k = -1 and kk = 3, so the
  // second branch writes 123.5. For 1e20, k = 20 and kk = 21 > 16, so the last branch writes
  // "1e20".
  const int k = exp10 - (length - 1);  // exponent of the last digit
  const int kk = length + k;           // position of the decimal point
  // Whole numbers of up to 16 digits keep a trailing ".0": 100 is written 100.0.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    // 1.5e-7 has kk = -6, too small for the plain form, so it prints as "1.5e-7".
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

void JsonWriter::newline_indent(size_t depth) {
  out_.push_back('\n');
  // Pretty output indents two spaces per open level.
  out_.append(depth * 2, ' ');
}

// Runs before every value: at top level only one value may be written; in an object the value must
// follow key(), which already wrote the comma; in an array a comma comes before every item but the
// first, then a new line in pretty style.
void JsonWriter::before_value() {
  if (stack_.empty()) {
    VANTREL_ASSERT(!wrote_top_, "JSON writer: a second top-level value");
    wrote_top_ = true;
    return;
  }
  Level& level = stack_.back();
  if (level.is_object) {
    VANTREL_ASSERT(level.key_pending, "JSON writer: a value where a key is due");
    level.key_pending = false;
    return;
  }
  if (level.has_items) out_.push_back(',');
  if (style_ == Style::Pretty) newline_indent(stack_.size());
  level.has_items = true;
}

void JsonWriter::key(std::string_view key) {
  VANTREL_ASSERT(!stack_.empty() && stack_.back().is_object && !stack_.back().key_pending,
                 "JSON writer: a key outside an object");
  Level& level = stack_.back();
  if (level.has_items) out_.push_back(',');
  if (style_ == Style::Pretty) newline_indent(stack_.size());
  level.has_items = true;
  // key_pending ties the next value to this key; another key or end_object is refused while it is
  // set.
  level.key_pending = true;
  append_json_string(out_, key);
  out_ += style_ == Style::Pretty ? ": " : ":";
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back(Level{true});
}

void JsonWriter::end_object() {
  VANTREL_ASSERT(!stack_.empty() && stack_.back().is_object && !stack_.back().key_pending,
                 "JSON writer: unbalanced object");
  bool had_items = stack_.back().has_items;
  stack_.pop_back();
  // Empty containers close on the same line, so pretty output still writes {} and [].
  if (had_items && style_ == Style::Pretty) newline_indent(stack_.size());
  out_.push_back('}');
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back(Level{false});
}

void JsonWriter::end_array() {
  VANTREL_ASSERT(!stack_.empty() && !stack_.back().is_object, "JSON writer: unbalanced array");
  bool had_items = stack_.back().has_items;
  stack_.pop_back();
  if (had_items && style_ == Style::Pretty) newline_indent(stack_.size());
  out_.push_back(']');
}

void JsonWriter::value_null() {
  before_value();
  out_ += "null";
}

void JsonWriter::value_bool(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void JsonWriter::value_u64(uint64_t n) {
  before_value();
  out_ += std::to_string(n);
}

void JsonWriter::value_i64(int64_t n) {
  before_value();
  out_ += std::to_string(n);
}

void JsonWriter::value_f64(double d) {
  before_value();
  append_json_f64(out_, d);
}

void JsonWriter::value_string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
}

// Recursive; object members are written in stored order, duplicates included.
void JsonWriter::value(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      value_null();
      break;
    case JsonValue::Kind::Bool:
      value_bool(v.as_bool());
      break;
    case JsonValue::Kind::U64:
      value_u64(v.as_u64());
      break;
    case JsonValue::Kind::I64:
      value_i64(v.as_i64());
      break;
    case JsonValue::Kind::F64:
      value_f64(v.as_f64());
      break;
    case JsonValue::Kind::String:
      value_string(v.as_string());
      break;
    case JsonValue::Kind::Array:
      begin_array();
      for (const auto& e : v.elements()) value(e);
      end_array();
      break;
    case JsonValue::Kind::Object:
      begin_object();
      for (const auto& m : v.members()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      break;
  }
}

std::string to_json_string(const JsonValue& value, JsonWriter::Style style) {
  std::string out;
  JsonWriter writer(out, style);
  writer.value(value);
  return out;
}

}  // namespace vantrel
