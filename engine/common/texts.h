// Texts that engine values show in messages: byte sizes in human units, the double-quoted debug
// form of texts and paths, and the debug form of a date-time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel {

// "999 B", "1.00 KB", "1.23 MB" (decimal units up to "PB").
std::string format_byte_size(uint64_t bytes);

// The debug form of a text: in double quotes, with quotes, backslashes and control characters
// escaped ("\n", "\t", "\r", "\0", "\u{1b}", "\u{85}"). Invalid UTF-8 bytes are shown as "\xFF".
std::string debug_quote(std::string_view text);

// "1970-01-01T00:00:00.000000001Z" for nanoseconds since the Unix epoch (UTC); the fraction only
// when not zero, trailing zeros removed.
std::string format_datetime_debug(int64_t nanos_since_epoch);

}  // namespace vantrel
