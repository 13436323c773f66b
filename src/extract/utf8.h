// Conversions shared by the readers: the UTF-16 and 8-bit code-page strings of binary Office
// formats into UTF-8 (UTF-8 itself is engine/common/utf8.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace folioscan {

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
