// UTF-8 for the engine and the application: strict validation, decoding of one code point and
// encoding of one. Strict means well-formed only: no overlong forms, no surrogates, nothing above
// U+10FFFF. Texts may come from documents and hold ill-formed bytes; decoding such a byte gives
// U+FFFD of length 1, so that scanning always moves forward and never reads past the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::utf8 {

constexpr char32_t kReplacement = 0xFFFD;

// Whether `cp` is a Unicode scalar value (a code point other than a surrogate).
constexpr bool is_scalar(char32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Whether all of `bytes` is well-formed UTF-8.
bool is_valid(std::string_view bytes);

struct Decoded {
  char32_t code_point;
  size_t len;
  bool valid;
};

// The code point starting at s[i] (i < s.size()); an ill-formed byte is {kReplacement, 1, false}.
inline Decoded decode(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  size_t n;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1, false};
  }
  if (i + n > s.size()) return {kReplacement, 1, false};
  for (size_t k = 1; k < n; ++k) {
    uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || !is_scalar(cp)) return {kReplacement, 1, false};
  return {cp, n, true};
}

// Appends the encoding of `cp`; a value that is not a scalar value is written as U+FFFD, so the
// output stays well-formed.
inline void append(char32_t cp, std::string& out) {
  if (!is_scalar(cp)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace vantrel::utf8
