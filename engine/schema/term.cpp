/*
 * Builds, edits, decodes and prints terms, the byte strings made of field id, type byte and value
 * bytes. Numbers pass through order-preserving maps before being written big-endian, so comparing
 * term bytes compares values. The as_ accessors undo those maps only when the type byte and the
 * value width both match. kTypeCodes is the one list of type bytes: it drives both the mapping
 * from a field kind and the validity check behind typ().
 */
#include "engine/schema/term.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <bit>
#include <cmath>

#include "engine/common/endian.h"
#include "engine/common/json.h"
#include "engine/common/panic.h"
#include "engine/common/texts.h"
#include "engine/common/utf8.h"

namespace vantrel {

namespace {

// One type byte per field kind, in FieldType::Kind order. term_type_of indexes it by the kind's
// number, so the enumerators and these characters must stay aligned. The terminating NUL also ends
// the scan in term_type_from_code.
constexpr char kTypeCodes[] = "suifodhbjp";

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Non-finite values are spelled out here, so append_json_f64 only receives finite numbers.
std::string f64_debug(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string out;
  append_json_f64(out, v);
  return out;
}

std::string ip_debug(std::span<const uint8_t> octets) {
  char text[INET6_ADDRSTRLEN] = {};
  // The 16 bytes are printed as an IPv6 address; if formatting fails the value text is empty.
  if (inet_ntop(AF_INET6, octets.data(), text, sizeof(text)) == nullptr) return {};
  return text;
}

// The value part of the debug text: "{type=Str, }\"ab\"".
void append_value_debug(TermType type, std::span<const uint8_t> value, std::string& out) {
  out += fmt::format("type={}, ", term_type_name(type));
  // Fixed-width types print only when the value is exactly 8 bytes. Otherwise nothing follows
  // "type=X, ", as in "Term(field=1, type=U64, )".
  auto fixed = [&]() -> std::optional<uint64_t> {
    if (value.size() != 8) return std::nullopt;
    return read_be<uint64_t>(value.data());
  };
  switch (type) {
    case TermType::Str:
      if (utf8::is_valid(as_text(value))) out += debug_quote(as_text(value));
      break;
    case TermType::U64:
      if (auto v = fixed()) out += std::to_string(*v);
      break;
    case TermType::I64:
      if (auto v = fixed()) out += std::to_string(u64_to_i64(*v));
      break;
    case TermType::F64:
      if (auto v = fixed()) out += f64_debug(u64_to_f64(*v));
      break;
    case TermType::Bool:
      if (auto v = fixed()) out += *v != 0 ? "true" : "false";
      break;
    case TermType::Date:
      if (auto v = fixed()) out += format_datetime_debug(u64_to_i64(*v));
      break;
    case TermType::Facet:
      out += Facet::from_encoded(std::string(as_text(value))).debug();
      break;
    case TermType::Bytes: {
      out += '[';
      for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(value[i]);
      }
      out += ']';
      break;
    }
    case TermType::IpAddr:
      if (value.size() == 16) out += ip_debug(value);
      break;
    case TermType::Json: {
      std::string_view text = as_text(value);
      // The path ends at the first 0x00; without one, only the type prefix is printed. Separators
      // 0x01 print as dots, so the bytes a 01 b 00 s x print as path=a.b, type=Str, "x". The leaf
      // is decoded by a recursive call unless its type byte is Json or unknown.
      size_t end = text.find('\0');
      if (end == std::string_view::npos) break;
      std::string path(text.substr(0, end));
      for (char& c : path) {
        if (c == '\x01') c = '.';
      }
      out += fmt::format("path={}, ", path);
      auto rest = value.subspan(end + 1);
      if (rest.empty()) break;
      auto leaf = term_type_from_code(rest[0]);
      if (leaf && *leaf != TermType::Json) append_value_debug(*leaf, rest.subspan(1), out);
      break;
    }
  }
}

}  // namespace

TermType term_type_of(FieldType::Kind kind) {
  // The kind's number selects its character, so JsonObject gives 'j' and IpAddr gives 'p'.
  return static_cast<TermType>(kTypeCodes[static_cast<int>(kind)]);
}

