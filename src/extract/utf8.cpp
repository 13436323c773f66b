// UTF-16 and code-page conversions shared by the readers.
#include "src/extract/utf8.h"

#include <iconv.h>

#include <array>
#include <memory>
#include <string>

#include "engine/common/utf8.h"

namespace folioscan {

// A high surrogate followed by a low one is combined into one code point; any other unit, an
// unpaired surrogate included, goes to append as it stands. Example: D83D DE00 gives 0x10000 +
// (0x3D << 10) + 0x200 = 0x1F600, and i skips the low half.
void append_utf16(std::string& out, std::span<const uint16_t> units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    vantrel::utf8::append(u, out);
  }
}

void append_utf16le(std::string& out, std::span<const uint8_t> bytes) {
  // Units are counted in whole byte pairs, so 5 bytes give n = 2 and the last byte is never read;
  // the i + 1 < n test keeps bytes[2 * i + 3] inside the span.
  std::size_t n = bytes.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    char32_t u = bytes[2 * i] | (bytes[2 * i + 1] << 8);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      char32_t low = bytes[2 * i + 2] | (bytes[2 * i + 3] << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    vantrel::utf8::append(u, out);
  }
}

void append_latin1(std::string& out, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) vantrel::utf8::append(b, out);
}

char32_t cp1252_to_unicode(uint8_t byte) {
  static constexpr std::array<char16_t, 32> kHigh = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  // Only bytes 0x80 through 0x9F are looked up, at index byte - 0x80; every other byte maps to the
  // code point of the same value.
  if (byte >= 0x80 && byte < 0xA0) return kHigh[byte - 0x80];
  return byte;
}

namespace {

void append_cp1252(std::string& out, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) vantrel::utf8::append(cp1252_to_unicode(b), out);
}

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

}  // namespace

void append_codepage(std::string& out, std::span<const uint8_t> bytes, unsigned codepage) {
  bool ascii = true;
  // Input with no byte at or above 0x80, empty input included, is copied as it is without opening
  // a converter.
  for (uint8_t b : bytes) ascii = ascii && b < 0x80;
  if (ascii) {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return;
  }
  if (codepage == 1252 || codepage == 0 || codepage == 1200 || codepage >= 0x8000) {
    append_cp1252(out, bytes);
    return;
  }
  std::string name = "CP" + std::to_string(codepage);
  iconv_t raw = iconv_open("UTF-8", name.c_str());
  if (raw == reinterpret_cast<iconv_t>(-1)) {
    append_cp1252(out, bytes);
    return;
  }
  // From here the handle is closed on every return.
  std::unique_ptr<void, IconvCloser> cd(raw);
  // Sized at four output bytes per input byte plus four; iconv advances in, in_left, dst and
  // out_left as it converts.
  std::string converted(bytes.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
  std::size_t in_left = bytes.size();
  char* dst = converted.data();
  std::size_t out_left = converted.size();
  while (in_left > 0) {
    if (iconv(raw, &in, &in_left, &dst, &out_left) == static_cast<std::size_t>(-1)) {
      // With fewer than three bytes of room the replacement cannot be written, so the rest of the
      // input is dropped.
      if (out_left < 3) break;
      // An unmappable byte becomes U+FFFD and the rest is still converted.
      *dst++ = '\xEF';
      *dst++ = '\xBF';
      *dst++ = '\xBD';
      out_left -= 3;
      ++in;
      --in_left;
    }
  }
  // Keeps only what was written: a 44-byte buffer with 32 bytes left holds 12.
  converted.resize(converted.size() - out_left);
  out += converted;
}

}  // namespace folioscan
