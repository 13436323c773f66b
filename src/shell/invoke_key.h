// The per-start invoke key: 16 random bytes in Z85 text. The bridge script carries it and the
// shell answers only calls that present it, so no other page or frame can drive the commands.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <tl/expected.hpp>

namespace folioscan::shell {

// Z85 text of bytes whose length is a multiple of four: each big-endian 32-bit group becomes
// five base-85 digits, most significant first.
std::string z85_encode(std::span<const uint8_t> bytes);

// A fresh key of 20 characters from the operating system's random source, or the error text
// when the source cannot deliver 16 bytes.
tl::expected<std::string, std::string> make_invoke_key();

}  // namespace folioscan::shell
