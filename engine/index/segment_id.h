// `SegmentId`: the 16-byte identity of a segment, a random version-4 UUID. "meta.json" writes it
// in the 36-character hyphenated lowercase form; segment file names use the 32 hexadecimal
// digits without hyphens.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace vantrel {

class SegmentId {
 public:
  SegmentId() = default;
  explicit SegmentId(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // 16 bytes from the operating system's random source with the version-4 and RFC 4122 variant
  // bits. A failing random source is fatal (panic).
  static SegmentId generate_random();
  // Any standard text form: hyphenated, 32 digits, braced or "urn:uuid:"; either case. The error
  // text describes what is wrong.
  static tl::expected<SegmentId, std::string> from_uuid_string(std::string_view text);

  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  // "00112233-4455-6677-8899-aabbccddeeff".
  std::string uuid_string() const;
  // "00112233445566778899aabbccddeeff".
  std::string short_uuid_string() const;

  friend auto operator<=>(const SegmentId&, const SegmentId&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace vantrel

template <>
struct std::hash<vantrel::SegmentId> {
  size_t operator()(const vantrel::SegmentId& id) const noexcept {
    uint64_t h = 1469598103934665603ULL;
    for (uint8_t b : id.bytes()) h = (h ^ b) * 1099511628211ULL;
    return static_cast<size_t>(h);
  }
};
