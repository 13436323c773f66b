// `DateTime`: an instant as signed nanoseconds since 1970-01-01T00:00:00 UTC. Stored documents
// keep microseconds and terms whole seconds; `parse_rfc3339` reads the date-time strings that
// JSON values may hold.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/schema/field_type.h"

namespace vantrel {

struct DateTime {
  int64_t nanos = 0;

  static DateTime from_timestamp_nanos(int64_t nanos) { return {nanos}; }
  static DateTime from_timestamp_secs(int64_t secs) { return {secs * 1'000'000'000}; }
  // Wraps on overflow, as the stored form is read.
  static DateTime from_timestamp_micros(int64_t micros) {
    return {static_cast<int64_t>(static_cast<uint64_t>(micros) * 1000u)};
  }
  int64_t into_timestamp_nanos() const { return nanos; }
  // Truncated toward zero: -1500 ns is -1 µs.
  int64_t into_timestamp_micros() const { return nanos / 1000; }
  int64_t into_timestamp_secs() const { return nanos / 1'000'000'000; }

  // Truncated toward zero to the precision.
  DateTime truncate(DatePrecision precision) const;

  // "1970-01-01T00:00:01.5Z".
  std::string debug() const;

  friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// A complete RFC 3339 date-time ("2024-01-02T03:04:05.123+02:00"), as nanoseconds in UTC. The
// separator between date and time may be any one ASCII character; Z may be lower-case; digits of
// the fraction beyond the ninth are dropped; a leap second (60) reads as 59.999999999. Gives
// nothing for any other text and for instants that nanoseconds since 1970 in 64 bits cannot hold
// (before 1677-09-21 or after 2262-04-11).
std::optional<DateTime> parse_rfc3339(std::string_view text);

}  // namespace vantrel
