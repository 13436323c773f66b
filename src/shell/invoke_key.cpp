/*
 * Makes the invoke key: 16 bytes from getrandom, read again after interrupts and short reads, then
 * Z85-encoded by packing every 4 bytes big-endian into a 32-bit value and writing its five base-85
 * digits from the last position back.
 */
#include "src/shell/invoke_key.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "engine/common/panic.h"

namespace folioscan::shell {

namespace {
constexpr std::string_view kZ85Alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
}

std::string z85_encode(std::span<const uint8_t> bytes) {
  // The assert keeps the reads at i + 1 to i + 3 inside the span.
  VANTREL_ASSERT(bytes.size() % 4 == 0, "Z85 input length must be a multiple of 4");
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  for (size_t i = 0; i < bytes.size(); i += 4) {
    uint32_t value = (uint32_t{bytes[i]} << 24) | (uint32_t{bytes[i + 1]} << 16) |
                     (uint32_t{bytes[i + 2]} << 8) | uint32_t{bytes[i + 3]};
    char group[5];
    // 85^5 = 4437053125 exceeds 2^32, so five digits always hold a group; digits fill from the
    // right, least significant last written first.
    for (int d = 4; d >= 0; --d) {
      group[d] = kZ85Alphabet[value % 85];
      value /= 85;
    }
    out.append(group, 5);
  }
  return out;
}

tl::expected<std::string, std::string> make_invoke_key() {
  std::array<uint8_t, 16> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(std::string("could not read the random source: ") +
                            std::strerror(errno));
    }
    // A short read continues with the rest.
    filled += static_cast<size_t>(n);
  }
  // 16 bytes make 4 groups of 5 characters, so the key is 20 characters long.
  return z85_encode(bytes);
}

}  // namespace folioscan::shell
