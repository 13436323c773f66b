/*
 * Creates segment ids from operating-system randomness and converts them to and from text.
 * generate_random fills 16 bytes, retrying on interrupts and short reads, then stamps the version
 * and variant bits. from_uuid_string strips an optional urn prefix or braces, checks the length
 * and the hyphen positions, and packs the hex digits two per byte. The two string methods reverse
 * that packing, with or without hyphens.
 */
#include "engine/index/segment_id.h"

#include <sys/random.h>

#include <cerrno>

#include "engine/common/io_error.h"
#include "engine/common/panic.h"

namespace vantrel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a character that is not a hex digit; the parser reports it together with its
  // position.
  return -1;
}

}  // namespace

SegmentId SegmentId::generate_random() {
  std::array<uint8_t, 16> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    // getrandom may return fewer bytes than requested or fail with EINTR, so the loop continues at
    // `got` until all 16 bytes are filled.
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      panic("could not retrieve random bytes for uuid: " + IoError::last_os_error().display());
    }
    got += static_cast<size_t>(n);
  }
  // Keeps the low nibble and sets the high nibble to 4. Byte 8 gets top bits 10, so 0xFF becomes
  // 0x4F and 0xBF respectively.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return SegmentId(bytes);
}

tl::expected<SegmentId, std::string> SegmentId::from_uuid_string(std::string_view text) {
  std::string_view s = text;
  // 45 is the 9-character prefix plus 36 hyphenated characters, and 38 is 36 plus two braces. Any
  // other length is passed on unchanged to the length check.
  if (s.size() == 45 && (s.substr(0, 9) == "urn:uuid:" || s.substr(0, 9) == "URN:UUID:")) {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  const bool hyphenated = s.size() == 36;
  if (!hyphenated && s.size() != 32) {
    // The message reports the length of the original text, not of the stripped form.
    return tl::unexpected(
        "invalid length: expected length 32 for simple format or 36 for "
        "hyphenated format, found " +
        std::to_string(text.size()));
  }
  std::array<uint8_t, 16> bytes{};
  size_t nibble = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Hyphens sit between the 8-4-4-4-12 groups. Error positions are 1-based within the stripped
    // text.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') {
        return tl::unexpected("invalid group separator at " + std::to_string(i + 1));
      }
      continue;
    }
    int v = hex_value(s[i]);
    if (v < 0) {
      return tl::unexpected(std::string("invalid character: expected [0-9a-fA-F-], found `") +
                            s[i] + "` at " + std::to_string(i + 1));
    }
    // An even nibble fills the high half and an odd one the low half. "a1" gives 0xA0, then
    // 0xA0|0x01 = 0xA1; OR works because `bytes` starts zeroed.
    bytes[nibble / 2] = static_cast<uint8_t>(bytes[nibble / 2] | (v << (nibble % 2 ? 0 : 4)));
    ++nibble;
  }
  return SegmentId(bytes);
}

std::string SegmentId::short_uuid_string() const {
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes_) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string SegmentId::uuid_string() const {
  // Splits the 32 digits into groups of 8, 4, 4, 4 and 12.
  std::string s = short_uuid_string();
  return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) +
         "-" + s.substr(20);
}

}  // namespace vantrel
