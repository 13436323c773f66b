/*
 * Encodes and decodes VInts. Every writer first fills a 10-byte array through the array form of
 * `write_vint`, so vector output and sink output hold the same bytes. The readers take a span
 * cursor by reference and advance it by reassigning it to the bytes after the value.
 */
#include "engine/common/vint.h"

#include <algorithm>

#include "engine/common/writer.h"

namespace vantrel {

size_t write_vint(uint64_t value, uint8_t (&buffer)[kMaxVIntLen]) {
  size_t n = 0;
  // At most nine 7-bit groups go into this loop, because 64 bits need ten bytes.
  while (value >= 128 && n < 9) {
    buffer[n++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  }
  // After nine groups the value holds bit 63 alone, so the tenth byte is always 0x81.
  buffer[n++] = static_cast<uint8_t>(value | 0x80);
  return n;
}

void append_vint(uint64_t value, std::vector<uint8_t>& out) {
  uint8_t buffer[kMaxVIntLen];
  size_t n = write_vint(value, buffer);
  // Capacity grows to the largest of twice the capacity, the size needed, and 8. For example, an
  // empty vector reserves 8 bytes.
  if (out.capacity() - out.size() < n) {
    size_t needed = out.size() + n;
    size_t grown = out.capacity() * 2;
    out.reserve(std::max<size_t>({grown, needed, 8}));
  }
  out.insert(out.end(), buffer, buffer + n);
}

IoResult<void> write_vint(uint64_t value, Write& out) {
  uint8_t buffer[kMaxVIntLen];
  size_t n = write_vint(value, buffer);
  return out.write_all(std::span<const uint8_t>(buffer, n));
}

size_t vint_len(uint64_t value) {
  size_t n = 1;
  // A value with bit 63 set stops at 10 bytes.
  while (value >= 128 && n < 10) {
    value >>= 7;
    ++n;
  }
  return n;
}

IoResult<uint64_t> read_vint(std::span<const uint8_t>& cursor) {
  uint64_t result = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < cursor.size(); ++i) {
    uint8_t b = cursor[i];
    // Shifting by 64 or more is undefined for uint64_t, so bytes beyond the tenth are consumed
    // without adding bits.
    if (shift < 64) result |= static_cast<uint64_t>(b & 0x7F) << shift;
    shift += 7;
    if (b & 0x80) {
      cursor = cursor.subspan(i + 1);
      return result;
    }
  }
  cursor = cursor.subspan(cursor.size());
  return IoFail(
      IoError::custom(IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"));
}

IoResult<uint32_t> read_vint_u32(std::span<const uint8_t>& cursor) {
  uint32_t result = 0;
  // The fifth byte is shifted by 28, so only its low 4 bits fit in 32. On failure the cursor keeps
  // its place, unlike in `read_vint`.
  for (size_t i = 0; i < 5 && i < cursor.size(); ++i) {
    uint8_t b = cursor[i];
    result |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if (b & 0x80) {
      cursor = cursor.subspan(i + 1);
      return result;
    }
  }
  return IoFail(IoError::custom(IoErrorKind::InvalidData, "Corrupted data. Invalid VInt 32"));
}

}  // namespace vantrel
