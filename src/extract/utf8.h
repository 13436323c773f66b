// UTF-8 checks and conversions shared by the readers: validating file text, turning the UTF-16
// and 8-bit code-page strings of binary Office formats into UTF-8.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace folioscan {

bool is_valid_utf8(std::string_view bytes);

// Appends one code point; values that are not scalar values become U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// Decodes the next code point of valid UTF-8 at `pos` and advances it.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// UTF-16 code units to UTF-8; unpaired surrogates become U+FFFD.
void append_utf16(std::string& out, std::span<const uint16_t> units);
// Little-endian UTF-16 bytes (an odd trailing byte is ignored).
void append_utf16le(std::string& out, std::span<const uint8_t> bytes);
// The 8-bit form of BIFF8 strings: each byte is the low half of a UTF-16 unit.
void append_latin1(std::string& out, std::span<const uint8_t> bytes);
// Windows code page 1252, which Word uses for its 8-bit text pieces.
char32_t cp1252_to_unicode(uint8_t byte);
// Any 8-bit Windows code page that iconv knows; unknown pages fall back to 1252.
void append_codepage(std::string& out, std::span<const uint8_t> bytes, unsigned codepage);

}  // namespace folioscan