const char* term_type_name(TermType type) {
  switch (type) {
    case TermType::Str:
      return "Str";
    case TermType::U64:
      return "U64";
    case TermType::I64:
      return "I64";
    case TermType::F64:
      return "F64";
    case TermType::Bool:
      return "Bool";
    case TermType::Date:
      return "Date";
    case TermType::Facet:
      return "Facet";
    case TermType::Bytes:
      return "Bytes";
    case TermType::Json:
      return "Json";
    case TermType::IpAddr:
      return "IpAddr";
  }
  return "?";
}

std::optional<TermType> term_type_from_code(uint8_t code) {
  // Only the ten characters of kTypeCodes are accepted. Code 0 is never matched because the scan
  // stops at the terminator.
  for (const char* c = kTypeCodes; *c; ++c) {
    if (static_cast<uint8_t>(*c) == code) return static_cast<TermType>(code);
  }
  return std::nullopt;
}

uint64_t f64_to_u64(double value) {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  // A value with the sign bit clear gets that bit set, lifting it above every negative. A negative
  // value has all its bits inverted, so larger magnitudes sort lower. For example, 1.0 has bits
  // 0x3FF0... and maps to 0xBFF0..., while -1.0 has 0xBFF0... and maps to 0x400F....
  return (bits & (1ULL << 63)) == 0 ? bits | (1ULL << 63) : ~bits;
}

double u64_to_f64(uint64_t bits) {
  // Inverse of f64_to_u64. A set top bit marks a mapped non-negative value, which only loses that
  // bit. A clear top bit means the value was inverted, so inverting again restores it.
  return std::bit_cast<double>((bits & (1ULL << 63)) != 0 ? bits & ~(1ULL << 63) : ~bits);
}

Term Term::with_type_and_field(TermType type, Field field) {
  std::vector<uint8_t> data;
  data.reserve(kHeaderLen);
  append_be<uint32_t>(field, data);
  data.push_back(static_cast<uint8_t>(type));
  return Term(std::move(data));
}

Term Term::wrap(std::vector<uint8_t> bytes) {
  VANTREL_ASSERT(bytes.size() >= kHeaderLen, "A term holds at least its 5 header bytes");
  return Term(std::move(bytes));
}

Term Term::with_fixed(TermType type, Field field, uint64_t value) {
  std::vector<uint8_t> data;
  data.reserve(kHeaderLen + 8);
  append_be<uint32_t>(field, data);
  data.push_back(static_cast<uint8_t>(type));
  append_be<uint64_t>(value, data);
  return Term(std::move(data));
}

Term Term::from_field_text(Field field, std::string_view text) {
  std::vector<uint8_t> data;
  data.reserve(kHeaderLen + text.size());
  append_be<uint32_t>(field, data);
  data.push_back(static_cast<uint8_t>(TermType::Str));
  data.insert(data.end(), text.begin(), text.end());
  return Term(std::move(data));
}

Term Term::from_field_u64(Field field, uint64_t value) {
  return with_fixed(TermType::U64, field, value);
}
Term Term::from_field_i64(Field field, int64_t value) {
  return with_fixed(TermType::I64, field, i64_to_u64(value));
}
Term Term::from_field_f64(Field field, double value) {
  return with_fixed(TermType::F64, field, f64_to_u64(value));
}
Term Term::from_field_bool(Field field, bool value) {
  return with_fixed(TermType::Bool, field, value ? 1 : 0);
}
Term Term::from_field_date(Field field, DateTime value) {
  // The date is cut to whole seconds before the sign flip. For example, 1'500'000'000 ns becomes
  // 1'000'000'000 ns, written as 80 00 00 00 3B 9A CA 00.
  return with_fixed(TermType::Date, field,
                    i64_to_u64(value.truncate(DatePrecision::Seconds).nanos));
}

Term Term::from_facet(Field field, const Facet& facet) {
  Term term = with_type_and_field(TermType::Facet, field);
  term.append_text(facet.encoded_str());
  return term;
}

