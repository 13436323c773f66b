/*
 * Formats engine values for messages. Byte counts are scaled to the largest decimal unit they
 * reach. Texts are quoted, with escapes chosen per decoded UTF-8 sequence. Nanosecond instants
 * become UTC calendar text through a days-to-date conversion.
 */
#include "engine/common/texts.h"

#include <fmt/format.h>

#include "engine/common/utf8.h"

namespace vantrel {

std::string format_byte_size(uint64_t bytes) {
  static constexpr struct {
    double threshold;
    const char* unit;
  } kUnits[] = {{1e15, "PB"}, {1e12, "TB"}, {1e9, "GB"}, {1e6, "MB"}, {1e3, "KB"}};
  double value = static_cast<double>(bytes);
  // Units are tried largest first. 1234567 passes 1e6 and prints 1.234567 as "1.23 MB", while 999
  // reaches none and prints "999 B".
  for (const auto& u : kUnits) {
    if (value >= u.threshold) return fmt::format("{:.2f} {}", value / u.threshold, u.unit);
  }
  return fmt::format("{} B", bytes);
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    utf8::Decoded d = utf8::decode(text, i);
    // Each byte that does not start a valid sequence is shown alone in upper-case hex, and
    // decoding resumes at the next byte.
    if (!d.valid) {
      out += fmt::format("\\x{:02X}", c);
      ++i;
      continue;
    }
    if (d.len > 1) {
      // U+0080..U+009F are control characters too.
      if (d.code_point <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(d.code_point));
      } else {
        out.append(text.substr(i, d.len));
      }
      i += d.len;
      continue;
    }
    // Only single-byte sequences reach this point, so c is the whole character.
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Subtracting before the division floors the era for negative day counts instead of truncating
  // toward zero.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so January and February (mp 10 and 11) fall in the next civil
  // year, hence the year increment that follows.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += (m <= 2);
}

}  // namespace

std::string format_datetime_debug(int64_t nanos) {
  // Floor to whole seconds so that negative instants print the second before.
  int64_t secs = nanos / 1'000'000'000;
  int64_t frac = nanos % 1'000'000'000;
  // Example: -500000000 gives secs 0 and frac -500000000, corrected to secs -1 and frac 500000000.
  // sod then becomes 86399 on day -1, printed as 1969-12-31T23:59:59.5Z.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, sod / 3600,
                                (sod / 60) % 60, sod % 60);
  if (frac != 0) {
    std::string f = fmt::format("{:09}", frac);
    while (f.size() > 1 && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += "Z";
  return out;
}

}  // namespace vantrel
