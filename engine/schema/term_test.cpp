/*
 * Tests of Term: exact byte layouts per value type, truncation of dates to seconds, agreement
 * between byte order and numeric order over random and fixed values, the debug text, and the wrap
 * panics and buffer-editing methods. The order test compares raw serialized terms with
 * std::lexicographical_compare, the byte order the term layout is built for.
 */
#include "engine/schema/term.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "engine/common/panic.h"

namespace vantrel {
namespace {

// Parses space-separated two-digit hex pairs, each starting 3 characters after the previous, so
// "00 0A" gives {0x00, 0x0A}.
std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size() + 1; i += 3) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> bytes_of(const Term& t) {
  return {t.serialized_term().begin(), t.serialized_term().end()};
}

TEST(TermTest, ByteLayoutPerType) {
  struct Case {
    Term term;
    const char* bytes;
  };
  // Each row is header then value: "00 00 00 02 73 61 62" is field 2 big-endian, 's', then "ab".
  // Signed values flip the top bit, so -1 gives 7F FF... and 1 gives 80 00...01. The date 1.5 s
  // truncates to 1 s, which is 0x3B9ACA00 ns with the top bit set.
  const Case cases[] = {
      {Term::from_field_text(2, "ab"), "00 00 00 02 73 61 62"},
      {term_from_field_text(2, ""), "00 00 00 02 73"},
      {Term::from_field_u64(2, 5), "00 00 00 02 75 00 00 00 00 00 00 00 05"},
      {Term::from_field_i64(2, -1), "00 00 00 02 69 7F FF FF FF FF FF FF FF"},
      {Term::from_field_i64(2, 1), "00 00 00 02 69 80 00 00 00 00 00 00 01"},
      {Term::from_field_date(2, DateTime{1'500'000'000}), "00 00 00 02 64 80 00 00 00 3B 9A CA 00"},
      {Term::from_field_f64(2, 1.0), "00 00 00 02 66 BF F0 00 00 00 00 00 00"},
      {Term::from_field_bool(2, true), "00 00 00 02 6F 00 00 00 00 00 00 00 01"},
      {Term::from_facet(1, Facet::from_segments({"a", "b"})), "00 00 00 01 68 61 00 62"},
      {Term::from_field_bytes(0x01020304, std::vector<uint8_t>{0xFF}), "01 02 03 04 62 FF"},
      {Term::from_field_ip_addr(0, Ipv6Addr{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4}),
       "00 00 00 00 70 00 00 00 00 00 00 00 00 00 00 FF FF 01 02 03 04"},
  };
  for (const Case& c : cases) EXPECT_EQ(bytes_of(c.term), hex(c.bytes)) << c.bytes;

  Term text = Term::from_field_text(7, "hello");
  EXPECT_EQ(text.field(), 7u);
  EXPECT_EQ(text.typ(), TermType::Str);
  EXPECT_EQ(text.as_str(), "hello");
  EXPECT_EQ(text.as_u64(), std::nullopt);
  EXPECT_EQ(term_type_of(FieldType::Kind::JsonObject), TermType::Json);
  EXPECT_EQ(term_type_of(FieldType::Kind::IpAddr), TermType::IpAddr);
  EXPECT_EQ(term_type_of(FieldType::Kind::Bool), TermType::Bool);
}

TEST(TermTest, DatesTruncateTowardZeroToSeconds) {
  // 1.2 s and 1.9 s both truncate to 1 s and give equal terms.
  EXPECT_EQ(Term::from_field_date(0, DateTime{1'200'000'000}),
            Term::from_field_date(0, DateTime{1'900'000'000}));
  // Truncation goes toward zero, not down: -1.5 s becomes -1 s rather than -2 s, and as_date reads
  // that value back.
  EXPECT_EQ(Term::from_field_date(0, DateTime{-1'500'000'000}),
            Term::from_field_date(0, DateTime::from_timestamp_secs(-1)));
  EXPECT_EQ(Term::from_field_date(0, DateTime{-1'500'000'000}).as_date(),
            DateTime::from_timestamp_secs(-1));
}

// Byte order of terms must equal the numeric order of their values.
TEST(TermTest, ByteOrderEqualsNumericOrder) {
  std::mt19937_64 rng(20240611);
  // Expects the bytewise order of the two serialized terms to agree with the given value
  // comparison, for both less-than and equality.
  auto check = [](const Term& a, const Term& b, bool a_less, bool equal, const std::string& what) {
    auto x = a.serialized_term();
    auto y = b.serialized_term();
    bool bytes_less = std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
    bool bytes_equal = std::equal(x.begin(), x.end(), y.begin(), y.end());
    EXPECT_EQ(bytes_less, a_less) << what;
    EXPECT_EQ(bytes_equal, equal) << what;
  };
  for (int i = 0; i < 2000; ++i) {
    // Every fourth iteration reuses u1 so that equal values are tested. Otherwise a random shift
    // mixes small and large magnitudes.
    uint64_t u1 = rng(), u2 = (i % 4 == 0) ? u1 : rng() >> (rng() % 64);
    check(Term::from_field_u64(3, u1), Term::from_field_u64(3, u2), u1 < u2, u1 == u2, "u64");

    auto i1 = static_cast<int64_t>(rng()), i2 = static_cast<int64_t>(rng()) >> (rng() % 64);
    check(Term::from_field_i64(3, i1), Term::from_field_i64(3, i2), i1 < i2, i1 == i2, "i64");

    double d1 = std::bit_cast<double>(rng());
    // Every third iteration the second double is a random 64-bit integer scaled by 2^-40, giving
    // ordinary finite values alongside the random bit patterns.
    double d2 = (i % 3 == 0) ? std::ldexp(static_cast<double>(static_cast<int64_t>(rng())), -40)
                             : std::bit_cast<double>(rng());
    // NaN has no numeric order, so such pairs are skipped.
    if (std::isnan(d1) || std::isnan(d2)) continue;
    // Zeros of both signs compare equal as numbers but are distinct terms (-0.0 first).
    if (d1 == 0.0 && d2 == 0.0) continue;
    check(Term::from_field_f64(3, d1), Term::from_field_f64(3, d2), d1 < d2, d1 == d2, "f64");

    auto s1 = static_cast<int64_t>(rng()) / 1000, s2 = static_cast<int64_t>(rng()) / 1000;
    // Times are rounded to whole seconds first so that the truncation inside from_field_date
    // cannot make two different DateTimes equal as terms.
    DateTime t1{s1 / 1'000'000'000 * 1'000'000'000}, t2{s2 / 1'000'000'000 * 1'000'000'000};
    check(Term::from_field_date(3, t1), Term::from_field_date(3, t2), t1 < t2, t1 == t2, "date");
  }
  // Neighbouring values here, including both zeros and the smallest subnormal, must give strictly
  // increasing terms.
  const double ordered[] = {-std::numeric_limits<double>::infinity(),
                            -1.0,
                            -0.0,
                            0.0,
                            std::numeric_limits<double>::denorm_min(),
                            1.0,
                            std::numeric_limits<double>::infinity()};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    check(Term::from_field_f64(0, ordered[i]), Term::from_field_f64(0, ordered[i + 1]), true, false,
          "fixed doubles");
  }
  EXPECT_EQ(f64_to_u64(1.0), 0xBFF0000000000000u);
  EXPECT_EQ(f64_to_u64(-1.0), 0x400FFFFFFFFFFFFFu);
  EXPECT_EQ(f64_to_u64(0.0), 0x8000000000000000u);
  EXPECT_EQ(f64_to_u64(-0.0), 0x7FFFFFFFFFFFFFFFu);
  // A NaN's payload bits survive the map and its inverse unchanged.
  uint64_t nan_bits = 0x7FF8000000000123u;
  EXPECT_EQ(std::bit_cast<uint64_t>(u64_to_f64(f64_to_u64(std::bit_cast<double>(nan_bits)))),
            nan_bits);
  // Terms group by field before value.
  check(Term::from_field_u64(1, ~0ULL), Term::from_field_u64(2, 0), true, false, "fields");
}

TEST(TermTest, DebugText) {
  struct Case {
    Term term;
    const char* text;
  };
  std::vector<uint8_t> json = {'a', 1, 'b', 0, 's', 'x'};
  // The JSON value a 01 b 00 s x is the path a.b followed by a Str leaf "x". json_no_end has no
  // 0x00, and bad_text and short_u64 carry values that cannot be decoded, so each of those prints
  // nothing after the type.
  Term json_term = Term::with_type_and_field(TermType::Json, 4);
  json_term.append_bytes(json);
  Term json_no_end = Term::with_type_and_field(TermType::Json, 4);
  json_no_end.append_text("ab");
  Term bad_text = Term::with_type_and_field(TermType::Str, 1);
  bad_text.append_bytes(std::vector<uint8_t>{0xFF});
  Term short_u64 = Term::with_type_and_field(TermType::U64, 1);
  short_u64.append_text("abc");
  const Case cases[] = {
      {Term::from_field_text(2, "a\"b"), "Term(field=2, type=Str, \"a\\\"b\")"},
      {bad_text, "Term(field=1, type=Str, )"},
      {Term::from_field_u64(1, 42), "Term(field=1, type=U64, 42)"},
      {short_u64, "Term(field=1, type=U64, )"},
      {Term::from_field_i64(1, -7), "Term(field=1, type=I64, -7)"},
      {Term::from_field_f64(1, 1.5), "Term(field=1, type=F64, 1.5)"},
      {Term::from_field_bool(1, false), "Term(field=1, type=Bool, false)"},
      {Term::from_field_date(1, DateTime::from_timestamp_secs(1)),
       "Term(field=1, type=Date, 1970-01-01T00:00:01Z)"},
      {Term::from_facet(1, Facet::from_segments({"a", "b/c"})),
       "Term(field=1, type=Facet, Facet(/a/b\\/c))"},
      {Term::from_field_bytes(1, std::vector<uint8_t>{1, 2, 255}),
       "Term(field=1, type=Bytes, [1, 2, 255])"},
      {Term::from_field_ip_addr(1, Ipv6Addr{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       "Term(field=1, type=IpAddr, ::1)"},
      {json_term, "Term(field=4, type=Json, path=a.b, type=Str, \"x\")"},
      {json_no_end, "Term(field=4, type=Json, )"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.term.debug(), c.text);
}

TEST(TermTest, InvalidTypeCodePanicsAndBufferReuse) {
  std::vector<uint8_t> raw = {0, 0, 0, 1, 'z', 'a'};
  // wrap checks only the length, so a bad type byte is accepted and surfaces when typ() reads it;
  // two bytes fail the length check.
  Term bad = Term::wrap(raw);
  try {
    bad.typ();
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "The term has an invalid type code");
  }
  EXPECT_THROW(Term::wrap({1, 2}), Panic);

  // One buffer is edited through text, number and field changes and must equal a freshly built
  // term at each step.
  Term t = Term::with_type_and_field(TermType::Str, 9);
  EXPECT_TRUE(t.is_empty_value());
  t.set_text("abc");
  EXPECT_EQ(t, Term::from_field_text(9, "abc"));
  t.clear_with_type(TermType::U64);
  t.set_u64(5);
  EXPECT_EQ(t, Term::from_field_u64(9, 5));
  t.set_field(2);
  EXPECT_EQ(t, Term::from_field_u64(2, 5));
  // Truncating to zero value bytes keeps the header, so the term reports an empty value.
  t.truncate_value_bytes(0);
  EXPECT_TRUE(t.is_empty_value());
}

}  // namespace
}  // namespace vantrel