Term Term::from_field_bytes(Field field, std::span<const uint8_t> bytes) {
  Term term = with_type_and_field(TermType::Bytes, field);
  term.append_bytes(bytes);
  return term;
}

Term Term::from_field_ip_addr(Field field, const Ipv6Addr& addr) {
  Term term = with_type_and_field(TermType::IpAddr, field);
  term.append_bytes(addr);
  return term;
}

Field Term::field() const { return read_be<uint32_t>(data_.data()); }

TermType Term::typ() const {
  // Reads the type byte at offset 4 and panics if it is not one of the codes.
  auto type = term_type_from_code(data_[4]);
  VANTREL_ASSERT(type.has_value(), "The term has an invalid type code");
  return *type;
}

std::span<const uint8_t> Term::serialized_value_bytes() const {
  return std::span<const uint8_t>(data_).subspan(kHeaderLen);
}

void Term::clear_with_type(TermType type) {
  data_.resize(kHeaderLen);
  data_[4] = static_cast<uint8_t>(type);
}

void Term::set_field(Field field) { write_be<uint32_t>(field, data_.data()); }

void Term::truncate_value_bytes(size_t len) { data_.resize(kHeaderLen + len); }

void Term::append_bytes(std::span<const uint8_t> bytes) {
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

void Term::append_text(std::string_view text) {
  data_.insert(data_.end(), text.begin(), text.end());
}

void Term::set_text(std::string_view text) {
  data_.resize(kHeaderLen);
  append_text(text);
}

// set_u64 leaves the type byte as it is, so call clear_with_type first when the type changes.
void Term::set_u64(uint64_t value) {
  data_.resize(kHeaderLen);
  append_be<uint64_t>(value, data_);
}

// The value is written big-endian exactly as given, with no order-preserving mapping applied here.
void Term::append_type_and_fast_value(TermType type, uint64_t mapped_value) {
  data_.push_back(static_cast<uint8_t>(type));
  append_be<uint64_t>(mapped_value, data_);
}

void Term::append_type_and_str(std::string_view text) {
  data_.push_back(static_cast<uint8_t>(TermType::Str));
  append_text(text);
}

std::optional<std::string_view> Term::as_str() const {
  // Compares the type byte directly instead of calling typ(), so a term with an invalid code gives
  // nullopt rather than a panic.
  if (data_[4] != static_cast<uint8_t>(TermType::Str)) return std::nullopt;
  return as_text(serialized_value_bytes());
}

namespace {
std::optional<uint64_t> fixed_value(const std::vector<uint8_t>& data, TermType type) {
  // A different type byte, or a value of any width other than 8 bytes, yields nullopt.
  if (data[4] != static_cast<uint8_t>(type) || data.size() != Term::kHeaderLen + 8) {
    return std::nullopt;
  }
  return read_be<uint64_t>(data.data() + Term::kHeaderLen);
}
}  // namespace

std::optional<uint64_t> Term::as_u64() const { return fixed_value(data_, TermType::U64); }
std::optional<int64_t> Term::as_i64() const {
  auto v = fixed_value(data_, TermType::I64);
  return v ? std::optional(u64_to_i64(*v)) : std::nullopt;
}
std::optional<double> Term::as_f64() const {
  auto v = fixed_value(data_, TermType::F64);
  return v ? std::optional(u64_to_f64(*v)) : std::nullopt;
}
std::optional<bool> Term::as_bool() const {
  auto v = fixed_value(data_, TermType::Bool);
  return v ? std::optional(*v != 0) : std::nullopt;
}
std::optional<DateTime> Term::as_date() const {
  auto v = fixed_value(data_, TermType::Date);
  return v ? std::optional(DateTime{u64_to_i64(*v)}) : std::nullopt;
}

std::string Term::debug() const {
  // typ() panics on an invalid type byte, so the debug text of such a term panics too.
  std::string out = fmt::format("Term(field={}, ", field());
  append_value_debug(typ(), serialized_value_bytes(), out);
  out += ')';
  return out;
}

}  // namespace vantrel
