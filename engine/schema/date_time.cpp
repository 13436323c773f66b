/*
 * Implements `DateTime` truncation and debug text, and a strict RFC 3339 parser. `parse_rfc3339`
 * reads the fixed-width date and time through `Cursor`, checks the field ranges, reads an optional
 * fraction and a required zone, then must see the end of the text. It turns the civil date into
 * days since 1970 with `days_from_civil`, and the whole into nanoseconds with overflow checks. The
 * only state is the cursor's read position, which moves forward only when a read matches.
 */
#include "engine/schema/date_time.h"

#include <limits>

#include "engine/common/texts.h"

namespace vantrel {

DateTime DateTime::truncate(DatePrecision precision) const {
  int64_t unit = 1;
  switch (precision) {
    case DatePrecision::Seconds:
      unit = 1'000'000'000;
      break;
    case DatePrecision::Milliseconds:
      unit = 1'000'000;
      break;
    case DatePrecision::Microseconds:
      unit = 1'000;
      break;
    case DatePrecision::Nanoseconds:
      unit = 1;
      break;
  }
  // Integer division truncates toward zero, so -1'500'000'000 ns at Seconds becomes
  // -1'000'000'000, and 1'999 ns at Microseconds becomes 1'000.
  return {nanos / unit * unit};
}

std::string DateTime::debug() const { return format_datetime_debug(nanos); }

namespace {

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so February's leap day falls at the end of a year; January and
  // February belong to the year before.
  y -= m <= 2;
  // Floor division for negative years, so y = -1 lands in era -1 rather than era 0.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // Day of the year counted from March 1: March 1 gives (153*0+2)/5 + 0 = 0, and January 1 (m+9 =
  // 10) gives (1530+2)/5 = 306.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Trace for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=134685+92-3+306=135080, and
  // 4*146097+135080 = 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  // Reads exactly n decimal digits. On a shortfall or a non-digit it returns false and leaves the
  // position unchanged, though `out` may already hold partial digits.
  bool digits(size_t n, int64_t& out) {
    if (pos_ + n > text_.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos_ += n;
    return true;
  }
  bool literal(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // Any single byte below 0x80 is accepted here; the parser uses this for the date/time separator.
  bool any_ascii() {
    if (pos_ >= text_.size() || static_cast<unsigned char>(text_[pos_]) >= 0x80) return false;
    ++pos_;
    return true;
  }
  std::optional<char> peek() const {
    if (pos_ >= text_.size()) return std::nullopt;
    return text_[pos_];
  }
  void skip() { ++pos_; }
  bool at_end() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<DateTime> parse_rfc3339(std::string_view text) {
  Cursor c(text);
  int64_t year, month, day, hour, minute, second;
  // Fixed widths throughout, so the year is always four digits (0000..9999) and every other field
  // is two.
  if (!c.digits(4, year) || !c.literal('-') || !c.digits(2, month) || !c.literal('-') ||
      !c.digits(2, day) || !c.any_ascii() || !c.digits(2, hour) || !c.literal(':') ||
      !c.digits(2, minute) || !c.literal(':') || !c.digits(2, second)) {
    return std::nullopt;
  }
  // Second 60 is allowed so leap seconds can pass. 2024-02-29 is accepted and 2023-02-29 is
  // rejected.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, static_cast<int>(month)) ||
      hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  int64_t fraction = 0;
  if (c.peek() == '.') {
    c.skip();
    int digits = 0;
    while (c.peek() && *c.peek() >= '0' && *c.peek() <= '9') {
      // Digits after the ninth are still consumed so the zone can follow, but they do not change
      // the value.
      if (digits < 9) fraction = fraction * 10 + (*c.peek() - '0');
      ++digits;
      c.skip();
    }
    if (digits == 0) return std::nullopt;
    // Scales the fraction to nanoseconds: ".5" has 1 digit and becomes 5 * 10^8 = 500'000'000.
    for (int i = digits; i < 9; ++i) fraction *= 10;
  }
  // A leap second becomes the last nanosecond of the same minute.
  if (second == 60) {
    second = 59;
    fraction = 999'999'999;
  }
  int64_t offset_secs = 0;
  auto zone = c.peek();
  if (zone == 'Z' || zone == 'z') {
    c.skip();
  } else if (zone == '+' || zone == '-') {
    c.skip();
    int64_t oh, om;
    if (!c.digits(2, oh) || !c.literal(':') || !c.digits(2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted below, so 03:00 at "+02:00" (7200 s) is 01:00 UTC.
    offset_secs = (oh * 3600 + om * 60) * (zone == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (!c.at_end()) return std::nullopt;

  int64_t secs =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset_secs;
  // Years 0000..9999 keep `secs` far inside 64 bits; nanoseconds may not fit.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The check comes before the multiplication, so secs * 1e9 + fraction cannot overflow.
  if (secs > (kMax - fraction) / 1'000'000'000 || secs < kMin / 1'000'000'000) {
    return std::nullopt;
  }
  int64_t nanos = secs * 1'000'000'000;
  if (nanos > kMax - fraction) return std::nullopt;
  return DateTime{nanos + fraction};
}

}  // namespace vantrel
